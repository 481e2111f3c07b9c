// Table definitions taken from a donor: another file's schema (an older copy of the same
// database, or the application's empty one) naming and shaping what the damaged file's
// pages hold where the file's own schema is gone.
//
// Contract:
// - AdoptDonor() runs on a schema RecoverSchema() gave, before any tree it names is
//   walked. It adds nothing when the file's own schema tree read whole: the donor is then
//   not needed. The donor's records are only ever compared and parsed (ParseCreateTable);
//   its rows are never read.
// - The file's own records win: a donor object whose name the file's schema holds is not
//   taken (a differing definition is reported), nor one whose root page is the root of an
//   object of the file's, a schema page or a free page.
// - Evidence, per donor table with a root page, from a walk of the file's tree at that
//   page (in a scan of its own, after the trees of the file's own tables, so that a page
//   one of them holds is never another's): it holds rows that fit the table's shape with
//   as many fields as the table stores (a match), rows that do not fit it or a page of
//   the other b-tree family (a contradiction), no rows (empty), or nothing that can be
//   read (its root is lost: its rows are looked for among the pages no tree reached). A
//   record of the file's own schema equal to the donor's counts as a match too. SQLite's
//   own tables (sqlite_sequence, ...) are judged but never count: every file has them.
// - The donor fits when at least one of its tables matches and matches outnumber
//   contradictions. A donor that does not fit is reported and nothing of it is taken: its
//   word alone places nothing. When it fits, its tables that are not contradicted are
//   taken with their root pages (source kDonor), then its indexes (automatic ones too,
//   which keep their trees from being read as orphans) and triggers of a table the
//   schema now holds, and its views. Every table taken has its statement parsed.
// - Which rows go where stays with the walks and the orphan placement (Orphans.h): a
//   table taken is walked from its root as any table of the schema; a group of pages no
//   tree reached goes to it only on the evidence orphan placement asks for.
// - Memory: the donor's records and one walk at a time. Nothing throws but bad_alloc.
//
// Thread ownership: as the Scan's (one thread at a time).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "format/Scan.h"
#include "salvage/SchemaRecovery.h"

namespace rowmender::pages {

struct DonorReport {
    bool needed = false;             // the file's own schema tree is damaged
    bool fits = false;               // the evidence says it is this file's schema
    size_t matched = 0;              // tables whose root page (or own record) confirms it
    size_t contradicted = 0;         // tables whose root page holds something else
    size_t tablesTaken = 0;          // of its tables, added to the schema
    size_t othersTaken = 0;          // of its indexes, views and triggers
    std::vector<std::string> lines;  // for the log, one finding each
};

DonorReport AdoptDonor(PageSource& source, const Scan& scan, RecoveredSchema& schema,
                       const std::vector<SchemaEntry>& donor);

}  // namespace rowmender::pages

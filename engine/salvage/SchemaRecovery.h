// The schema of a damaged file: what page 1's tree gives, completed from schema records
// found on the pages themselves when that tree cannot be read whole.
//
// Contract:
// - RecoverSchema() walks the schema's tree (the scan must not have walked page 1 yet).
//   When the walk is whole (no hole, no malformed or damaged row) its records are the
//   schema. Otherwise every page no tree of the scan has used is read, free pages too,
//   and each table-leaf cell shaped like a schema row is taken: five fields; a type of
//   table, index, view or trigger; a name; a root page that is an integer within the
//   file (0 for views, triggers and virtual tables, at least 1 otherwise); SQL that
//   begins with CREATE. Pages are read without being claimed: a later walk may still
//   use them, and overflow chains are followed only through pages no tree used (free
//   pages for a record on a free page).
// - Combining: one object per name (names compare as SQLite compares them). A record
//   reached through the tree wins over one on a page no tree reached, which wins over
//   one on a free page; records that differ from the one kept are reported. A table or
//   index found off the tree is kept only when its root page is not free and not the
//   root of an object already kept; views and triggers found only on free pages are
//   reported and not kept (they were most likely dropped).
// - Every CREATE TABLE kept is parsed by SQLite in a private in-memory database
//   (TableShape.h): columns, declared types, STRICT, WITHOUT ROWID, generated columns.
//   A statement SQLite cannot parse is reported with SQLite's message, the object kept
//   without a shape; no statement is ever executed anywhere else.
// - Memory: the records found and one bit per page read. Nothing throws.
//
// Thread ownership: as the Scan's (one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/Scan.h"
#include "salvage/TableShape.h"

namespace rowmender::pages {

enum class SchemaSource : uint8_t { kTree, kOrphanPage, kFreePage, kDonor };
// "the schema's tree", "a page no tree reached", "a free page", "the donor's schema"
// (another file's, Donor.h)
const char* SchemaSourceName(SchemaSource source);

struct RecoveredObject {
    std::string type, name, tableName, sql;
    bool hasSql = false;  // automatic indexes have no SQL
    uint32_t rootPage = 0;
    SchemaSource source = SchemaSource::kTree;
    uint32_t page = 0, cell = 0;  // where the record was read
    bool isVirtual = false;       // CREATE VIRTUAL TABLE: no b-tree of its own
    bool parsed = false;          // a table whose statement SQLite parsed: Shape() holds it
    // What ParseTable() found: the shape (an empty one where it was not asked for) and why
    // SQLite refused the statement (empty: it did not, or was not asked). Held apart and
    // made only then: most objects of a large schema are never parsed.
    struct Parse {
        TableShape shape;
        std::string error;
    };
    std::shared_ptr<const Parse> parse;
    const TableShape& Shape() const;
    const std::string& ParseError() const;
};

struct RecoveredSchema {
    bool treeWhole = false;  // the schema's tree read whole: no search was needed
    // Records of the tree in its rowid order, then records found off it by page and cell.
    std::vector<RecoveredObject> objects;
    std::vector<std::string> problems;  // one line each, for the log
    // Pages off the schema's tree (not free) on which schema records were found: pages
    // of the schema table, never of a user table.
    std::vector<uint32_t> recordPages;
    // The walk of the schema's tree: its entries are moved into `objects` (left empty).
    SchemaReport tree;

    const RecoveredObject* Find(const std::string& name) const;

  private:
    mutable std::unordered_map<std::string, size_t> byName_;  // folded name -> object
    mutable size_t indexedObjects_ = SIZE_MAX;
};

// `parseTables` false leaves the tables' statements to ParseTable(), for callers that
// need the shapes of a few tables only.
RecoveredSchema RecoverSchema(Scan& scan, PageSource& source, bool parseTables = true);
// Parses a table's statement once (no-op for other objects and when done already); a
// statement SQLite cannot parse is reported to `problems`.
void ParseTable(RecoveredObject& object, std::vector<std::string>* problems);

}  // namespace rowmender::pages

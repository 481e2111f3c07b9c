// The fuzzer's truth oracle: what each fixture held before the damage, which of its pages
// a case's damage touched, and what the recovered file and its JSON report say about it.
//
// Contract:
// - RecordTruth() reads a healthy fixture with SQLite (in `folder`, a scratch folder it
//   empties): every row of every table (key and values, as ValueText() strings), the
//   b-tree page and overflow pages of each row's cell (through the dbstat table) and each
//   table's interior pages. Keys read from the main file without its log are added to the
//   keys a table is known to have had (rows the log deletes or has not committed).
//   `usable` is false, with the reason, when SQLite lacks dbstat or the fixture cannot
//   be read; a table whose cells do not line up with its rows gets no pages (its rows are
//   never judged intact).
// - Touch() compares the damaged files with the fixture's, page by page, and says which
//   pages' content changed or which pages the header's fields or the logs' changes put in
//   doubt. A change whose reach cannot be told (page size, reserved bytes, encoding, the
//   format numbers, the freelist) makes the case unjudgeable.
// - Judge() reads the recovered file (plain SQLite) and the report, and returns the
//   findings: "wrong-table" (a row of another table, all values the same, in a table of
//   the original schema), "invented" (a key the table never had, on a row that is not a
//   damaged copy of a row on touched pages: no value in the same column as such a row),
//   "silent-loss" (a row of untouched pages missing or changed while the report does not admit loss
//   for its table), "false-loss" (the report says rows are known lost, yet every row of the table
//   is back exactly). It also counts the rows of untouched pages and those not back anywhere
//   (`missingIntact`), whatever the report says.
//
// Thread ownership: plain functions over the caller's values; one case at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Fixtures.h"

namespace rowmender::fuzz {

struct TruthRow {
    std::string key;                  // ValueText of the rowid, or of the primary key's columns
    std::vector<std::string> values;  // every column in declared order (the rowid alias too)
    std::vector<uint32_t> pages;      // its cell's page, then its overflow pages; empty: unknown
};

struct TruthTable {
    std::string name;
    bool withoutRowid = false;
    std::vector<TruthRow> rows;
    std::set<std::string> knownKeys;  // every key the table is known to have had
    std::set<uint32_t> interior;      // its interior pages
};

struct Truth {
    bool usable = false;
    std::string why;  // why not usable
    std::vector<TruthTable> tables;
    std::set<uint32_t> logPages;  // pages named by a frame of the -wal or a record of the -journal
    uint32_t pageCount = 0;       // pages of the database as SQLite read it
};

bool RecordTruth(const std::string& folder, const DatabaseFiles& files, Truth& truth);

struct Touched {
    bool judgeable = true;
    std::string why;  // why not, or what the header's changes put in doubt
    std::set<uint32_t> pages;
};

Touched Touch(const Truth& truth, const DatabaseFiles& original, const DatabaseFiles& damaged);

struct Verdict {
    std::vector<std::string> findings;              // kinds, each once
    std::map<std::string, std::string> signatures;  // kind -> what tells it apart (a table)
    std::string detail;                             // per kind: tables and example rows
    uint64_t intactRows = 0;                        // rows whose pages were all untouched
    uint64_t missingIntact = 0;                     // of those, not back anywhere
    uint64_t changedIntact = 0;                     // of those, back under their key but changed
};

Verdict Judge(const Truth& truth, const Touched& touched, const std::string& output,
              const std::string& report);

}  // namespace rowmender::fuzz

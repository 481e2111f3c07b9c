// Where the rows go that the deep scan found but cannot put into their own table with
// confidence: the side table, and tables of their own for rows whose table definition
// is gone.
//
// Contract:
// - AddAside() writes a row into the side table, created in the output on its first
//   row: `lost_and_found` unless that name is taken (see below), then
//   `lost_and_found_1`, `_2`, ... Each row holds where it was read
//   (page, cell), why it is there (`reason`), the tables it could belong to
//   (`candidates`, names separated by ", "), its rowid (`row_id`, NULL when it has none)
//   and its values in c0, c1, ... (columns are added as longer records come). Damaged
//   rows keep only the values that were read whole.
// - AddToOwnTable() writes a row into `table` (created on its first row with its rowid
//   as `row_id INTEGER PRIMARY KEY` and generic columns c0, c1, ..., more added as
//   needed). When that name is taken, the table is `table_2`, `_3`, ... instead;
//   OwnTables() gives the names the rows went under.
// - AddDeleted() writes a deleted row found on the pages into `deleted_rows` (or
//   `deleted_rows_2`, ... when taken), never into a table of the input's.
// - A name is taken when the input has an object of that name (a table, view, index or
//   trigger: what the question given at construction answers) or the output has one, in
//   any letter case, as SQLite compares names.
// - Values are bound exactly as decoded. A failure is counted and its message kept in
//   Error(); it never throws on database failures (std::bad_alloc may pass).
// - Names are always quoted; nothing from the input becomes SQL of its own.
//
// Thread ownership: belongs to the thread that writes the output.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "format/Record.h"
#include "format/Scan.h"
#include "session/SQLiteDatabase.h"

namespace rowmender::pages {

inline constexpr const char* kSideTableName = "lost_and_found";
inline constexpr const char* kDeletedTableName = "deleted_rows";

class SideTables {
  public:
    // Whether the input has an object of that name (in any letter case): a name the
    // output has or will have. Asked only when a side table is made.
    using NameTaken = std::function<bool(const std::string&)>;
    SideTables(sqlite3* output, NameTaken inputHas);

    bool AddAside(const Row& row, bool hasRowid, const std::string& reason,
                  const std::string& candidates);
    // `hasRowid` false (a row of a table without rowids): SQLite numbers it.
    bool AddToOwnTable(const std::string& table, const Row& row, bool hasRowid = true);

    // A deleted row (DeletedRows.cpp) into `deleted_rows` (under the first free name, as
    // above), created on its first row: the table it is judged to belong to (empty when
    // none), the confidence, where it was read (source, page, offset), its rowid, whether
    // it is partial, the tables it could belong to, a note, and its values in c0, c1, ...
    struct DeletedRow {
        std::string table, confidence, source, candidates, note;
        uint32_t page = 0, offset = 0;
        bool hasRowid = false;
        int64_t rowid = 0;
        bool partial = false;
        const std::vector<Value>* values = nullptr;
    };
    bool AddDeleted(const DeletedRow& row);
    const std::string& DeletedName() const { return deleted_.name; }

    // The side table's name once it holds a row, else empty.
    const std::string& SideName() const { return side_.name; }
    // Rows of the side table by reason, in first-seen order.
    const std::vector<std::pair<std::string, uint64_t>>& AsideByReason() const { return reasons_; }
    uint64_t Aside() const;
    // Rows by table of their own, in creation order.
    const std::vector<std::pair<std::string, uint64_t>>& OwnTables() const { return own_; }
    uint64_t Failures() const { return failures_; }
    const std::string& Error() const { return error_; }

  private:
    struct Table {
        std::string name;
        size_t columns = 0;                 // generic columns c0..
        size_t fixed = 0;                   // columns before c0
        std::map<size_t, StmtPtr> inserts;  // by the number of values
        size_t own = 0;                     // a table of its own: its entry in own_
        std::string fixedNames;             // the columns before c0, when not the usual
    };
    bool Create(Table& t, const std::string& name, size_t fixed, const std::string& columns,
                size_t values);
    bool Widen(Table& t, size_t values);
    sqlite3_stmt* Insert(Table& t, size_t values);
    bool Taken(const std::string& name) const;
    bool Fail();

    sqlite3* out_;
    NameTaken inputHas_;
    Table side_, deleted_;
    std::map<std::string, Table> ownTables_;
    Table* lastOwn_ = nullptr;  // the table of its own the last row went to
    std::vector<std::pair<std::string, uint64_t>> reasons_, own_;
    uint64_t failures_ = 0;
    std::string error_;
};

}  // namespace rowmender::pages

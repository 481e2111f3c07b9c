/*
 * Writes rows that cannot go into their own table into side tables of the output, each created on
 * its first row and widened as longer rows arrive. Every Add method takes the same path: on the
 * first row it picks a free name with Taken() and builds the table with Create(); it adds missing
 * generic columns with Widen(), gets a prepared INSERT for that value count from Insert(), then
 * binds and steps it. A Table record holds each table's name, its column counts and its cached
 * statements. Every failure goes through Fail(), which counts it and keeps the output's message.
 */
#include "salvage/SideTables.h"

#include <strings.h>

#include "salvage/TableWriter.h"

namespace rowmender::pages {

SideTables::SideTables(sqlite3* output, NameTaken inputHas)
    : out_(output), inputHas_(std::move(inputHas)) {}

// Reads the output connection's latest message, so it must be called right after the SQLite call
// that failed.
bool SideTables::Fail() {
    ++failures_;
    error_ = sqlite3_errmsg(out_);
    return false;
}

bool SideTables::Taken(const std::string& name) const {
    if (inputHas_ && inputHas_(name))
        return true;
    // A case-insensitive match on the output's schema catches a table, index, view or trigger
    // spelled in another case.
    StmtPtr s = PrepareOn(out_, "SELECT 1 FROM sqlite_master WHERE name = ?1 COLLATE NOCASE;");
    if (!s)
        return true;  // cannot tell: try another name
    sqlite3_bind_text(s.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

bool SideTables::Create(Table& t, const std::string& name, size_t fixed, const std::string& columns,
                        size_t values) {
    std::string sql = "CREATE TABLE " + QuoteIdentifier(name) + " (" + columns;
    // Generic columns follow the fixed ones: for fixed 1 and values 2 the statement reads CREATE
    // TABLE "t" (row_id INTEGER PRIMARY KEY, c0, c1);.
    for (size_t i = 0; i < values; ++i)
        sql += (i || fixed ? ", c" : "c") + std::to_string(i);
    sql += ");";
    if (sqlite3_exec(out_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return Fail();
    t.name = name;
    t.fixed = fixed;
    t.columns = values;
    return true;
}

bool SideTables::Widen(Table& t, size_t values) {
    // One ALTER TABLE per missing column. The count advances only after a success, so a failure
    // leaves t.columns matching the columns that exist. Example: t.columns 2 and values 4 adds c2,
    // then c3.
    for (; t.columns < values; ++t.columns) {
        const std::string sql = "ALTER TABLE " + QuoteIdentifier(t.name) + " ADD COLUMN c" +
                                std::to_string(t.columns) + ";";
        if (sqlite3_exec(out_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return Fail();
    }
    return true;
}

sqlite3_stmt* SideTables::Insert(Table& t, size_t values) {
    // Statements are cached by value count, so rows of each length get their own INSERT naming
    // exactly c0 to c(values-1); the later columns stay NULL.
    StmtPtr& s = t.inserts[values];
    if (!s) {
        // A table with no fixedNames takes the side table's five columns when fixed is above one,
        // else the single row_id of a table of its own.
        std::string names = !t.fixedNames.empty() ? t.fixedNames
                            : t.fixed > 1         ? "page, cell, reason, candidates, row_id"
                                                  : "row_id";
        // One placeholder per fixed column, then one per value: fixed 5 and values 2 give seven.
        std::string params = "?";
        for (size_t i = 1; i < t.fixed; ++i)
            params += ", ?";
        for (size_t i = 0; i < values; ++i) {
            names += ", c" + std::to_string(i);
            params += ", ?";
        }
        s = PrepareOn(out_, "INSERT INTO " + QuoteIdentifier(t.name) + " (" + names + ") VALUES (" +
                                params + ");");
        if (!s)
            Fail();
    }
    return s.get();
}

bool SideTables::AddAside(const Row& row, bool hasRowid, const std::string& reason,
                          const std::string& candidates) {
    const size_t n = row.values.size();
    if (side_.name.empty()) {
        // The side table's first fallback is lost_and_found_1; tables of their own and deleted
        // rows start their suffixes at 2.
        std::string name = kSideTableName;
        for (int i = 1; Taken(name) && i < 1000; ++i)
            name = std::string(kSideTableName) + "_" + std::to_string(i);
        if (!Create(side_, name, 5,
                    "page INTEGER, cell INTEGER, reason TEXT, candidates TEXT, row_id INTEGER", n))
            return false;
    }
    if (!Widen(side_, n))
        return false;
    sqlite3_stmt* s = Insert(side_, n);
    if (!s)
        return false;
    sqlite3_bind_int64(s, 1, row.page);
    sqlite3_bind_int64(s, 2, row.cell);
    sqlite3_bind_text(s, 3, reason.c_str(), static_cast<int>(reason.size()), SQLITE_TRANSIENT);
    if (candidates.empty())
        sqlite3_bind_null(s, 4);
    else
        sqlite3_bind_text(s, 4, candidates.c_str(), static_cast<int>(candidates.size()),
                          SQLITE_TRANSIENT);
    if (hasRowid)
        sqlite3_bind_int64(s, 5, row.rowid);
    else
        sqlite3_bind_null(s, 5);
    // Values start at parameter 6, after the five fixed columns.
    for (size_t i = 0; i < n; ++i)
        Bind(s, static_cast<int>(i + 6), row.values[i]);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE)
        return Fail();
    // Counts by reason with a linear search, which keeps reasons in first-seen order for
    // AsideByReason().
    for (auto& [r, count] : reasons_)
        if (r == reason)
            return ++count, true;
    reasons_.emplace_back(reason, 1);
    return true;
}

bool SideTables::AddToOwnTable(const std::string& table, const Row& row, bool hasRowid) {
    const size_t n = row.values.size();
    Table& t = ownTables_[table];
    // Switching to another table of its own finalizes the previous table's cached INSERTs; they
    // are prepared again if its rows return.
    if (lastOwn_ && lastOwn_ != &t)
        lastOwn_->inserts.clear();  // a group's rows come together: one table's statements live
    lastOwn_ = &t;
    if (t.name.empty()) {
        // The name may be taken by any object of the input or the output, whatever its
        // kind: the rows then go under the first free name after it.
        std::string name = table;
        for (int i = 2; Taken(name) && i < 1000; ++i)
            name = table + "_" + std::to_string(i);
        // The rowid is a column of its own: it survives a VACUUM, and shows.
        if (!Create(t, name, 1, "row_id INTEGER PRIMARY KEY", n))
            return false;
        // t.own indexes own_, whose pair holds the name the rows actually went under and their
        // count.
        t.own = own_.size();
        own_.emplace_back(name, 0);
    }
    if (!Widen(t, n))
        return false;
    sqlite3_stmt* s = Insert(t, n);
    if (!s)
        return false;
    // Without a rowid, parameter 1 stays unbound and so NULL, and SQLite assigns the INTEGER
    // PRIMARY KEY itself.
    if (hasRowid)
        sqlite3_bind_int64(s, 1, row.rowid);
    for (size_t i = 0; i < n; ++i)
        Bind(s, static_cast<int>(i + 2), row.values[i]);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    // Clearing the bindings keeps an earlier row's rowid from carrying over into a row that has
    // none.
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE)
        return Fail();
    ++own_[t.own].second;
    return true;
}

namespace {

// An empty string is stored as NULL, so a row judged to belong to no table gets a NULL table_name.
void BindText(sqlite3_stmt* s, int param, const std::string& text) {
    if (text.empty())
        sqlite3_bind_null(s, param);
    else
        sqlite3_bind_text(s, param, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool SideTables::AddDeleted(const DeletedRow& row) {
    static const std::vector<Value> none;
    // A row with no values pointer gets only its nine fixed columns.
    const std::vector<Value>& values = row.values ? *row.values : none;
    const size_t n = values.size();
    if (deleted_.name.empty()) {
        std::string name = kDeletedTableName;
        for (int i = 2; Taken(name) && i < 1000; ++i)
            name = std::string(kDeletedTableName) + "_" + std::to_string(i);
        if (!Create(deleted_, name, 9,
                    "table_name TEXT, confidence TEXT, source TEXT, page INTEGER, "
                    "offset INTEGER, row_id INTEGER, partial INTEGER, candidates TEXT, note TEXT",
                    n))
            return false;
        // Set after Create(), so Insert() names these nine columns rather than the side table's
        // five.
        deleted_.fixedNames =
            "table_name, confidence, source, page, offset, row_id, partial, candidates, note";
    }
    if (!Widen(deleted_, n))
        return false;
    sqlite3_stmt* s = Insert(deleted_, n);
    if (!s)
        return false;
    BindText(s, 1, row.table);
    BindText(s, 2, row.confidence);
    BindText(s, 3, row.source);
    sqlite3_bind_int64(s, 4, row.page);
    sqlite3_bind_int64(s, 5, row.offset);
    if (row.hasRowid)
        sqlite3_bind_int64(s, 6, row.rowid);
    else
        sqlite3_bind_null(s, 6);
    sqlite3_bind_int(s, 7, row.partial ? 1 : 0);
    BindText(s, 8, row.candidates);
    BindText(s, 9, row.note);
    for (size_t i = 0; i < n; ++i)
        Bind(s, static_cast<int>(i + 10), values[i]);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // Fail() returns false, so this gives true only on SQLITE_DONE.
    return rc == SQLITE_DONE || Fail();
}

// The sum over reasons equals the rows written to the side table, since each successful AddAside()
// adds exactly one to one reason.
uint64_t SideTables::Aside() const {
    uint64_t n = 0;
    for (const auto& [reason, count] : reasons_)
        n += count;
    return n;
}

}  // namespace rowmender::pages

/*
 * Checks the rows SQLite reads from a damaged leaf's rowid range of the output table against the
 * rowids the deep scan vouched for. SameValue and Bind move a decoded Value into and out of
 * statements, PrepareOn prepares one statement or gives null, and ColumnValue turns a result
 * column back into a Value. CheckDamagedLeaf reads the hole's rows, withdraws the vouched ones
 * flagged true, and keeps every unvouched row aside before withdrawing it.
 */
#include "salvage/TableWriter.h"

#include <strings.h>

#include <cstring>

#include "salvage/TableShape.h"

namespace rowmender::pages {

// True only when column i of the current row holds the same storage class and bytes as `a`: a REAL
// is compared bit for bit, so -0.0 and 0.0 differ, while an integer also matches a REAL of equal
// value.
bool SameValue(const Value& a, sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    switch (a.type) {
        case ValueType::kNull:
            return type == SQLITE_NULL;
        case ValueType::kInteger:
            if (type == SQLITE_FLOAT)  // a REAL column holds integers as integers on disk
                return sqlite3_column_double(s, i) == static_cast<double>(a.integer);
            return type == SQLITE_INTEGER && sqlite3_column_int64(s, i) == a.integer;
        case ValueType::kReal: {
            if (type != SQLITE_FLOAT)
                return false;
            const double d = sqlite3_column_double(s, i);
            return std::memcmp(&d, &a.real, sizeof d) == 0;
        }
        case ValueType::kText: {
            if (type != SQLITE_TEXT)
                return false;
            const std::string& t = a.Text();
            return static_cast<size_t>(sqlite3_column_bytes(s, i)) == t.size() &&
                   std::memcmp(sqlite3_column_text(s, i), t.data(), t.size()) == 0;
        }
        case ValueType::kBlob:
            return type == SQLITE_BLOB &&
                   static_cast<size_t>(sqlite3_column_bytes(s, i)) == a.bytes.size() &&
                   (a.bytes.empty() ||
                    std::memcmp(sqlite3_column_blob(s, i), a.bytes.data(), a.bytes.size()) == 0);
    }
    return false;
}

// SQLITE_TRANSIENT makes SQLite copy text and blob bytes, so `v` may change or go away once the
// call returns.
void Bind(sqlite3_stmt* s, int param, const Value& v) {
    switch (v.type) {
        case ValueType::kNull:
            sqlite3_bind_null(s, param);
            break;
        case ValueType::kInteger:
            sqlite3_bind_int64(s, param, v.integer);
            break;
        case ValueType::kReal:
            sqlite3_bind_double(s, param, v.real);
            break;
        case ValueType::kText:
            sqlite3_bind_text64(s, param, v.Text().data(), v.Text().size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
            break;
        case ValueType::kBlob:
            sqlite3_bind_blob64(s, param, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            break;
    }
}

// Only the first statement in `sql` is prepared and any tail is ignored; on failure the partly
// made statement is finalized and null is returned.
StmtPtr PrepareOn(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return StmtPtr(s);
}

// Looks rows up in the output and writes the ones it lacks, for one table.
namespace {

// A NULL column, or any type not listed, leaves the default-constructed Value; a blob whose
// pointer is null stays empty.
Value ColumnValue(sqlite3_stmt* s, int i) {
    Value v;
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
            v.type = ValueType::kInteger;
            v.integer = sqlite3_column_int64(s, i);
            break;
        case SQLITE_FLOAT:
            v.type = ValueType::kReal;
            v.real = sqlite3_column_double(s, i);
            break;
        case SQLITE_TEXT:
            v.type = ValueType::kText;
            v.bytes.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                           static_cast<size_t>(sqlite3_column_bytes(s, i)));
            break;
        case SQLITE_BLOB:
            v.type = ValueType::kBlob;
            if (const void* b = sqlite3_column_blob(s, i))
                v.bytes.assign(static_cast<const char*>(b),
                               static_cast<size_t>(sqlite3_column_bytes(s, i)));
            break;
        default:
            break;
    }
    return v;
}

}  // namespace

// Rows in the output that fall in this hole's range are either vouched for by the page (those
// mapped to true are misfits to take out) or not vouched for at all (kept aside, then taken out).
void TableMerger::CheckDamagedLeaf(const Hole& hole,
                                   const std::unordered_map<int64_t, bool>& vouched) {
    if (shape_.withoutRowid || !out_)
        return;
    // The row's stored fields in record order (the rowid column as the NULL its record
    // holds), read before anything is taken out.
    std::string sql = "SELECT " + shape_.rowidName;
    for (size_t i = 0; i < shape_.stored.size(); ++i)
        sql += "," + (shape_.IsRowidField(i) ? std::string("NULL")
                                             : QuoteIdentifier(shape_.Field(i).name));
    sql += " FROM " + table_ + " WHERE " + shape_.rowidName + " >= ?1 AND " + shape_.rowidName +
           " <= ?2;";
    const StmtPtr read = PrepareOn(out_, sql);
    // With low at INT64_MAX, low + 1 would overflow and no rowid lies above it, so there is
    // nothing to read.
    if (!read || (hole.hasLow && hole.low == INT64_MAX))
        return;
    // The range excludes low and includes high, and a missing bound opens that side fully: low 10
    // and high 20 read rowids 11 through 20.
    sqlite3_bind_int64(read.get(), 1, hole.hasLow ? hole.low + 1 : INT64_MIN);
    sqlite3_bind_int64(read.get(), 2, hole.hasHigh ? hole.high : INT64_MAX);
    std::vector<pages::Row> unvouched;
    std::vector<int64_t> misfits;
    while (sqlite3_step(read.get()) == SQLITE_ROW) {
        const int64_t rowid = sqlite3_column_int64(read.get(), 0);
        const auto it = vouched.find(rowid);
        if (it != vouched.end()) {
            if (it->second)
                misfits.push_back(rowid);
            continue;
        }
        pages::Row row;
        row.rowid = rowid;
        row.page = hole.page;
        row.columns = shape_.stored.size();
        // Column 0 is the rowid, so the record's fields start at column 1.
        for (int i = 1; i < sqlite3_column_count(read.get()); ++i)
            row.values.push_back(ColumnValue(read.get(), i));
        unvouched.push_back(std::move(row));
    }
    for (int64_t rowid : misfits)
        result_.withdrawn += Withdraw(rowid) ? 1U : 0U;
    // Taken out only once it is kept aside: a row is never lost to the check.
    const std::string reason = "read by SQLite from damaged page " + std::to_string(hole.page) +
                               ", which does not vouch for it";
    for (const pages::Row& row : unvouched) {
        // When AddAside fails, the row is neither withdrawn nor counted and stays in the table.
        if (!request_.side || !request_.side->AddAside(row, true, reason, request_.table) ||
            !Withdraw(row.rowid))
            continue;
        ++result_.withdrawn;
        ++result_.unvouched;
        ++result_.keptAside;
        // Only the first kLinesPerTable unvouched rows of the table are reported line by line; the
        // counters still count them all.
        if (result_.unvouched <= kLinesPerTable && request_.line)
            request_.line("Deep scan: " + What(row) + " was " + reason +
                          "; it is taken out of the table and kept in " +
                          request_.side->SideName() + ".");
    }
}

}  // namespace rowmender::pages

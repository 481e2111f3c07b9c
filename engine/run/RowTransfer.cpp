// Row transfer: one row of the input becomes one literal INSERT statement.
#include <sqlite3.h>
#include <strings.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "run/DBModule.h"
#include "run/RowSource.h"
#include "session/RealText.h"

namespace rowmender {
namespace {

// Uppercase hex digits, indexed by a 4-bit nibble from 0 to 15.
constexpr char kHex[] = "0123456789ABCDEF";

// Grows `out` once by two characters per byte, then fills them high nibble first; for example,
// byte 167 becomes "A7". With n equal to 0, `out` is unchanged.
void AppendHex(std::string& out, const unsigned char* p, size_t n) {
    const size_t at = out.size();
    out.resize(at + 2 * n);
    char* w = out.data() + at;
    for (size_t i = 0; i < n; ++i) {
        *w++ = kHex[p[i] >> 4];
        *w++ = kHex[p[i] & 15];
    }
}

// True for well-formed UTF-8 without NUL bytes: what a quoted literal carries intact.
bool IsPlainUtf8(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n;) {
        // A NUL is refused before Utf8Length is asked. A zero length from either stops the scan,
        // so each pass moves forward by at least one byte, and an empty input returns true.
        const size_t len = p[i] == 0 ? 0 : Utf8Length(p + i, n - i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// Text that a quoted literal carries intact is written between single quotes, with each quote
// doubled: it's becomes 'it''s'. Runs between quotes are copied in one append each.
void AppendText(std::string& out, const unsigned char* p, size_t n) {
    if (!IsPlainUtf8(p, n)) {
        // Byte for byte: SQLite would otherwise stop at a NUL or mend the encoding.
        out += "CAST(X'";
        AppendHex(out, p, n);
        out += "' AS TEXT)";
        return;
    }
    out += '\'';
    const char* s = reinterpret_cast<const char*>(p);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\'') {
            // Copies the run up to and including the quote; the next line adds its twin.
            out.append(s + start, i - start + 1);
            out += '\'';
            start = i + 1;
        }
    }
    // The run after the last quote, or the whole text when there is no quote.
    out.append(s + start, n - start);
    out += '\'';
}

// 24 bytes hold INT64_MIN's 20 characters, so to_chars cannot run out of room and r.ptr ends the
// digits.
void AppendInteger(std::string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::vector<std::string> GeneratedColumns(SQLiteDatabase& db, const std::string& table) {
    std::vector<std::string> names;
    if (const ListedTable* listed = ListedWithColumns(db, table)) {
        for (const TableColumn& column : listed->columns)
            if (column.hidden == 2 || column.hidden == 3)
                names.push_back(column.name);
        return names;
    }
    auto rs = db.SQLSelect("SELECT name FROM pragma_table_xinfo(" + SQLiteEscape(table) +
                           ") WHERE hidden IN (2,3);");
    // A null result set leaves the list empty.
    while (rs && !rs->Eof()) {
        names.push_back(rs->IdxField(1).StringValue());
        rs->MoveNext();
    }
    return names;
}

}  // namespace

// Gathers every column name and counts the primary-key columns. `reach` becomes the first of
// rowid, oid and _rowid_ that no column takes, compared without case. `unheld` gets the same name
// only for a rowid table whose rowid no column carries; it is then selected explicitly.
RowidNames FindRowidNames(SQLiteDatabase& db, const std::string& table) {
    RowidNames names;
    std::vector<std::string> columns;
    int keys = 0;
    bool integerKey = false;
    auto column = [&](const std::string& name, const std::string& type, int64_t pk) {
        columns.push_back(name);
        if (pk > 0) {
            ++keys;
            // Holds the type of the last key column seen; it matters only when `keys` ends at 1.
            integerKey = strcasecmp(type.c_str(), "INTEGER") == 0;
        }
    };
    if (const ListedTable* listed = ListedWithColumns(db, table)) {
        for (const TableColumn& c : listed->columns)
            column(c.name, c.type, c.pk);
        // Sets the database's result to 0 on the cached path, where no query ran.
        db.SetResult(0, {});
    } else {
        auto rs = db.SQLSelect("SELECT name, type, pk FROM pragma_table_xinfo(" +
                               SQLiteEscape(table) + ");");
        while (rs && !rs->Eof()) {
            column(rs->IdxField(1).StringValue(), rs->IdxField(2).StringValue(),
                   rs->IdxField(3).IntegerValue());
            rs->MoveNext();
        }
        // Returns before `reach` is chosen, so both names stay empty.
        if (db.Error())
            return names;
    }
    auto taken = [&](const char* name) {
        for (const auto& c : columns)
            if (strcasecmp(c.c_str(), name) == 0)
                return true;
        return false;
    };
    // If a column takes each of the three names, `reach` stays empty.
    for (const char* name : {"rowid", "oid", "_rowid_"}) {
        if (!taken(name)) {
            names.reach = name;
            break;
        }
    }
    // A lone INTEGER PRIMARY KEY aliases the rowid, so that column already carries it and `unheld`
    // stays empty.
    if (keys == 1 && integerKey)
        return names;
    std::string type;
    if (const MainTableList* tables = db.MainTables()) {
        const MainTable* entry = tables->Find(table);
        // A table missing from main, or one WITHOUT ROWID, has no rowid to select: only `reach` is
        // set.
        if (!entry || entry->withoutRowid)
            return names;
        type = entry->type;
    } else {
        auto list = db.SQLSelect("SELECT type, wr FROM pragma_table_list(" + SQLiteEscape(table) +
                                 ") WHERE schema='main';");
        if (!list || list->Eof() || list->IdxField(2).IntegerValue() != 0)
            return names;
        type = list->IdxField(1).StringValue();
    }
    // Only the types "table" and "shadow" get the explicit rowid; views and virtual tables leave
    // `unheld` empty.
    if ((type == "table" || type == "shadow") && !taken(names.reach.c_str()))
        names.unheld = names.reach;
    return names;
}

std::string RowidNames::SelectHead() const {
    // With `unheld` set to "rowid", the head is "SELECT rowid AS rowid, ", which makes the rowid
    // result column 0, ahead of the table's own columns.
    return unheld.empty() ? "SELECT " : "SELECT " + unheld + " AS " + unheld + ", ";
}

// Compiles the reading query. On failure it records the code and returns false, leaving table,
// stmt and the texts as they were. On success it builds both INSERT forms: the literal prefix and
// the `?` form that RowWriter binds. `included` holds one flag per result column; Capture and
// Build rely on it.
bool TablePlan::Prepare(SQLiteDatabase& db, const std::string& tableName, const std::string& sql,
                        int keyColumns) {
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db.Handle(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    StmtPtr prepared(raw);
    // A statement of only whitespace or comments compiles to null with SQLITE_OK; it is reported
    // as SQLITE_MISUSE.
    if (rc != SQLITE_OK || !prepared) {
        db.SetResult(rc != SQLITE_OK ? rc : SQLITE_MISUSE);
        return false;
    }
    std::vector<std::string> generated = GeneratedColumns(db, tableName);
    table = tableName;
    stmt = std::move(prepared);
    prefix = "INSERT INTO " + SQLiteEscape(table) + " (";
    const int n = sqlite3_column_count(stmt.get());
    included.assign(static_cast<size_t>(n), 1);
    bool first = true;
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        const std::string column = name ? name : "";
        // The first keyColumns result columns are read but never named in the INSERT.
        if (i < keyColumns)
            included[static_cast<size_t>(i)] = 0;
        // Generated columns cannot be given values by an INSERT, so they are dropped by name,
        // compared without case.
        for (const auto& g : generated)
            if (strcasecmp(g.c_str(), column.c_str()) == 0)
                included[static_cast<size_t>(i)] = 0;
        if (!included[static_cast<size_t>(i)])
            continue;
        if (!first)
            prefix += ',';
        prefix += QuoteIdentifier(column);
        first = false;
    }
    prefix += ") VALUES (";
    insert = prefix;
    // One placeholder per included column: with three result columns and the middle one generated,
    // the text ends "VALUES (?,?)".
    for (int i = 0, k = 0; i < n; ++i) {
        if (!included[static_cast<size_t>(i)])
            continue;
        insert += k ? ",?" : "?";
        ++k;
    }
    insert += ")";
    db.SetResult(SQLITE_OK);
    return true;
}

// Needs the statement positioned on a row. It appends one RowValue per included column. Text and
// blob bytes go into the shared into.bytes, and each value keeps an offset and length rather than
// a pointer, so the values stay valid as that buffer grows.
void TablePlan::Capture(RowBuffer& into) const {
    sqlite3_stmt* s = stmt.get();
    const int n = sqlite3_column_count(s);
    for (int i = 0; i < n; ++i) {
        if (!included[static_cast<size_t>(i)])
            continue;
        RowValue v{sqlite3_column_type(s, i), 0, 0.0, 0, 0};
        switch (v.type) {
            case SQLITE_INTEGER:
                v.integer = sqlite3_column_int64(s, i);
                break;
            case SQLITE_FLOAT:
                v.real = sqlite3_column_double(s, i);
                break;
            case SQLITE_BLOB:
            case SQLITE_TEXT: {
                // Bytes as stored: blob bytes, or text in the database's UTF-8 form.
                const void* p = v.type == SQLITE_BLOB
                                    ? sqlite3_column_blob(s, i)
                                    : static_cast<const void*>(sqlite3_column_text(s, i));
                // The offset is taken before the append, pointing at this value's first byte.
                v.offset = into.bytes.size();
                v.length = static_cast<size_t>(sqlite3_column_bytes(s, i));
                // A null pointer, as for a zero-length blob, is stored as length 0.
                if (p)
                    into.bytes.append(static_cast<const char*>(p), v.length);
                else
                    v.length = 0;
                break;
            }
            default:
                break;
        }
        into.values.push_back(v);
    }
}

// Binds `count` values, starting at values[first], to parameters 1 through count, and steps once.
// The statement is prepared again only when the SQL text changes. The values and the statement's
// placeholders must agree in number.
bool RowWriter::Write(const std::string& insertSql, const RowBuffer& rows, size_t first,
                      size_t count) {
    sqlite3* h = mOutput.Handle();
    if (!h) {
        mOutput.SetResult(SQLITE_MISUSE, "database not open");
        return false;
    }
    if (!mStmt || insertSql != mSql) {
        mStmt.reset();
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(h, insertSql.c_str(), static_cast<int>(insertSql.size()),
                                          &raw, nullptr);
        if (rc != SQLITE_OK || !raw) {
            // Finalizing a null statement does nothing.
            sqlite3_finalize(raw);
            mOutput.SetResult(rc != SQLITE_OK ? rc : SQLITE_MISUSE);
            return false;
        }
        mStmt.reset(raw);
        mSql = insertSql;
    }
    sqlite3_stmt* s = mStmt.get();
    for (size_t k = 0; k < count; ++k) {
        const RowValue& v = rows.values[first + k];
        const int param = static_cast<int>(k) + 1;
        const char* bytes = rows.bytes.data() + v.offset;
        switch (v.type) {
            case SQLITE_INTEGER:
                sqlite3_bind_int64(s, param, v.integer);
                break;
            case SQLITE_FLOAT:
                sqlite3_bind_double(s, param, v.real);
                break;
            case SQLITE_TEXT:
                // SQLITE_STATIC binds point into rows.bytes, which must stay unchanged until the
                // step below; the reset and clear that follow end that use within this call.
                sqlite3_bind_text64(s, param, bytes, v.length, SQLITE_STATIC, SQLITE_UTF8);
                break;
            case SQLITE_BLOB:
                sqlite3_bind_blob64(s, param, bytes, v.length, SQLITE_STATIC);
                break;
            default:
                sqlite3_bind_null(s, param);
                break;
        }
    }
    // Only SQLITE_DONE counts as written; any other code, a constraint failure among them, stays
    // in mOutput's result.
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    // Leaves the cached statement ready for its next rows, holding no pointers into `rows`.
    sqlite3_clear_bindings(s);
    mOutput.SetResult(rc);
    return rc == SQLITE_DONE;
}

// Writes the current row as a literal INSERT: integers in decimal, reals through
// AppendRealLiteral, NULL, blobs as X'..' (an empty blob gives X''), and any other class as text.
void TablePlan::Build(std::string& out) const {
    sqlite3_stmt* s = stmt.get();
    out.assign(prefix);
    const int n = sqlite3_column_count(s);
    bool first = true;
    for (int i = 0; i < n; ++i) {
        if (!included[static_cast<size_t>(i)])
            continue;
        if (!first)
            out += ',';
        first = false;
        switch (DatabaseIntTypeToSQLite(TypeCodeOf(sqlite3_column_type(s, i)))) {
            case kClassInteger:
                AppendInteger(out, sqlite3_column_int64(s, i));
                break;
            case kClassFloating:
                AppendRealLiteral(out, sqlite3_column_double(s, i));
                break;
            case kClassNull:
                out += "NULL";
                break;
            case kClassBinary: {
                const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
                const auto len = static_cast<size_t>(sqlite3_column_bytes(s, i));
                out += "X'";
                if (p)
                    AppendHex(out, p, len);
                out += '\'';
                break;
            }
            default: {
                const unsigned char* p = sqlite3_column_text(s, i);
                const auto len = static_cast<size_t>(sqlite3_column_bytes(s, i));
                // A null text pointer is written as the empty literal.
                AppendText(out, p ? p : reinterpret_cast<const unsigned char*>(""), len);
                break;
            }
        }
    }
    out += ");";
}

// ---------------------------------------------------------------- RowProbe

RowProbe::RowProbe(SQLiteDatabase& input, std::string table)
    : mInput(input), mTable(std::move(table)) {}

// Finalizes the statement before committing. The COMMIT runs only if some Seek here began a
// transaction and one is still open.
RowProbe::~RowProbe() {
    mPlan.stmt.reset();
    if (mOwnsTransaction && mInput.Handle() && !sqlite3_get_autocommit(mInput.Handle()))
        sqlite3_exec(mInput.Handle(), "COMMIT;", nullptr, nullptr, nullptr);
}

// Prepares lazily: the first call, or the first after a failed prepare. Opens a read transaction
// when none is open, binds the rowid and steps once. Returns SQLITE_ROW, SQLITE_DONE or an error
// code, and leaves the statement unreset; Read resets it.
int RowProbe::Seek(int64_t rowid) {
    sqlite3* h = mInput.Handle();
    if (!h) {
        mInput.SetResult(SQLITE_MISUSE, "database not open");
        return SQLITE_MISUSE;
    }
    // A failed prepare is not kept: the next identifier prepares anew, as the literal
    // query would.
    if (!mPlan.stmt) {
        const RowidNames names = FindRowidNames(mInput, mTable);
        if (!mPlan.Prepare(mInput, mTable,
                           names.SelectHead() + "* FROM " + SQLiteEscape(mTable) + " WHERE " +
                               names.reach + " = ?1;"))
            return static_cast<int>(mInput.ErrorCode());
    }
    // SQLite ends the read transaction by itself after some errors; then begin anew.
    if (sqlite3_get_autocommit(h) &&
        sqlite3_exec(h, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK)
        mOwnsTransaction = true;
    sqlite3_stmt* s = mPlan.stmt.get();
    sqlite3_bind_int64(s, 1, rowid);
    return sqlite3_step(s);
}

// `statement` is assigned only when a row was found; otherwise it is left as given. The reset
// frees the statement for the next rowid's bind.
int64_t RowProbe::Read(int64_t rowid, std::string& statement) {
    const int rc = Seek(rowid);
    if (rc == SQLITE_ROW)
        mPlan.Build(statement);
    if (mPlan.stmt)
        sqlite3_reset(mPlan.stmt.get());
    mInput.SetResult(rc);
    return rc == SQLITE_ROW ? kRowBuilt : rc == SQLITE_DONE ? kRowAbsent : kRowFailed;
}

// Like the text form, but the row's values go into `into` instead.
int64_t RowProbe::Read(int64_t rowid, RowBuffer& into) {
    const int rc = Seek(rowid);
    if (rc == SQLITE_ROW)
        mPlan.Capture(into);
    if (mPlan.stmt)
        sqlite3_reset(mPlan.stmt.get());
    mInput.SetResult(rc);
    return rc == SQLITE_ROW ? kRowBuilt : rc == SQLITE_DONE ? kRowAbsent : kRowFailed;
}

int64_t GetInsertSQLVM(SQLiteDatabase& db, const std::string& table, int64_t rowid,
                       std::string& statement) {
    // One identifier, one read transaction: what the literal query does. The probe's
    // end leaves the session's result (the read's) as it is.
    RowProbe probe(db, table);
    return probe.Read(rowid, statement);
}

// ---------------------------------------------------------------- sources

ProbeSource::ProbeSource(SQLiteDatabase& input, std::string table, int64_t largest)
    : mProbe(input, std::move(table)), mLargest(largest) {}

// Reads the identifiers one at a time, each by a point lookup, up to mLargest. An absent
// identifier is reported as Absent, not skipped. Once past mLargest, every call returns End with
// mNext.
RowRead ProbeSource::Next(RowBuffer& into) {
    if (mNext > mLargest)
        return {RowRead::End, mNext};
    const int64_t j = mNext++;
    switch (mProbe.Read(j, into)) {
        case kRowBuilt:
            return {RowRead::Row, j};
        case kRowAbsent:
            return {RowRead::Absent, j};
        default:
            return {RowRead::Failed, j};
    }
}

// Prepares one scan over the whole table; mReady is false when there is no handle or the prepare
// failed.
ScanSource::ScanSource(SQLiteDatabase& input, const std::string& table) : mInput(input) {
    if (input.Handle())
        mReady = mPlan.Prepare(
            input, table,
            FindRowidNames(input, table).SelectHead() + "* FROM " + SQLiteEscape(table) + ";");
    else
        input.SetResult(SQLITE_MISUSE, "database not open");
}

RowRead ScanSource::Next(RowBuffer& into) {
    if (mDone)
        return {RowRead::End, mStep + 1};
    // `j` counts calls, not rowids: a scan's rows carry no identifier here.
    const int64_t j = ++mStep;
    if (!mReady) {
        mDone = true;
        return {RowRead::Failed, j};
    }
    const int rc = sqlite3_step(mPlan.stmt.get());
    if (rc == SQLITE_ROW) {
        mPlan.Capture(into);
        mInput.SetResult(SQLITE_OK);
        return {RowRead::Row, j};
    }
    // After the last row or an error, the source is done, and later calls return End with mStep +
    // 1.
    mDone = true;
    mInput.SetResult(rc);
    return {rc == SQLITE_DONE ? RowRead::End : RowRead::Failed, j};
}

}  // namespace rowmender

#include "TableWriter.h"

#include <strings.h>

#include <cstring>
#include <functional>

namespace rowmender::pages {

// Makes an SQL identifier: each double quote inside is doubled and the whole is wrapped in double
// quotes, so a"b becomes "a""b".
std::string Quote(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

namespace {

// Called through sqlite3_collation_needed, so any collation the statement names that the private
// database lacks is created on demand. It compares plain bytes over the shorter length, and a
// shared prefix puts the shorter text first, so declarations with custom collations still prepare.
void StandInCollation(void*, sqlite3* db, int, const char* name) {
    sqlite3_create_collation(
        db, name, SQLITE_UTF8, nullptr, +[](void*, int n1, const void* a, int n2, const void* b) {
            const int c = std::memcmp(a, b, static_cast<size_t>(n1 < n2 ? n1 : n2));
            return c != 0 ? c : n1 - n2;
        });
}

// The first of rowid, oid and _rowid_ that no column has taken.
void RowidName(const std::vector<TableColumn>& columns, Shape& shape) {
    // Checked in this order of preference; when all three are taken, shape.rowidName is left as it
    // was.
    for (const char* candidate : {"rowid", "oid", "_rowid_"}) {
        bool taken = false;
        for (const TableColumn& c : columns)
            taken = taken || strcasecmp(c.name.c_str(), candidate) == 0;
        if (!taken) {
            shape.rowidName = candidate;
            return;
        }
    }
}

}  // namespace

// A table's shape, from its CREATE statement parsed in a private in-memory database.
bool ParseShape(const std::string& sql, Shape& shape, std::string& why) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // A failed open may still allocate a handle, so it is closed before returning.
        sqlite3_close(db);
        why = "no memory for a private database";
        return false;
    }
    // Closes the private database on every return below, including the failing ones.
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close(db); }
    } closer{db};
    sqlite3_collation_needed(db, nullptr, StandInCollation);
    // Exactly one statement, and only a CREATE TABLE: the text comes from the file.
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The length is passed so the whole text is considered, and tail points past the first
    // statement. A null stmt means the text held only whitespace or comments. Only the first six
    // letters are checked, without letter case.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) !=
            SQLITE_OK ||
        !stmt || strncasecmp(sql.c_str(), "CREATE", 6) != 0) {
        sqlite3_finalize(stmt);
        why = "its stored statement does not declare a table";
        return false;
    }
    // After the first statement only spaces, tabs, line breaks and semicolons may follow; anything
    // else, a comment included, counts as a second statement.
    for (; tail && *tail; ++tail)
        if (*tail != ' ' && *tail != ';' && *tail != '\n' && *tail != '\t' && *tail != '\r') {
            sqlite3_finalize(stmt);
            why = "its stored statement holds more than one statement";
            return false;
        }
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        why = std::string("its stored statement does not parse: ") + sqlite3_errmsg(db);
        return false;
    }
    // `arg` is bound to ?1: a name given as "name" would be taken for a column of the
    // table-valued function when it names one (name, type, arg, schema, ...).
    auto query = [&](const std::string& q, const std::string& arg,
                     const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            // SQLITE_STATIC suffices because arg outlives s, which is finalized before the lambda
            // returns.
            sqlite3_bind_text(s, 1, arg.c_str(), static_cast<int>(arg.size()), SQLITE_STATIC);
            while (sqlite3_step(s) == SQLITE_ROW)
                row(s);
        }
        sqlite3_finalize(s);
    };
    auto text = [](sqlite3_stmt* s, int i) {
        const auto* t = sqlite3_column_text(s, i);
        // A NULL column reads as the empty text.
        return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    // The table's name as stored may differ in case from the listed one; take the one
    // the private database holds.
    std::string name;
    // Internal sqlite_ tables are left out. wr is nonzero for a WITHOUT ROWID table. If several
    // rows came back, the last one would set both name and withoutRowid.
    query(
        "SELECT name, wr FROM pragma_table_list WHERE schema='main' AND type='table' AND "
        "lower(substr(name, 1, 7)) <> 'sqlite_';",
        {}, [&](sqlite3_stmt* s) {
            name = text(s, 0);
            shape.withoutRowid = sqlite3_column_int(s, 1) != 0;
        });
    if (name.empty()) {
        why = "its stored statement declares no table";
        return false;
    }
    std::vector<TableColumn> columns;
    // table_xinfo also lists hidden and generated columns; hidden is 2 for a virtual generated
    // column and 3 for a stored one, the values tested below.
    query("SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1);", name, [&](sqlite3_stmt* s) {
        columns.push_back(
            {text(s, 0), text(s, 1), sqlite3_column_int(s, 2), sqlite3_column_int(s, 3)});
    });
    if (!shape.withoutRowid)
        return ShapeOfRowidTable(columns, shape, why);
    // For a WITHOUT ROWID table the fields follow the primary-key index's column order, not the
    // declaration order.
    RowidName(columns, shape);
    {
        std::string pkIndex;
        // The key of a WITHOUT ROWID table is its index with origin 'pk'. If none is found,
        // pkIndex stays empty, the next query yields no rows, and the check below fails.
        query("SELECT name FROM pragma_index_list(?1) WHERE origin='pk';", name,
              [&](sqlite3_stmt* s) { pkIndex = text(s, 0); });
        // The key columns (key 1) come first, then the rest of the row, so counting key rows gives
        // keyFields. Negative or out-of-range cids name no table column and are skipped.
        query("SELECT cid, key FROM pragma_index_xinfo(?1) ORDER BY seqno;", pkIndex,
              [&](sqlite3_stmt* s) {
                  const int cid = sqlite3_column_int(s, 0);
                  if (cid < 0 || static_cast<size_t>(cid) >= columns.size())
                      return;
                  const TableColumn& c = columns[static_cast<size_t>(cid)];
                  // The second flag marks a stored generated column; the alias flag stays false
                  // because such a table has no rowid to alias.
                  shape.fields.push_back({c.name, c.hidden == 3, false});
                  if (sqlite3_column_int(s, 1))
                      ++shape.keyFields;
              });
    }
    if (shape.fields.empty() || shape.keyFields == 0) {
        why = "its columns cannot be told";
        return false;
    }
    return true;
}

bool ShapeOfRowidTable(const std::vector<TableColumn>& columns, Shape& shape, std::string& why) {
    shape.withoutRowid = false;
    RowidName(columns, shape);
    int keys = 0;
    // An INTEGER PRIMARY KEY aliases the rowid only when it is the table's sole key column, hence
    // the count.
    for (const TableColumn& c : columns)
        keys += c.pk > 0;
    for (const TableColumn& c : columns) {
        if (c.hidden == 2)  // virtual generated: not stored
            continue;
        // The type must read INTEGER in any letter case, so INT or BIGINT keys stay ordinary
        // columns. For example (id INTEGER PRIMARY KEY, x) makes id the alias and sets hasAlias.
        const bool alias = keys == 1 && c.pk == 1 && strcasecmp(c.type.c_str(), "INTEGER") == 0;
        shape.hasAlias = shape.hasAlias || alias;
        shape.fields.push_back({c.name, c.hidden == 3, alias});
    }
    if (shape.fields.empty()) {
        why = "its columns cannot be told";
        return false;
    }
    return true;
}

// True when column i of s holds exactly Value a. The storage class must match, except that an
// integer also matches a REAL equal to it.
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
            // Compared bit for bit, so 0.0 and -0.0 differ, and a NaN matches only a NaN with the
            // same bits.
            return std::memcmp(&d, &a.real, sizeof d) == 0;
        }
        case ValueType::kText: {
            if (type != SQLITE_TEXT)
                return false;
            const std::string& t = a.Text();
            // Lengths are compared first, so memcmp reads no further than either side holds. Text
            // is compared as raw bytes, with no collation.
            return static_cast<size_t>(sqlite3_column_bytes(s, i)) == t.size() &&
                   std::memcmp(sqlite3_column_text(s, i), t.data(), t.size()) == 0;
        }
        case ValueType::kBlob:
            return type == SQLITE_BLOB &&
                   static_cast<size_t>(sqlite3_column_bytes(s, i)) == a.bytes.size() &&
                   (a.bytes.empty() ||
                    std::memcmp(sqlite3_column_blob(s, i), a.bytes.data(), a.bytes.size()) == 0);
    }
    // Reached only for a type value outside the enumeration.
    return false;
}

// Text and blobs are bound with SQLITE_TRANSIENT, so SQLite copies them and v may change
// afterwards.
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
            // Passing the byte length keeps embedded NUL bytes in the bound text.
            sqlite3_bind_text64(s, param, v.Text().data(), v.Text().size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
            break;
        case ValueType::kBlob:
            sqlite3_bind_blob64(s, param, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            break;
    }
}

// Gives null on any prepare failure. An empty or comment-only text prepares without error to a
// null statement, which also gives a null StmtPtr.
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
}  // namespace rowmender::pages

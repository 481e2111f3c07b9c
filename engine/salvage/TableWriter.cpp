#include "salvage/TableWriter.h"

#include <strings.h>

#include <cstring>

#include "salvage/TableShape.h"

namespace rowmender::pages {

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

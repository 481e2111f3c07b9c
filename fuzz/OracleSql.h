// Small RAII handles over SQLite's C API for the oracle (Oracle.h): a connection, a
// statement, and a value written as text that tells storage classes apart.
//
// Contract:
// - Db opens with the flags given and closes on every path; Ok() says whether it opened.
// - Stmt finalizes on every path; Ok() says whether it prepared. Step() is true while
//   there is a row.
// - ValueText() gives one string per value such that two values are the same stored value
//   (storage class and content) exactly when their strings are equal: "n" for NULL,
//   "i<decimal>", "r<%.17g>", "t<UTF-8>", "b<hex>". Text never holds the bytes 0x1e and
//   0x1f (escaped), so they can join values.
//
// Thread ownership: each handle is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace rowmender::fuzz {

class Db {
  public:
    Db(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &mDb, flags, nullptr) != SQLITE_OK) {
            sqlite3_close(mDb);
            mDb = nullptr;
        }
    }
    ~Db() { sqlite3_close(mDb); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    bool Ok() const { return mDb != nullptr; }
    sqlite3* Get() const { return mDb; }
    bool Exec(const std::string& sql) {
        return mDb && sqlite3_exec(mDb, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

  private:
    sqlite3* mDb = nullptr;
};

class Stmt {
  public:
    Stmt(const Db& db, const std::string& sql) {
        if (db.Ok() &&
            sqlite3_prepare_v2(db.Get(), sql.c_str(), -1, &mStmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(mStmt);
            mStmt = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(mStmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool Ok() const { return mStmt != nullptr; }
    bool Step() { return mStmt && sqlite3_step(mStmt) == SQLITE_ROW; }
    sqlite3_stmt* Get() const { return mStmt; }
    int Columns() const { return mStmt ? sqlite3_column_count(mStmt) : 0; }
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(mStmt, column);
        return text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_int64 Int(int column) const { return sqlite3_column_int64(mStmt, column); }
    bool Bind(int index, const std::string& text) {
        return mStmt && sqlite3_bind_text(mStmt, index, text.c_str(), static_cast<int>(text.size()),
                                          SQLITE_TRANSIENT) == SQLITE_OK;
    }

  private:
    sqlite3_stmt* mStmt = nullptr;
};

inline std::string ValueText(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_NULL:
            return "n";
        case SQLITE_INTEGER:
            return "i" + std::to_string(sqlite3_column_int64(stmt, column));
        case SQLITE_FLOAT: {
            char text[40];
            std::snprintf(text, sizeof text, "r%.17g", sqlite3_column_double(stmt, column));
            return text;
        }
        case SQLITE_TEXT: {
            // The bytes that join values and key parts (and this escape) are escaped.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
            std::string out = "t";
            for (size_t i = 0; i < n; ++i) {
                if (text[i] == '\x1b' || text[i] == '\x1e' || text[i] == '\x1f')
                    out += "\x1b" + std::to_string(static_cast<int>(text[i]));
                else
                    out += text[i];
            }
            return out;
        }
        default: {
            static const char* hex = "0123456789abcdef";
            const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
            const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
            std::string out = "b";
            out.reserve(1 + 2 * n);
            for (size_t i = 0; i < n; ++i) {
                out += hex[blob[i] >> 4];
                out += hex[blob[i] & 15];
            }
            return out;
        }
    }
}

// A name quoted for SQL.
inline std::string Quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace rowmender::fuzz

// The engine's stateless database functions: reading the damaged input's schema and
// turning one row into one literal INSERT statement.
//
// Contract: none of these catches anything; failed queries are read through the
// session's ErrorCode. Table names enter statements through SQLiteEscape only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "session/SQLiteDatabase.h"
#include "session/Text.h"

namespace rowmender {

// Value classes of the row transfer.
inline constexpr int64_t kClassInteger = 90;
inline constexpr int64_t kClassBinary = 91;
inline constexpr int64_t kClassText = 92;
inline constexpr int64_t kClassFloating = 93;
inline constexpr int64_t kClassNull = 100;

// The text as an SQL string literal: single quotes doubled, one quote either side.
std::string SQLiteEscape(const std::string& text);

// Names of the user tables, by name; internal tables (names beginning with the literal
// text "sqlite_") are left out. None when the schema cannot be read.
std::unique_ptr<RecordSet> GetTables(SQLiteDatabase& db);

// The table's stored CREATE TABLE statement, or the empty text.
std::string GetSQL(SQLiteDatabase& db, const std::string& table);

// Estimate of the table's largest row identifier, or -1 when every query failed.
int64_t GetMaxRowID(SQLiteDatabase& db, const std::string& table);

// GetSQL and GetMaxRowID for every table of a database at a cost that does not grow with
// the number of tables: the stored statements, the AUTOINCREMENT counters and the
// statistics are each read in one pass when the catalog is made, where the functions
// would read them once per table. Answers exactly as the functions do. Belongs to the
// thread that owns the session, and must not outlive it.
class SchemaCatalog {
  public:
    explicit SchemaCatalog(SQLiteDatabase& db);
    std::string GetSQL(const std::string& table) const;
    int64_t GetMaxRowID(const std::string& table) const;

  private:
    // The first row (in rowid order, as a scan finds it) for each name stored as text.
    struct FirstByName {
        std::unordered_map<std::string, DatabaseField> values;
    };
    static FirstByName Read(SQLiteDatabase& db, const std::string& sql);

    SQLiteDatabase& mDb;
    FirstByName mStatements, mCounters, mStats;
};

// The entry of `table` in the session's list of tables (SQLiteDatabase::ListedColumns)
// with its columns; null when SQLite is to be asked instead.
const ListedTable* ListedWithColumns(SQLiteDatabase& db, const std::string& table);

// True when the table is declared WITHOUT ROWID (it cannot be probed by identifier).
bool IsWithoutRowidTable(SQLiteDatabase& db, const std::string& table);

// True when the table's rows can be read in rowid order by a cursor that gives the
// outcome of probing: an ordinary rowid table with no column named "rowid" (which would
// stand for the real identifier in the probe's query). False when that cannot be told.
bool CanScanRowids(SQLiteDatabase& db, const std::string& table);

int64_t DatabaseIntTypeToSQLite(int64_t typeCode);

// Result of GetInsertSQLVM.
inline constexpr int64_t kRowBuilt = 1;    // `statement` holds the INSERT
inline constexpr int64_t kRowAbsent = 0;   // no row has this identifier; nothing written
inline constexpr int64_t kRowFailed = -1;  // reading failed; see db.ErrorCode()

// Reads row `rowid` of `table` and builds the INSERT that recreates it in another
// database. `statement` is written only when the result is kRowBuilt.
//
// The outcome is the one the literal query "SELECT * FROM '<table>' WHERE rowid =
// <rowid>;" gives (with oid or _rowid_ in place of rowid when a column has taken that
// name). Column names are quoted as identifiers; generated columns are left out (the
// output computes them). A table whose identifier no column holds (no INTEGER PRIMARY
// KEY) has it written first, as a value of its own, so that identifiers arrive as they
// were. REAL values round-trip exactly; text that is not valid UTF-8 or holds NUL bytes
// is written byte for byte. The run reads whole tables through RowProbe (RowSource.h),
// which prepares the query once per table.
int64_t GetInsertSQLVM(SQLiteDatabase& db, const std::string& table, int64_t rowid,
                       std::string& statement);

}  // namespace rowmender

// The one model of a table's shape: what its CREATE TABLE statement gives, read by
// SQLite itself, and whether a record's values could be a row of it. The deep scan's
// writer, the orphan placer and the fit of records all take this shape.
//
// Contract:
// - ParseCreateTable() is the one parser of a CREATE TABLE text. It accepts exactly one
//   statement beginning with CREATE TABLE. It runs it in a private in-memory database
//   (one per thread, reused; each statement is created in a transaction rolled back
//   before it returns), with an authorizer that allows only the creation of that one
//   table (no SELECT, no ATTACH, no PRAGMA, no other object), triggers and views
//   disabled, and stand-ins for the collations and functions it names (so that a schema
//   written for another program parses; they are never called). Nothing reaches any
//   other database. It fails with SQLite's message when SQLite cannot parse the
//   statement, and when the statement creates a table of another name than `name`.
// - CreateTableOn() runs a stored statement on a database of the program's (the output)
//   under the same guard: exactly one statement, CREATE TABLE (or CREATE VIRTUAL TABLE)
//   of the table `name`, never AS SELECT; nothing is authorized while it is prepared but
//   creating that table, the indexes its constraints make, sqlite_sequence and the
//   schema rows SQLite writes for them. A virtual table's module then runs unguarded
//   (it creates its own shadow tables). It never runs a statement it refused.
// - The shape: columns in declaration order with declared type, affinity, NOT NULL,
//   PRIMARY KEY and generated kind; STRICT; WITHOUT ROWID and the number of leading
//   record fields that are its key, in key order; the column that is the rowid (INTEGER
//   PRIMARY KEY, not DESC, in a rowid table), stored as NULL in records; the columns a
//   record holds, in record order (VIRTUAL generated columns are not stored; a WITHOUT
//   ROWID record starts with its primary key); and a name that reaches the rowid.
// - Fits(): whether a record with these storage classes could be a row of the table
//   (see the function). Pure.
// - Thread ownership: none; any thread (ParseCreateTable() uses its thread's own
//   connection; CreateTableOn() uses the caller's, on the thread that owns it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/Record.h"

struct sqlite3;

namespace rowmender::pages {

enum class Affinity : uint8_t { kBlob, kText, kNumeric, kInteger, kReal };
// The affinity SQLite gives a declared type (the rules of its type names).
Affinity AffinityOf(const std::string& declaredType);

enum class Generated : uint8_t { kNo, kVirtual, kStored };

struct ColumnShape {
    std::string name, declaredType;
    Affinity affinity = Affinity::kBlob;
    bool notNull = false;
    bool primaryKey = false;
    Generated generated = Generated::kNo;
};

struct TableShape {
    std::vector<ColumnShape> columns;  // declaration order
    bool strict = false;
    bool withoutRowid = false;
    int rowidColumn = -1;             // the INTEGER PRIMARY KEY column, -1 when none
    std::vector<int> stored;          // record field i holds column stored[i]
    size_t keyFields = 0;             // WITHOUT ROWID: the leading record fields that are the key
    std::string rowidName = "rowid";  // the first of rowid, oid, _rowid_ no column takes
    // Written only by SQLite itself in fixed types (sqlite_sequence, sqlite_stat1..4):
    // fitted as if STRICT.
    bool internal = false;

    // The column record field `i` holds.
    const ColumnShape& Field(size_t i) const { return columns[static_cast<size_t>(stored[i])]; }
    // Whether record field `i` is the rowid column (stored as NULL; the rowid is its value).
    bool IsRowidField(size_t i) const { return stored[i] == rowidColumn; }
    bool HasRowidColumn() const { return rowidColumn >= 0; }
};

bool ParseCreateTable(const std::string& sql, const std::string& name, TableShape& shape,
                      std::string& error);
// SQLITE_OK, else SQLite's result code (SQLITE_AUTH when the guard refused the
// statement) with `error` saying why. Sets and clears the connection's authorizer.
int CreateTableOn(sqlite3* db, const std::string& sql, const std::string& name, std::string& error);
// What an authorizer's action asks for, in words ("creates table x", "runs a query"):
// the reason given when a guard denies it.
std::string DescribeAuthorizerAction(int action, const char* a, const char* b);

// Storage classes of record fields, as bits.
enum StorageClass : uint8_t {
    kClassNull = 1,
    kClassInteger = 2,
    kClassReal = 4,
    kClassText = 8,
    kClassBlob = 16,
};
// The storage class of a record's serial type, and of a decoded value.
uint8_t ClassOfSerialType(uint64_t serialType);
uint8_t ClassOfValue(ValueType type);

// Whether records whose field i held the classes in `fields[i]` could all be rows of
// the table: no more fields than it stores; the rowid column's field always NULL; no
// NULL in another NOT NULL column; no INTEGER or REAL in a TEXT-affinity column (SQLite
// turns numbers into text there); in a STRICT table (or an internal one) only the
// declared type or NULL (a REAL column may hold an integer on disk). Fewer fields than
// columns fit: rows written before ALTER TABLE ADD COLUMN are shorter. When it does
// not fit, `why` says which field failed.
bool Fits(const TableShape& shape, const std::vector<uint8_t>& fields, std::string* why = nullptr);

// Whether SQLite's INSERT into the table stores every row of the table's own kind
// exactly as its record holds it, so that copying the records raw gives what inserting
// their values gives: a rowid table, not STRICT, without generated columns (and not one
// of SQLite's own). The rows must then pass StoresAsDecoded().
bool StoresRecordsAsTheyAre(const TableShape& shape);
// Whether inserting these decoded values (a whole record, one per stored field) into the
// table keeps each as it is: no affinity would change its class or value, no NULL meets
// a NOT NULL, the rowid column's field is NULL. Conservative: a text that could read as
// a number in a numeric column fails, whether or not SQLite would take it as one; so do
// NaN, an integral REAL in an INTEGER or NUMERIC column, a number in a TEXT column and
// an integer beyond 2^53 in a REAL one.
bool StoresAsDecoded(const TableShape& shape, const std::vector<Value>& values);

}  // namespace rowmender::pages

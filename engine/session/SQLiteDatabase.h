// Database session over the SQLite C API.
//
// Contract:
// - The session's own calls never throw. After each call the caller reads Error(),
//   ErrorCode() (SQLite's primary result code: 0 success, 11 corrupt, 26 not a
//   database) and ErrorMessage().
// - The one exception: PreparedStatement::SelectSQL() throws DatabaseException on
//   failure, after leaving the code and message in its session.
// - A session opened in OpenMode::ReadOnlySnapshot never changes its file, nor the
//   file's sidecars, and leaves no new file beside it: it reads the input through an
//   InputSnapshot (InputSnapshot.h: locked, immutable, or a private copy on which SQLite
//   replays a log or rolls back a hot journal). Sessions may share one snapshot; the
//   session lets go of it when it closes, and the last one out removes the copy.
// - Every path reaches SQLite as a plain file name (made absolute): a name beginning
//   with "file:" is never read as a URI. The one URI is AttachableUri's, which a
//   read-write session may ATTACH (the engine's own statement, never text from a file).
// - RecordSets, PreparedStatements and RowSets must not outlive their session object.
//
// Thread ownership: a session and everything it hands out belong to one thread at a
// time. During a recovery run both sessions belong to the worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace rowmender {

class InputSnapshot;

// Type codes of a value, as ColumnType() and DatabaseField report them.
inline constexpr int64_t kTypeNull = 0;
inline constexpr int64_t kTypeText = 5;
inline constexpr int64_t kTypeDouble = 7;
inline constexpr int64_t kTypeBlob = 16;
inline constexpr int64_t kTypeInt64 = 19;

// The type code of an SQLite storage class (SQLITE_INTEGER, ...).
int64_t TypeCodeOf(int storageClass);

inline constexpr int64_t kResultCorrupt = 11;
inline constexpr int64_t kResultNotADatabase = 26;

class DatabaseException : public std::runtime_error {
  public:
    DatabaseException(int64_t code, const std::string& message);
    int64_t Code() const { return mCode; }

  private:
    int64_t mCode;
};

struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const;
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// One value of a result row, copied out of SQLite.
class DatabaseField {
  public:
    DatabaseField() = default;
    DatabaseField(int64_t type, int64_t integer, std::string text)
        : mType(type), mInteger(integer), mText(std::move(text)) {}
    // Text as SQLite converts the value; NULL gives the empty text.
    const std::string& StringValue() const { return mText; }
    // Integer as SQLite converts the value (leading integer of a text); NULL gives 0.
    int64_t IntegerValue() const { return mInteger; }
    int64_t Type() const { return mType; }

  private:
    int64_t mType = kTypeNull;
    int64_t mInteger = 0;
    std::string mText;
};

class SQLiteDatabase;

// The order of SQLite's BINARY collation (bytes, then length), as a collation function:
// what stands in for a collation only its own application registers.
int BinaryOrder(void*, int size1, const void* text1, int size2, const void* text2);

// Result of SQLSelect: positioned on the first row, or at EOF when there is none.
class RecordSet {
  public:
    RecordSet(SQLiteDatabase& db, StmtPtr stmt);
    // True past the last row. (Spelled Eof: EOF is the C library's macro.)
    bool Eof() const { return mEof; }
    void MoveNext();
    // Steps to the last row; a failure on the way leaves the session's ErrorCode set.
    void MoveLast();
    // n counts from 1. Out of range gives an empty field.
    DatabaseField IdxField(int n) const;
    DatabaseField Field(const std::string& name) const;
    int FieldCount() const { return static_cast<int>(mRow.size()); }
    void Close();

  private:
    friend class SQLiteDatabase;
    bool Step();  // loads the next row into mRow; false at the end or on failure
    SQLiteDatabase& mDb;
    StmtPtr mStmt;
    std::vector<std::string> mNames;
    std::vector<DatabaseField> mRow;
    bool mEof = true;
};

class DatabaseColumn {
  public:
    std::string Name;
    std::string StringValue;  // numbers in SQLite's text form
    std::string BlobValue;    // raw bytes
};

// One row of a prepared query.
class RowSet {
  public:
    explicit RowSet(StmtPtr stmt, bool hasRow);
    // Zero when the query found no row.
    int ColumnCount() const;
    DatabaseColumn ColumnAt(int i) const;
    int64_t ColumnType(int i) const;
    void Close();

  private:
    StmtPtr mStmt;
    bool mHasRow;
};

class PreparedStatement {
  public:
    PreparedStatement(SQLiteDatabase& db, StmtPtr stmt) : mDb(db), mStmt(std::move(stmt)) {}
    // Runs the query with no bound values. Throws DatabaseException on failure.
    std::unique_ptr<RowSet> SelectSQL();

  private:
    SQLiteDatabase& mDb;
    StmtPtr mStmt;
};

// One column of a table, as PRAGMA table_xinfo reports it.
struct TableColumn {
    std::string name;
    std::string type;  // as declared
    int64_t pk = 0;
    int64_t hidden = 0;
};

// A table's columns in order, packed into one block: a schema of many small tables keeps
// one allocation per table, not three strings and a vector per column. Iterating gives
// each column as a TableColumn (made on the fly).
class TableColumns {
  public:
    class Iterator {
      public:
        TableColumn operator*() const;
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return mAt == other.mAt; }

      private:
        friend class TableColumns;
        Iterator(const TableColumns& list, size_t at) : mList(&list), mAt(at) {}
        const TableColumns* mList;
        size_t mAt;  // offset of the column in the block
    };
    void Add(std::string_view name, std::string_view type, int64_t pk, int64_t hidden);
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, mPacked.size()); }
    bool empty() const { return mPacked.empty(); }

  private:
    // Per column: the name's and the type's lengths, each followed by its bytes, then pk
    // and hidden (all numbers as stored in memory).
    std::string mPacked;
};

// One table of the main schema, as PRAGMA table_list reports it.
struct MainTable {
    // "table", "view", "virtual" or "shadow" (text of the program's own: SQLite's list
    // gives no other type).
    std::string_view type;
    bool withoutRowid = false;
};

// An ordinary or shadow table of the main schema with its columns in order, as PRAGMA
// table_xinfo reports them (SQLiteDatabase::ListedColumns). Views and virtual tables are
// not asked: that would build a view's query or connect the module.
struct ListedTable : MainTable {
    TableColumns columns;
};

// The type as MainTable keeps it: one of the four texts PRAGMA table_list gives (the
// empty text for any other).
std::string_view ListedType(std::string_view type);

// The main schema's tables, found by name the way SQLite finds them (ASCII letters
// match in either case).
class MainTableList {
  public:
    const MainTable* Find(const std::string& name) const;
    // Enters a table; a name already entered (in any letter case) keeps its first entry.
    void Add(const std::string& name, MainTable table);
    void Clear() {
        mRead.clear();
        mAdded.clear();
    }

  private:
    friend class SQLiteDatabase;
    // Keys: the names with ASCII letters in lower case. The tables read at once
    // (SQLiteDatabase::ReadMainTables) are one array sorted by key, not a node per table;
    // those entered one by one since, a map.
    std::vector<std::pair<std::string, MainTable>> mRead;
    std::unordered_map<std::string, MainTable> mAdded;
    unsigned mDataVersion = 0;
    // The table whose columns were asked for last (ListedColumns), with them.
    std::string mColumnsOf;
    ListedTable mWithColumns;
};

enum class OpenMode {
    ReadWrite,         // Connect opens the file for reading and writing
    ReadOnlySnapshot,  // Connect never changes the file or its sidecars
};

class SQLiteDatabase {
  public:
    explicit SQLiteDatabase(std::string file = {}, OpenMode mode = OpenMode::ReadWrite);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    const std::string& DatabaseFile() const { return mFile; }
    void SetDatabaseFile(std::string file) { mFile = std::move(file); }

    // Opens the existing file. Succeeds for encrypted or damaged content (that shows
    // on the first query); false with ErrorMessage set when the file cannot be opened.
    // A snapshot session takes its own snapshot unless one was shared with it.
    bool Connect();
    // Snapshot sessions: what this session reads (the input, or its private copy) as a
    // URI opening it read-only, for ATTACH on a read-write session: the file layer reads
    // it there under the same rules (never written, the same unreadable ranges, the
    // same immutability). Empty when not connected, or not a snapshot session.
    std::string AttachableUri() const;
    // Snapshot mode: the next Connect reads through `snapshot` (taken of this file).
    void ShareSnapshot(std::shared_ptr<const InputSnapshot> snapshot);
    // Creates an empty database at DatabaseFile and opens it.
    bool CreateDatabaseFile();

    // Gives the file layer the key text, as "PRAGMA key" (or "hexkey") would, but without
    // SQL: no statement text holding the key is made, so SQLite keeps no copy of it in
    // its memory. False when no database is open or its file takes no key.
    bool ApplyKey(const std::string& keyText, bool hexadecimal);
    // Runs exactly one statement. Text after it (other than blanks and comments) is
    // refused with SQLITE_ERROR and nothing runs: the text may come from the damaged
    // file (a stored CREATE statement), and must never smuggle in a second statement.
    void SQLExecute(std::string_view sql);
    // Runs every statement of a fixed text of the program's own, stopping at the first
    // failure. Never for text read from a file.
    void ExecuteScript(std::string_view sql);
    std::unique_ptr<RecordSet> SQLSelect(const std::string& sql);
    std::unique_ptr<PreparedStatement> Prepare(const std::string& sql);

    bool Error() const { return mErrorCode != 0; }
    int64_t ErrorCode() const { return mErrorCode; }
    const std::string& ErrorMessage() const { return mErrorMessage; }

    void Commit();
    void Close();

    // Makes everything committed so far durable: the database file, and its name in its
    // folder. False, with the error set (code 10 and the system's reason), when the
    // system reports a failure.
    bool SyncToDisk();

    // Snapshot sessions: the main schema's tables, read in one query and kept until the
    // file changes (another program commits) or the session closes, so that a question
    // about one table does not walk the whole schema. Null for read-write sessions, whose
    // own statements change the schema, and when the list cannot be read: ask SQLite
    // then. Leaves ErrorCode() as it was.
    const MainTableList* MainTables();
    // Snapshot sessions: the entry of `name` in MainTables() with its columns, when it is
    // an ordinary or shadow table. The list keeps no table's columns: they are read when
    // asked for (PRAGMA table_xinfo, one table's, no walk over the schema) and kept for
    // the table asked for last only, which a run asks about several times in a row; the
    // entry stays valid until another table's columns are asked for. Null where
    // MainTables() is, for a name it does not list or of another type, and when the
    // columns cannot be read. Leaves ErrorCode() as it was.
    const ListedTable* ListedColumns(const std::string& name);
    // True when MainTables() cannot be read because SQLite cannot read the schema (a
    // read-only snapshot session only): a question about one table would fail as well,
    // after SQLite read the whole broken schema again.
    bool MainSchemaUnreadable() { return !MainTables() && mMainTablesFailed; }
    // Reads the main schema's tables now (PRAGMA table_list), whatever the mode: one walk
    // over the whole schema. False when they cannot be read. Leaves ErrorCode() as it was.
    bool ReadMainTables(MainTableList& into);
    bool IsConnected() const { return mDb != nullptr; }

    // For the engine's own fast paths. Null when not connected.
    sqlite3* Handle() const { return mDb; }
    // Records the outcome of a call made directly on Handle().
    void SetResult(int rc);
    void SetResult(int64_t code, std::string message);

    // From now until the connection closes, any collation it is asked for and does not
    // know is supplied with binary order (memcmp) under that name, so that a schema
    // naming an application's own collation can still be read and built. The names so
    // supplied, in the order they were first asked for, since the session was made.
    void StandInForUnknownCollations();
    const std::vector<std::string>& StandInCollations() const { return mStandIns; }

    // Warnings about this database for the run's log (without "WARNING: "), in the
    // order they were added, since the session was made.
    void AddWarning(std::string text) { mWarnings.push_back(std::move(text)); }
    const std::vector<std::string>& Warnings() const { return mWarnings; }

  private:
    bool Open(const std::string& path, int flags);

    std::string mFile;
    OpenMode mMode;
    sqlite3* mDb = nullptr;
    std::shared_ptr<const InputSnapshot> mSnapshot;  // snapshot mode, while connected
    int64_t mErrorCode = 0;
    std::string mErrorMessage;
    std::vector<std::string> mStandIns;
    std::vector<std::string> mWarnings;
    std::unique_ptr<MainTableList> mMainTables;  // snapshot mode, while connected
    StmtPtr mColumnsQuery;                       // ListedColumns', prepared once
    bool mMainTablesFailed = false;              // the list could not be read at this data version
    unsigned mMainTablesFailedAt = 0;
};

}  // namespace rowmender

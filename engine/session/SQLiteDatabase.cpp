#include "session/SQLiteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "session/DatabaseFiles.h"
#include "session/FileLayer.h"
#include "session/InputSnapshot.h"

namespace rowmender {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_NOMUTEX;
// A read-write session takes URIs in ATTACH (AttachableUri). Its own name stays a plain
// one: PlainFileName makes it begin with '/' or "./", never with "file:".
constexpr int kReadWriteUri = SQLITE_OPEN_URI;
// How long a read of a locked input waits for another program's commit to end.
constexpr int kBusyMilliseconds = 10000;

bool IsResultOk(int rc) {
    return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE;
}

DatabaseField LoadField(sqlite3_stmt* stmt, int i) {
    const int64_t code = TypeCodeOf(sqlite3_column_type(stmt, i));
    if (code == kTypeNull)
        return DatabaseField(kTypeNull, 0, {});
    const int64_t integer = sqlite3_column_int64(stmt, i);
    const auto* text = sqlite3_column_text(stmt, i);
    const int bytes = sqlite3_column_bytes(stmt, i);
    std::string s;
    if (text)
        s.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
    return DatabaseField(code, integer, std::move(s));
}

// True when the text holds nothing but blanks, semicolons and SQL comments.
bool IsBlankSql(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t close = s.find("*/", i + 2);
            if (close == std::string_view::npos)
                return true;  // SQLite reads an unclosed comment to the end as a comment
            i = close + 2;
        } else {
            return false;
        }
    }
    return true;
}

// The name as SQLite compares table names: ASCII letters in lower case, other bytes kept.
std::string FoldedName(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// PRAGMA table_list shows the schema table as "sqlite_schema" but finds it, when given a
// name, only by the name it keeps for it.
std::string ListedName(std::string name) {
    return sqlite3_stricmp(name.c_str(), "sqlite_schema") == 0 ? "sqlite_master" : name;
}

std::string ColumnText(sqlite3_stmt* stmt, int i) {
    const auto* text = sqlite3_column_text(stmt, i);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
                : std::string();
}

}  // namespace

// The order of the BINARY collation, in whichever encoding SQLite hands over.
int BinaryOrder(void*, int size1, const void* text1, int size2, const void* text2) {
    const int common = std::min(size1, size2);
    const int c = common > 0 ? std::memcmp(text1, text2, static_cast<size_t>(common)) : 0;
    return c != 0 ? c : size1 - size2;
}

int64_t TypeCodeOf(int storageClass) {
    switch (storageClass) {
        case SQLITE_INTEGER:
            return kTypeInt64;
        case SQLITE_FLOAT:
            return kTypeDouble;
        case SQLITE_BLOB:
            return kTypeBlob;
        case SQLITE_NULL:
            return kTypeNull;
        default:
            return kTypeText;
    }
}

DatabaseException::DatabaseException(int64_t code, const std::string& message)
    : std::runtime_error(message), mCode(code) {}

void StmtDeleter::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

// ---------------------------------------------------------------- RecordSet

RecordSet::RecordSet(SQLiteDatabase& db, StmtPtr stmt) : mDb(db), mStmt(std::move(stmt)) {}

bool RecordSet::Step() {
    if (!mStmt)
        return false;
    const int rc = sqlite3_step(mStmt.get());
    if (rc == SQLITE_ROW) {
        const int n = sqlite3_column_count(mStmt.get());
        mRow.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            mRow[static_cast<size_t>(i)] = LoadField(mStmt.get(), i);
        return true;
    }
    // Done or failed: the statement is finished either way; never step it again,
    // since stepping a finished statement would run the query anew.
    mDb.SetResult(rc);
    mStmt.reset();
    return false;
}

void RecordSet::MoveNext() {
    if (mEof)
        return;
    if (!Step()) {
        mEof = true;
        mRow.clear();
    }
}

void RecordSet::MoveLast() {
    if (mEof)
        return;
    std::vector<DatabaseField> last = mRow;
    while (Step())
        last = mRow;
    mRow = std::move(last);
}

DatabaseField RecordSet::IdxField(int n) const {
    if (mEof || n < 1 || n > static_cast<int>(mRow.size()))
        return {};
    return mRow[static_cast<size_t>(n - 1)];
}

DatabaseField RecordSet::Field(const std::string& name) const {
    if (mEof)
        return {};
    for (size_t i = 0; i < mNames.size(); ++i)
        if (strcasecmp(mNames[i].c_str(), name.c_str()) == 0 && i < mRow.size())
            return mRow[i];
    return {};
}

void RecordSet::Close() {
    mStmt.reset();
    mRow.clear();
    mEof = true;
}

// ---------------------------------------------------------------- RowSet

RowSet::RowSet(StmtPtr stmt, bool hasRow) : mStmt(std::move(stmt)), mHasRow(hasRow) {}

int RowSet::ColumnCount() const {
    return (mStmt && mHasRow) ? sqlite3_column_count(mStmt.get()) : 0;
}

DatabaseColumn RowSet::ColumnAt(int i) const {
    DatabaseColumn col;
    if (i < 0 || i >= ColumnCount())
        return col;
    sqlite3_stmt* s = mStmt.get();
    if (const char* name = sqlite3_column_name(s, i))
        col.Name = name;
    if (sqlite3_column_type(s, i) == SQLITE_BLOB) {
        const void* blob = sqlite3_column_blob(s, i);
        const int n = sqlite3_column_bytes(s, i);
        if (blob)
            col.BlobValue.assign(static_cast<const char*>(blob), static_cast<size_t>(n));
        col.StringValue = col.BlobValue;
    } else {
        const auto* text = sqlite3_column_text(s, i);
        const int n = sqlite3_column_bytes(s, i);
        if (text)
            col.StringValue.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
        col.BlobValue = col.StringValue;
    }
    return col;
}

int64_t RowSet::ColumnType(int i) const {
    if (i < 0 || i >= ColumnCount())
        return kTypeNull;
    return TypeCodeOf(sqlite3_column_type(mStmt.get(), i));
}

void RowSet::Close() {
    mStmt.reset();
    mHasRow = false;
}

// ---------------------------------------------------------------- PreparedStatement

std::unique_ptr<RowSet> PreparedStatement::SelectSQL() {
    if (!mStmt) {
        mDb.SetResult(SQLITE_MISUSE, "statement already used");
        throw DatabaseException(SQLITE_MISUSE, mDb.ErrorMessage());
    }
    const int rc = sqlite3_step(mStmt.get());
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        mDb.SetResult(SQLITE_OK);
        return std::make_unique<RowSet>(std::move(mStmt), rc == SQLITE_ROW);
    }
    mDb.SetResult(rc);
    mStmt.reset();
    throw DatabaseException(mDb.ErrorCode(), mDb.ErrorMessage());
}

// ---------------------------------------------------------------- TableColumns

namespace {

template <typename T>
void PackValue(std::string& into, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    into.append(bytes, sizeof(T));
}

template <typename T>
T UnpackValue(const std::string& from, size_t& at) {
    T value;
    std::memcpy(&value, from.data() + at, sizeof(T));
    at += sizeof(T);
    return value;
}

std::string UnpackText(const std::string& from, size_t& at) {
    const auto size = UnpackValue<uint32_t>(from, at);
    std::string text = from.substr(at, size);
    at += size;
    return text;
}

}  // namespace

void TableColumns::Add(std::string_view name, std::string_view type, int64_t pk, int64_t hidden) {
    for (const std::string_view text : {name, type}) {
        PackValue(mPacked, static_cast<uint32_t>(text.size()));
        mPacked.append(text);
    }
    PackValue(mPacked, pk);
    PackValue(mPacked, hidden);
}

TableColumn TableColumns::Iterator::operator*() const {
    size_t at = mAt;
    TableColumn column;
    column.name = UnpackText(mList->mPacked, at);
    column.type = UnpackText(mList->mPacked, at);
    column.pk = UnpackValue<int64_t>(mList->mPacked, at);
    column.hidden = UnpackValue<int64_t>(mList->mPacked, at);
    return column;
}

TableColumns::Iterator& TableColumns::Iterator::operator++() {
    for (int text = 0; text < 2; ++text) {
        const auto size = UnpackValue<uint32_t>(mList->mPacked, mAt);  // steps past the size
        mAt += size;
    }
    mAt += 2 * sizeof(int64_t);
    return *this;
}

std::string_view ListedType(std::string_view type) {
    for (const std::string_view known : {"table", "view", "virtual", "shadow"})
        if (type == known)
            return known;
    return {};
}

// ---------------------------------------------------------------- MainTableList

const MainTable* MainTableList::Find(const std::string& name) const {
    const std::string key = FoldedName(name);
    const auto read = std::lower_bound(mRead.begin(), mRead.end(), key,
                                       [](const std::pair<std::string, MainTable>& e,
                                          const std::string& k) { return e.first < k; });
    if (read != mRead.end() && read->first == key)
        return &read->second;
    const auto it = mAdded.find(key);
    return it == mAdded.end() ? nullptr : &it->second;
}

void MainTableList::Add(const std::string& name, MainTable table) {
    if (!Find(name))
        mAdded.emplace(FoldedName(name), std::move(table));
}

// ---------------------------------------------------------------- SQLiteDatabase

SQLiteDatabase::SQLiteDatabase(std::string file, OpenMode mode)
    : mFile(std::move(file)), mMode(mode) {}

SQLiteDatabase::~SQLiteDatabase() {
    Close();
}

void SQLiteDatabase::SetResult(int rc) {
    if (IsResultOk(rc)) {
        mErrorCode = 0;
        mErrorMessage.clear();
        return;
    }
    mErrorCode = rc & 0xff;
    mErrorMessage = mDb ? sqlite3_errmsg(mDb) : sqlite3_errstr(rc);
}

void SQLiteDatabase::SetResult(int64_t code, std::string message) {
    mErrorCode = code;
    mErrorMessage = std::move(message);
}

bool SQLiteDatabase::Open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | kOpenFlags, EnsureFileLayer());
    if (rc != SQLITE_OK) {
        mErrorCode = rc & 0xff;
        mErrorMessage = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return false;
    }
    mDb = db;
    SetResult(SQLITE_OK);
    return true;
}

bool SQLiteDatabase::Connect() {
    std::shared_ptr<const InputSnapshot> shared = std::move(mSnapshot);
    Close();
    if (mFile.empty()) {
        SetResult(SQLITE_CANTOPEN, "no database file given");
        return false;
    }
    if (mMode == OpenMode::ReadWrite)
        return Open(PlainFileName(mFile), SQLITE_OPEN_READWRITE | kReadWriteUri);

    mSnapshot = std::move(shared);
    if (!mSnapshot) {
        InputSnapshot::Failure failure;
        mSnapshot = InputSnapshot::Take(mFile, failure);
        if (!mSnapshot) {
            SetResult(failure.code, failure.message);
            return false;
        }
    }
    // A private copy is SQLite's to replay or roll back; the input itself is only read.
    const InputSnapshot::Access access = mSnapshot->Mode();
    const int flags =
        access == InputSnapshot::Access::PrivateCopy ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (!Open(mSnapshot->OpenPath(), flags)) {
        mSnapshot.reset();
        return false;
    }
    if (access == InputSnapshot::Access::Locked)
        sqlite3_busy_timeout(mDb, kBusyMilliseconds);
    return true;
}

std::string SQLiteDatabase::AttachableUri() const {
    if (!mDb || !mSnapshot)
        return {};
    const std::string& path = mSnapshot->OpenPath();
    if (path.empty() || path.front() != '/')
        return {};
    // Percent-encoded but for letters, digits, "-._~" and the slashes, so that no byte
    // of the name can start a parameter or end the name.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[b >> 4];
            uri += kHex[b & 15];
        }
    }
    return uri + "?mode=ro";
}

void SQLiteDatabase::ShareSnapshot(std::shared_ptr<const InputSnapshot> snapshot) {
    mSnapshot = std::move(snapshot);
}

bool SQLiteDatabase::CreateDatabaseFile() {
    Close();
    if (mFile.empty()) {
        SetResult(SQLITE_CANTOPEN, "no database file given");
        return false;
    }
    return Open(PlainFileName(mFile), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | kReadWriteUri);
}

bool SQLiteDatabase::ApplyKey(const std::string& keyText, bool hexadecimal) {
    if (!mDb) {
        SetResult(SQLITE_MISUSE, "database not open");
        return false;
    }
    // What SQLite hands the file layer for a pragma: result, name, value.
    char key[] = "key", hexkey[] = "hexkey";
    char* args[4] = {nullptr, hexadecimal ? hexkey : key, const_cast<char*>(keyText.c_str()),
                     nullptr};
    const int rc = sqlite3_file_control(mDb, "main", SQLITE_FCNTL_PRAGMA, args);
    sqlite3_free(args[0]);
    SetResult(rc);
    return rc == SQLITE_OK;
}

void SQLiteDatabase::SQLExecute(std::string_view sql) {
    if (!mDb) {
        SetResult(SQLITE_MISUSE, "database not open");
        return;
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(mDb, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) {
        SetResult(rc);
        return;
    }
    if (tail != nullptr &&
        !IsBlankSql(std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail)))) {
        SetResult(SQLITE_ERROR, "more than one statement in a text that must hold one");
        return;
    }
    if (!stmt) {  // only blanks or comments: nothing to do
        SetResult(SQLITE_OK);
        return;
    }
    int step;
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    SetResult(step);
}

void SQLiteDatabase::ExecuteScript(std::string_view sql) {
    if (!mDb) {
        SetResult(SQLITE_MISUSE, "database not open");
        return;
    }
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(mDb, next, static_cast<int>(end - next), &raw, &tail);
        StmtPtr stmt(raw);
        if (rc == SQLITE_OK && stmt) {
            while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            }
        }
        if (rc != SQLITE_OK && rc != SQLITE_DONE) {
            SetResult(rc);
            return;
        }
        if (tail == nullptr || tail <= next)
            break;
        next = tail;
    }
    SetResult(SQLITE_OK);
}

std::unique_ptr<RecordSet> SQLiteDatabase::SQLSelect(const std::string& sql) {
    if (!mDb) {
        SetResult(SQLITE_MISUSE, "database not open");
        return nullptr;
    }
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(mDb, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) {
        SetResult(rc);
        return nullptr;
    }
    if (!stmt) {
        SetResult(SQLITE_MISUSE, "no statement");
        return nullptr;
    }
    std::vector<std::string> names;
    const int n = sqlite3_column_count(stmt.get());
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        names.emplace_back(name ? name : "");
    }
    auto rs = std::make_unique<RecordSet>(*this, std::move(stmt));
    rs->mNames = std::move(names);
    if (rs->Step()) {
        rs->mEof = false;
        SetResult(SQLITE_OK);
        return rs;
    }
    if (mErrorCode != 0)
        return nullptr;  // the first step failed
    return rs;           // a query without rows
}

std::unique_ptr<PreparedStatement> SQLiteDatabase::Prepare(const std::string& sql) {
    if (!mDb) {
        SetResult(SQLITE_MISUSE, "database not open");
        return std::make_unique<PreparedStatement>(*this, nullptr);
    }
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(mDb, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    SetResult(rc);
    return std::make_unique<PreparedStatement>(*this, StmtPtr(raw));
}

void SQLiteDatabase::Commit() {
    if (!mDb) {
        SetResult(SQLITE_MISUSE, "database not open");
        return;
    }
    if (sqlite3_get_autocommit(mDb)) {
        SetResult(SQLITE_OK);
        return;
    }
    SQLExecute("COMMIT;");
}

void SQLiteDatabase::StandInForUnknownCollations() {
    if (!mDb)
        return;
    sqlite3_collation_needed(
        mDb, this, [](void* self, sqlite3* db, int encoding, const char* name) {
            if (!name || sqlite3_create_collation_v2(db, name, encoding, nullptr, BinaryOrder,
                                                     nullptr) != SQLITE_OK)
                return;
            // SQLite knows collations by name in any letter case, and may ask once per encoding.
            auto& names = static_cast<SQLiteDatabase*>(self)->mStandIns;
            for (const auto& known : names)
                if (sqlite3_stricmp(known.c_str(), name) == 0)
                    return;
            names.emplace_back(name);
        });
}

bool SQLiteDatabase::SyncToDisk() {
    if (!mDb) {
        SetResult(SQLITE_MISUSE, "database not open");
        return false;
    }
    // The journal first: one the connection keeps open between transactions (exclusive
    // locking) is a file whose header says "nothing to roll back" only once that header
    // is on the disk; a stale one could otherwise come back and be rolled back into the
    // synced file.
    sqlite3_file* journal = nullptr;
    sqlite3_file* file = nullptr;
    sqlite3_file_control(mDb, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal);
    if (sqlite3_file_control(mDb, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods) {
        SetResult(SQLITE_MISUSE, "no database file to write");
        return false;
    }
    for (sqlite3_file* f : {journal, file}) {
        if (!f || !f->pMethods)
            continue;
        if (const int rc = f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
            SetResult(SQLITE_IOERR, sqlite3_errstr(rc));
            return false;
        }
    }
    // A new file's name lives in its folder: without this, the system may lose the name
    // while keeping the content.
    const std::filesystem::path folder = std::filesystem::path(PlainFileName(mFile)).parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced) {
        SetResult(SQLITE_IOERR, std::strerror(error));
        return false;
    }
    SetResult(SQLITE_OK);
    return true;
}

const MainTableList* SQLiteDatabase::MainTables() {
    if (!mDb || mMode != OpenMode::ReadOnlySnapshot)
        return nullptr;
    unsigned version = 0;
    sqlite3_file_control(mDb, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    if (mMainTables && mMainTables->mDataVersion == version)
        return mMainTables.get();
    // A schema SQLite cannot read stays unreadable until the data changes: asked again
    // per table, SQLite would read the whole broken schema again each time.
    if (mMainTablesFailed && mMainTablesFailedAt == version)
        return nullptr;
    mMainTables.reset();
    auto list = std::make_unique<MainTableList>();
    if (!ReadMainTables(*list)) {
        mMainTablesFailed = true;
        sqlite3_file_control(mDb, "main", SQLITE_FCNTL_DATA_VERSION, &mMainTablesFailedAt);
        return nullptr;
    }
    mMainTablesFailed = false;
    // The query's own transaction brought the version up to date.
    sqlite3_file_control(mDb, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    list->mDataVersion = version;
    mMainTables = std::move(list);
    return mMainTables.get();
}

const ListedTable* SQLiteDatabase::ListedColumns(const std::string& name) {
    if (!MainTables())
        return nullptr;
    MainTableList* list = mMainTables.get();
    const MainTable* entry = list->Find(name);
    if (!entry || (entry->type != "table" && entry->type != "shadow"))
        return nullptr;
    std::string folded = FoldedName(name);
    if (list->mColumnsOf == folded)
        return &list->mWithColumns;
    list->mColumnsOf.clear();
    list->mWithColumns = {*entry, {}};
    if (!mColumnsQuery) {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(mDb, "SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1);", -1,
                           &raw, nullptr);
        mColumnsQuery.reset(raw);
    }
    sqlite3_stmt* s = mColumnsQuery.get();
    if (!s)
        return nullptr;
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    TableColumns& columns = list->mWithColumns.columns;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        columns.Add(ColumnText(s, 0), ColumnText(s, 1), sqlite3_column_int64(s, 2),
                    sqlite3_column_int64(s, 3));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE || columns.empty())
        return nullptr;
    list->mColumnsOf = std::move(folded);
    return &list->mWithColumns;
}

bool SQLiteDatabase::ReadMainTables(MainTableList& into) {
    into.Clear();
    if (!mDb)
        return false;
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(
        mDb, "SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main';", -1, &raw,
        nullptr);
    StmtPtr stmt(raw);
    if (prepared != SQLITE_OK || !stmt)
        return false;
    sqlite3_stmt* s = stmt.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        into.mRead.emplace_back(
            FoldedName(ListedName(ColumnText(s, 0))),
            MainTable{ListedType(ColumnText(s, 1)), sqlite3_column_int64(s, 2) != 0});
    // A name listed twice (in any letter case) keeps its first entry, as Add() does.
    std::stable_sort(into.mRead.begin(), into.mRead.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    into.mRead.erase(std::unique(into.mRead.begin(), into.mRead.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     into.mRead.end());
    into.mRead.shrink_to_fit();
    return rc == SQLITE_DONE;
}

void SQLiteDatabase::Close() {
    mColumnsQuery.reset();
    if (mDb) {
        sqlite3_close_v2(mDb);
        mDb = nullptr;
    }
    mSnapshot.reset();
    mMainTables.reset();
    mMainTablesFailed = false;
}

}  // namespace rowmender

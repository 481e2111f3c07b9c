// CREATE TABLE statements read by SQLite in a private in-memory database, or run on the
// output under the same guard, and the fit of records to a table. Contract in
// TableShape.h: one statement, one table, nothing else. Any thread.
#include "salvage/TableShape.h"

#include "session/SQLiteDatabase.h"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

namespace rowmender::pages {
namespace {

// Folds byte by byte, passing each as unsigned char so that bytes above 127 never reach
// std::toupper as negative values.
std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool SameName(const std::string& a, const std::string& b) {
    return Upper(a) == Upper(b);  // SQLite folds ASCII letters only, as Upper() does
}

// Skips white space and comments; returns the next word in upper case.
std::string NextWord(const std::string& sql, size_t& at) {
    for (;;) {
        while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])))
            ++at;
        // A line comment runs to the newline, or to the end when there is none.
        if (sql.compare(at, 2, "--") == 0) {
            at = sql.find('\n', at);
            at = at == std::string::npos ? sql.size() : at;
        } else if (sql.compare(at, 2, "/*") == 0) {
            at = sql.find("*/", at + 2);
            at = at == std::string::npos ? sql.size() : at + 2;
        } else {
            break;
        }
    }
    const size_t start = at;
    // Only letters form a word, so for "CREATE TABLE t(a)" two calls give CREATE, then TABLE; a
    // quote or other punctuation gives an empty word.
    while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at])))
        ++at;
    return Upper(sql.substr(start, at - start));
}

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Filled by Authorize() during one prepare; PrepareGuarded() resets it before each attempt.
struct Guard {
    bool allowVirtual = false;  // CREATE VIRTUAL TABLE is the one creation allowed too
    std::string table;          // the table the statement creates (from the authorizer)
    // The creations the statement asked for; once there is one, any further creation is refused.
    int tables = 0;
    bool isVirtual = false;
    std::string denied;  // the first thing asked for beyond creating the table
};

// Only what creating one table needs: the table itself, the indexes its constraints
// make, the schema rows SQLite writes for them, reading their columns, and the
// functions its expressions name (never called: the table stays empty).
int Authorize(void* user, int action, const char* a, const char* b, const char*, const char*) {
    auto* guard = static_cast<Guard*>(user);
    const std::string first = a ? a : "";
    // SQLite records the new table by writing its schema table under either of these names.
    const bool schemaTable = first == "sqlite_master" || first == "sqlite_schema";
    // Only the first refusal is described. Once the table is known, a read or a query can only
    // come from an AS SELECT clause, hence its own wording.
    auto deny = [&] {
        if (guard->denied.empty())
            guard->denied =
                guard->tables == 1 && (action == SQLITE_SELECT || action == SQLITE_READ ||
                                       action == SQLITE_RECURSIVE)
                    ? "fills its table from a query (AS SELECT), which is never run"
                    : DescribeAuthorizerAction(action, a, b);
        return SQLITE_DENY;
    };
    switch (action) {
        case SQLITE_CREATE_TABLE:
            // Allowed only as the second creation, after the statement's own table.
            if (SameName(first, "sqlite_sequence") && guard->tables == 1)
                return SQLITE_OK;  // made for an AUTOINCREMENT column
            if (guard->tables > 0)
                return deny();
            guard->table = first;
            ++guard->tables;
            return SQLITE_OK;
        case SQLITE_CREATE_VTABLE:
            if (!guard->allowVirtual || guard->tables > 0)
                return deny();
            guard->table = first;
            guard->isVirtual = true;
            ++guard->tables;
            return SQLITE_OK;
        case SQLITE_CREATE_INDEX:
            // b is the table the index is on, so only indexes on the table just created pass, and
            // none for a virtual table.
            return b && guard->tables == 1 && !guard->isVirtual && SameName(b, guard->table)
                       ? SQLITE_OK
                       : deny();
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
            return schemaTable ? SQLITE_OK : deny();
        case SQLITE_READ:
            // Reading the new table's own columns is allowed; reading any other table is refused.
            return schemaTable || (guard->tables == 1 && SameName(first, guard->table)) ? SQLITE_OK
                                                                                        : deny();
        case SQLITE_FUNCTION:
            return SQLITE_OK;
        default:
            return deny();
    }
}

// Clears the connection's authorizer when it goes.
struct AuthorizerScope {
    sqlite3* db;
    // Each caller declares one, so every return path clears the authorizer that PrepareGuarded()
    // left set.
    ~AuthorizerScope() { sqlite3_set_authorizer(db, nullptr, nullptr); }
};

// Registers any collation SQLite asks for under its own name, comparing with BinaryOrder, so a
// column naming a collation this process lacks still parses.
void StandInCollation(void*, sqlite3* db, int, const char* name) {
    sqlite3_create_collation_v2(db, name, SQLITE_UTF8, nullptr, BinaryOrder, nullptr);
}

void NullFunction(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_null(context);
}

// Maps a STRICT column's type to the affinity its values take; anything other than INT, INTEGER,
// REAL, TEXT and BLOB falls to numeric.
Affinity StrictClassAffinity(const std::string& type) {
    const std::string t = Upper(type);
    if (t == "INT" || t == "INTEGER")
        return Affinity::kInteger;
    if (t == "REAL")
        return Affinity::kReal;
    if (t == "TEXT")
        return Affinity::kText;
    if (t == "BLOB")
        return Affinity::kBlob;
    return Affinity::kNumeric;  // ANY
}

// Tables only SQLite writes, in the types it writes them.
void SetInternalTypes(const std::string& name, TableShape& shape) {
    const std::string n = Upper(name);
    std::vector<const char*> types;
    if (n == "SQLITE_SEQUENCE")
        types = {"TEXT", "INTEGER"};
    else if (n == "SQLITE_STAT1")
        types = {"TEXT", "TEXT", "TEXT"};
    else if (n == "SQLITE_STAT4" || n == "SQLITE_STAT3")
        types = {"TEXT", "TEXT", "TEXT", "TEXT", "TEXT", "ANY"};
    // A table of one of these names with a different column count keeps its parsed types and is
    // not marked internal.
    if (types.size() != shape.columns.size())
        return;
    // internal makes Fits() check field classes as strictly as for a STRICT table.
    shape.internal = true;
    for (size_t i = 0; i < types.size(); ++i)
        shape.columns[i].declaredType = types[i];
}

// Runs one query with arg bound to ?1 and calls row for each result; true only when it ran to
// SQLITE_DONE.
bool Step(sqlite3* db, const char* sql, const std::string& arg,
          const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        return false;
    Stmt s(raw);
    sqlite3_bind_text(raw, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        row(raw);
    return rc == SQLITE_DONE;
}

std::string Column(sqlite3_stmt* s, int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    // NULL reads as empty. The length comes from sqlite3_column_bytes after the text is fetched,
    // so embedded NULs are kept.
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, i))) : "";
}

// Prepares `sql` on `db` as the creation of the one table `name`, under Authorize()
// (left set: the caller steps under it and clears it): exactly one statement beginning
// CREATE TABLE (or CREATE VIRTUAL TABLE where the guard allows it). `standIns`: a
// function SQLite does not know gets an inert stand-in (the private database only).
// SQLITE_OK, else SQLite's code or SQLITE_AUTH for a refusal, with `error` saying why.
int PrepareGuarded(sqlite3* db, const std::string& sql, const std::string& name, bool standIns,
                   Guard& guard, Stmt& statement, std::string& error) {
    size_t at = 0;
    // The first two words are checked before SQLite sees the text: "CREATE TEMP TABLE" fails here,
    // its second word being TEMP.
    const std::string create = NextWord(sql, at);
    std::string kind = NextWord(sql, at);
    // VIRTUAL is skipped only when the guard allows it; otherwise CREATE VIRTUAL TABLE is refused
    // as not a CREATE TABLE statement.
    if (guard.allowVirtual && kind == "VIRTUAL")
        kind = NextWord(sql, at);
    if (create != "CREATE" || kind != "TABLE") {
        error = "not a CREATE TABLE statement";
        return SQLITE_AUTH;
    }
    const bool allowVirtual = guard.allowVirtual;
    std::set<std::string> known;
    for (;;) {
        // Each attempt starts from a fresh Guard that keeps only whether virtual tables are
        // allowed, so a failed attempt leaves no count or refusal behind.
        guard = Guard{};
        guard.allowVirtual = allowVirtual;
        sqlite3_set_authorizer(db, Authorize, &guard);
        sqlite3_stmt* s = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, &tail);
        statement.reset(s);
        if (rc == SQLITE_OK && s) {
            sqlite3_stmt* rest = nullptr;
            // Prepares whatever follows the first statement. Spaces or comments alone there give
            // no statement; anything more is refused.
            const int rcTail = sqlite3_prepare_v2(
                db, tail, static_cast<int>(sql.size() - static_cast<size_t>(tail - sql.c_str())),
                &rest, nullptr);
            Stmt more(rest);
            if (rcTail != SQLITE_OK || rest) {
                error = "more than one statement";
                return SQLITE_AUTH;
            }
            break;
        }
        const std::string message = sqlite3_errmsg(db);
        const std::string kNoFunction = "no such function: ";
        if (standIns && rc != SQLITE_OK &&
            message.compare(0, kNoFunction.size(), kNoFunction) == 0 && known.size() < 64 &&
            known.insert(message.substr(kNoFunction.size())).second) {
            // The authorizer is set again at the top of the next pass.
            sqlite3_set_authorizer(db, nullptr, nullptr);
            // With TRUSTED_SCHEMA off in the private database, SQLite accepts only innocuous
            // functions in schema expressions, hence SQLITE_INNOCUOUS.
            sqlite3_create_function_v2(db, message.c_str() + kNoFunction.size(), -1,
                                       SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                       nullptr, NullFunction, nullptr, nullptr, nullptr);
            continue;
        }
        // SQLITE_OK with no statement means SQLite found nothing to prepare.
        if (rc == SQLITE_OK) {
            error = "no statement";
            return SQLITE_AUTH;
        }
        // A refusal by the guard reports the first denied request and becomes SQLITE_AUTH;
        // otherwise SQLite's own message and code pass through.
        error = guard.denied.empty() ? message : "refused: the statement " + guard.denied;
        return guard.denied.empty() ? rc : SQLITE_AUTH;
    }
    // Reached only after a successful prepare: the guard must have seen exactly one creation.
    if (guard.tables != 1) {
        error = "the statement creates no table";
        return SQLITE_AUTH;
    }
    // Names compare in ASCII case only, so a statement creating "Users" passes for the name users.
    if (!SameName(guard.table, name)) {
        error = "the statement creates table \"" + guard.table + "\", not \"" + name + "\"";
        return SQLITE_AUTH;
    }
    return SQLITE_OK;
}

// One private in-memory database per thread for reading statements: opening one per
// statement cost more than the walk of a small table. Each statement is read in a
// transaction that is rolled back (RollbackScope), so the next one meets an empty
// schema; the stand-ins it registered stay, and are never called.
class ParserDatabase {
  public:
    // Null, with `error` saying why, when it cannot be opened.
    static sqlite3* ForThisThread(std::string& error) {
        // Made on a thread's first call. If the open failed, db_ stays null and every later call
        // on that thread returns the same error.
        thread_local ParserDatabase parser;
        if (!parser.db_)
            error = parser.error_;
        return parser.db_.get();
    }

  private:
    ParserDatabase() {
        sqlite3* raw = nullptr;
        const int opened =
            sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        Db db(raw);
        if (opened != SQLITE_OK) {
            error_ = raw ? sqlite3_errmsg(raw) : "cannot open a private in-memory database";
            return;
        }
        sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
        // Lets the names SQLite keeps for itself (sqlite_sequence, sqlite_stat1) parse.
        sqlite3_exec(raw, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
        // Collations are supplied on demand by StandInCollation().
        sqlite3_collation_needed(raw, nullptr, StandInCollation);
        // db_ is set only after a successful open and setup.
        db_ = std::move(db);
    }
    Db db_;
    std::string error_;
};

// Rolls back what the statement created when it goes.
struct RollbackScope {
    sqlite3* db;
    ~RollbackScope() {
        // Rolls back only when a transaction is open, so a failed BEGIN leaves nothing to undo.
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// The first of rowid, oid and _rowid_ that no column has taken.
std::string FreeRowidName(const std::vector<ColumnShape>& columns) {
    // Example: columns named rowid and x give "oid".
    for (const char* candidate : {"rowid", "oid", "_rowid_"}) {
        bool taken = false;
        for (const ColumnShape& c : columns)
            taken = taken || SameName(c.name, candidate);
        if (!taken)
            return candidate;
    }
    return "rowid";  // all three taken: the rowid cannot be named
}

}  // namespace

Affinity AffinityOf(const std::string& declaredType) {
    const std::string t = Upper(declaredType);
    // The checks run in SQLite's order, INT first: "FLOATING POINT" is integer through the INT in
    // POINT, and so is "CHARINT". An empty type is blob, and an unmatched one such as DECIMAL is
    // numeric.
    if (t.find("INT") != std::string::npos)
        return Affinity::kInteger;
    if (t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
        t.find("TEXT") != std::string::npos)
        return Affinity::kText;
    if (t.find("BLOB") != std::string::npos || t.empty())
        return Affinity::kBlob;
    if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
        t.find("DOUB") != std::string::npos)
        return Affinity::kReal;
    return Affinity::kNumeric;
}

// Serial types: 0 is NULL; 1 to 6 and the constants 8 and 9 are integers; 7 is a float; from 12
// up, even types are blobs and odd ones text, so 13 is text and 12 a blob.
uint8_t ClassOfSerialType(uint64_t type) {
    if (type == 0)
        return kClassNull;
    if (type == 7)
        return kClassReal;
    if (type <= 9)
        return kClassInteger;
    if (type >= 12)
        return type % 2 ? kClassText : kClassBlob;
    return 0;  // 10 and 11: never in a valid record
}

// Gives a decoded value the same class bit that ClassOfSerialType() gives its serial type, so the
// two can be compared.
uint8_t ClassOfValue(ValueType type) {
    switch (type) {
        case ValueType::kNull:
            return kClassNull;
        case ValueType::kInteger:
            return kClassInteger;
        case ValueType::kReal:
            return kClassReal;
        case ValueType::kText:
            return kClassText;
        case ValueType::kBlob:
            return kClassBlob;
    }
    return 0;
}

std::string DescribeAuthorizerAction(int action, const char* a, const char* b) {
    // Each text completes "refused: the statement ...", as in "refused: the statement creates view
    // v".
    const std::string first = a ? a : "", second = b ? b : "";
    switch (action) {
        case SQLITE_CREATE_TABLE:
            return "creates table " + first;
        case SQLITE_CREATE_VTABLE:
            return "creates virtual table " + first;
        case SQLITE_CREATE_INDEX:
            return "creates index " + first + " on " + second;
        case SQLITE_CREATE_VIEW:
            return "creates view " + first;
        case SQLITE_CREATE_TRIGGER:
            return "creates trigger " + first + " on " + second;
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_TEMP_TRIGGER:
            return "creates a temporary object";
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return "runs a query";
        case SQLITE_READ:
            return "reads table " + first;
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
            // Writes to the temporary schema table come from creating a temporary object and are
            // described that way.
            if (first == "sqlite_temp_master" || first == "sqlite_temp_schema")
                return "creates a temporary object";
            return "writes table " + first;
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            return "attaches or detaches a database";
        case SQLITE_PRAGMA:
            return "runs PRAGMA " + first;
        default:
            return "asks for something else (authorizer action " + std::to_string(action) + ")";
    }
}

int CreateTableOn(sqlite3* db, const std::string& sql, const std::string& name,
                  std::string& error) {
    Guard guard;
    guard.allowVirtual = true;
    Stmt statement;
    // Declared after guard, so it is destroyed first and the authorizer never outlives the Guard
    // it points to.
    AuthorizerScope authorizer{db};
    const int prepared = PrepareGuarded(db, sql, name, false, guard, statement, error);
    if (prepared != SQLITE_OK)
        return prepared;
    // A virtual table's module creates its own tables as the statement runs.
    if (guard.isVirtual)
        sqlite3_set_authorizer(db, nullptr, nullptr);
    int rc = SQLITE_ROW;
    // Steps until SQLite reports the end; no row is expected.
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return rc;
    }
    return SQLITE_OK;
}

bool ParseCreateTable(const std::string& sql, const std::string& name, TableShape& shape,
                      std::string& error) {
    // Reset first, so no field is left from an earlier parse; after a late failure the shape may
    // still hold what was read so far.
    shape = TableShape{};
    sqlite3* raw = ParserDatabase::ForThisThread(error);
    if (!raw)
        return false;
    // Declared before the statement, so the statement is finalized before ROLLBACK, and the table
    // is dropped on every way out.
    const RollbackScope rollback{raw};
    // The table is created inside this transaction, so the rollback leaves the private schema
    // empty and the next statement cannot clash with this table's name.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);

    Guard guard;
    Stmt statement;
    {
        AuthorizerScope authorizer{raw};
        if (PrepareGuarded(raw, sql, name, true, guard, statement, error) != SQLITE_OK)
            return false;
        if (sqlite3_step(statement.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(raw);
            return false;
        }
        statement.reset();
    }

    // The name as the statement spells it, which may differ in case from name.
    const std::string& table = guard.table;
    bool listed = false;
    // wr and strict come from the table list; listed stays false when SQLite does not list the
    // table.
    Step(raw, "SELECT wr, strict FROM pragma_table_list(?1) WHERE schema = 'main'", table,
         [&](sqlite3_stmt* s) {
             shape.withoutRowid = sqlite3_column_int(s, 0) != 0;
             shape.strict = sqlite3_column_int(s, 1) != 0;
             listed = true;
         });
    int pkColumns = 0;
    Step(raw, "SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1)", table,
         [&](sqlite3_stmt* s) {
             ColumnShape c;
             c.name = Column(s, 0);
             c.declaredType = Column(s, 1);
             c.notNull = sqlite3_column_int(s, 2) != 0;
             c.primaryKey = sqlite3_column_int(s, 3) != 0;
             const int hidden = sqlite3_column_int(s, 4);
             // In table_xinfo, hidden 2 marks a virtual generated column and 3 a stored one.
             c.generated = hidden == 2   ? Generated::kVirtual
                           : hidden == 3 ? Generated::kStored
                                         : Generated::kNo;
             pkColumns += c.primaryKey ? 1 : 0;
             shape.columns.push_back(std::move(c));
         });
    if (!listed || shape.columns.empty()) {
        error = "SQLite gives no columns for the table";
        return false;
    }
    std::string pkIndex;
    // An index of origin pk exists when the primary key is not the rowid itself.
    Step(raw, "SELECT name FROM pragma_index_list(?1) WHERE origin = 'pk'", table,
         [&](sqlite3_stmt* s) { pkIndex = Column(s, 0); });
    for (size_t i = 0; i < shape.columns.size(); ++i) {
        ColumnShape& c = shape.columns[i];
        c.affinity =
            shape.strict ? StrictClassAffinity(c.declaredType) : AffinityOf(c.declaredType);
        // A single INTEGER PRIMARY KEY column of a rowid table with no pk index aliases the rowid.
        // "id INTEGER PRIMARY KEY" qualifies; "id INT PRIMARY KEY" does not, since only the exact
        // type INTEGER counts.
        if (!shape.withoutRowid && pkColumns == 1 && c.primaryKey && pkIndex.empty() &&
            Upper(c.declaredType) == "INTEGER")
            shape.rowidColumn = static_cast<int>(i);
    }
    if (shape.withoutRowid) {
        // A table without rowid stores its columns in its primary key index's order, key columns
        // first; cid >= 0 keeps only table columns.
        Step(raw, "SELECT cid FROM pragma_index_xinfo(?1) WHERE cid >= 0 ORDER BY seqno", pkIndex,
             [&](sqlite3_stmt* s) { shape.stored.push_back(sqlite3_column_int(s, 0)); });
    } else {
        // A rowid table stores every column except virtual generated ones, in declaration order.
        for (size_t i = 0; i < shape.columns.size(); ++i)
            if (shape.columns[i].generated != Generated::kVirtual)
                shape.stored.push_back(static_cast<int>(i));
    }
    // Runs after affinities are set, so internal tables keep the affinities of their parsed types.
    SetInternalTypes(table, shape);
    if (shape.withoutRowid)
        for (const ColumnShape& c : shape.columns)
            shape.keyFields += c.primaryKey ? 1 : 0;
    shape.rowidName = FreeRowidName(shape.columns);
    // With nothing stored, or a table without rowid that has no key column, there is no layout to
    // match records against.
    if (shape.stored.empty() || (shape.withoutRowid && shape.keyFields == 0)) {
        error = "its columns cannot be told";
        return false;
    }
    return true;
}

bool Fits(const TableShape& shape, const std::vector<uint8_t>& fields, std::string* why) {
    auto fail = [why](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    // A record may hold fewer fields than the table stores, as after columns are added, but never
    // more.
    if (fields.size() > shape.stored.size())
        return fail(std::to_string(fields.size()) + " fields, the table stores " +
                    std::to_string(shape.stored.size()) + " columns");
    // STRICT and internal tables are checked against their declared types; other tables only
    // against NOT NULL and text affinity.
    const bool exact = shape.strict || shape.internal;
    for (size_t i = 0; i < fields.size(); ++i) {
        const int index = shape.stored[i];
        const ColumnShape& c = shape.columns[static_cast<size_t>(index)];
        const uint8_t have = fields[i];
        const std::string field = "field " + std::to_string(i) + " (" + c.name + ")";
        if (index == shape.rowidColumn) {
            // A rowid alias is stored as NULL in the record, its value being the rowid.
            if (have != kClassNull)
                return fail(field + " holds a value where the rowid column is stored as NULL");
            continue;
        }
        // Fields are class bits, so allowed starts with every class and is narrowed from there.
        uint8_t allowed = kClassNull | kClassInteger | kClassReal | kClassText | kClassBlob;
        if (c.notNull)
            allowed &= static_cast<uint8_t>(~kClassNull);
        if (exact) {
            const std::string t = Upper(c.declaredType);
            // Of the exact types, REAL admits integers as well; ANY and any other type leave every
            // class allowed.
            if (t == "INT" || t == "INTEGER")
                allowed &= kClassNull | kClassInteger;
            else if (t == "REAL")
                allowed &= kClassNull | kClassInteger | kClassReal;
            else if (t == "TEXT")
                allowed &= kClassNull | kClassText;
            else if (t == "BLOB")
                allowed &= kClassNull | kClassBlob;
        } else if (c.affinity == Affinity::kText) {
            // Text affinity turns numbers into text when they are stored, so a numeric field
            // cannot sit in such a column: a TEXT column facing an integer field fails.
            allowed &= static_cast<uint8_t>(~(kClassInteger | kClassReal));
        }
        if ((have & ~allowed) != 0)
            return fail(field + " holds a value its column cannot hold");
    }
    return true;
}

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `text` has the form of a number literal between spaces (what a numeric
// affinity may turn into a number), or holds a NUL: then it is not vouched for.
bool MayReadAsNumber(const std::string& text) {
    // A NUL keeps the text from being vouched for, so it counts as possibly numeric.
    if (text.find('\0') != std::string::npos)
        return true;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && IsSpace(text[i]))
        ++i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < n && IsDigit(text[i]))
        ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && IsDigit(text[i]))
            ++i, ++digits;
    }
    // At least one digit is needed, so "." and "-" read as not numeric, while " 12.5e3 " does.
    if (digits == 0)
        return false;
    // The exponent's digits are not required, so "1e" also counts as numeric.
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        while (i < n && IsDigit(text[i]))
            ++i;
    }
    while (i < n && IsSpace(text[i]))
        ++i;
    return i == n;
}

bool IntegralReal(double r) {
    // True for a finite whole number below 9.3e18 in magnitude.
    return std::isfinite(r) && std::floor(r) == r && std::fabs(r) < 9.3e18;
}

}  // namespace

bool StoresRecordsAsTheyAre(const TableShape& shape) {
    // Only ordinary rowid tables with no generated column qualify.
    if (shape.strict || shape.withoutRowid || shape.internal)
        return false;
    for (const ColumnShape& c : shape.columns)
        if (c.generated != Generated::kNo)
            return false;
    return true;
}

// Whether inserting these values would store them unchanged, given each column's affinity and NOT
// NULL.
bool StoresAsDecoded(const TableShape& shape, const std::vector<Value>& values) {
    // Every stored field must be present.
    if (values.size() != shape.stored.size())
        return false;
    for (size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        const ColumnShape& c = shape.Field(i);
        if (shape.IsRowidField(i)) {
            if (v.type != ValueType::kNull)
                return false;
            continue;
        }
        const bool numeric = c.affinity == Affinity::kInteger || c.affinity == Affinity::kNumeric ||
                             c.affinity == Affinity::kReal;
        switch (v.type) {
            case ValueType::kNull:
                if (c.notNull)
                    return false;
                break;
            case ValueType::kInteger:
                // Text affinity would store an integer as text. Real affinity would turn it into a
                // float, which is exact only within ±2^53, so 9007199254740993 fails.
                if (c.affinity == Affinity::kText ||
                    (c.affinity == Affinity::kReal &&
                     (v.integer > (int64_t{1} << 53) || v.integer < -(int64_t{1} << 53))))
                    return false;
                break;
            case ValueType::kReal:
                // NaN fails outright. An integral real such as 3.0 fails in an integer or numeric
                // column, which would store it as the integer 3.
                if (std::isnan(v.real) || c.affinity == Affinity::kText ||
                    ((c.affinity == Affinity::kInteger || c.affinity == Affinity::kNumeric) &&
                     IntegralReal(v.real)))
                    return false;
                break;
            case ValueType::kText:
                // In a numeric column, text such as "42" would be converted to a number.
                if (numeric && MayReadAsNumber(v.Text()))
                    return false;
                break;
            case ValueType::kBlob:
                // A blob is stored as it is under every affinity.
                break;
        }
    }
    return true;
}

}  // namespace rowmender::pages

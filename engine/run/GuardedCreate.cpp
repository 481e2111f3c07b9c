// Stored CREATE statements run on the output as exactly what their records name them,
// under an authorizer and a bound on their work. Contract in GuardedCreate.h.
#include "run/GuardedCreate.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include "salvage/TableShape.h"

namespace rowmender {
namespace {

struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Clears the connection's authorizer and progress handler when it goes.
struct HandlersScope {
    sqlite3* db;
    ~HandlersScope() {
        sqlite3_set_authorizer(db, nullptr, nullptr);
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
    }
};

bool SameName(const char* a, const std::string& b) {
    return a && sqlite3_stricmp(a, b.c_str()) == 0;  // as SQLite compares names
}

// What one index, view or trigger record may do.
struct ObjectGuard {
    int create = 0;     // SQLITE_CREATE_INDEX, _VIEW or _TRIGGER
    std::string name;   // the object's name
    std::string table;  // the table an index or trigger is on (empty: not checked)
    int created = 0;
    std::string denied;  // the first thing asked for beyond that
};

int AuthorizeObject(void* user, int action, const char* a, const char* b, const char* database,
                    const char*) {
    auto* guard = static_cast<ObjectGuard*>(user);
    const bool main = database && std::string_view(database) == "main";
    const bool schemaTable = SameName(a, "sqlite_master") || SameName(a, "sqlite_schema");
    switch (action) {
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
            // The schema row of the object itself.
            if (main && schemaTable)
                return SQLITE_OK;
            break;
        case SQLITE_READ:
        case SQLITE_FUNCTION:
            return SQLITE_OK;
        case SQLITE_REINDEX:  // an index is filled as it is created
            if (guard->create == SQLITE_CREATE_INDEX && SameName(a, guard->name))
                return SQLITE_OK;
            break;
        default:
            if (action == guard->create && guard->created == 0 && main &&
                SameName(a, guard->name) && (guard->table.empty() || SameName(b, guard->table))) {
                ++guard->created;
                return SQLITE_OK;
            }
            break;
    }
    if (guard->denied.empty())
        guard->denied = pages::DescribeAuthorizerAction(action, a, b);
    return SQLITE_DENY;
}

CreateOutcome CreateObject(sqlite3* db, const StoredObject& object) {
    ObjectGuard guard;
    guard.name = object.name;
    if (object.type == "index") {
        guard.create = SQLITE_CREATE_INDEX;
        guard.table = object.tableName;
    } else if (object.type == "trigger") {
        guard.create = SQLITE_CREATE_TRIGGER;
        guard.table = object.tableName;
    } else if (object.type == "view") {
        guard.create = SQLITE_CREATE_VIEW;
    } else {
        return {SQLITE_AUTH, "refused: a schema record of type \"" + object.type + "\"", false};
    }
    const std::string kind = std::string(object.type == "index" ? " (an " : " (a ") + object.type +
                             " record creates " + object.type + " " + object.name +
                             (guard.table.empty() ? std::string() : " on " + guard.table) +
                             " and nothing else)";
    sqlite3_set_authorizer(db, AuthorizeObject, &guard);
    const std::string& sql = object.sql;
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
    Stmt statement(raw);
    if (rc != SQLITE_OK) {
        if (!guard.denied.empty())
            return {SQLITE_AUTH, "refused: the statement " + guard.denied + kind, false};
        return {rc, sqlite3_errmsg(db), false};
    }
    sqlite3_stmt* rest = nullptr;
    const int rcTail = sqlite3_prepare_v2(
        db, tail, static_cast<int>(sql.size() - static_cast<size_t>(tail - sql.c_str())), &rest,
        nullptr);
    Stmt more(rest);
    if (rcTail != SQLITE_OK || rest)
        return {SQLITE_AUTH, "more than one statement in a text that must hold one", false};
    if (!statement || guard.created != 1)
        return {SQLITE_AUTH, "refused: the statement creates nothing" + kind, false};
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (step != SQLITE_DONE)
        return {step, sqlite3_errmsg(db), false};
    return {};
}

// Virtual machine steps between two calls of the progress handler.
constexpr int kStepsPerCheck = 1000;
// Calls any statement may take (10^8 steps), and more per page of the output (10^6
// steps a page): building an index over the fullest pages takes a few ten thousand.
constexpr int64_t kChecksAtLeast = 100000;
constexpr int64_t kChecksPerPage = 1000;

int64_t Budget(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    int64_t pages = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA page_count;", -1, &raw, nullptr) == SQLITE_OK) {
        Stmt s(raw);
        if (sqlite3_step(raw) == SQLITE_ROW)
            pages = sqlite3_column_int64(raw, 0);
    } else {
        sqlite3_finalize(raw);
    }
    return kChecksAtLeast + kChecksPerPage * (pages > 0 ? pages : 0);
}

}  // namespace

WorkBound::WorkBound(sqlite3* db, const std::function<bool()>& stopRequested)
    : mDb(db), mStopRequested(stopRequested), mChecksLeft(Budget(db)) {
    sqlite3_progress_handler(db, kStepsPerCheck, Progress, this);
}

WorkBound::~WorkBound() {
    sqlite3_progress_handler(mDb, 0, nullptr, nullptr);
}

int WorkBound::Progress(void* user) {
    auto* bound = static_cast<WorkBound*>(user);
    if (bound->mStopRequested && bound->mStopRequested()) {
        bound->mStopped = true;
        return 1;
    }
    if (--bound->mChecksLeft < 0) {
        bound->mExhausted = true;
        return 1;
    }
    return 0;
}

CreateOutcome CreateStored(sqlite3* db, const StoredObject& object,
                           const std::function<bool()>& stopRequested) {
    const WorkBound bound(db, stopRequested);
    HandlersScope scope{db};
    CreateOutcome outcome;
    if (object.type == "table") {
        outcome.code = pages::CreateTableOn(db, object.sql, object.name, outcome.reason);
    } else {
        outcome = CreateObject(db, object);
    }
    outcome.code &= 0xff;
    if (outcome.Ok())
        return outcome;
    if (bound.Stopped()) {
        outcome.stopped = true;
        outcome.reason = "stopped on request";
    } else if (bound.Exhausted()) {
        outcome.reason =
            "ended after more work than creating a " + object.type + " over this output can take";
    }
    return outcome;
}

}  // namespace rowmender

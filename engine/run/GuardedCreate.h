// The input's stored CREATE statements run on the output only as what their schema
// records name them: a `table` record creates that table, an `index`, `view` or
// `trigger` record that one object, and nothing else ever runs.
//
// Contract:
// - CreateStored() runs `object.sql` on the output as exactly one statement:
//   - `table`: through pages::CreateTableOn() (TableShape.h), the guard of the one
//     parser of CREATE TABLE text: CREATE TABLE or CREATE VIRTUAL TABLE of that name,
//     never AS SELECT.
//   - `index`, `view`, `trigger`: under an authorizer that allows creating that one
//     object (of that name; an index or trigger on `tableName` when it is given), the
//     schema rows SQLite writes for it, the reads and function calls its definition
//     needs, and denies everything else (other objects, temporary objects, queries,
//     writes to any table, ATTACH, PRAGMA, ...). Creating a view or trigger runs none
//     of its statements.
//   Any other type is refused. While the statement runs, a progress handler ends it
//   when `stopRequested` says so (`stopped` set) and when it has done more work than
//   creating anything over the output's pages can take.
// - A refusal or failure is an outcome with SQLite's result code (SQLITE_AUTH for a
//   refusal) and one line of reason; nothing throws, and no statement that was refused
//   has run. The connection's authorizer and progress handler are cleared on return.
//
// Thread ownership: none of its own; it runs on the thread that owns the connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

namespace rowmender {

// A schema record of the input: its type, name, statement and the table it belongs to
// (an index's or trigger's table; a table's and a view's own name).
struct StoredObject {
    std::string type, name, sql, tableName;
};

struct CreateOutcome {
    int code = SQLITE_OK;  // SQLite's primary result code
    std::string reason;    // why it was refused or failed
    bool stopped = false;  // a stop request ended it
    bool Ok() const { return code == SQLITE_OK; }
};

CreateOutcome CreateStored(sqlite3* db, const StoredObject& object,
                           const std::function<bool()>& stopRequested);

// The bound on the work of one statement the run has the output do: while it lives, a
// progress handler on `db` ends the statement running when `stopRequested` says so
// (Stopped()), and when it has done more work than anything over the output's pages
// can take: 10^8 virtual machine steps, and 10^6 more per page of the output
// (Exhausted()). The handler is cleared when it goes. `stopRequested` must outlive it.
class WorkBound {
  public:
    WorkBound(sqlite3* db, const std::function<bool()>& stopRequested);
    ~WorkBound();
    WorkBound(const WorkBound&) = delete;
    WorkBound& operator=(const WorkBound&) = delete;
    bool Stopped() const { return mStopped; }
    bool Exhausted() const { return mExhausted; }

  private:
    static int Progress(void* user);
    sqlite3* mDb;
    const std::function<bool()>& mStopRequested;
    int64_t mChecksLeft;
    bool mStopped = false, mExhausted = false;
};

}  // namespace rowmender

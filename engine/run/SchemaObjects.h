// The schema around the tables, so that the output can stand in for the input:
// - virtual tables and the shadow tables their modules keep their rows in;
// - collations the input's schema names but this program does not know;
// - once every table is copied: the input's indexes, views and triggers, its
//   AUTOINCREMENT counters (sqlite_sequence), user_version and application_id.
//
// Contract:
// - Text read from the input (stored statements) runs only through CreateStored
//   (GuardedCreate.h): exactly one statement creating exactly the object its record
//   names, under an authorizer and a bound on its work that a stop request also ends.
//   Names and numbers enter the program's own statements quoted (QuoteIdentifier,
//   SQLiteEscape) or formatted here.
// - The input is only read.
// - RecreateObjects never aborts the run and never removes a row: whatever cannot be
//   built is one log line "ERROR: <what> <name>: <reason>" and one call of `error`.
//   PrepareTable reports through the output session's ErrorCode, as creating a table
//   always has.
// - Nothing here throws.
//
// Schema questions cost the same whatever the number of tables: nothing here walks the
// whole schema once per table.
//
// Thread ownership: a SchemaWork belongs to the thread running the recovery. It uses
// the input session only while no other thread does (between tables, never while a
// table is read ahead).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run/GuardedCreate.h"
#include "session/SQLiteDatabase.h"

namespace rowmender {

// Where the run's schema work reports.
struct SchemaReport {
    std::function<void(const std::string&)> line;  // one log line, without its line end
    std::function<void()> error;                   // one error, counted and shown
    std::function<bool()> stopRequested;           // the run is asked to stop
};

// How a table prepared by PrepareTable is to be filled.
struct OutputTable {
    // False for a virtual table: its rows live in its shadow tables, which are copied
    // as tables of their own; nothing is copied through the module.
    bool copyRows = true;
    // Read in one ordered scan: the table has no row identifiers (WITHOUT ROWID), or
    // it is a shadow table, whose identifiers are sparse (segment and page numbers
    // packed into 64 bits) and cannot be probed one by one.
    bool scan = false;
};

class SchemaWork {
  public:
    SchemaWork(SQLiteDatabase& input, SQLiteDatabase& output, SchemaReport report);

    // Logs "WARNING: Collation X is unknown here; binary order stands in for it."
    // once for each collation either session has supplied a stand-in for
    // (SQLiteDatabase::StandInForUnknownCollations) since the last call, and
    // "WARNING: <text>" once for each warning either session holds
    // (SQLiteDatabase::Warnings).
    void NoteStandIns();

    // Before the first table: the output takes the input's page size, text encoding and
    // auto-vacuum mode (a keyed output keeps its cipher's page size). Settings the input
    // cannot tell are left at SQLite's defaults.
    void CopyFileSettings();

    // Readies the output to receive the rows of table `name`. When the table is a
    // shadow table the output already has (its virtual table was created here, and
    // the module made it), the rows the module wrote at creation are cleared and the
    // stored statement is not run. Otherwise `sql` (the stored CREATE statement) runs
    // through CreateStored as the creation of table `name` and nothing else. On failure
    // or refusal the output session's error is set (SQLite's code, SQLITE_AUTH for a
    // refusal, and the reason).
    OutputTable PrepareTable(const std::string& name, const std::string& sql);

    // After the last table: creates the input's indexes, then its views, then its
    // triggers (each from its stored statement; objects without one are made by
    // their tables' constraints), then writes sqlite_sequence (never lowering a
    // counter the copy already raised), user_version and application_id.
    // False when a stop was requested on the way; what was built stays.
    bool RecreateObjects();

    using Object = StoredObject;
    // SQLite cannot read the input's schema: the indexes, views and triggers are these
    // (found on the file's pages), and the sequence counters and header values, which
    // SQLite cannot reach either, are left at the output's own.
    void UseObjectsFromPages(std::vector<Object> objects) {
        mFromPages = true;
        mPageObjects = std::move(objects);
    }

  private:
    // Reads mOutTables at the first table, and again after a rollback.
    void CatchUpWithOutput();
    // The output table's type as PRAGMA table_list gives it, from mOutTables.
    std::string OutputType(const std::string& name);
    // Brings mOutTables up to date with what the last statement added to the output.
    // Leaves the output session's result as it was.
    void NoteNewOutputObjects();
    bool LoadOutputTables();
    std::vector<Object> ReadObjects();
    // Creates one object; true when it exists and works in the output.
    bool Build(const Object& object);
    void CopySequence();
    void CopyHeaderValue(const char* pragma);
    void Fail(const std::string& what, const std::string& reason);

    SQLiteDatabase& mIn;
    SQLiteDatabase& mOut;
    SchemaReport mReport;
    std::vector<std::string> mNoted;
    size_t mInWarnings = 0, mOutWarnings = 0;  // the sessions' warnings logged so far
    // The output's tables by type (PRAGMA table_list walks the whole schema at every
    // question, so it is asked once and then only when a new table may be a virtual or
    // shadow table), and the rowid of the last sqlite_master row entered. Read at the
    // first question; when it cannot be read, SQLite is asked every time.
    MainTableList mOutTables;
    bool mOutKnown = false;
    bool mOutTried = false;
    int64_t mOutSeen = 0;
    bool mFromPages = false;
    std::vector<Object> mPageObjects;
};

}  // namespace rowmender

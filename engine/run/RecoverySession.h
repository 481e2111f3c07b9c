// The state of one recovery job, and the operations through which the engine reports.
//
// Thread ownership: the main thread owns a RecoverySession, except while a run is in
// progress: from the start of DoRecover until it returns, db1, db2, errorCount,
// DBIsUnrecoverable and recoveringTime belong to the thread running it. The main
// thread reads the results only in ThreadFinished. stopRequested is the one field
// any thread may touch at any time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/Cipher.h"
#include "session/OutputClaim.h"
#include "session/SQLiteDatabase.h"

namespace rowmender {

// What one table of a run came to: the loss report's line for it.
struct TableReport {
    std::string name;
    int64_t written = 0;       // rows the output holds from this run
    int64_t fromDeepScan = 0;  // of those, rows the deep scan added
    int64_t damagedRows = 0;   // rows found damaged: not written
    bool deepScanned = false;
    // Rowid ranges the walk could not read, each with its cause and what is known of
    // their rows; `rowsKnownLost` when rows of the table are known missing (else its
    // ranges say only that rows may be missing there).
    std::vector<std::string> lost;
    bool rowsKnownLost = false;
    // Of the ranges in `lost`, those where no row is known missing: some rows came back
    // and nothing tells whether there were others ("may be incomplete"), and those whose
    // rows are all back, some of them in the side table ("not all in the table").
    int64_t unsureRanges = 0, asideRanges = 0;
    bool failed = false;           // the table could not be created or saved
    int64_t fromOrphans = 0;       // of the rows written, found on pages no tree reached
    int64_t byConfidence[3] = {};  // of those, placed as certain, high, medium
    int64_t keptAside = 0;         // damaged rows written into the side table instead
    // The table could not be created: the rows its pages hold, written into the side
    // table instead (damaged ones included).
    int64_t rowsAside = 0;
    // Of the rows written, rows of damaged leaves that the cell-by-cell reading of their
    // page vouches for (whether SQLite or the deep scan wrote them).
    int64_t fromDamagedPages = 0;
    // Rows SQLite read from damaged leaves that do not vouch for them: taken out of the
    // table and kept in the side table (counted in damagedRows and keptAside too).
    int64_t unvouched = 0;
    // Rows lost on bytes that could not be read; `lost` lists them too, after the ranges.
    int64_t rowsOnUnreadableBytes = 0;
};

// What became of one full-text search table of the output (FTS3, FTS4, FTS5) once the
// rows were in: rebuilt from its content, or why not, and whether its own check passes.
struct SearchIndexReport {
    std::string name;
    std::string module;        // "fts3", "fts4" or "fts5"
    std::string content;       // "stored", "external" or "contentless", as its options say
    std::string contentTable;  // external content: the table it indexes
    bool rebuilt = false;
    bool checked = false;      // its own check ran (FTS3 and FTS4 have none without content)
    bool checkPassed = false;  // ... and passed
    std::string outcome;       // in plain words, as the log and the loss report say it
};

// A donor of table definitions (`--schema-from`, the window's "Take Table Definitions
// From"): another file's schema records (an older copy of the same database, or the
// application's empty one), read in step 1 with the input's key and used only where
// the input's own schema is gone (salvage/Donor.h). Its rows are never read.
struct DonorSchema {
    struct Record {
        std::string type, name, tableName, sql;
        int64_t rootPage = 0;
        bool hasSql = false;
    };
    std::string file;             // empty: no donor
    bool read = false;            // its records were read
    std::string problem;          // why it could not be read
    std::vector<Record> records;  // its schema table, in rowid order
};

struct RecoverySession {
    // The sum of the counts of such a list.
    static int64_t Total(const std::vector<std::pair<std::string, int64_t>>& counts) {
        int64_t n = 0;
        for (const auto& entry : counts)
            n += entry.second;
        return n;
    }

    ~RecoverySession() {
        WipeText(keyInUse);
        db2.reset();  // closed before its claim removes an unfinished output
        outputClaim.reset();
    }

    int64_t count = 0;  // index of the last table of the job: number of tables minus one
    std::unique_ptr<SQLiteDatabase> db1;  // input, opened in step 1
    // The claim on f2, from step 1 until the run ends: db2 writes its temporary file,
    // renamed to f2 only when the run finishes (session/OutputClaim.h).
    std::unique_ptr<OutputClaim> outputClaim;
    std::unique_ptr<SQLiteDatabase> db2;  // output, created in step 1
    bool DBIsUnrecoverable = false;
    int64_t errorCount = 0;
    std::string f1;  // input file
    std::string f2;  // output file
    // The key form that opened the input, from step 1's first half until the output is
    // keyed with it; wiped then (and at the latest when the job ends).
    std::string keyInUse;
    // An encrypted input's output is written unencrypted (set before step 1 ends).
    bool plainOutput = false;
    // The output's cipher ("AES-256"), set when step 1 keys the output; empty: plain.
    std::string outputCipher;
    // The input was encrypted (step 1 opened it with a key).
    bool inputKeyed = false;
    std::vector<std::string> names;
    double recoveringTime = 0;
    std::vector<int64_t> rvalues;
    std::vector<std::string> svalues;
    // The analysis' estimate per table (column 1 as the analysis filled it), so that a
    // value the user typed is told apart: a typed value bounds the deep scan too.
    std::vector<std::pair<std::string, std::string>> estimates;
    std::vector<char> typed;  // per table of the job: its largest rowid was typed
    // The analysis found the tables on the pages: SQLite could not read the schema.
    bool schemaFromPages = false;
    // Step 1 accepted an input whose header SQLite refuses: its pages are read with the
    // page size and the rest they tell, by the deep scan alone.
    bool headerFromPages = false;
    // Table definitions from another file, for when the input's own are gone.
    DonorSchema donor;
    // The loss report, filled by the run (one entry per table it worked on).
    std::vector<TableReport> report;
    // Rows the run found but could not put into their own tables: the side table's name
    // and its rows by reason, and the tables made for rows whose definition is gone.
    std::string sideTable;
    std::vector<std::pair<std::string, int64_t>> asideByReason;
    std::vector<std::pair<std::string, int64_t>> ownTables;
    // Also look for deleted rows (`--deleted`, the window's "Also look for deleted
    // rows"): after the orphans, the free space of the pages is read for rows SQLite
    // freed, kept in `deleted_rows`. Off: no free space is read.
    bool lookForDeleted = false;
    // What that search came to: the table they went to, and the rows by the table they
    // were judged to belong to (empty: none could be named) and where they were read.
    struct DeletedCount {
        std::string table, source;
        int64_t rows = 0;
    };
    bool deletedSearched = false;
    std::string deletedTable;
    std::vector<DeletedCount> deletedRows;
    // Deleted rows per table name (empty name: not named), in first-seen order.
    std::vector<std::pair<std::string, int64_t>> DeletedByTable() const {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const DeletedCount& c : deletedRows) {
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const auto& e) { return e.first == c.table; });
            if (it == out.end())
                out.emplace_back(c.table, c.rows);
            else
                it->second += c.rows;
        }
        return out;
    }
    // The output's full-text search tables, rebuilt after the copy.
    std::vector<SearchIndexReport> searchIndexes;
    int64_t RowsAside() const { return Total(asideByReason); }
    int64_t RowsInOwnTables() const { return Total(ownTables); }

    // Tables with this many identifiers or more are read on a second thread while this
    // one writes (benchmarks turn it off to measure what it gains).
    int64_t readAheadFrom = 4096;
    // Tables that read without an error are copied by SQLite in one statement, with the
    // outcome of the row path (run/FastCopy.h); tests and benchmarks turn it off to
    // compare.
    bool fastCopy = true;

    // Set from any thread to make a run stop at its next turn (the window is closing).
    std::atomic<bool> stopRequested{false};
    // Set by a run that stopped on request; such a run does not schedule ThreadFinished.
    bool stopped = false;
};

// Where the copy of one table stands.
struct TableProgress {
    std::string_view table;
    int64_t rowsRead = 0;        // rows read from the input so far
    int64_t estimatedRows = -1;  // about how many rows the table holds (-1: not known)
    bool exact = false;          // the estimate counted the rows of every page
    int64_t rowsWritten = 0;     // rows the output took (at the end: the deep scan's too)
    int64_t errors = 0;
    bool done = false;  // the table is finished
};

// What the run reports, called on the thread that runs the recovery. Implementations
// hand each change to their own thread, applying changes in the order they were made.
class RunReporter {
  public:
    virtual ~RunReporter() = default;
    // Replaces the whole log text.
    virtual void SetLogText(const std::string& text) = 0;
    // The log grew by `added` (with `restart`, a new log begins with it). The run's log
    // only ever grows by appending, so the run hands over only what is new. By default
    // the whole text is kept here and shown through SetLogText; a view that shows only
    // what is new overrides this, and then nothing holds the whole log (megabytes for
    // tens of thousands of tables).
    virtual void AddLogText(std::string_view added, bool restart) {
        if (restart)
            mLogText.clear();
        mLogText += added;
        SetLogText(mLogText);
    }
    // Shows or hides the error icon and label.
    virtual void SetErrorIndicatorVisible(bool visible) = 0;
    virtual void SetErrorLabelText(const std::string& text) = 0;
    // Asks for ThreadFinished to run on the main thread after 10 milliseconds.
    virtual void ScheduleThreadFinished() = 0;
    // Optional progress of the table being recovered, called at the table's start,
    // every few thousand rows and at its end. Cheap to ignore.
    virtual void ReportProgress(const TableProgress& /*progress*/) {}
    // Optional: the deep scan of the table begins (its own phase, after SQLite's copy and
    // its progress). Cheap to ignore.
    virtual void ReportDeepScan(const std::string& /*table*/) {}

  private:
    std::string mLogText;  // the whole log, for the default AddLogText
};

// What the steps before and after the run show, called on the main thread.
class StepView {
  public:
    virtual ~StepView() = default;
    // Shows or hides the running indicators.
    virtual void SetUpProgress(bool visible) = 0;
    // A modal message box with one OK button showing `text`.
    virtual void ShowMessage(const std::string& text) = 0;
    virtual void SetNextStepEnabled(bool enabled) = 0;
    // The program cannot go on (the table list cannot be read at all).
    virtual void QuitApplication() = 0;
    // Called by the analysis after each table: a moment to handle what is waiting
    // (repaints, menus, a request to stop). The tables list holds the tables analysed so
    // far. Cheap to ignore.
    virtual void GiveOtherWorkATurn() {}
    // Step 1 needs a key (another one, when one was given) to read the input: called
    // before the message that says so. Cheap to ignore.
    virtual void KeyNeeded() {}

    // A message box of the message, two line ends and the detail. Returns false.
    bool ShowError(const std::string& message, const std::string& detail);
};

// Both sides, as the window and the command-line front end implement them.
class RecoveryView : public RunReporter, public StepView {};

}  // namespace rowmender

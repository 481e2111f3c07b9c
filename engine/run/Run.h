// The run's own machinery, shared by its source files: the Run class (RecoveryRun.cpp:
// the phases, SQLite's copy; DeepScanPhases.cpp: the deep scan, orphans, lost ranges).
// Internal to run/: no other folder includes it.
//
// Contract: as RecoveryRun.h's DoRecover(); nothing here is a public entry point.
//
// Thread ownership: a Run belongs to the worker thread that runs the job (its reader
// thread only fills the batch queue).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "run/FastCopy.h"
#include "run/OutputDurability.h"
#include "run/RecoveryRun.h"
#include "run/RowSource.h"
#include "run/RunLog.h"
#include "run/SchemaObjects.h"
#include "run/SearchIndexes.h"
#include "run/TableReader.h"
#include "salvage/Merge.h"
#include "salvage/TableWriter.h"

namespace rowmender::runphases {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return static_cast<double>(us) / 1000000.0;
}

// "rowids 5 to 9 lost: page 7 unreadable": a hole of a table's tree, in the loss
// report's words.
std::string LostRange(const pages::Hole& hole);   // "rowids 5 to 9 lost: <reason>"
std::string RangeWords(const pages::Hole& hole);  // "rowids 5 to 9", "rowids from 5 on"...

inline constexpr size_t kBatchItems = 512;
inline constexpr size_t kQueuedBatches = 8;
// Rows the deep scan's walk during SQLite's copy keeps for the output at most (damaged
// ones, those outside the identifiers copied): past them the walk is made again after.
inline constexpr size_t kWaitingRows = 4096;

class Run {
  public:
    Run(RecoverySession& s, RunReporter& v) : s_(s), v_(v), log_(s, v) {}

    void Execute();

  private:
    // The phases of Execute, in order; false: the run ended there (stopped or aborted).
    void OpenPhase(SchemaWork& schema);
    bool TablePhase(size_t index, SchemaWork& schema);
    bool OrphansPhase();
    bool SchemaObjectsPhase(SchemaWork& schema);
    bool SearchIndexPhase(const SchemaReport& report);
    bool ReportPhase();
    void SyncPhase(Clock::time_point runStart);
    // Commits the table, logs how it ended and adds its report.
    void FinishTable(TableReport report, Clock::time_point tableStart);
    enum class TableOutcome { Done, Abort, Stop };
    // What copying one table's rows came to.
    struct TableResult {
        TableOutcome outcome = TableOutcome::Done;
        int64_t written = 0;  // rows the output took
        int64_t errors = 0;   // failed reads and rejected rows
        int64_t failedReads = 0;
        int64_t read = 0;             // rows read from the input
        bool bySqlite = false;        // SQLite's copy ran
        bool keysOutOfOrder = false;  // its word on rows and gaps is no proof (RowSource.h)
    };
    // The progress of the table in progress, `rows` read so far: the view's report, and
    // the progress line that counting them to a multiple of kProgressLineEvery gives.
    void ReportRows(const std::string& name, const TableResult& result, bool done = false);
    std::string ProgressLine(int64_t rows) const;
    // About how many rows the table in progress holds (set before its copy).
    pages::RowEstimate estimate_;
    int64_t largest_ = 0;  // the table's largest identifier, when nothing better is known

    // Cheap enough for every identifier: a relaxed load, no system call.
    bool StopRequested() const { return s_.stopRequested.load(std::memory_order_relaxed); }

    // Creates the table in the output, inside the open transaction. Nothing when it was
    // not created: `go` then tells whether the run goes on.
    std::optional<OutputTable> CreateTable(size_t index, SchemaWork& schema, bool& go);
    // SQLite's copy of the rows: in one statement where that gives the row path's
    // outcome (FastCopy.h), else row by row. False when the run ended (`go` false) or
    // the table was not created after all (`go` true).
    bool CopyRows(size_t index, SchemaWork& schema, OutputTable& target, TableResult& copied,
                  bool& go);
    // The copy in one statement, with the progress marks the row path gives: with
    // `transfer`, SQLite's transfer of raw records where the walk made meanwhile vouches
    // for it; `refused` when it did not (the table was rolled back: RolledBack).
    FastCopy::Outcome FastCopyTable(size_t index, bool scan, bool transfer, TableResult& result,
                                    bool& refused);
    // FastCopyTable's transfer: SQLite's copy of raw records (FastCopy::Transfer), the
    // walk that `walk` starts counting into `walked`, which the progress shows; `rows`
    // written. NotTaken when it was not tried.
    FastCopy::Outcome Transfer(size_t index, const std::atomic<int64_t>& walked,
                               const std::function<void()>& walk, TableResult& result,
                               int64_t& rows);
    // After a transfer of `rows` rows SQLite finished: it stands (Copied, with the
    // progress lines of its rows into `lines`) where the walk made meanwhile vouches for
    // it, else it is rolled back (RolledBack, `refused`).
    FastCopy::Outcome KeepTransfer(int64_t rows, int64_t largest, TableResult& result,
                                   std::vector<std::string>& lines, bool& refused);
    // Called while SQLite copies in one statement (every few thousand of its steps).
    std::function<void()> duringCopy_;
    // Reads the table (on a second thread when it is large) and writes what was read.
    TableResult CopyTable(const std::string& name, int64_t largest, bool scan);
    // Applies one batch of read items to the output, in order, counting into `result`.
    void Apply(const std::string& name, const ReadBatch& batch, TableResult& result);
    // Writes one row read; a row the output rejects is logged and counted.
    void WriteRow(const std::string& name, const ReadBatch& batch, const ReadItem& item,
                  TableResult& result);
    void Abort();
    void Stop();
    // Makes the committed tables durable; a failure is logged and counted.
    void Sync() {
        if (SyncOutput(*s_.db2))
            return;
        log_.Line("ERROR: Unable to save the output to disk: " + s_.db2->ErrorMessage());
        log_.Error();
    }

    RecoverySession& s_;
    RunReporter& v_;
    RunLog log_;
    std::unique_ptr<RowWriter> writer_;  // the table in progress
    // The input attached to the output for copies in one statement, while the tables
    // are copied (null when that cannot be had).
    std::unique_ptr<FastCopy> fast_;
    // The page-level reader of the input, opened on first use (null when it cannot be).
    std::unique_ptr<pages::DeepScan> deepScan_;
    bool deepScanOpened_ = false;
    // The side table and the tables of rows whose definition is gone (output side).
    std::unique_ptr<pages::SideTables> side_;
    int64_t readLosses_ = 0;     // reads that failed, pages lost, damaged rows
    bool writeTrouble_ = false;  // the output refused to save a table
    // The rowid ranges each table's walk lost, as its loss report lists them first.
    std::map<std::string, std::vector<pages::Hole>> holesOf_;
    // Of those tables, the ones SQLite's copy read without a failure.
    std::set<std::string> readWhole_;
    // A table whose ranges cannot be counted (without rowids): "lost" only where bytes
    // are gone, or where SQLite's copy failed as well and no row came from pages no tree
    // reached; else "may be incomplete".
    void JudgeUncounted(TableReport& report, const std::vector<pages::Hole>& holes);
    // After rows from pages no tree reached were placed, each lost range is judged again
    // (LostRanges.cpp): "lost" only where rows are known missing.
    void RecountLostRanges(TableReport& report);

    // The deep scan of one table: writes what SQLite's copy could not, logs its
    // section, counts its losses as errors, and fills the table's report.
    void DeepScanTable(size_t index, const TableResult& copied, TableReport& report);
    // What the deep scan of the table after `copied` asks; nothing when it does not run.
    std::optional<pages::MergeRequest> MergeRequestFor(size_t index, const TableResult& copied);
    // The deep scan's walk of the table in progress, made while SQLite copied it.
    std::optional<pages::MergeAhead> ahead_;
    // Opens the page-level reader once; false when the input's pages cannot be read.
    bool OpenDeepScan();
    // After the last table: rows on pages no tree reached, and where they went.
    void PlaceOrphans();
    // On request, after the orphans: deleted rows still on the pages, into
    // `deleted_rows`; the counts into the session and the log.
    void FindDeletedRows();
    // A table the output could not create: logged and counted, its rows from its pages
    // into the side table (KeepTableAside), its report added.
    void TableNotCreated(size_t index);
    void KeepTableAside(size_t index, TableReport& report);
    // Whether the input has an object (table, index, view, trigger) of that name, as far
    // as can be read: names the side tables must not take. Asks SQLite's schema when
    // asked (rarely: only when a side table is made), rather than holding every name.
    pages::SideTables::NameTaken InputNames();
    // The per-table loss report at the end of the log.
    void LogLossReport();
};

}  // namespace rowmender::runphases

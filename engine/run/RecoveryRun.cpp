#include "run/RecoveryRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "run/DBModule.h"
#include "run/DonorSchema.h"
#include "run/FastCopy.h"
#include "run/OutputDurability.h"
#include "run/RowSource.h"
#include "run/Run.h"
#include "run/RunLog.h"
#include "run/SchemaObjects.h"
#include "run/SearchIndexes.h"
#include "run/TableReader.h"
#include "salvage/Merge.h"
#include "salvage/TableWriter.h"
#include "session/DatabaseFiles.h"
#include "session/Text.h"

namespace rowmender {
namespace runphases {

void Run::WriteRow(const std::string& name, const ReadBatch& batch, const ReadItem& item,
                   TableResult& result) {
    SQLiteDatabase& out = *s_.db2;
    if (writer_->Write(batch.insertSql, batch.rows, item.offset, item.length)) {
        ++result.written;
        return;
    }
    log_.Own("ERROR: Unable to write row " + std::to_string(item.step) + " of table " +
             LogSafe(name) + ": " + LogSafe(out.ErrorMessage()));
    ++result.errors;
    log_.Error();
}

std::string Run::ProgressLine(int64_t rows) const {
    // Rows read against the rows the table is thought to hold: its pages' estimate, or
    // where there is none (a virtual table) its largest identifier. An estimate that
    // fell short gives way to the rows read.
    const int64_t expected = estimate_.known ? estimate_.rows : largest_;
    if (rows <= 0 || rows % kProgressLineEvery != 0 || expected <= kProgressLineEvery)
        return {};
    return "Recovered " + std::to_string(rows) + "/" + std::to_string(std::max(expected, rows)) +
           " records";
}

void Run::ReportRows(const std::string& name, const TableResult& result, bool done) {
    TableProgress p;
    p.table = name;
    p.rowsRead = result.read;
    // At the end, the rows read are the count, whatever was estimated.
    p.estimatedRows = estimate_.known || done ? std::max(estimate_.rows, result.read) : -1;
    p.exact = estimate_.exact || done;
    p.rowsWritten = result.written;
    p.errors = result.errors;
    p.done = done;
    v_.ReportProgress(p);
}

void Run::Apply(const std::string& name, const ReadBatch& batch, TableResult& result) {
    for (const ReadItem& item : batch.items) {
        switch (item.kind) {
            case ReadItem::Row:
                WriteRow(name, batch, item, result);
                if (const std::string line = ProgressLine(++result.read); !line.empty())
                    log_.Own(line);
                break;
            case ReadItem::Failed: {
                // A range of identifiers whose pages cannot be read counts each of them.
                const auto n = static_cast<int64_t>(std::max<size_t>(item.length, 1));
                result.errors = AddCapped(result.errors, n);
                result.failedReads = AddCapped(result.failedReads, n);
                log_.Errors(n);
                break;
            }
            case ReadItem::Corrupt:
                result.outcome = TableOutcome::Abort;
                return;
            case ReadItem::Tick:
                ReportRows(name, result);
                break;
        }
        if (StopRequested()) {
            result.outcome = TableOutcome::Stop;
            return;
        }
    }
}

std::optional<OutputTable> Run::CreateTable(size_t index, SchemaWork& schema, bool& go) {
    SQLiteDatabase& out = *s_.db2;
    // The stored statement comes from the damaged file: it runs as exactly one
    // statement, and anything after it is refused.
    const OutputTable target = schema.PrepareTable(s_.names[index], s_.svalues[index]);
    if (!out.Error())
        return target;
    go = false;
    if (out.ErrorCode() == kResultCorrupt)
        return Abort(), std::nullopt;
    if (!StopRequested())  // else the statement may have been ended for it
        TableNotCreated(index);
    if (StopRequested())
        return Stop(), std::nullopt;
    go = true;
    return std::nullopt;
}

bool Run::CopyRows(size_t index, SchemaWork& schema, OutputTable& target, TableResult& copied,
                   bool& go) {
    const std::string& name = s_.names[index];
    const int64_t largest = s_.rvalues[index];
    if (ahead_)  // a walk made during another table's copy is no walk of this one
        deepScan_->DropAhead(std::move(*std::exchange(ahead_, std::nullopt)));
    if (!target.copyRows || s_.schemaFromPages || s_.headerFromPages)
        return true;
    // Progress counts rows against what the table's pages hold, found before another
    // thread reads them.
    largest_ = largest;
    estimate_ = OpenDeepScan() ? deepScan_->EstimateRows(*s_.db1, name) : pages::RowEstimate{};
    ReportRows(name, copied);
    // In one statement where the row path would read the table in one cursor walk: a
    // scan, or identifiers probed by ScanningProbeSource. ProbeSource's tables (virtual,
    // or a column named "rowid") stay with the row path.
    if (!fast_ || (!target.scan && !CanScanRowids(*s_.db1, name))) {
        copied = CopyTable(name, largest, target.scan);
        return true;
    }
    // SQLite's transfer of raw records first where the deep scan's walk may vouch for it;
    // refused, the table is made again and copied in one statement row by row.
    for (bool transfer = true;;) {
        bool refused = false;
        const FastCopy::Outcome outcome =
            FastCopyTable(index, target.scan, transfer, copied, refused);
        if (outcome == FastCopy::Outcome::Copied || outcome == FastCopy::Outcome::Stopped)
            return true;
        if (outcome == FastCopy::Outcome::NotTaken)
            break;
        // The table's creation went back with the failed statement: the table is
        // created again as before, then copied row by row.
        s_.db2->SQLExecute("BEGIN EXCLUSIVE;");
        std::optional<OutputTable> again = CreateTable(index, schema, go);
        if (!again)
            return false;
        target = *again;
        if (!target.copyRows)
            return true;
        if (!refused)
            break;
        transfer = false;
    }
    copied = CopyTable(name, largest, target.scan);
    return true;
}

FastCopy::Outcome Run::FastCopyTable(size_t index, bool scan, bool transfer, TableResult& result,
                                     bool& refused) {
    const std::string& name = s_.names[index];
    const int64_t largest = s_.rvalues[index];
    OpenDeepScan();  // where the row path opens it, so that its lines come in the same place
    result = TableResult{};
    result.bySqlite = true;
    // The deep scan walks a large table while SQLite copies it (assuming the copy clean,
    // as it is when it stands); the rows whose placing needs the output wait for it.
    std::optional<pages::MergeRequest> request =
        scan || largest >= s_.readAheadFrom ? MergeRequestFor(index, result) : std::nullopt;
    // The rows the walk has read: the progress of a transfer, which hands out no steps.
    std::atomic<int64_t> walked{0};
    if (request) {
        request->vouchTransfer = transfer && !scan;
        request->stopRequested = [this, &walked] {
            walked.fetch_add(1, std::memory_order_relaxed);
            return StopRequested();
        };
    }
    std::exception_ptr walkFailure;
    std::thread walker;
    const std::function<void()> walk = [&] {
        walker = std::thread([&] {
            try {
                ahead_ = deepScan_->WalkAhead(*s_.db1, *request, kWaitingRows);
            } catch (...) {
                walkFailure = std::current_exception();
            }
        });
    };
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable())
                thread.join();
        }
    } joined{walker};
    int64_t transferred = 0;
    FastCopy::Outcome outcome = request && request->vouchTransfer
                                    ? Transfer(index, walked, walk, result, transferred)
                                    : FastCopy::Outcome::NotTaken;
    const bool transferring = outcome != FastCopy::Outcome::NotTaken;
    std::vector<ReadItem> marks;
    // The progress lines, logged once the copy stands: the row path gives them again
    // when it copies the table instead.
    std::vector<std::string> lines;
    const auto step = [&](const RowRead& read) {
        if (read.kind == RowRead::Row) {
            ++result.written;
            if (std::string line = ProgressLine(++result.read); !line.empty())
                lines.push_back(std::move(line));
        }
        marks.clear();
        AddStepMarks(read, marks);
        if (!marks.empty())
            ReportRows(name, result);
        return !StopRequested();
    };
    if (!transferring)
        outcome = fast_->Copy(name, largest, scan, step, request ? walk : std::function<void()>());
    if (walker.joinable())
        walker.join();
    if (walkFailure)
        std::rethrow_exception(walkFailure);
    if (transferring && outcome == FastCopy::Outcome::Copied)
        outcome = KeepTransfer(transferred, largest, result, lines, refused);
    if (outcome != FastCopy::Outcome::Copied && ahead_)
        deepScan_->DropAhead(std::move(*std::exchange(ahead_, std::nullopt)));
    if (outcome != FastCopy::Outcome::Copied && outcome != FastCopy::Outcome::Stopped)
        return outcome;
    for (const std::string& line : lines)
        log_.Own(line);
    if (outcome == FastCopy::Outcome::Stopped)
        result.outcome = TableOutcome::Stop;
    return outcome;
}

FastCopy::Outcome Run::Transfer(size_t index, const std::atomic<int64_t>& walked,
                                const std::function<void()>& walk, TableResult& result,
                                int64_t& rows) {
    const std::string& name = s_.names[index];
    int64_t reported = 0;
    duringCopy_ = [&] {
        result.read = walked.load(std::memory_order_relaxed);
        if (result.read / kTickEvery > reported / kTickEvery)
            ReportRows(name, result);
        reported = result.read;
    };
    const FastCopy::Outcome outcome =
        fast_->Transfer(name, s_.svalues[index], s_.rvalues[index],
                        estimate_.exact ? estimate_.rows : -1, rows, walk);
    duringCopy_ = nullptr;
    result.read = 0;
    return outcome;
}

FastCopy::Outcome Run::KeepTransfer(int64_t rows, int64_t largest, TableResult& result,
                                    std::vector<std::string>& lines, bool& refused) {
    const pages::MergeResult::Transfer* t =
        ahead_ && ahead_->complete ? &ahead_->result.transfer : nullptr;
    if (!t || !t->vouched || static_cast<int64_t>(t->rows) != rows ||
        (rows > 0 && (t->firstRowid < 1 || t->lastRowid > largest))) {
        // The records are not all as the row path would store them: taken back.
        s_.db2->SQLExecute("ROLLBACK;");
        refused = true;
        return FastCopy::Outcome::RolledBack;
    }
    result.read = result.written = rows;
    for (int64_t n = kProgressLineEvery; n <= rows; n += kProgressLineEvery)
        if (std::string line = ProgressLine(n); !line.empty())
            lines.push_back(std::move(line));
    return FastCopy::Outcome::Copied;
}

Run::TableResult Run::CopyTable(const std::string& name, int64_t largest, bool scan) {
    OpenDeepScan();  // here: the read-ahead thread may ask it where pages are lost
    std::unique_ptr<RowSource> source;
    if (scan)
        source = std::make_unique<ScanSource>(*s_.db1, name);
    else if (CanScanRowids(*s_.db1, name)) {
        auto scanning = std::make_unique<ScanningProbeSource>(*s_.db1, name, largest);
        // Where probes fail, a walk of the table's pages tells which identifiers lie on
        // pages that cannot be read: those are not probed one by one. Asked on the
        // thread that reads the input (the read-ahead's, while it lives).
        scanning->SetLostRange([this, name, holes = std::optional<std::vector<pages::Hole>>()](
                                   int64_t id, int64_t& last) mutable {
            if (!holes)
                holes =
                    deepScan_ ? deepScan_->LostRanges(*s_.db1, name) : std::vector<pages::Hole>();
            for (const pages::Hole& h : *holes)
                if ((!h.hasLow || id > h.low) && (!h.hasHigh || id <= h.high)) {
                    last = h.hasHigh ? h.high : INT64_MAX;
                    return true;
                }
            return false;
        });
        // Where SQLite can read neither a row nor the next key, the page walk tells the
        // next key: identifiers up to it are not probed one by one.
        scanning->SetWalkedKey([this, name](int64_t from, int64_t& key, bool& none) {
            return deepScan_ && deepScan_->NextRowid(*s_.db1, name, from, key, none);
        });
        source = std::move(scanning);
    } else
        source = std::make_unique<ProbeSource>(*s_.db1, name, largest);
    TableReader reader(*s_.db1, *source);
    writer_ = std::make_unique<RowWriter>(*s_.db2);
    TableResult result;
    result.bySqlite = true;
    ReadBatch batch;
    if (!scan && largest < s_.readAheadFrom) {
        for (bool more = true; more && result.outcome == TableOutcome::Done;) {
            batch.Clear();
            more = reader.Fill(batch, kBatchItems);
            Apply(name, batch, result);
        }
    } else {
        // The input is read on a second thread while this one writes the output. Until
        // the read-ahead is gone, the input session belongs to its thread.
        ReadAhead readAhead(reader, kBatchItems, kQueuedBatches);
        while (result.outcome == TableOutcome::Done && readAhead.Pop(batch))
            Apply(name, batch, result);
    }
    result.keysOutOfOrder = source->KeysOutOfOrder();
    return result;
}

void Run::LogLossReport() {
    log_.Append(EOL);
    ForEachLossReportLine(s_, [this](const std::string& line) { log_.Line(line); });
}

void Run::Abort() {
    writer_.reset();
    side_.reset();
    s_.db2->SQLExecute("ROLLBACK");
    fast_.reset();
    s_.db1->Close();
    s_.db2->Close();
    if (s_.outputClaim)
        s_.outputClaim.reset();  // the claim removes the unfinished output
    else if (const std::string file = s_.db2->DatabaseFile(); !file.empty())
        RemoveDatabaseFiles(file);
    log_.Append(EOL);
    log_.Own("Database recovering aborted.");
    s_.DBIsUnrecoverable = true;
    v_.ScheduleThreadFinished();
}

void Run::Stop() {
    writer_.reset();
    side_.reset();
    // The program is closing: the table in progress is rolled back. An output under a
    // claim was never finished: it is removed with the claim, and nothing takes the
    // output's name. (A session without a claim keeps its committed tables.)
    s_.db2->SQLExecute("ROLLBACK");
    fast_.reset();
    if (!s_.outputClaim)
        Sync();
    s_.db2->Close();
    s_.db1->Close();
    log_.Append(EOL);
    if (s_.outputClaim) {
        s_.outputClaim.reset();
        log_.Own("Database recovering stopped: no output was saved.");
    } else
        log_.Own("Database recovering stopped.");
    s_.stopped = true;
}

// The run, as its phases in order: open; per table, SQLite's copy then the deep scan;
// the pages no tree reached; the schema objects; the search indexes; the report; the
// sync. A phase that returns false has ended the run (stopped, or aborted).
void Run::Execute() {
    const auto runStart = Clock::now();
    const SchemaReport report{[this](const std::string& line) { log_.Line(line); },
                              [this] { log_.Error(); }, [this] { return StopRequested(); }};
    SchemaWork schema(*s_.db1, *s_.db2, report);
    // One entry per table: room for all of them at once, never twice over as it grows.
    s_.report.reserve(s_.report.size() + static_cast<size_t>(std::max<int64_t>(s_.count + 1, 0)));
    OpenPhase(schema);
    for (int64_t i = 0; i <= s_.count; ++i) {
        if (!TablePhase(static_cast<size_t>(i), schema))
            return;
        // A finished table's stored statement is not read again: with tens of thousands
        // of tables, keeping them all would hold a second copy of the schema's text.
        std::string().swap(s_.svalues[static_cast<size_t>(i)]);
    }
    fast_.reset();  // before any stored statement runs on the output
    if (!OrphansPhase() || !SchemaObjectsPhase(schema) || !SearchIndexPhase(report) ||
        !ReportPhase())
        return;
    SyncPhase(runStart);
}

void Run::OpenPhase(SchemaWork& schema) {
    log_.Start("");
    log_.Own("Database recovering started...", 1);
    if (!s_.outputCipher.empty())
        log_.Line("The output is encrypted (" + s_.outputCipher + ") as the input is.");
    else if (s_.inputKeyed)
        log_.Line("The output is not encrypted, as asked: it is a plain SQLite file.");
    schema.CopyFileSettings();
    schema.NoteStandIns();
    // No sync per table: one when the run ends (or stops).
    WriteWithoutSyncs(s_);
    if (s_.schemaFromPages) {
        OpenDeepScan();  // logs first what the pages were read with, when the header is gone
        if (s_.count >= 0)
            log_.Line(
                "WARNING: SQLite cannot read the schema; the tables were found on the file's "
                "pages.");
        else
            log_.Line(
                "WARNING: SQLite cannot read the schema and no table definition was found on "
                "the file's pages; their rows go to tables named recovered_.");
        if (deepScan_)
            deepScan_->Schema();  // the donor's findings come with the schema
    }
    for (const std::string& line :
         DonorLogLines(s_, s_.schemaFromPages ? deepScan_.get() : nullptr))
        log_.Line(line);
    side_ = std::make_unique<pages::SideTables>(s_.db2->Handle(), InputNames());
    // Rows arrive table by table, parents not always first: no foreign key is checked
    // until the rows are in. Set once: each change of the setting costs a pass over
    // every table of the output's schema.
    s_.db2->SQLExecute("PRAGMA foreign_keys = 0;");
    // The copy in one statement pays for large tables; attaching the input costs SQLite
    // a second parse of its schema, kept while the tables are copied (megabytes for
    // tens of thousands of tables): only when a table is large.
    const bool large = std::any_of(s_.rvalues.begin(), s_.rvalues.end(),
                                   [this](int64_t largest) { return largest >= s_.readAheadFrom; });
    if (s_.fastCopy && large && !s_.schemaFromPages && !s_.headerFromPages)
        fast_ = FastCopy::Attach(*s_.db1, *s_.db2);
    if (fast_)
        fast_->SetStopCheck([this] {
            if (duringCopy_)
                duringCopy_();
            return StopRequested();
        });
}

bool Run::TablePhase(size_t idx, SchemaWork& schema) {
    SQLiteDatabase& out = *s_.db2;
    out.SQLExecute("BEGIN EXCLUSIVE;");
    const std::string& name = s_.names[idx];
    const int64_t largest = s_.rvalues[idx];
    const std::string& sql = s_.svalues[idx];
    if (sql.empty()) {
        log_.Line("ERROR: Unable to retrieve CREATE TABLE sql statement for table " + name);
        log_.Error();
        s_.report.push_back({name, 0, 0, 0, false, {}, true});
        return true;
    }
    log_.Own("Recovering table: " + LogSafe(name));
    log_.Own("Maximum rowid value: " + std::to_string(largest));
    log_.Own("Table declaration: " + LogSafe(sql, true));

    const auto tableStart = Clock::now();
    estimate_ = {};
    ReportRows(name, TableResult{});
    bool go = true;
    std::optional<OutputTable> target = CreateTable(idx, schema, go);
    if (!target)
        return go;
    // SQLite's copy. When SQLite cannot read the schema (or the header), it prepares
    // no statement on the input and reads no table: the deep scan reads its pages.
    TableResult copied;
    if (!CopyRows(idx, schema, *target, copied, go))
        return go;
    writer_.reset();
    if (copied.outcome == TableOutcome::Stop)
        return Stop(), false;
    TableReport report;
    report.name = name;
    report.written = copied.written;
    readLosses_ = AddCapped(readLosses_, copied.failedReads);
    if (copied.outcome == TableOutcome::Abort) {
        readLosses_ = AddCapped(readLosses_, 1);
        // The input said "corrupt": SQLite cannot read this table on. The run goes
        // on; the deep scan brings back what the pages still hold.
        log_.Line("ERROR: Reading table " + name +
                  " stopped: the database disk image is malformed.");
        log_.Error();
    }
    // The deep scan.
    if (target->copyRows)
        DeepScanTable(idx, copied, report);
    if (StopRequested())  // the walk may have ended early for it: nothing to commit
        return Stop(), false;
    TableResult end = copied;
    end.written = report.written;  // the deep scan's rows too
    ReportRows(name, end, true);
    FinishTable(std::move(report), tableStart);
    if (StopRequested())
        return Stop(), false;
    return true;
}

void Run::FinishTable(TableReport report, Clock::time_point tableStart) {
    SQLiteDatabase& out = *s_.db2;
    out.SQLExecute("COMMIT;");
    const bool committed = !out.Error();
    if (!committed) {
        // The table's rows did not reach the disk: say so rather than report success.
        log_.Line("ERROR: Unable to commit table " + report.name + ": " + out.ErrorMessage());
        log_.Error();
        out.SQLExecute("ROLLBACK;");
        writeTrouble_ = true;
        report.failed = true;
        report.written = 0;
        report.fromDeepScan = 0;
    }
    s_.report.push_back(std::move(report));
    if (committed)
        log_.Own("Table recovered in " + FormatDuration(SecondsSince(tableStart)) + " seconds.", 2);
    else
        log_.Own("Table not recovered: its rows could not be saved.", 2);
}

bool Run::OrphansPhase() {
    // Pages no tree reached hold rows only when something was lost on the way.
    if (readLosses_ > 0 || s_.schemaFromPages) {
        PlaceOrphans();
        if (StopRequested())
            return Stop(), false;
    }
    if (s_.lookForDeleted) {
        FindDeletedRows();
        if (StopRequested())
            return Stop(), false;
    }
    s_.db2->SQLExecute("PRAGMA foreign_keys = 1;");
    return true;
}

bool Run::SchemaObjectsPhase(SchemaWork& schema) {
    if (s_.schemaFromPages && deepScan_) {
        // The indexes, views and triggers whose records the pages still hold.
        std::vector<StoredObject> objects;
        for (const pages::RecoveredObject& o : deepScan_->Schema().objects) {
            if ((o.type != "index" && o.type != "view" && o.type != "trigger") || !o.hasSql)
                continue;
            const bool ofATable = o.type == "view" || std::find(s_.names.begin(), s_.names.end(),
                                                                o.tableName) != s_.names.end();
            if (ofATable)
                objects.push_back({o.type, o.name, o.sql, o.tableName});
        }
        schema.UseObjectsFromPages(std::move(objects));
    }
    if (!schema.RecreateObjects())
        return Stop(), false;
    return true;
}

bool Run::SearchIndexPhase(const SchemaReport& report) {
    if (!RebuildSearchIndexes(*s_.db2, report, s_.searchIndexes))
        return Stop(), false;
    return true;
}

bool Run::ReportPhase() {
    s_.sideTable = side_->SideName();
    for (const auto& [reason, rows] : side_->AsideByReason())
        s_.asideByReason.emplace_back(reason, static_cast<int64_t>(rows));
    for (const auto& [table, rows] : side_->OwnTables())
        s_.ownTables.emplace_back(table, static_cast<int64_t>(rows));
    // Rows that are not in their own table are not a clean outcome: each such table
    // counts as one error (the front ends tell "completed with errors" by the count).
    const int64_t uncertain =
        static_cast<int64_t>(s_.ownTables.size()) + (s_.sideTable.empty() ? 0 : 1);
    if (uncertain > 0)
        log_.Errors(uncertain);
    side_.reset();
    LogLossReport();
    int64_t rows = 0;
    for (const TableReport& t : s_.report)
        rows += t.written;
    rows += s_.RowsInOwnTables() + s_.RowsAside();
    if (rows == 0 && readLosses_ > 0 && !writeTrouble_) {
        // Nothing at all could be salvaged: an output of empty tables helps nobody.
        log_.Line("Nothing could be salvaged: no row of any table could be read.");
        return Abort(), false;
    }
    return true;
}

void Run::SyncPhase(Clock::time_point runStart) {
    Sync();
    s_.db2->Close();
    s_.db1->Close();
    // The finished output takes its name only now (session/OutputClaim.h).
    if (s_.outputClaim) {
        std::string why;
        if (!s_.outputClaim->Commit(why)) {
            log_.Line("ERROR: Unable to save the output as " + BareName(s_.f2) + ": " + why);
            log_.Error();
        }
        s_.outputClaim.reset();
    }
    s_.recoveringTime = SecondsSince(runStart);
    log_.Append(EOL);
    log_.Own("Database recovering finished in " + FormatDuration(s_.recoveringTime) + " seconds.");
    v_.ScheduleThreadFinished();
}

}  // namespace runphases

using runphases::Run;

bool StepView::ShowError(const std::string& message, const std::string& detail) {
    std::string text = message;
    text += EOL;
    text += EOL;
    text += detail;
    ShowMessage(text);
    return false;
}

void DoRecover(RecoverySession& session, RunReporter& view) {
    Run(session, view).Execute();
}

void ThreadFinished(RecoverySession& session, StepView& view) {
    view.SetNextStepEnabled(true);
    view.SetUpProgress(false);
    view.ShowMessage(ClosingMessage(session));
}

}  // namespace rowmender

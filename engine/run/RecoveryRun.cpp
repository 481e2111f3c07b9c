#include "RecoveryRun.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "DBModule.h"
#include "DatabaseFiles.h"
#include "Merge.h"
#include "OutputDurability.h"
#include "RowSource.h"
#include "SchemaObjects.h"
#include "TableReader.h"
#include "Text.h"

namespace rowmender {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return static_cast<double>(us) / 1000000.0;
}

// Tables with this many identifiers or more are read ahead on a second thread.
constexpr int64_t kReadAheadFrom = 4096;
constexpr size_t kBatchItems = 512;
constexpr size_t kQueuedBatches = 8;

class Run {
  public:
    Run(RecoverySession& s, RunReporter& v) : s_(s), v_(v) {}

    void Execute();

  private:
    enum class TableOutcome { Done, Abort, Stop };
    // What copying one table's rows came to.
    struct TableResult {
        TableOutcome outcome = TableOutcome::Done;
        int64_t written = 0;  // rows the output took
        int64_t errors = 0;   // failed reads and rejected rows
        int64_t failedReads = 0;
    };

    void Log(std::string_view text) {
        log_ += text;
        v_.SetLogText(log_);
    }
    void ReportError() {
        DoLogError(s_, v_);
        DoUpdateErrorCount(s_);
    }
    // Cheap enough for every identifier: a relaxed load, no system call.
    bool StopRequested() const { return s_.stopRequested.load(std::memory_order_relaxed); }

    // Reads the table (on a second thread when it is large) and writes what was read.
    TableResult CopyTable(const std::string& name, int64_t largest, bool scan);
    // Applies one batch of read items to the output, in order, counting into `result`.
    void Apply(const std::string& name, int64_t largest, const ReadBatch& batch,
               TableResult& result);
    // Writes one row read; a row the output rejects is logged and counted.
    void WriteRow(const std::string& name, const ReadBatch& batch, const ReadItem& item,
                  TableResult& result);
    void Abort();
    void Stop();
    // Makes the committed tables durable; a failure is logged and counted.
    void Sync() {
        if (SyncOutput(*s_.db2))
            return;
        log_ += "ERROR: Unable to save the output to disk: " + s_.db2->ErrorMessage();
        Log(EOL);
        ReportError();
    }

    RecoverySession& s_;
    RunReporter& v_;
    std::string log_;
    std::unique_ptr<RowWriter> writer_;  // the table in progress
    // The page-level reader of the input, opened on first use (null when it cannot be).
    std::unique_ptr<pages::DeepScan> deepScan_;
    bool deepScanOpened_ = false;
    int64_t readLosses_ = 0;     // reads that failed, pages lost, damaged rows
    bool writeTrouble_ = false;  // the output refused to save a table

    // The deep scan of one table: writes what SQLite's copy could not, logs its
    // section, counts its losses as errors, and fills the table's report.
    void DeepScanTable(size_t index, const TableResult& copied, TableReport& report);
    // The per-table loss report at the end of the log.
    void LogLossReport();
    void LogLine(const std::string& line) {
        log_ += line;
        Log(EOL);
    }
};

void Run::WriteRow(const std::string& name, const ReadBatch& batch, const ReadItem& item,
                   TableResult& result) {
    SQLiteDatabase& out = *s_.db2;
    if (writer_->Write(batch.insertSql, batch.rows, item.offset, item.length)) {
        ++result.written;
        return;
    }
    log_ += "ERROR: Unable to write row " + std::to_string(item.step) + " of table " + name + ": " +
            out.ErrorMessage();
    Log(EOL);
    ++result.errors;
    ReportError();
}

void Run::Apply(const std::string& name, int64_t largest, const ReadBatch& batch,
                TableResult& result) {
    for (const ReadItem& item : batch.items) {
        switch (item.kind) {
            case ReadItem::Row:
                WriteRow(name, batch, item, result);
                break;
            case ReadItem::Failed:
                ++result.errors;
                ++result.failedReads;
                ReportError();
                break;
            case ReadItem::Corrupt:
                result.outcome = TableOutcome::Abort;
                return;
            case ReadItem::Progress:
                log_ += "Recovered " + std::to_string(item.step) + "/" + std::to_string(largest) +
                        " records";
                Log(EOL);
                break;
            case ReadItem::Tick:
                v_.ReportProgress(name, item.step, largest, result.written, result.errors);
                break;
        }
        if (StopRequested()) {
            result.outcome = TableOutcome::Stop;
            return;
        }
    }
}

Run::TableResult Run::CopyTable(const std::string& name, int64_t largest, bool scan) {
    std::unique_ptr<RowSource> source;
    if (scan)
        source = std::make_unique<ScanSource>(*s_.db1, name);
    else if (CanScanRowids(*s_.db1, name))
        source = std::make_unique<ScanningProbeSource>(*s_.db1, name, largest);
    else
        source = std::make_unique<ProbeSource>(*s_.db1, name, largest);
    TableReader reader(*s_.db1, *source, largest);
    writer_ = std::make_unique<RowWriter>(*s_.db2);
    TableResult result;
    ReadBatch batch;
    if (!scan && largest < kReadAheadFrom) {
        for (bool more = true; more && result.outcome == TableOutcome::Done;) {
            batch.Clear();
            more = reader.Fill(batch, kBatchItems);
            Apply(name, largest, batch, result);
        }
        return result;
    }
    // The input is read on a second thread while this one writes the output. Until
    // the read-ahead is gone, the input session belongs to its thread.
    ReadAhead readAhead(reader, kBatchItems, kQueuedBatches);
    while (result.outcome == TableOutcome::Done && readAhead.Pop(batch))
        Apply(name, largest, batch, result);
    return result;
}

namespace {

std::string LostRange(const pages::Hole& hole) {
    std::string range;
    if (hole.hasLow && hole.hasHigh)
        range = "rowids " + std::to_string(hole.low + 1) + " to " + std::to_string(hole.high);
    else if (hole.hasLow)
        range = "rowids from " + std::to_string(hole.low + 1) + " on";
    else if (hole.hasHigh)
        range = "rowids up to " + std::to_string(hole.high);
    else
        range = "rows";
    return range + " lost: " + hole.reason;
}

}  // namespace

void Run::DeepScanTable(size_t index, const TableResult& copied, TableReport& report) {
    const std::string& name = s_.names[index];
    const int64_t largest = s_.rvalues[index];
    const bool typed = index < s_.typed.size() && s_.typed[index];
    if (typed && largest < 1)
        return;  // the user asked for no rows of this table
    if (!deepScanOpened_) {
        deepScanOpened_ = true;
        std::string why;
        deepScan_ = pages::DeepScan::Open(*s_.db1, &why);
        if (!deepScan_)
            LogLine("Deep scan: not possible: " + why);
    }
    if (!deepScan_)
        return;
    pages::MergeRequest request;
    request.table = name;
    request.createSql = s_.svalues[index];
    request.upperBound = typed ? largest : 0;
    request.copiedCleanly = copied.outcome == TableOutcome::Done && copied.failedReads == 0;
    request.cleanTo = largest;
    request.line = [this](const std::string& line) { LogLine(line); };
    const pages::MergeResult merged = deepScan_->MergeTable(*s_.db1, *s_.db2, request);
    report.deepScanned = merged.scanned;
    if (!merged.scanned) {
        if (copied.errors > 0 || copied.outcome != TableOutcome::Done)
            LogLine("Deep scan: not possible for table " + name + ": " + merged.notScanned + ".");
        return;
    }
    report.fromDeepScan = static_cast<int64_t>(merged.added);
    report.written += report.fromDeepScan;
    report.damagedRows = static_cast<int64_t>(merged.damaged + merged.misfits);
    if (merged.added > 0)
        LogLine("Deep scan: " + std::to_string(merged.added) + " rows added.");
    // Neighbouring holes of one cause (the leaves of a cut-off end) read as one range.
    std::vector<pages::Hole> holes;
    for (const pages::Hole& hole : merged.holes) {
        if (!holes.empty()) {
            pages::Hole& last = holes.back();
            if (last.reason == hole.reason && last.hasHigh && hole.hasLow &&
                last.high == hole.low) {
                last.hasHigh = hole.hasHigh;
                last.high = hole.high;
                continue;
            }
        }
        holes.push_back(hole);
    }
    readLosses_ += static_cast<int64_t>(holes.size() + merged.droppedCells) + report.damagedRows;
    for (const pages::Hole& hole : holes) {
        report.lost.push_back(LostRange(hole));
        LogLine("Deep scan: " + report.lost.back() + ".");
        ReportError();
    }
    if (merged.droppedCells > 0) {
        report.lost.push_back(std::to_string(merged.droppedCells) + " rows on unreadable bytes");
        LogLine("Deep scan: " + std::to_string(merged.droppedCells) +
                " rows lost on unreadable bytes.");
        ReportError();
    }
    if (report.damagedRows > 0) {
        LogLine("Deep scan: " + std::to_string(report.damagedRows) + " damaged rows not written.");
        ReportError();
    }
    if (merged.disagreed > 0) {
        LogLine("Deep scan: " + std::to_string(merged.disagreed) +
                " rows differ from the rows SQLite read; SQLite's rows are kept.");
        ReportError();
    }
    if (merged.rejected > 0)
        ReportError();
    if (merged.outOfBounds > 0)
        LogLine("Deep scan: " + std::to_string(merged.outOfBounds) +
                " rows past the largest rowid typed for this table not written.");
}

void Run::LogLossReport() {
    log_ += EOL;
    LogLine("Loss report:");
    for (const TableReport& t : s_.report) {
        std::string line = "  " + t.name + ": ";
        if (t.failed) {
            line += "not recovered";
        } else {
            line += std::to_string(t.written) + " rows written";
            if (t.fromDeepScan > 0)
                line += " (" + std::to_string(t.fromDeepScan) + " by the deep scan)";
            if (t.damagedRows > 0)
                line += "; " + std::to_string(t.damagedRows) + " damaged rows not written";
            for (const std::string& lost : t.lost)
                line += "; " + lost;
        }
        LogLine(line);
    }
}

void Run::Abort() {
    writer_.reset();
    s_.db2->SQLExecute("ROLLBACK");
    s_.db1->Close();
    s_.db2->Close();
    const std::string file = s_.db2->DatabaseFile();
    if (!file.empty())
        RemoveDatabaseFiles(file);
    log_ += EOL;
    log_ += "Database recovering aborted.";
    Log(EOL);
    s_.DBIsUnrecoverable = true;
    v_.ScheduleThreadFinished();
}

void Run::Stop() {
    writer_.reset();
    // The program is closing: the table in progress is rolled back, the tables
    // already committed stay in the output.
    s_.db2->SQLExecute("ROLLBACK");
    Sync();
    s_.db2->Close();
    s_.db1->Close();
    s_.stopped = true;
}

void Run::Execute() {
    log_ = "Database recovering started...";
    log_ += EOL;
    Log(EOL);
    const auto runStart = Clock::now();
    SQLiteDatabase& in = *s_.db1;
    SQLiteDatabase& out = *s_.db2;
    SchemaWork schema(in, out,
                      {[this](const std::string& line) {
                           log_ += line;
                           Log(EOL);
                       },
                       [this] { ReportError(); }, [this] { return StopRequested(); }});
    schema.CopyFileSettings();
    schema.NoteStandIns();
    // No sync per table: one when the run ends (or stops).
    WriteWithoutSyncs(s_);
    if (s_.schemaFromPages)
        LogLine(
            "WARNING: SQLite cannot read the schema; the tables were found on the file's "
            "pages.");

    for (int64_t i = 0; i <= s_.count; ++i) {
        out.SQLExecute("PRAGMA foreign_keys = 0;");
        out.SQLExecute("BEGIN EXCLUSIVE;");
        const auto idx = static_cast<size_t>(i);
        const std::string& name = s_.names[idx];
        const int64_t largest = s_.rvalues[idx];
        const std::string& sql = s_.svalues[idx];

        if (sql.empty()) {
            log_ += "ERROR: Unable to retrieve CREATE TABLE sql statement for table " + name;
            Log(EOL);
            ReportError();
            s_.report.push_back({name, 0, 0, 0, false, {}, true});
            continue;
        }
        log_ += "Recovering table: " + name;
        Log(EOL);
        log_ += "Maximum rowid value: " + std::to_string(largest);
        Log(EOL);
        log_ += "Table declaration: " + sql;
        Log(EOL);

        const auto tableStart = Clock::now();
        v_.ReportProgress(name, 0, largest, 0, 0);
        // The stored statement comes from the damaged file: it runs as exactly one
        // statement, and anything after it is refused.
        const OutputTable target = schema.PrepareTable(name, sql);
        if (out.Error()) {
            if (out.ErrorCode() == kResultCorrupt)
                return Abort();
            log_ += "ERROR: Unable to create table " + name + ": " + out.ErrorMessage();
            Log(EOL);
            ReportError();
            s_.report.push_back({name, 0, 0, 0, false, {}, true});
            continue;
        }
        const TableResult copied =
            target.copyRows ? CopyTable(name, largest, target.scan) : TableResult{};
        writer_.reset();
        if (copied.outcome == TableOutcome::Stop)
            return Stop();
        TableReport report;
        report.name = name;
        report.written = copied.written;
        readLosses_ += copied.failedReads;
        if (copied.outcome == TableOutcome::Abort) {
            ++readLosses_;
            // The input said "corrupt": SQLite cannot read this table on. The run goes
            // on; the deep scan brings back what the pages still hold.
            LogLine("ERROR: Reading table " + name +
                    " stopped: the database disk image is malformed.");
            ReportError();
        }
        if (target.copyRows)
            DeepScanTable(idx, copied, report);
        v_.ReportProgress(name, std::max<int64_t>(largest, 0), largest, report.written,
                          copied.errors);

        out.SQLExecute("COMMIT;");
        const bool committed = !out.Error();
        if (!committed) {
            // The table's rows did not reach the disk: say so rather than report success.
            log_ += "ERROR: Unable to commit table " + name + ": " + out.ErrorMessage();
            Log(EOL);
            ReportError();
            out.SQLExecute("ROLLBACK;");
        }
        out.SQLExecute("PRAGMA foreign_keys = 1;");
        if (!committed) {
            writeTrouble_ = true;
            report.failed = true;
            report.written = 0;
            report.fromDeepScan = 0;
        }
        s_.report.push_back(std::move(report));
        if (committed)
            log_ += "Table recovered in " + FormatDuration(SecondsSince(tableStart)) + " seconds.";
        else
            log_ += "Table not recovered: its rows could not be saved.";
        log_ += EOL;
        log_ += EOL;
        Log(EOL);
        if (StopRequested())
            return Stop();
    }
    if (!schema.RecreateObjects())
        return Stop();
    LogLossReport();
    int64_t rows = 0;
    for (const TableReport& t : s_.report)
        rows += t.written;
    if (rows == 0 && readLosses_ > 0 && !writeTrouble_) {
        // Nothing at all could be salvaged: an output of empty tables helps nobody.
        LogLine("Nothing could be salvaged: no row of any table could be read.");
        return Abort();
    }
    Sync();
    out.Close();
    in.Close();
    s_.recoveringTime = SecondsSince(runStart);
    log_ += EOL;
    log_ += "Database recovering finished in " + FormatDuration(s_.recoveringTime) + " seconds.";
    Log(EOL);
    v_.ScheduleThreadFinished();
}

}  // namespace

bool StepView::ShowError(const std::string& message, const std::string& detail) {
    std::string text = message;
    text += EOL;
    text += EOL;
    text += detail;
    ShowMessage(text);
    return false;
}

void DoLogError(RecoverySession& session, RunReporter& view) {
    if (session.errorCount == 0)
        view.SetErrorIndicatorVisible(true);
    view.SetErrorLabelText("Errors: " + std::to_string(session.errorCount + 1));
}

void DoUpdateErrorCount(RecoverySession& session) {
    ++session.errorCount;
}

void SetUpPreRecover(RecoverySession& session, const TablesList& list) {
    std::vector<std::string> names, statements;
    std::vector<int64_t> values;
    const int rows = list.RowCount();
    for (int i = 0; i < rows; ++i) {
        names.push_back(list.Cell(i, 0));
        int64_t v = LeadingNumber(list.Cell(i, 1));
        if (v == 0)
            v = kDefaultMaxRowId;
        values.push_back(v);
        statements.push_back(list.Cell(i, 2));
    }
    // A value other than the analysis' estimate (or the default that stands in for a
    // missing one) was typed by the user: it bounds the deep scan too.
    std::vector<char> typed;
    for (int i = 0; i < rows; ++i) {
        const std::string cell = list.Cell(i, 1);
        bool estimated = false;
        for (const auto& [table, estimate] : session.estimates)
            if (table == names[static_cast<size_t>(i)])
                estimated = cell == estimate ||
                            (estimate == kNotAvailable && cell == std::to_string(kDefaultMaxRowId));
        typed.push_back(estimated ? 0 : 1);
    }
    session.typed = std::move(typed);
    session.count = rows - 1;
    session.names = std::move(names);
    session.rvalues = std::move(values);
    session.svalues = std::move(statements);
}

void DoRecover(RecoverySession& session, RunReporter& view) {
    Run(session, view).Execute();
}

namespace {

void AppendJsonString(std::string& out, const std::string& text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;  // UTF-8 passes as it is
        }
    }
    out += '"';
}

}  // namespace

std::string LossReportJson(const RecoverySession& session) {
    int64_t rows = 0, fromDeepScan = 0;
    for (const TableReport& t : session.report) {
        rows += t.written;
        fromDeepScan += t.fromDeepScan;
    }
    std::string out = "{\n  \"input\": ";
    AppendJsonString(out, session.f1);
    out += ",\n  \"output\": ";
    AppendJsonString(out, session.f2);
    out += ",\n  \"nothing_salvaged\": ";
    out += session.DBIsUnrecoverable ? "true" : "false";
    out += ",\n  \"errors\": " + std::to_string(session.errorCount);
    out += ",\n  \"rows_written\": " + std::to_string(rows);
    out += ",\n  \"rows_from_deep_scan\": " + std::to_string(fromDeepScan);
    out += ",\n  \"tables\": [";
    for (size_t i = 0; i < session.report.size(); ++i) {
        const TableReport& t = session.report[i];
        out += i ? ",\n    {" : "\n    {";
        out += "\"name\": ";
        AppendJsonString(out, t.name);
        out += ", \"recovered\": ";
        out += t.failed ? "false" : "true";
        out += ", \"rows_written\": " + std::to_string(t.written);
        out += ", \"rows_from_deep_scan\": " + std::to_string(t.fromDeepScan);
        out += ", \"damaged_rows\": " + std::to_string(t.damagedRows);
        out += ", \"deep_scanned\": ";
        out += t.deepScanned ? "true" : "false";
        out += ", \"lost\": [";
        for (size_t k = 0; k < t.lost.size(); ++k) {
            if (k)
                out += ", ";
            AppendJsonString(out, t.lost[k]);
        }
        out += "]}";
    }
    out += session.report.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string ClosingMessage(const RecoverySession& session) {
    std::string text;
    if (session.DBIsUnrecoverable) {
        text = "Database is severely corrupted and cannot be recovered.";
        text += EOL;
        text += EOL;
        text += "The recovery process has been interrupted.";
        text += EOL;
        text += EOL;
        text += "Try to use the .recover option in the official SQLite cli. More at ";
        text += kSqliteShellPage;
    } else if (session.errorCount == 0) {
        text = "Database recovering completed in " + FormatDuration(session.recoveringTime) +
               " seconds.";
    } else {
        text =
            "Database recovering completed with " + std::to_string(session.errorCount) + " errors.";
        // The totals in plain words, when rows are known lost or damaged.
        int64_t rows = 0, fromDeepScan = 0, tables = 0;
        for (const TableReport& t : session.report) {
            rows += t.written;
            fromDeepScan += t.fromDeepScan;
            tables += (t.failed || !t.lost.empty() || t.damagedRows > 0) ? 1 : 0;
        }
        if (tables > 0) {
            text += EOL;
            text += EOL;
            text += std::to_string(rows) + " rows were recovered";
            if (fromDeepScan > 0)
                text += ", " + std::to_string(fromDeepScan) + " of them by the deep scan";
            text += ". Rows of " + std::to_string(tables) +
                    (tables == 1 ? " table are" : " tables are") +
                    " lost or damaged: the loss report at the end of the log says which.";
        }
    }
    return text;
}

void ThreadFinished(RecoverySession& session, StepView& view) {
    view.SetNextStepEnabled(true);
    view.SetUpProgress(false);
    view.ShowMessage(ClosingMessage(session));
}

}  // namespace rowmender

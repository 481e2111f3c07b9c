#include "run/RecoveryRun.h"

#include <algorithm>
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
#include "run/FastCopy.h"
#include "run/OutputDurability.h"
#include "run/RowSource.h"
#include "run/RunLog.h"
#include "run/SchemaObjects.h"
#include "run/SearchIndexes.h"
#include "run/TableReader.h"
#include "salvage/Merge.h"
#include "salvage/TableWriter.h"
#include "session/DatabaseFiles.h"
#include "session/Text.h"

namespace rowmender {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return static_cast<double>(us) / 1000000.0;
}

constexpr size_t kBatchItems = 512;
constexpr size_t kQueuedBatches = 8;
// Rows the deep scan's walk during SQLite's copy keeps for the output at most (damaged
// ones, those outside the identifiers copied): past them the walk is made again after.
constexpr size_t kWaitingRows = 4096;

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
        bool bySqlite = false;  // SQLite's copy ran
    };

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
    // The copy in one statement, with the progress marks the row path gives.
    FastCopy::Outcome FastCopyTable(size_t index, bool scan, TableResult& result);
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
    // After rows from pages no tree reached were placed: a lost range that now holds a
    // row for every identifier is no longer lost; one that holds some says how many.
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
    // A table the output could not create: logged and counted, its rows from its pages
    // into the side table (KeepTableAside), its report added.
    void TableNotCreated(size_t index);
    void KeepTableAside(size_t index, TableReport& report);
    // The names of every object of the input (tables, indexes, views, triggers), as far
    // as they can be read: names the side tables must not take.
    std::vector<std::string> InputNames();
    // The per-table loss report at the end of the log.
    void LogLossReport();
};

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

void Run::Apply(const std::string& name, int64_t largest, const ReadBatch& batch,
                TableResult& result) {
    for (const ReadItem& item : batch.items) {
        switch (item.kind) {
            case ReadItem::Row:
                WriteRow(name, batch, item, result);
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
            case ReadItem::Progress:
                log_.Own("Recovered " + std::to_string(item.step) + "/" + std::to_string(largest) +
                         " records");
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
    // In one statement where the row path would read the table in one cursor walk: a
    // scan, or identifiers probed by ScanningProbeSource. ProbeSource's tables (virtual,
    // or a column named "rowid") stay with the row path.
    if (!fast_ || (!target.scan && !CanScanRowids(*s_.db1, name))) {
        copied = CopyTable(name, largest, target.scan);
        return true;
    }
    switch (FastCopyTable(index, target.scan, copied)) {
        case FastCopy::Outcome::Copied:
        case FastCopy::Outcome::Stopped:
            return true;
        case FastCopy::Outcome::NotTaken:
            break;
        case FastCopy::Outcome::RolledBack: {
            // The table's creation went back with the failed statement: the table is
            // created again as before, then copied row by row.
            s_.db2->SQLExecute("BEGIN EXCLUSIVE;");
            std::optional<OutputTable> again = CreateTable(index, schema, go);
            if (!again)
                return false;
            target = *again;
            if (!target.copyRows)
                return true;
            break;
        }
    }
    copied = CopyTable(name, largest, target.scan);
    return true;
}

FastCopy::Outcome Run::FastCopyTable(size_t index, bool scan, TableResult& result) {
    const std::string& name = s_.names[index];
    const int64_t largest = s_.rvalues[index];
    OpenDeepScan();  // where the row path opens it, so that its lines come in the same place
    result = TableResult{};
    result.bySqlite = true;
    // The deep scan walks a large table while SQLite copies it (assuming the copy clean,
    // as it is when it stands); the rows whose placing needs the output wait for it.
    const std::optional<pages::MergeRequest> request =
        scan || largest >= s_.readAheadFrom ? MergeRequestFor(index, result) : std::nullopt;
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
    std::vector<ReadItem> marks;
    // The progress lines, logged once the copy stands: the row path gives them again
    // when it copies the table instead.
    std::vector<int64_t> lines;
    const auto step = [&](const RowRead& read) {
        if (read.kind == RowRead::Row)
            ++result.written;
        marks.clear();
        AddStepMarks(read, largest, marks);
        for (const ReadItem& mark : marks) {
            if (mark.kind == ReadItem::Progress)
                lines.push_back(mark.step);
            else if (mark.kind == ReadItem::Tick)
                v_.ReportProgress(name, mark.step, largest, result.written, 0);
        }
        return !StopRequested();
    };
    const FastCopy::Outcome outcome =
        fast_->Copy(name, largest, scan, step, request ? walk : std::function<void()>());
    if (walker.joinable())
        walker.join();
    if (walkFailure)
        std::rethrow_exception(walkFailure);
    if (outcome != FastCopy::Outcome::Copied && ahead_)
        deepScan_->DropAhead(std::move(*std::exchange(ahead_, std::nullopt)));
    if (outcome != FastCopy::Outcome::Copied && outcome != FastCopy::Outcome::Stopped)
        return outcome;
    for (const int64_t line : lines)
        log_.Own("Recovered " + std::to_string(line) + "/" + std::to_string(largest) + " records");
    if (outcome == FastCopy::Outcome::Stopped)
        result.outcome = TableOutcome::Stop;
    return outcome;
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
    TableReader reader(*s_.db1, *source, largest);
    writer_ = std::make_unique<RowWriter>(*s_.db2);
    TableResult result;
    result.bySqlite = true;
    ReadBatch batch;
    if (!scan && largest < s_.readAheadFrom) {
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

bool Run::OpenDeepScan() {
    if (!deepScanOpened_) {
        deepScanOpened_ = true;
        std::string why;
        deepScan_ = pages::DeepScan::Open(*s_.db1, &why);
        if (!deepScan_) {
            log_.Line("Deep scan: not possible: " + why);
        } else if (!deepScan_->HeaderAssumptions().empty()) {
            log_.Line("WARNING: The database header (the file's first 100 bytes) cannot be used: " +
                      deepScan_->HeaderProblem() + ". The pages were read with what they tell:");
            for (const std::string& a : deepScan_->HeaderAssumptions())
                log_.Line("  " + a);
        }
        if (deepScan_) {
            // A claim past the file's end is believed only as far as the file goes.
            const pages::PageSource& source = deepScan_->Source();
            if (source.PageCount() > source.PagesWithData())
                log_.Line("Deep scan: the file states a size of " +
                          std::to_string(source.PageCount()) + " pages but holds " +
                          std::to_string(source.PagesWithData()) +
                          ": the pages past its end are read as cut off.");
        }
    }
    return deepScan_ != nullptr;
}

void Run::PlaceOrphans() {
    if (!deepScan_)
        return;
    SQLiteDatabase& out = *s_.db2;
    // As for the tables' own rows: a row whose parent row is gone is still written.
    out.SQLExecute("PRAGMA foreign_keys = 0;");
    out.SQLExecute("BEGIN EXCLUSIVE;");
    pages::OrphanRequest request;
    request.side = side_.get();
    // Its lines concern the whole file, not the table above them: they get a heading.
    bool headed = false;
    request.line = [this, &headed](const std::string& line) {
        if (!headed) {
            headed = true;
            log_.Append(EOL);
            log_.Line("Pages no tree reached:");
        }
        log_.Line(line);
    };
    request.stopRequested = [this] { return StopRequested(); };
    request.accepts = [this](const std::string& table, int64_t& bound) {
        for (size_t i = 0; i < s_.names.size(); ++i) {
            if (s_.names[i] != table)
                continue;
            // A table that failed takes nothing; a typed largest rowid bounds it.
            for (const TableReport& r : s_.report)
                if (r.name == table && r.failed)
                    return false;
            const bool typed = i < s_.typed.size() && s_.typed[i];
            bound = typed ? s_.rvalues[i] : 0;
            return !typed || bound > 0;
        }
        return false;
    };
    const pages::OrphanResult orphans = deepScan_->PlaceOrphans(out, request);
    out.SQLExecute("COMMIT;");
    if (out.Error()) {
        log_.Line("ERROR: Unable to save the rows found on pages no tree reached: " +
                  out.ErrorMessage());
        log_.Error();
        out.SQLExecute("ROLLBACK;");
        out.SQLExecute("PRAGMA foreign_keys = 1;");
        return;
    }
    out.SQLExecute("PRAGMA foreign_keys = 1;");
    for (const pages::OrphanResult::Placed& p : orphans.placed) {
        for (TableReport& r : s_.report) {
            if (r.name != p.table)
                continue;
            const auto rows = [&](pages::Confidence c) {
                return static_cast<int64_t>(p.rows[static_cast<int>(c)]);
            };
            r.byConfidence[0] += rows(pages::Confidence::kCertain);
            r.byConfidence[1] += rows(pages::Confidence::kHigh);
            r.byConfidence[2] += rows(pages::Confidence::kMedium);
            const int64_t n = r.byConfidence[0] + r.byConfidence[1] + r.byConfidence[2];
            r.written += n - r.fromOrphans;
            r.fromOrphans = n;
            log_.Line("Deep scan: " + std::to_string(n) + " rows of table " + p.table +
                      " found on pages no tree reached.");
        }
    }
    if (orphans.outOfBounds > 0)
        log_.Line("Deep scan: " + std::to_string(orphans.outOfBounds) +
                  " rows found on pages no tree reached past the largest rowid typed for their "
                  "table not written.");
    for (TableReport& r : s_.report)
        RecountLostRanges(r);
    if (orphans.droppedCells > 0) {
        log_.Line("Deep scan: " + std::to_string(orphans.droppedCells) +
                  " rows on pages no tree reached lost on unreadable bytes.");
        log_.Error();
    }
    if (orphans.failures > 0) {
        log_.Line("ERROR: " + std::to_string(orphans.failures) +
                  " rows found on pages no tree reached could not be written: " + side_->Error());
        log_.Error();
    }
}

void Run::RecountLostRanges(TableReport& report) {
    const auto it = holesOf_.find(report.name);
    if (it == holesOf_.end() || it->second.size() > report.lost.size())
        return;
    const std::vector<pages::Hole>& holes = it->second;
    const RowidNames rowid = FindRowidNames(*s_.db2, report.name);
    StmtPtr count;
    if (!rowid.reach.empty())
        count = pages::PrepareOn(s_.db2->Handle(),
                                 "SELECT count(*) FROM " + SQLiteEscape(report.name) + " WHERE " +
                                     rowid.reach + " > ?1 AND " + rowid.reach + " <= ?2;");
    // Rows of the range kept in the side table, with this table among their candidates.
    StmtPtr aside;
    const std::string side = side_ ? side_->SideName() : std::string();
    if (!side.empty())
        aside = pages::PrepareOn(s_.db2->Handle(),
                                 "SELECT count(*) FROM " + SQLiteEscape(side) +
                                     " WHERE row_id > ?1 AND row_id <= ?2 AND "
                                     "instr(', ' || candidates || ', ', ', ' || ?3 || ', ') > 0;");
    auto countIn = [](sqlite3_stmt* q, const pages::Hole& hole, const std::string* name) {
        int64_t n = -1;
        sqlite3_bind_int64(q, 1, hole.low);
        sqlite3_bind_int64(q, 2, hole.high);
        if (name)
            sqlite3_bind_text(q, 3, name->c_str(), static_cast<int>(name->size()), SQLITE_STATIC);
        if (sqlite3_step(q) == SQLITE_ROW)
            n = sqlite3_column_int64(q, 0);
        sqlite3_reset(q);
        return n;
    };
    std::vector<std::string> lost;
    for (const pages::Hole& hole : holes) {
        const bool ranged = hole.hasLow && hole.hasHigh;
        const int64_t found = count && ranged ? countIn(count.get(), hole, nullptr) : -1;
        const int64_t kept = aside && ranged ? countIn(aside.get(), hole, &report.name) : -1;
        const std::string range = LostRange(hole);
        if (found >= 0 && found >= hole.high - hole.low) {
            log_.Line("Deep scan: table " + report.name + ": " +
                      range.substr(0, range.find(" lost")) +
                      " came back whole from pages no tree reached.");
            continue;
        }
        std::string line = range;
        if (found > 0)
            line += "; " + std::to_string(found) + " of them found on pages no tree reached";
        if (kept > 0)
            line += "; " + std::to_string(kept) + " rows with these rowids kept in " + side;
        lost.push_back(line);
    }
    // The entries after the ranges (rows on unreadable bytes) stay as they are.
    lost.insert(lost.end(), report.lost.begin() + static_cast<std::ptrdiff_t>(holes.size()),
                report.lost.end());
    report.lost = std::move(lost);
    holesOf_.erase(it);
}

void Run::TableNotCreated(size_t index) {
    SQLiteDatabase& out = *s_.db2;
    const std::string& name = s_.names[index];
    log_.Own("ERROR: Unable to create table " + LogSafe(name) + ": " + LogSafe(out.ErrorMessage()));
    log_.Error();
    TableReport report;
    report.name = name;
    report.failed = true;
    KeepTableAside(index, report);
    // A statement the progress handler ended may have ended the transaction too.
    if (sqlite3_get_autocommit(out.Handle()) == 0) {
        out.SQLExecute("COMMIT;");
        if (out.Error()) {
            log_.Line("ERROR: Unable to save the rows of table " + name +
                      " kept aside: " + out.ErrorMessage());
            log_.Error();
            out.SQLExecute("ROLLBACK;");
            report.rowsAside = 0;
        }
    }
    s_.report.push_back(std::move(report));
}

std::vector<std::string> Run::InputNames() {
    std::vector<std::string> names = s_.names;
    if (s_.schemaFromPages) {
        if (OpenDeepScan())
            for (const pages::RecoveredObject& o : deepScan_->Schema().objects)
                names.push_back(o.name);
        return names;
    }
    auto rs = s_.db1->SQLSelect("SELECT name FROM sqlite_master;");
    while (rs && !rs->Eof()) {
        names.push_back(rs->IdxField(1).StringValue());
        rs->MoveNext();
    }
    s_.db1->SetResult(0, {});
    return names;
}

void Run::KeepTableAside(size_t index, TableReport& report) {
    const std::string& name = s_.names[index];
    if (!OpenDeepScan())
        return;
    pages::MergeRequest request;
    request.table = name;
    request.side = side_.get();
    const pages::MergeResult kept =
        deepScan_->KeepTableAside(*s_.db1, request, "its table could not be created");
    if (!kept.scanned) {
        if (!kept.notScanned.empty())
            log_.Line("Deep scan: the rows of table " + name +
                      " cannot be kept aside: " + kept.notScanned + ".");
        return;
    }
    report.deepScanned = true;
    report.rowsAside = static_cast<int64_t>(kept.keptAside);
    report.damagedRows = static_cast<int64_t>(kept.damaged);
    if (kept.keptAside > 0)
        log_.Line("Deep scan: " + std::to_string(kept.keptAside) + " rows of table " + name +
                  " kept in " + side_->SideName() + ".");
    readLosses_ =
        AddCapped(readLosses_, static_cast<int64_t>(kept.holes.size() + kept.droppedCells));
    for (const pages::Hole& hole : kept.holes) {
        report.lost.push_back(LostRange(hole));
        log_.Line("Deep scan: " + report.lost.back() + ".");
        log_.Error();
    }
    if (kept.droppedCells > 0) {
        report.lost.push_back(std::to_string(kept.droppedCells) + " rows on unreadable bytes");
        log_.Error();
    }
    if (kept.rejected > 0) {
        log_.Line("ERROR: " + std::to_string(kept.rejected) + " rows of table " + name +
                  " could not be kept aside: " + side_->Error());
        log_.Error();
    }
}

std::optional<pages::MergeRequest> Run::MergeRequestFor(size_t index, const TableResult& copied) {
    const int64_t largest = s_.rvalues[index];
    const bool typed = index < s_.typed.size() && s_.typed[index];
    if (typed && largest < 1)
        return std::nullopt;  // the user asked for no rows of this table
    if (!OpenDeepScan())
        return std::nullopt;
    pages::MergeRequest request;
    request.table = s_.names[index];
    request.createSql = s_.svalues[index];
    request.upperBound = typed ? largest : 0;
    request.copiedCleanly =
        copied.bySqlite && copied.outcome == TableOutcome::Done && copied.failedReads == 0;
    request.cleanTo = largest;
    request.line = [this](const std::string& line) { log_.Line(line); };
    request.side = side_.get();
    return request;
}

void Run::DeepScanTable(size_t index, const TableResult& copied, TableReport& report) {
    const std::string& name = s_.names[index];
    std::optional<pages::MergeAhead> ahead = std::exchange(ahead_, std::nullopt);
    const std::optional<pages::MergeRequest> request = MergeRequestFor(index, copied);
    if (!request)
        return;
    // The walk that ran during SQLite's copy assumed it clean: finished only if it was.
    const bool finish = ahead && ahead->complete && request->copiedCleanly;
    if (ahead && !finish)
        deepScan_->DropAhead(std::move(*ahead));
    const pages::MergeResult merged =
        finish ? deepScan_->FinishAhead(*s_.db2, std::move(*ahead), *request)
               : deepScan_->MergeTable(*s_.db1, *s_.db2, *request);
    report.deepScanned = merged.scanned;
    if (!merged.scanned) {
        // Without SQLite's copy (the header came from the pages) nothing read the table.
        if (!copied.bySqlite || copied.errors > 0 || copied.outcome != TableOutcome::Done)
            log_.Line("Deep scan: not possible for table " + name + ": " + merged.notScanned + ".");
        if (!copied.bySqlite)
            log_.Error();
        return;
    }
    report.fromDeepScan = static_cast<int64_t>(merged.added);
    report.written += report.fromDeepScan - static_cast<int64_t>(merged.withdrawn);
    report.damagedRows = static_cast<int64_t>(merged.damaged + merged.misfits);
    report.keptAside = static_cast<int64_t>(merged.keptAside);
    if (merged.added > 0)
        log_.Line("Deep scan: " + std::to_string(merged.added) + " rows added.");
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
            // Holes without a range (an index tree's) of one cause are said once.
            if (last.reason == hole.reason && !last.hasLow && !last.hasHigh && !hole.hasLow &&
                !hole.hasHigh)
                continue;
        }
        holes.push_back(hole);
    }
    readLosses_ = AddCapped(
        readLosses_, static_cast<int64_t>(holes.size() + merged.droppedCells) + report.damagedRows);
    holesOf_[name] = holes;
    for (const pages::Hole& hole : holes) {
        report.lost.push_back(LostRange(hole));
        log_.Line("Deep scan: " + report.lost.back() + ".");
        log_.Error();
    }
    if (merged.droppedCells > 0) {
        report.lost.push_back(std::to_string(merged.droppedCells) + " rows on unreadable bytes");
        log_.Line("Deep scan: " + std::to_string(merged.droppedCells) +
                  " rows lost on unreadable bytes.");
        log_.Error();
    }
    if (report.damagedRows > 0) {
        log_.Line("Deep scan: " + std::to_string(report.damagedRows) + " damaged rows not written" +
                  (report.keptAside > 0 ? " (" + std::to_string(report.keptAside) +
                                              " of them kept in the side table)"
                                        : std::string()) +
                  ".");
        log_.Error();
    }
    if (merged.disagreed > 0) {
        log_.Line("Deep scan: " + std::to_string(merged.disagreed) +
                  " rows differ from the rows SQLite read; SQLite's rows are kept.");
        log_.Error();
    }
    if (merged.rejected > 0)
        log_.Error();
    if (merged.outOfBounds > 0)
        log_.Line("Deep scan: " + std::to_string(merged.outOfBounds) +
                  " rows past the largest rowid typed for this table not written.");
}

void Run::LogLossReport() {
    log_.Append(EOL);
    for (const std::string& line : LossReportLines(s_))
        log_.Line(line);
}

void Run::Abort() {
    writer_.reset();
    side_.reset();
    s_.db2->SQLExecute("ROLLBACK");
    fast_.reset();
    s_.db1->Close();
    s_.db2->Close();
    const std::string file = s_.db2->DatabaseFile();
    if (!file.empty())
        RemoveDatabaseFiles(file);
    log_.Append(EOL);
    log_.Own("Database recovering aborted.");
    s_.DBIsUnrecoverable = true;
    v_.ScheduleThreadFinished();
}

void Run::Stop() {
    writer_.reset();
    side_.reset();
    // The program is closing: the table in progress is rolled back, the tables
    // already committed stay in the output.
    s_.db2->SQLExecute("ROLLBACK");
    fast_.reset();
    Sync();
    s_.db2->Close();
    s_.db1->Close();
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
    OpenPhase(schema);
    for (int64_t i = 0; i <= s_.count; ++i)
        if (!TablePhase(static_cast<size_t>(i), schema))
            return;
    fast_.reset();  // before any stored statement runs on the output
    if (!OrphansPhase() || !SchemaObjectsPhase(schema) || !SearchIndexPhase(report) ||
        !ReportPhase())
        return;
    SyncPhase(runStart);
}

void Run::OpenPhase(SchemaWork& schema) {
    log_.Start("");
    log_.Own("Database recovering started...", 1);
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
    }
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
    v_.ReportProgress(name, 0, largest, 0, 0);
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
    v_.ReportProgress(name, std::max<int64_t>(largest, 0), largest, report.written, copied.errors);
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
    s_.recoveringTime = SecondsSince(runStart);
    log_.Append(EOL);
    log_.Own("Database recovering finished in " + FormatDuration(s_.recoveringTime) + " seconds.");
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

void DoRecover(RecoverySession& session, RunReporter& view) {
    Run(session, view).Execute();
}

void ThreadFinished(RecoverySession& session, StepView& view) {
    view.SetNextStepEnabled(true);
    view.SetUpProgress(false);
    view.ShowMessage(ClosingMessage(session));
}

}  // namespace rowmender

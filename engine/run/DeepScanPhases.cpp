// The run's deep-scan phases: the page-level reader opened once, each table's walk
// merged after SQLite's copy, tables kept aside, the rows of pages no tree reached, and
// the lost ranges recounted (see Run.h).
#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run/DBModule.h"
#include "run/DonorSchema.h"
#include "run/Run.h"
#include "session/DatabaseFiles.h"
#include "session/Text.h"

namespace rowmender::runphases {

// Words for a hole's rowid range. low is exclusive and high inclusive, so low 10 and high 20 read
// as rowids 11 to 20. A missing side leaves that end open, and with neither side the words are
// just rows.
std::string RangeWords(const pages::Hole& hole) {
    std::string range;
    if (hole.hasLow && hole.hasHigh)
        range = "rowids " + std::to_string(hole.low + 1) + " to " + std::to_string(hole.high);
    else if (hole.hasLow)
        range = "rowids from " + std::to_string(hole.low + 1) + " on";
    else if (hole.hasHigh)
        range = "rowids up to " + std::to_string(hole.high);
    else
        range = "rows";
    return range;
}

// The line kept in a table's report: the range words, then the hole's reason.
std::string LostRange(const pages::Hole& hole) {
    return RangeWords(hole) + " lost: " + hole.reason;
}

// Opens the page-level reader at most once per run. deepScanOpened_ is set before the attempt, so
// a failure is logged once and later calls return false straight away.
bool Run::OpenDeepScan() {
    if (!deepScanOpened_) {
        deepScanOpened_ = true;
        std::string why;
        deepScan_ = pages::DeepScan::Open(*s_.db1, &why);
        // Another file's table definitions stand in only where SQLite reads none.
        if (deepScan_ && s_.schemaFromPages)
            UseDonor(s_, *deepScan_);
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
            // PageCount is the size the file states and PagesWithData what it actually holds; only
            // a stated size larger than the held one is reported.
            if (source.PageCount() > source.PagesWithData())
                log_.Line("Deep scan: the file states a size of " +
                          std::to_string(source.PageCount()) + " pages but holds " +
                          std::to_string(source.PagesWithData()) +
                          ": the pages past its end are read as cut off.");
        }
    }
    return deepScan_ != nullptr;
}

// Writes rows found on pages outside every table tree into their tables in the output. This
// happens in one exclusive transaction with foreign keys off. The rows are then added to the table
// reports, and every report's lost ranges are recounted.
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
    // The heading is printed just before the first line, so a scan that reports nothing leaves no
    // heading.
    request.line = [this, &headed](const std::string& line) {
        if (!headed) {
            headed = true;
            log_.Append(EOL);
            log_.Line("Pages no tree reached:");
        }
        log_.Line(line);
    };
    request.stopRequested = [this] { return StopRequested(); };
    // Decides for each table whether orphan rows may go in, and sets bound, where 0 means no
    // limit. Tables not in the run, tables that failed, and tables typed with a largest rowid
    // below 1 take none. For example, typed 500 gives bound 500 and true, and typed 0 gives false.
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
    // COMMIT runs even if placing failed part way. An error then rolls back and skips every report
    // update below.
    out.SQLExecute("COMMIT;");
    if (out.Error()) {
        log_.Line("ERROR: Unable to save the rows found on pages no tree reached: " +
                  out.ErrorMessage());
        log_.Error();
        out.SQLExecute("ROLLBACK;");
        // Foreign keys are switched back on on both paths.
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
            // written grows by the change in the three-bucket total since fromOrphans was last
            // set, so rows are not counted twice. With fromOrphans 4 and a new total of 9, written
            // rises by 5.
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
    // Every table's report is recounted, not only those that received rows.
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

// Searches free space for deleted rows and writes them to the side table in one exclusive
// transaction. deletedSearched and the counts are set only after a successful COMMIT.
void Run::FindDeletedRows() {
    if (!OpenDeepScan())
        return;
    SQLiteDatabase& out = *s_.db2;
    log_.Append(EOL);
    log_.Line("Deleted rows:");
    out.SQLExecute("BEGIN EXCLUSIVE;");
    pages::DeletedRequest request;
    request.side = side_.get();
    request.stopRequested = [this] { return StopRequested(); };
    const pages::DeletedResult found = deepScan_->FindDeletedRows(out, request);
    // The transaction is left open, since the run is ending.
    if (found.stopped)
        return;  // the run ends: nothing of it is saved
    out.SQLExecute("COMMIT;");
    if (out.Error()) {
        log_.Line("ERROR: Unable to save the deleted rows found: " + out.ErrorMessage());
        log_.Error();
        out.SQLExecute("ROLLBACK;");
        return;
    }
    s_.deletedSearched = true;
    s_.deletedTable = side_->DeletedName();
    for (const pages::DeletedResult::Count& c : found.counts)
        s_.deletedRows.push_back({c.table, c.source, static_cast<int64_t>(c.rows)});
    // DeletedByTable groups the counts by table; an empty table name stands for rows whose table
    // cannot be told.
    for (const auto& [table, rows] : s_.DeletedByTable()) {
        const std::string n = std::to_string(rows);
        if (table.empty())
            log_.Line(n + " deleted rows whose table cannot be told found, kept in " +
                      s_.deletedTable + " with the tables they could belong to.");
        else
            log_.Line(n + " deleted rows of table " + table + " found, kept in " + s_.deletedTable +
                      ".");
    }
    if (s_.deletedRows.empty())
        log_.Line("No deleted rows found.");
    if (found.partial > 0)
        log_.Line(std::to_string(found.partial) +
                  " of them are partial (the note column says why): most lost their rowid with "
                  "their first bytes, overwritten when SQLite freed them.");
    if (found.staleCopies > 0)
        log_.Line(std::to_string(found.staleCopies) +
                  " copies of rows the tables still hold found in free space, not listed.");
    if (found.failures > 0) {
        log_.Line("ERROR: " + std::to_string(found.failures) +
                  " deleted rows could not be written: " + side_->Error());
        log_.Error();
    }
}

// Logs a table the output could not create and keeps its input rows aside through the deep scan.
// It then records a failed report, which PlaceOrphans reads to refuse orphan rows for that table.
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
            // The rollback drops the rows just kept aside, so the report counts none.
            report.rowsAside = 0;
        }
    }
    s_.report.push_back(std::move(report));
}

// Gives a test of whether a name is already used in the input, compared without letter case. When
// the schema came from pages, the names are copied at once, together with the objects the deep
// scan recovered. Otherwise each call checks the run's names first and then asks sqlite_master.
pages::SideTables::NameTaken Run::InputNames() {
    if (s_.schemaFromPages) {
        std::vector<std::string> names = s_.names;
        if (OpenDeepScan())
            for (const pages::RecoveredObject& o : deepScan_->Schema().objects)
                names.push_back(o.name);
        return [names = std::move(names)](const std::string& name) {
            return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return strcasecmp(n.c_str(), name.c_str()) == 0;
            });
        };
    }
    return [this](const std::string& name) {
        for (const std::string& n : s_.names)
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return true;
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(s_.db1->Handle(),
                           "SELECT 1 FROM sqlite_master WHERE name = ?1 COLLATE NOCASE;", -1, &raw,
                           nullptr);
        StmtPtr stmt(raw);
        // A failed prepare leaves raw null, and the name is then taken as free.
        if (!stmt)
            return false;
        // SQLITE_STATIC holds because name outlives the single step made here.
        sqlite3_bind_text(stmt.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        return sqlite3_step(stmt.get()) == SQLITE_ROW;
    };
}

// Reads a table that could not be created from its pages into the side table. It fills the
// report's aside, damaged and lost counts, and does nothing if the deep scan cannot open.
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
    // Each hole and each row on unreadable bytes adds to readLosses_, through AddCapped.
    readLosses_ =
        AddCapped(readLosses_, static_cast<int64_t>(kept.holes.size() + kept.droppedCells));
    for (const pages::Hole& hole : kept.holes) {
        report.lost.push_back(LostRange(hole));
        report.rowsKnownLost = true;
        log_.Line("Deep scan: " + report.lost.back() + ".");
        log_.Error();
    }
    report.rowsOnUnreadableBytes = static_cast<int64_t>(kept.droppedCells);
    if (kept.droppedCells > 0) {
        report.lost.push_back(std::to_string(kept.droppedCells) + " rows on unreadable bytes");
        report.rowsKnownLost = true;
        log_.Error();
    }
    if (kept.rejected > 0) {
        log_.Line("ERROR: " + std::to_string(kept.rejected) + " rows of table " + name +
                  " could not be kept aside: " + side_->Error());
        log_.Error();
    }
}

// Builds the merge request for a table. It gives none when the user typed a largest rowid below 1
// or the deep scan cannot open. upperBound 0 means no limit. copiedCleanly holds only when SQLite
// finished the table with no failed reads and no keys out of order.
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
    request.copiedCleanly = copied.bySqlite && copied.outcome == TableOutcome::Done &&
                            copied.failedReads == 0 && !copied.keysOutOfOrder;
    request.cleanTo = largest;
    request.line = [this](const std::string& line) { log_.Line(line); };
    request.side = side_.get();
    request.stopRequested = [this] { return StopRequested(); };
    return request;
}

// Merges a table's page walk with what SQLite copied, and fills its report. Any walk run ahead
// during the copy is taken out of ahead_ first, so ahead_ is empty afterwards on every path.
void Run::DeepScanTable(size_t index, const TableResult& copied, TableReport& report) {
    const std::string& name = s_.names[index];
    std::optional<pages::MergeAhead> ahead = std::exchange(ahead_, std::nullopt);
    const std::optional<pages::MergeRequest> request = MergeRequestFor(index, copied);
    if (!request)
        return;
    if (StopRequested()) {  // the run ends: the table is not committed
        if (ahead)
            deepScan_->DropAhead(std::move(*ahead));
        return;
    }
    log_.Line("Deep scan of table " + name + "...");
    v_.ReportDeepScan(name);
    // The walk that ran during SQLite's copy assumed it clean: finished only if it was.
    const bool finish = ahead && ahead->complete && request->copiedCleanly;
    if (ahead && !finish)
        deepScan_->DropAhead(std::move(*ahead));
    // FinishAhead completes the walk already made into the output, while MergeTable walks the
    // input again.
    const pages::MergeResult merged =
        finish ? deepScan_->FinishAhead(*s_.db2, std::move(*ahead), *request)
               : deepScan_->MergeTable(*s_.db1, *s_.db2, *request);
    report.deepScanned = merged.scanned;
    if (!merged.scanned) {
        // Without SQLite's copy (the header came from the pages) nothing read the table.
        if (!copied.bySqlite || copied.errors > 0 || copied.outcome != TableOutcome::Done)
            log_.Line("Deep scan: not possible for table " + name + ": " + merged.notScanned + ".");
        // Only a table SQLite never copied marks an error; a walk that could not run after
        // SQLite's copy is just noted.
        if (!copied.bySqlite)
            log_.Error();
        return;
    }
    report.fromDeepScan = static_cast<int64_t>(merged.added);
    report.fromDamagedPages = static_cast<int64_t>(merged.fromDamagedPages);
    report.unvouched = static_cast<int64_t>(merged.unvouched);
    // Rows the merge withdrew from SQLite's copy come off written: 12 added and 3 withdrawn raise
    // it by 9.
    report.written += report.fromDeepScan - static_cast<int64_t>(merged.withdrawn);
    report.damagedRows = static_cast<int64_t>(merged.damaged + merged.misfits + merged.unvouched +
                                              merged.keylessAside);
    report.keptAside = static_cast<int64_t>(merged.keptAside);
    if (merged.added > 0)
        log_.Line("Deep scan: " + std::to_string(merged.added) + " rows added.");
    // Neighbouring holes of one cause (the leaves of a cut-off end) read as one range.
    std::vector<pages::Hole> holes;
    // Holes arrive in rowid order. One that shares the previous hole's reason and starts where it
    // ended extends it, so (10,20] and (20,30] become (10,30], read as rowids 11 to 30.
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
    // readLosses_ counts the merged holes, not the raw ones, plus the rows on unreadable bytes and
    // the damaged rows.
    readLosses_ = AddCapped(
        readLosses_, static_cast<int64_t>(holes.size() + merged.droppedCells) + report.damagedRows);
    if (!holes.empty()) {  // only tables with lost ranges are judged again
        holesOf_[name] = holes;
        // readWhole_ records which of these tables SQLite copied cleanly.
        if (request->copiedCleanly)
            readWhole_.insert(name);
    }
    for (const pages::Hole& hole : holes) {
        report.lost.push_back(LostRange(hole));
        report.rowsKnownLost = true;
        // Whether rows are lost there is told once every row is in (the loss report).
        log_.Line("Deep scan: " + RangeWords(hole) + " could not all be read: " + hole.reason +
                  ".");
        log_.Error();
    }
    report.rowsOnUnreadableBytes = static_cast<int64_t>(merged.droppedCells);
    if (merged.droppedCells > 0) {
        report.lost.push_back(std::to_string(merged.droppedCells) + " rows on unreadable bytes");
        report.rowsKnownLost = true;
        log_.Line("Deep scan: " + std::to_string(merged.droppedCells) +
                  " rows lost on unreadable bytes.");
        log_.Error();
    }
    // damagedRows also counts misfits, unvouched rows and keyless rows kept aside, so this line
    // covers all of them.
    if (report.damagedRows > 0) {
        log_.Line("Deep scan: " + std::to_string(report.damagedRows) + " damaged rows not written" +
                  (report.keptAside > 0 ? " (" + std::to_string(report.keptAside) +
                                              " of them kept in the side table)"
                                        : std::string()) +
                  ".");
        log_.Error();
    }
    if (merged.keylessAside > 0)
        log_.Line("Deep scan: " + std::to_string(merged.keylessAside) +
                  " whole rows of damaged pages whose rowids are out of place kept in " +
                  side_->SideName() + ", without a rowid.");
    if (merged.unvouched > 0)
        log_.Line("Deep scan: " + std::to_string(merged.unvouched) +
                  " rows SQLite read from damaged pages that do not vouch for them taken out of "
                  "the table and kept in " +
                  side_->SideName() + ".");
    if (merged.disagreed > 0) {
        log_.Line("Deep scan: " + std::to_string(merged.disagreed) +
                  " rows differ from the rows SQLite read; SQLite's rows are kept.");
        log_.Error();
    }
    // Rejected rows only mark the run as having errors; no line is written for them here.
    if (merged.rejected > 0)
        log_.Error();
    if (merged.outOfBounds > 0)
        log_.Line("Deep scan: " + std::to_string(merged.outOfBounds) +
                  " rows past the largest rowid typed for this table not written.");
}

}  // namespace rowmender::runphases

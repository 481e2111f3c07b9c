// What a run that ended came to, for a front end that shows it once the run is over: the
// loss report as one summary per table of the output, and the output opened for reading.
//
// Contract:
// - SummarizeRun reads only the session's loss report (report, ownTables, sideTable,
//   asideByReason), on the thread that owns the session once the run has ended. The
//   summaries come in the loss report's order: the job's tables, the recovered_ tables,
//   the side table, then the deleted rows' table (when they were looked for); each
//   carries the loss report's line for it.
// - A summary's counts: lostRows are rows known lost (damaged rows neither written nor
//   kept aside, rows on unreadable bytes); lostRanges the identifier ranges listed lost,
//   whose rows are not counted (a range's identifiers need not all have held a row);
//   keptAside the table's rows written into the side table instead; fromDamagedPages
//   the rows the deep scan read cell by cell from damaged pages (they are in the table).
//   A table is complete when it was recovered and nothing of it is known lost, damaged
//   or kept aside.
// - SanityCheckStep1KeepingKey is SanityCheckStep1 for a front end that reads the output
//   after the run: it also hands out the key text that keys the output (the input's, in
//   the form that opened it; empty for a plain input). The caller wipes it (WipeText) as
//   soon as the output is open for reading, and on every other way out.
// - OpenOutputForReading opens the output as the input is opened: a session that never
//   writes the file, its journal or its log (OpenMode::ReadOnlySnapshot), keyed with the
//   key text when one is given. Null, with the reason in plain words, when the output
//   cannot be opened or its schema cannot be read.
// - WriteReportFile writes a text naming the input's tables (the loss report, the log)
//   never more open than the input: a new file gets the input's permissions from its
//   creation on, as the output does; an existing file gets them before it is emptied (or
//   is refused when they cannot be set); a device or a pipe (/dev/stdout) is written as
//   it is. False with the system's reason.
//
// Thread ownership: every function runs on the calling thread, with a session it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "run/RecoverySession.h"
#include "session/SQLiteDatabase.h"

namespace rowmender {

struct TableSummary {
    enum class Kind {
        Table,              // a table of the job
        WithoutDefinition,  // a recovered_ table: rows whose table definition is gone
        SideTable,          // lost_and_found: rows that could not be placed
        DeletedRows,        // deleted_rows: rows found deleted, on request
    };
    std::string name;
    Kind kind = Kind::Table;
    bool recovered = true;  // false: the table could not be created or saved
    int64_t rowsWritten = 0;
    int64_t fromDeepScan = 0;
    int64_t lostRows = 0;
    int64_t lostRanges = 0;    // rowid ranges where rows are known lost
    int64_t unsureRanges = 0;  // rowid ranges that may be incomplete
    int64_t keptAside = 0;
    int64_t fromDamagedPages = 0;
    std::string detail;  // the loss report's line, without its indentation

    bool Complete() const {
        return kind == Kind::Table && recovered && lostRows == 0 && lostRanges == 0 &&
               unsureRanges == 0 && keptAside == 0;
    }
};

std::vector<TableSummary> SummarizeRun(const RecoverySession& session);

// The summary in a few words: "complete", "12 lost", "3 kept aside", "40 from damaged
// pages", "rows lost in 2 rowid ranges", "not recovered", joined by ", ".
std::string SummaryText(const TableSummary& summary);

bool SanityCheckStep1KeepingKey(RecoverySession& session, StepView& view, const std::string& key,
                                std::string& outputKey);

std::unique_ptr<SQLiteDatabase> OpenOutputForReading(const std::string& path,
                                                     const std::string& keyText, std::string& why);

bool WriteReportFile(const std::string& path, const std::string& input, const std::string& text,
                     std::string& why);

}  // namespace rowmender

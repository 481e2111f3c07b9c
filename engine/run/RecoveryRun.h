// The recovery run: every table of the job is recreated in the output and filled by
// probing row identifiers 1 to the table's largest, one row at a time, so that a
// damaged page costs only the rows stored on it.
//
// Thread ownership: SetUpPreRecover and ThreadFinished run on the main thread.
// DoRecover runs on whichever thread the caller gives it (the window's worker, or the
// command-line front end's main thread) and owns the job's sessions until it returns.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run/RecoverySession.h"
#include "run/TablesList.h"

namespace rowmender {

inline constexpr int64_t kDefaultMaxRowId = 100000;
inline constexpr const char* kSqliteShellPage = "https://sqlite.org/cli.html";

// Fills names, rvalues, svalues and count from the tables list. A value that does
// not begin with a number, or is 0, becomes 100000.
void SetUpPreRecover(RecoverySession& session, const TablesList& list);

// The run. Reports only through `view`; closes both sessions before it returns and
// then asks for ThreadFinished, unless it stopped on request. A table's statement in
// svalues is emptied once the table is done.
void DoRecover(RecoverySession& session, RunReporter& view);

// The loss report of a run that ended, as the lines that end its log (without line ends).
std::vector<std::string> LossReportLines(const RecoverySession& session);
// The same lines, each handed to `emit` as it is made (none held: one per table).
void ForEachLossReportLine(const RecoverySession& session,
                           const std::function<void(std::string)>& emit);

// The loss report of a run that ended, as JSON (see docs/loss-report.md).
std::string LossReportJson(const RecoverySession& session);

// The closing message of a run that ended: how it went, then (unless the output was
// deleted) the output's path and whether it is encrypted, and how.
std::string ClosingMessage(const RecoverySession& session);

// Completion on the main thread: enables the step button, hides the running
// indicators and shows the closing message.
void ThreadFinished(RecoverySession& session, StepView& view);

}  // namespace rowmender

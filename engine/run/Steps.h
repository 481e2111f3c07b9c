// Opening and validating the inputs (leaving step 1 and step 2 of the wizard) and
// the analysis that fills the tables list.
//
// Thread ownership: main thread. The checks leave the open sessions in the job.
#pragma once

#include <string>

#include "run/RecoverySession.h"
#include "run/TablesList.h"

namespace rowmender {

// The key statement for `key`, with the key quoted as an SQL string literal. The steps
// themselves hand keys to the file layer without SQL (SQLiteDatabase::ApplyKey).
std::string KeyStatement(const std::string& key, bool hexadecimal);

// True when the session can read the database after the key (if any) is applied.
bool IsValidDatabaseKey(SQLiteDatabase& db, const std::string& key, bool hexadecimal);

// Step 1, first half: opens session.f1 with no key or with the first of the six key
// forms that reads it; every attempt reads the same snapshot of the input (one private
// copy at most). Keeps the key form that opened it in session.keyInUse. Shows a message
// and returns false on failure; returns false without a message when
// session.stopRequested was set (an interrupt) before the input could be read.
bool OpenInputStep1(RecoverySession& session, StepView& view, const std::string& key);

// Step 1, second half: refuses an output that is the input (or one of its sidecars) or a
// folder, or that another job has claimed; claims session.f2 (session.outputClaim, held
// until the run ends), creates session.db2 on the claim's temporary file beside it and
// keys it with session.keyInUse, which it then wipes. Shows a message and returns false
// on failure (no claim is kept then). The output's path and its sidecars are never
// touched here: the run renames the temporary file over them when it finishes.
bool CreateOutputStep1(RecoverySession& session, StepView& view);

// Both halves, as the window leaves step 1.
bool SanityCheckStep1(RecoverySession& session, StepView& view, const std::string& key);

// Replaces every "N/A" in column 1 by "100000". Always true.
bool SanityCheckStep2(TablesList& list);

// Fills the list from the input's schema, giving the view a turn after each table
// (StepView::GiveOtherWorkATurn). When the schema cannot be read at all, shows the
// message and asks the view to quit; returns false then. Returns false without a message
// when session.stopRequested is set (the window is closing, an interrupt): the list then
// holds the tables analysed so far.
bool SetUpTablesListBox(RecoverySession& session, TablesList& list, StepView& view);

}  // namespace rowmender

// How the run's output reaches the disk: commits without waiting for it, one sync at the
// end.
//
// Contract:
// - After WriteWithoutSyncs, a commit hands its pages to the system and goes on: the
//   system writes them when it likes. The journal stays a file (a rollback journal) for
//   a plain output, so a run that is killed at any moment, SIGKILL included, leaves an
//   output whose committed tables are whole: the next connection rolls back the table
//   that was in progress. A keyed output keeps its journal in memory, since a journal
//   file would hold page images in clear (see docs/encryption.md); there, a kill during
//   a commit can leave that commit half-written. Only a crash of the whole system can
//   cost committed tables before the sync.
// - The output's page cache holds at least its schema table as it will be once every
//   table of the job is created: SQLite reads that whole table after every CREATE, and a
//   cache smaller than it would send each of those reads to the system.
// - SyncOutput makes every committed table durable: the file and its name in its
//   folder. False with the output session's error set when the system reports a failure.
// - Nothing here throws.
//
// Thread ownership: the thread that owns the output session (the run's).
#pragma once

#include "run/RecoverySession.h"

namespace rowmender {

// Readies session.db2 for the run of the job's tables (names, svalues).
void WriteWithoutSyncs(RecoverySession& session);

bool SyncOutput(SQLiteDatabase& output);

}  // namespace rowmender

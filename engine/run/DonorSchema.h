// A donor of table definitions (RecoverySession.h's DonorSchema): its schema records
// read in step 1, handed to the page-level reader, and what became of it said in the log.
//
// Contract:
// - ReadDonorSchema() opens session.donor.file as the input is opened: read-only through
//   a snapshot (never written, no file made beside it), with the key text that opened the
//   input (without a key when that one does not read it), and reads its schema table
//   only, never a row of its tables. A donor that is the input or the output, or that
//   cannot be read, keeps the reason in `problem`: it never fails a step. No donor file:
//   nothing happens.
// - UseDonor() gives a page-level reader the donor's records when there are any.
// - DonorLogLines(): the run's lines about the donor (none without one): why it is not
//   used, or what the pages said of it (salvage/Donor.h) and what was taken.
//
// Thread ownership: as the session's (ReadDonorSchema on the main thread, in step 1).
#pragma once

#include <string>
#include <vector>

#include "run/RecoverySession.h"
#include "salvage/Merge.h"

namespace rowmender {

void ReadDonorSchema(RecoverySession& session, const std::string& keyText, bool hexadecimal);
void UseDonor(const RecoverySession& session, pages::DeepScan& scan);
// `scan` is the run's reader once its schema was read; null when the input's schema was
// read by SQLite or the pages cannot be read.
std::vector<std::string> DonorLogLines(const RecoverySession& session, pages::DeepScan* scan);

}  // namespace rowmender

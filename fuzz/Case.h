// One fuzz case: a damaged database written into a scratch folder, recovered by
// rowmender-cli in a child process, and judged.
//
// Contract:
// - RunCase() empties `setup.folder` first, writes the files (`in/db.sqlite` and its
//   non-empty sidecars), runs the CLI on them with the output in `out/` and TMPDIR set to
//   `tmp/`, and leaves everything there for SaveFinding().
// - The findings, in this order: "crash" (a signal, or an exit code the CLI never
//   returns), "sanitizer" (an ASan, LSan or UBSan report on stderr), "hang" (killed at the
//   timeout), "slow" (longer than `setup.slowSeconds`), "changed" (a file of in/ differs
//   from what was written, or in/ gained or lost a file), "leftover" (tmp/ not empty
//   after a run that ended by itself).
// - SaveFinding() copies the inputs as written, the CLI's output streams, its JSON report
//   when there is one, and a case.txt that says how to replay it into `folder` (replaced
//   if it exists).
//
// Thread ownership: none; one case at a time per folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Child.h"
#include "Fixtures.h"

namespace rowmender::fuzz {

struct CaseSetup {
    std::string folder;  // the scratch folder of the case
    std::string cli;     // rowmender-cli
    double timeoutSeconds = 120;
    double slowSeconds = 10;
};

struct CaseOutcome {
    ChildResult child;
    std::vector<std::string> findings;
    std::string signature;  // the first line that tells the finding apart, if any
    std::string detail;     // what changed or was left over
    // Kinds that tell their cases apart by a signature of their own (the oracle's: tables).
    std::map<std::string, std::string> kindSignatures;
};

CaseOutcome RunCase(const CaseSetup& setup, const DatabaseFiles& files);

// How the run ended, in words ("exit code 1 after 0.42 s").
std::string Ending(const ChildResult& child);

bool SaveFinding(const CaseSetup& setup, const DatabaseFiles& files, const std::string& about,
                 const std::string& folder);

}  // namespace rowmender::fuzz

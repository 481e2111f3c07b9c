// A run's claim on its output file, from step 1 to the end of the run.
//
// Contract:
// - Take() claims `target` (the output file the user chose) with an exclusive flock(2)
//   on a lock file beside it (".NAME.rowmender-lock", mode 0600, never through a link).
//   Another claim on the same target, in this process or another, is refused (Busy)
//   while this one lives; a claim whose lock file was unlinked by the claim it waited
//   for locks the new one instead.
// - The output is written under a temporary name beside the target (PartFile(),
//   ".NAME.rowmender-part"); Take() removes a stale one (and its sidecars), left by a
//   run that crashed or was killed: holding the lock, nobody else writes it. Nothing
//   is created at the target's name and the target and its sidecars are not touched
//   until Commit().
// - Commit() puts the finished output in place: removes the target's stale sidecars
//   (files or links; never a folder), renames the temporary file over the target and
//   syncs the folder. Called once, after the output is closed and synced.
// - The claim ends with its destruction: without a successful Commit() the temporary
//   file and its sidecars are removed, so a run that did not finish never leaves a file
//   under the target's name; then the lock file is unlinked and the lock let go.
// - A crash or a kill ends the lock with the process and leaves the temporary file
//   (never under the target's name) and the lock file; the next claim removes the first
//   and reuses the second.
// - Nothing throws; failures come back as the system's text.
//
// Thread ownership: the thread that owns the output session (the main thread in step 1,
// the run's thread from the start of the run).
#pragma once

#include <memory>
#include <string>

#include "session/UniqueFd.h"

namespace rowmender {

class OutputClaim {
  public:
    enum class Status { Claimed, Busy, Failed };

    // The claim, or null with `status` Busy (another claim holds the target) or Failed
    // (`why`: the system's reason the lock file could not be made or locked).
    static std::unique_ptr<OutputClaim> Take(const std::string& target, Status& status,
                                             std::string& why);
    ~OutputClaim();
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;

    const std::string& Target() const { return mTarget; }
    // Where the run writes the output until Commit().
    const std::string& PartFile() const { return mPart; }
    bool Committed() const { return mCommitted; }

    // Renames the temporary file over the target. False with `why` when it could not be
    // renamed (the temporary file is then removed when the claim ends).
    bool Commit(std::string& why);

    // The names beside `target` that a claim on it uses.
    static std::string LockFileOf(const std::string& target);
    static std::string PartFileOf(const std::string& target);

  private:
    OutputClaim(std::string target, std::string lock, int fd);

    std::string mTarget;
    std::string mLock;
    std::string mPart;
    UniqueFd mFd;  // the lock file, locked
    bool mCommitted = false;
};

}  // namespace rowmender

// The input of a run as SQLite reads it: the promise that the input is only read.
//
// Contract:
// - Take() resolves the input's path first (links followed: the sidecars are those
//   beside the real file), then chooses how SQLite reads it:
//   * Locked: the file itself, read-only, with SQLite's usual locks, so that another
//     program's commits during a run are seen rather than taken for damage. Only for a
//     file in rollback-journal mode without a non-empty -journal, the one case in which
//     a read-only connection creates and changes nothing beside the file.
//   * Immutable: the file itself, read-only, without locks and without looking at any
//     sidecar: when locks are refused, when SQLite would create a -wal or -shm (a
//     WAL-mode file without its log), or when the header is not a plain SQLite header
//     (encrypted, damaged or empty files).
//   * PrivateCopy: when a non-empty -wal or -journal lies beside the file, the file and
//     those sidecars are copied into a private temporary folder and SQLite opens the
//     copy for writing, so that it replays the log or rolls back the journal there.
//     The copy is read in page-sized pieces through the VFS below the file layer; a
//     piece that cannot be read is retried in 512-byte sectors, an unreadable sector is
//     zero-filled in the copy, and the file layer reports reads touching it as the I/O
//     error it is (SQLITE_IOERR_READ). In the -wal, the first unreadable sector ends
//     the copied log: SQLite then keeps the commits before it, as for a log that ends
//     early.
// - For the snapshot's life the file layer refuses to create, write or delete the input
//   or its sidecars (FileLayer.h).
// - The private folder is a WorkingFolder (WorkingFolder.h: "rowmender-XXXXXX" in
//   $TMPDIR, else /tmp, with a locked record of its owner); it is removed when the
//   snapshot is destroyed. RemoveStaleWorkingFolders() removes those of runs that were
//   killed or crashed, and nothing else.
// - Errors: Take() returns null and fills `failure` with SQLite's result code and a
//   message. When the copy cannot be made the message names the temporary folder and
//   the system's cause; a copy stopped through `cancel` fails with SQLITE_INTERRUPT.
//   Nothing is left in the temporary folder after a failure.
//
// Thread ownership: Take() runs on the calling thread; `cancel` may be set from any
// thread or a signal handler. A snapshot does not change after Take(): sessions on any
// thread may share it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "session/FileLayer.h"
#include "session/WorkingFolder.h"

namespace rowmender {

class InputSnapshot {
  public:
    enum class Access { Locked, Immutable, PrivateCopy };
    struct Failure {
        int code = 0;  // SQLite's primary result code
        std::string message;
    };

    static std::shared_ptr<const InputSnapshot> Take(const std::string& file, Failure& failure,
                                                     const std::atomic<bool>* cancel = nullptr);
    ~InputSnapshot();
    InputSnapshot(const InputSnapshot&) = delete;
    InputSnapshot& operator=(const InputSnapshot&) = delete;

    // The input's canonical path.
    const std::string& InputPath() const { return mInput; }
    // What SQLite opens: the input itself, or its private copy.
    const std::string& OpenPath() const { return mOpenPath; }
    Access Mode() const { return mAccess; }
    // The private folder; empty when there is no copy.
    const std::string& Folder() const { return mFolder; }

  private:
    InputSnapshot() = default;
    bool MakeCopy(BaseFile& main, int pageSize, Failure& failure, const std::atomic<bool>* cancel);
    bool MakeFolder(Failure& failure);

    std::string mInput;
    std::string mOpenPath;
    Access mAccess = Access::Immutable;
    std::string mFolder;
    std::unique_ptr<WorkingFolder> mWork;
    std::vector<LayerRule> mRules;
};

}  // namespace rowmender

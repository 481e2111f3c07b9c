// A run's private working folder in the temporary folder, and the sweep of the folders
// that runs which died left behind.
//
// Contract:
// - Make() creates "rowmender-XXXXXX" with mkdtemp (a fresh random name, mode 0700) in
//   $TMPDIR, else /tmp, and in it the file "owner": a magic first line, then the process
//   id, the process's start time, the machine's boot id and its host name. The owner
//   file is written under another name, locked (flock) and only then renamed, so a
//   folder whose "owner" can be read is complete, and that lock is held until the
//   folder is removed.
// - The folder is removed when its WorkingFolder is destroyed: every file in it, then
//   the folder. Files are removed through the folder's handle: a link in it is
//   removed, never followed.
// - RemoveStaleWorkingFolders() removes a folder of the temporary folder only when all
//   of these hold, and otherwise leaves it and everything in it as it is:
//   * its name is "rowmender-" and six letters or digits (mkdtemp's);
//   * it is a folder, not a link to one, of this user, closed to everyone else;
//   * its "owner" is a regular file of this user, not a link, holding a record as
//     Make() writes it;
//   * the process named there is gone: no process has its id, or the one that has it
//     started at another time, or the machine has restarted since (a record of
//     another host is never taken for gone);
//   * its lock is free;
//   * the folder holds only files a run makes ("owner", kWorkingCopyName and that
//     name's "-wal", "-journal" and "-shm"), each a regular file.
//   Every step goes through handles (openat, unlinkat, O_NOFOLLOW): no link is followed,
//   neither as the folder nor inside it.
// - Errors: Make() returns null and sets `error` to the errno of the step that failed,
//   leaving nothing behind; the sweep skips what it cannot look at or remove.
//
// Thread ownership: a WorkingFolder belongs to the object that made it; it does not
// change after Make(). RemoveStaleWorkingFolders() may run on any thread.
#pragma once

#include <memory>
#include <string>

namespace rowmender {

// The name of the input's copy in a working folder.
inline constexpr const char* kWorkingCopyName = "input.db";

// The folder working folders are made in, as the user named it: $TMPDIR, else /tmp.
std::string TemporaryFolder();

class WorkingFolder {
  public:
    static std::unique_ptr<WorkingFolder> Make(int& error);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    // The folder's canonical path.
    const std::string& Path() const { return mPath; }

  private:
    WorkingFolder() = default;
    bool WriteOwner(int& error);

    std::string mPath;
    int mFolderFd = -1;
    int mOwnerFd = -1;  // locked while the folder lives
};

// Removes the working folders of runs that no longer exist, as described above; never a
// folder of a run still going, nor anything the program did not make. Returns how many
// were removed.
int RemoveStaleWorkingFolders();

}  // namespace rowmender

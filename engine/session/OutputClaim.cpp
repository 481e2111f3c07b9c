#include "session/OutputClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "session/DatabaseFiles.h"

namespace fs = std::filesystem;

namespace rowmender {
namespace {

// A claim that waited for another one finds the lock file gone (unlinked by the claim
// that ended) at most as often as a claim ends in between: a few times at most.
constexpr int kAttempts = 64;

std::string Beside(const std::string& target, const char* suffix) {
    const fs::path path(target);
    return (path.parent_path() / ("." + path.filename().string() + suffix)).string();
}

void RemoveSidecarsOf(const std::string& database) {
    for (const std::string_view suffix : kSidecarSuffixes) {
        std::error_code ec;
        const std::string sidecar = Sidecar(database, suffix);
        if (!fs::is_directory(fs::symlink_status(sidecar, ec)))
            fs::remove(sidecar, ec);
    }
}

void SyncFolderOf(const std::string& path) {
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty())
        folder = ".";
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0)
        ::fsync(fd.Get());
}

}  // namespace

std::string OutputClaim::LockFileOf(const std::string& target) {
    return Beside(target, ".rowmender-lock");
}

std::string OutputClaim::PartFileOf(const std::string& target) {
    return Beside(target, ".rowmender-part");
}

OutputClaim::OutputClaim(std::string target, std::string lock, int fd)
    : mTarget(std::move(target)), mLock(std::move(lock)), mPart(PartFileOf(mTarget)), mFd(fd) {}

std::unique_ptr<OutputClaim> OutputClaim::Take(const std::string& target, Status& status,
                                               std::string& why) {
    const std::string lock = LockFileOf(target);
    status = Status::Failed;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0) {
            why = std::strerror(errno);
            return nullptr;
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                status = Status::Busy;
            else
                why = std::strerror(errno);
            return nullptr;
        }
        // The claim this one may have raced with unlinks its lock file before letting go:
        // a lock on a file no longer at that name claims nothing.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.Get(), &held) != 0 || ::lstat(lock.c_str(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino)
            continue;
        std::unique_ptr<OutputClaim> claim(new OutputClaim(target, lock, fd.Release()));
        // A run that crashed or was killed left its temporary output: nobody writes it now.
        RemoveDatabaseFiles(claim->mPart);
        status = Status::Claimed;
        return claim;
    }
    why = "the lock file " + lock + " keeps changing";
    return nullptr;
}

bool OutputClaim::Commit(std::string& why) {
    // A journal left beside the target would be rolled back into the new database.
    RemoveSidecarsOf(mTarget);
    if (::rename(mPart.c_str(), mTarget.c_str()) != 0) {
        why = std::strerror(errno);
        return false;
    }
    mCommitted = true;
    RemoveSidecarsOf(mPart);
    SyncFolderOf(mTarget);
    return true;
}

OutputClaim::~OutputClaim() {
    if (!mCommitted)
        RemoveDatabaseFiles(mPart);
    // Unlinked while still locked: a claim waiting on this file then sees it is gone.
    ::unlink(mLock.c_str());
}

}  // namespace rowmender

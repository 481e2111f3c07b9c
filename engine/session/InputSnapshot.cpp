#include "session/InputSnapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "session/DatabaseFiles.h"
#include "session/Text.h"
#include "session/UniqueFd.h"

namespace fs = std::filesystem;

namespace rowmender {
namespace {

constexpr int64_t kChunk = 256 * 1024;  // a multiple of every page size
constexpr int64_t kSector = 512;
constexpr int kDefaultPageSize = 4096;

std::string Reason(int error) {
    return std::generic_category().message(error);
}

std::string CopyFailure(int error) {
    return "unable to make a private working copy of the database in " + TemporaryFolder() + ": " +
           Reason(error);
}

bool Fail(InputSnapshot::Failure& failure, int code, std::string message) {
    failure.code = code;
    failure.message = std::move(message);
    return false;
}

// What lies at a sidecar's path.
enum class SidecarState { None, Empty, Data, Odd };
SidecarState Look(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? SidecarState::None : SidecarState::Odd;
    if (!S_ISREG(st.st_mode))
        return SidecarState::Odd;
    return st.st_size > 0 ? SidecarState::Data : SidecarState::Empty;
}

struct Header {
    unsigned char bytes[100] = {};
    bool read = false;

    bool Plain() const { return read && std::memcmp(bytes, "SQLite format 3", 16) == 0; }
    // Rollback-journal mode: bytes 18 and 19 (write and read format) are 1.
    bool RollbackMode() const { return Plain() && bytes[18] == 1 && bytes[19] == 1; }
    int PageSize() const {
        if (!Plain())
            return kDefaultPageSize;
        const int size = bytes[16] << 8 | bytes[17];
        if (size == 1)
            return 65536;
        const bool power = size >= 512 && size <= 32768 && (size & (size - 1)) == 0;
        return power ? size : kDefaultPageSize;
    }
};

using Fd = UniqueFd;

// Copies one file of the input in pieces: chunks, then pages, then sectors.
class PieceCopy {
  public:
    enum class Kind { Pages, Log };

    PieceCopy(BaseFile& from, int fd, int pageSize, Kind kind, const std::atomic<bool>* cancel)
        : mFrom(from),
          mFd(fd),
          mKind(kind),
          mCancel(cancel),
          mSizes{kChunk, pageSize, kSector},
          mBuffer(static_cast<size_t>(kChunk)) {}

    bool Run(int64_t size, InputSnapshot::Failure& failure) {
        for (int64_t off = 0; off < size; off += kChunk) {
            if (mCancel && mCancel->load(std::memory_order_relaxed))
                return Fail(failure, SQLITE_INTERRUPT, "interrupted");
            const Step step = Copy(off, std::min(kChunk, size - off), 0);
            if (step == Step::Failed)
                return Fail(failure, SQLITE_CANTOPEN, CopyFailure(mError));
            if (step == Step::Stop)
                break;
        }
        return true;
    }
    const std::vector<ByteRange>& Unreadable() const { return mUnreadable; }

  private:
    enum class Step { Go, Stop, Failed };

    Step Copy(int64_t off, int64_t n, size_t level) {
        const int rc = mFrom.Read(mBuffer.data(), static_cast<int>(n), off);
        if (rc == SQLITE_OK)
            return Write(n, off);
        const size_t finer = level + 1;
        if (finer < mSizes.size() && n > mSizes[finer]) {
            for (int64_t at = off; at < off + n; at += mSizes[finer]) {
                const Step step = Copy(at, std::min(mSizes[finer], off + n - at), finer);
                if (step != Step::Go)
                    return step;
            }
            return Step::Go;
        }
        if (rc == SQLITE_IOERR_SHORT_READ) {
            // The file became shorter while it was copied: the copy ends where it does.
            int64_t size = 0;
            if (mFrom.Size(size) == SQLITE_OK && size > off && size < off + n &&
                mFrom.Read(mBuffer.data(), static_cast<int>(size - off), off) == SQLITE_OK &&
                Write(size - off, off) == Step::Failed)
                return Step::Failed;
            return Step::Stop;
        }
        if (mKind == Kind::Log)
            return Step::Stop;  // the log ends before its first unreadable sector
        std::fill_n(mBuffer.begin(), n, 0);
        mUnreadable.push_back({off, n});
        return Write(n, off);
    }

    Step Write(int64_t n, int64_t off) {
        int64_t done = 0;
        while (done < n) {
            const ssize_t w =
                pwrite(mFd, mBuffer.data() + done, static_cast<size_t>(n - done), off + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                mError = w < 0 ? errno : ENOSPC;
                return Step::Failed;
            }
            done += w;
        }
        return Step::Go;
    }

    BaseFile& mFrom;
    int mFd;
    Kind mKind;
    const std::atomic<bool>* mCancel;
    std::vector<int64_t> mSizes;
    std::vector<unsigned char> mBuffer;
    std::vector<ByteRange> mUnreadable;
    int mError = 0;
};

}  // namespace

std::shared_ptr<const InputSnapshot> InputSnapshot::Take(const std::string& file, Failure& failure,
                                                         const std::atomic<bool>* cancel) {
    failure = {};
    if (file.empty()) {
        Fail(failure, SQLITE_CANTOPEN, "no database file given");
        return nullptr;
    }
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) {
        Fail(failure, SQLITE_CANTOPEN, "unable to open database file: the file does not exist");
        return nullptr;
    }
    if (!fs::is_regular_file(status)) {
        Fail(failure, SQLITE_CANTOPEN, "unable to open database file: not a regular file");
        return nullptr;
    }
    std::shared_ptr<InputSnapshot> snap(new InputSnapshot());
    snap->mInput = fs::canonical(file, ec).string();
    if (ec) {
        Fail(failure, SQLITE_CANTOPEN, "unable to open database file: " + ec.message());
        return nullptr;
    }
    if (const int fd = open(snap->mInput.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        close(fd);
    } else {
        Fail(failure, SQLITE_CANTOPEN, "unable to open database file: " + Reason(errno));
        return nullptr;
    }
    BaseFile main;
    if (main.Open(snap->mInput, SQLITE_OPEN_MAIN_DB) != SQLITE_OK) {
        Fail(failure, SQLITE_CANTOPEN, "unable to open database file");
        return nullptr;
    }
    Header header;
    int64_t size = 0;
    header.read = main.Size(size) == SQLITE_OK && size >= 100 &&
                  main.Read(header.bytes, sizeof header.bytes, 0) == SQLITE_OK;

    const SidecarState log = Look(Sidecar(snap->mInput, kWalSuffix));
    const SidecarState journal = Look(Sidecar(snap->mInput, kJournalSuffix));
    if (log == SidecarState::Data || journal == SidecarState::Data) {
        snap->mAccess = Access::PrivateCopy;
    } else if (log == SidecarState::Odd || journal == SidecarState::Odd || !header.RollbackMode()) {
        snap->mAccess = Access::Immutable;
    } else {
        // Busy means another program holds a lock right now: locking works.
        const int rc = main.Lock(SQLITE_LOCK_SHARED);
        snap->mAccess = rc == SQLITE_OK || rc == SQLITE_BUSY ? Access::Locked : Access::Immutable;
        main.Close();
    }
    snap->mRules.push_back(ProtectInput(snap->mInput, snap->mAccess == Access::Immutable));
    snap->mOpenPath = snap->mInput;
    if (snap->mAccess == Access::PrivateCopy &&
        !snap->MakeCopy(main, header.PageSize(), failure, cancel))
        return nullptr;
    return snap;
}

bool InputSnapshot::MakeFolder(Failure& failure) {
    int error = 0;
    mWork = WorkingFolder::Make(error);
    if (!mWork)
        return Fail(failure, SQLITE_CANTOPEN, CopyFailure(error));
    mFolder = mWork->Path();
    return true;
}

bool InputSnapshot::MakeCopy(BaseFile& main, int pageSize, Failure& failure,
                             const std::atomic<bool>* cancel) {
    if (!MakeFolder(failure))
        return false;
    mOpenPath = mFolder + "/" + kWorkingCopyName;
    mRules.push_back(MarkPrivateCopy(mOpenPath));
    // A shared lock keeps a writer in rollback mode from changing the file meanwhile;
    // when it cannot be had, the copy is made all the same.
    main.Lock(SQLITE_LOCK_SHARED);

    auto copyOne = [&](BaseFile& from, const std::string& to, PieceCopy::Kind kind) {
        int64_t size = 0;
        if (from.Size(size) != SQLITE_OK)
            return Fail(failure, SQLITE_IOERR, "unable to read the database file");
        Fd fd(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0)
            return Fail(failure, SQLITE_CANTOPEN, CopyFailure(errno));
        PieceCopy copy(from, fd.Get(), pageSize, kind, cancel);
        if (!copy.Run(size, failure))
            return false;
        if (!copy.Unreadable().empty())
            mRules.push_back(MarkUnreadable(to, copy.Unreadable()));
        return true;
    };
    // The sidecars first: pages that a checkpoint moves from the log into the file
    // meanwhile are then in the copy of one or the other.
    const struct {
        std::string_view suffix;
        int kind;
        PieceCopy::Kind copy;
    } sidecars[] = {{kWalSuffix, SQLITE_OPEN_WAL, PieceCopy::Kind::Log},
                    {kJournalSuffix, SQLITE_OPEN_MAIN_JOURNAL, PieceCopy::Kind::Pages}};
    for (const auto& s : sidecars) {
        const std::string from = Sidecar(mInput, s.suffix);
        if (Look(from) != SidecarState::Data)
            continue;
        BaseFile file;
        if (file.Open(from, s.kind) != SQLITE_OK)
            return Fail(failure, SQLITE_CANTOPEN, "unable to open " + BareName(from));
        if (!copyOne(file, Sidecar(mOpenPath, s.suffix), s.copy))
            return false;
    }
    return copyOne(main, mOpenPath, PieceCopy::Kind::Pages);
}

InputSnapshot::~InputSnapshot() = default;

}  // namespace rowmender

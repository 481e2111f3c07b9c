#include "session/WorkingFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "session/UniqueFd.h"

namespace fs = std::filesystem;

namespace rowmender {
namespace {

constexpr std::string_view kFolderPrefix = "rowmender-";
constexpr size_t kSuffixLength = 6;  // mkdtemp's XXXXXX
constexpr const char* kOwnerName = "owner";
constexpr const char* kFreshOwnerName = "owner.new";
constexpr std::string_view kMagic = "rowmender working folder";
constexpr size_t kMaxOwnerSize = 1024;

using Fd = UniqueFd;

// Up to `limit` bytes of a file; false when it cannot be read or holds more.
bool ReadSmall(int fd, size_t limit, std::string& out) {
    out.assign(limit + 1, '\0');
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return done <= limit;
}

std::string ReadProcFile(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.Get() < 0 || !ReadSmall(fd.Get(), 4096, text))
        return {};
    return text;
}

// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat);
// 0 when it cannot be told.
uint64_t StartTime(pid_t pid) {
    const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name (field 2) is in parentheses and may hold anything, those too.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ')
            ++at;
        const size_t end = stat.find(' ', at);
        if (field == 22) {
            const std::string value = stat.substr(at, end == std::string::npos ? end : end - at);
            char* rest = nullptr;
            const unsigned long long ticks = std::strtoull(value.c_str(), &rest, 10);
            return !value.empty() && rest && *rest == '\0' ? ticks : 0;
        }
        if (end == std::string::npos)
            return 0;
        at = end;
    }
    return 0;
}

// The machine's boot id; "-" when it cannot be read.
std::string BootId() {
    std::string id = ReadProcFile("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    const bool plain = !id.empty() && id.size() <= 64 &&
                       id.find_first_not_of("0123456789abcdef-") == std::string::npos;
    return plain ? id : "-";
}

std::string HostName() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0')
        return "-";
    std::string host(name.data());
    for (char& c : host)
        if (c == '\n' || c == ' ')
            c = '_';
    return host;
}

// What "owner" records: who made the folder.
struct Owner {
    pid_t pid = 0;
    uint64_t start = 0;  // 0: unknown
    std::string boot;    // "-": unknown
    std::string host;

    static Owner OfThisProcess() {
        Owner o;
        o.pid = getpid();
        o.start = StartTime(o.pid);
        o.boot = BootId();
        o.host = HostName();
        return o;
    }

    std::string Text() const {
        return std::string(kMagic) + "\npid " + std::to_string(pid) + "\nstart " +
               std::to_string(start) + "\nboot " + boot + "\nhost " + host + "\n";
    }

    // Reads a record exactly as Text() writes it; false for anything else.
    bool Parse(std::string_view text) {
        const std::string_view keys[] = {"pid", "start", "boot", "host"};
        std::string values[4];
        size_t at = 0;
        auto line = [&](std::string_view& out) {
            const size_t end = text.find('\n', at);
            if (end == std::string_view::npos)
                return false;
            out = text.substr(at, end - at);
            at = end + 1;
            return true;
        };
        std::string_view first;
        if (!line(first) || first != kMagic)
            return false;
        for (size_t i = 0; i < 4; ++i) {
            std::string_view l;
            if (!line(l) || l.substr(0, keys[i].size() + 1) != std::string(keys[i]) + " " ||
                l.size() == keys[i].size() + 1)
                return false;
            values[i] = std::string(l.substr(keys[i].size() + 1));
        }
        if (at != text.size())
            return false;
        auto number = [](const std::string& s, uint64_t& out) {
            if (s.empty() || s.size() > 20 ||
                s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            out = std::strtoull(s.c_str(), nullptr, 10);
            return true;
        };
        uint64_t id = 0;
        if (!number(values[0], id) || id == 0 || id > 0x7fffffff || !number(values[1], start))
            return false;
        pid = static_cast<pid_t>(id);
        boot = values[2];
        host = values[3];
        return true;
    }

    // True only when the process that made the folder is certainly gone.
    bool Gone() const {
        if (host != HostName())
            return false;  // another machine's run: its processes cannot be seen from here
        const std::string now = BootId();
        if (boot != "-" && now != "-" && boot != now)
            return true;  // the machine has restarted since
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        // A process has that id: the owner, unless it started at another time.
        const uint64_t started = start ? StartTime(pid) : 0;
        return started != 0 && started != start;
    }
};

// The names in a folder, but "." and "..".
bool Names(int folderFd, std::vector<std::string>& names) {
    names.clear();
    Fd copy(fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (copy.Get() < 0)
        return false;
    DIR* dir = fdopendir(copy.Get());
    if (!dir)
        return false;
    copy.Release();  // the DIR owns it now
    rewinddir(dir);
    errno = 0;
    while (const dirent* e = readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    const bool ok = errno == 0;
    closedir(dir);
    return ok;
}

bool IsWorkingFolderName(std::string_view name) {
    if (name.size() != kFolderPrefix.size() + kSuffixLength ||
        name.substr(0, kFolderPrefix.size()) != kFolderPrefix)
        return false;
    for (const char c : name.substr(kFolderPrefix.size()))
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

// A file a run makes in its folder.
bool IsRunFile(const std::string& name) {
    const std::string copy = kWorkingCopyName;
    return name == kOwnerName || name == copy || name == copy + "-wal" ||
           name == copy + "-journal" || name == copy + "-shm";
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the folder `name` of `rootFd` when it is the folder of a run that is gone
// (see the header for every condition).
bool RemoveIfStale(int rootFd, const std::string& name) {
    Fd folder(openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (folder.Get() < 0 || fstat(folder.Get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return false;
    // O_NONBLOCK: a pipe named "owner" must not hang the start-up.
    Fd owner(openat(folder.Get(), kOwnerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat ost {};
    std::string text;
    Owner record;
    if (owner.Get() < 0 || fstat(owner.Get(), &ost) != 0 || !S_ISREG(ost.st_mode) ||
        ost.st_uid != geteuid() || ost.st_nlink != 1 ||
        !ReadSmall(owner.Get(), kMaxOwnerSize, text) || !record.Parse(text) || !record.Gone() ||
        flock(owner.Get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    std::vector<std::string> names;
    if (!Names(folder.Get(), names))
        return false;
    for (const std::string& n : names) {
        struct stat fst {};
        if (!IsRunFile(n) || fstatat(folder.Get(), n.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(fst.st_mode))
            return false;
    }
    for (const std::string& n : names)
        if (n != kOwnerName && unlinkat(folder.Get(), n.c_str(), 0) != 0 && errno != ENOENT)
            return false;
    if (unlinkat(folder.Get(), kOwnerName, 0) != 0)
        return false;
    // The name may have been given to another folder meanwhile: only this one goes.
    struct stat now {};
    return fstatat(rootFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st) &&
           unlinkat(rootFd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::string TemporaryFolder() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

std::unique_ptr<WorkingFolder> WorkingFolder::Make(int& error) {
    std::string made = TemporaryFolder() + "/" + std::string(kFolderPrefix) + "XXXXXX";
    if (mkdtemp(made.data()) == nullptr) {
        error = errno;
        return nullptr;
    }
    std::unique_ptr<WorkingFolder> folder(new WorkingFolder());
    std::error_code ec;
    folder->mPath = fs::canonical(made, ec).string();
    if (ec)
        folder->mPath = made;
    folder->mFolderFd =
        open(folder->mPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder->mFolderFd < 0) {
        error = errno;
        rmdir(made.c_str());
        folder->mPath.clear();
        return nullptr;
    }
    if (!folder->WriteOwner(error))
        return nullptr;  // the destructor removes what was made
    return folder;
}

bool WorkingFolder::WriteOwner(int& error) {
    const std::string text = Owner::OfThisProcess().Text();
    mOwnerFd = openat(mFolderFd, kFreshOwnerName,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mOwnerFd < 0) {
        error = errno;
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(mOwnerFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Locked before it gets its name: a sweep never finds the owner of a live run unlocked.
    if (flock(mOwnerFd, LOCK_EX | LOCK_NB) != 0 ||
        renameat(mFolderFd, kFreshOwnerName, mFolderFd, kOwnerName) != 0) {
        error = errno;
        return false;
    }
    return true;
}

WorkingFolder::~WorkingFolder() {
    if (mFolderFd >= 0) {
        std::vector<std::string> names;
        Names(mFolderFd, names);
        for (const std::string& n : names) {
            struct stat st {};
            const bool folder = fstatat(mFolderFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(st.st_mode);  // a run makes none: not ours to remove
            if (!folder && n != kOwnerName)
                unlinkat(mFolderFd, n.c_str(), 0);
        }
        unlinkat(mFolderFd, kOwnerName, 0);
        struct stat mine {
        }, now{};
        if (fstat(mFolderFd, &mine) == 0 && lstat(mPath.c_str(), &now) == 0 && SameFile(mine, now))
            rmdir(mPath.c_str());
        close(mFolderFd);
    }
    if (mOwnerFd >= 0)
        close(mOwnerFd);
}

int RemoveStaleWorkingFolders() {
    Fd root(open(TemporaryFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    if (root.Get() < 0 || !Names(root.Get(), names))
        return 0;
    int removed = 0;
    for (const std::string& name : names)
        if (IsWorkingFolderName(name) && RemoveIfStale(root.Get(), name))
            ++removed;
    return removed;
}

}  // namespace rowmender

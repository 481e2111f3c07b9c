/*
 * Wraps the unix VFS in one named rowmender-fault, matching files by path suffix. It can fail
 * reads over byte ranges, fail every write, refuse locks and run hooks before reads. Install
 * registers it once and sets it as the file layer's base. Each opened file is a FaultFile header
 * followed, in the same allocation, by the real file. The method tables send close, read, write
 * and lock calls through the checks before forwarding them. Rules, hooks and the opened list are
 * globals under one mutex, and the count of failures served is atomic so it can be read without
 * the lock.
 */
#include "FaultVfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "session/FileLayer.h"
#include "session/ShimFile.h"

namespace rowmender::testing {
namespace {

// One failure rule. For write rules, offset and length are zero and ignored.
struct Rule {
    std::string suffix;
    int64_t offset;
    int64_t length;
    int rc;
};

struct Hook {
    std::string suffix;
    std::function<void()> call;
};

// Guards every rule, hook and opened-path vector. Reads and writes take it per call, because reads
// may come from any thread.
std::mutex gMutex;
std::vector<Rule> gRules;
std::vector<Rule> gWriteRules;
std::vector<std::string> gNoLocks;
std::vector<Hook> gHooks;
std::vector<std::string> gOpened;
std::atomic<int64_t> gServed{0};
sqlite3_vfs gVfs;
sqlite3_vfs* gReal = nullptr;
// One method table per io_methods version 1 to 3, indexed by version minus one and chosen at open
// from the real file's version.
sqlite3_io_methods gMethods[3];

// base must come first, so the sqlite3_file pointer SQLite passes can be cast to FaultFile. real
// points just past this struct into the extra szOsFile bytes. path is allocated with new and freed
// on close.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* path;
};

sqlite3_file* Real(sqlite3_file* f) {
    return RealFile(f);
}

// Example: "/tmp/x/in.db" ends with "in.db" but "in.db-wal" does not, so a rule for a main file
// leaves its sidecars alone.
bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::string& PathOf(sqlite3_file* f) {
    return *reinterpret_cast<FaultFile*>(f)->path;
}

bool LocksRefused(sqlite3_file* f) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const std::string& suffix : gNoLocks)
        if (EndsWith(PathOf(f), suffix))
            return true;
    return false;
}

// A refused lock returns the error without reaching the real file.
int FaultLock(sqlite3_file* f, int level) {
    return LocksRefused(f) ? SQLITE_IOERR_LOCK : Real(f)->pMethods->xLock(Real(f), level);
}

int FaultCheckReservedLock(sqlite3_file* f, int* out) {
    if (LocksRefused(f))
        return SQLITE_IOERR_CHECKRESERVEDLOCK;
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}

int FaultRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    const std::string& path = PathOf(f);
    // Matching hooks are copied out under the lock and called after it is released. A hook can
    // therefore call the FaultVfs setters without deadlocking on gMutex.
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const Hook& h : gHooks)
            if (EndsWith(path, h.suffix))
                hooks.push_back(h.call);
    }
    for (const auto& hook : hooks)
        hook();
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const Rule& r : gRules) {
            // This is a half-open overlap test. A rule at offset 4096 with length 4096 matches a
            // read at off 8000 with amt 100 (8000 < 8192 and 8100 > 4096), but not a read at off
            // 8192. The first matching rule wins and buf is left untouched.
            if (EndsWith(path, r.suffix) && off < r.offset + r.length && off + amt > r.offset) {
                ++gServed;
                return r.rc;
            }
        }
    }
    return Real(f)->pMethods->xRead(Real(f), buf, amt, off);
}

// Every write to a matching path fails with the first matching rule's code, whatever its offset.
// These failures also count in gServed.
int FaultWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    const std::string& path = *reinterpret_cast<FaultFile*>(f)->path;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const Rule& r : gWriteRules) {
            if (EndsWith(path, r.suffix)) {
                ++gServed;
                return r.rc;
            }
        }
    }
    return Real(f)->pMethods->xWrite(Real(f), buf, amt, off);
}

// The real file is closed only if its open set pMethods; the path is then freed.
int FaultClose(sqlite3_file* f) {
    auto* ff = reinterpret_cast<FaultFile*>(f);
    int rc = SQLITE_OK;
    if (ff->real->pMethods)
        rc = ff->real->pMethods->xClose(ff->real);
    delete ff->path;
    ff->path = nullptr;
    return rc;
}

int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    // Memory-mapped pages would bypass xRead; make SQLite read instead.
    (void)f, (void)o, (void)n;
    *p = nullptr;
    return SQLITE_OK;
}

int FaultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* ff = reinterpret_cast<FaultFile*>(f);
    // The real file lives in the bytes right after FaultFile, which the szOsFile set at
    // registration reserves. Zeroing them first lets a failed open be recognised by a null
    // pMethods.
    ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
    std::memset(ff->real, 0, static_cast<size_t>(gReal->szOsFile));
    ff->path = new std::string(name ? name : "");
    const int rc = gReal->xOpen(gReal, name, ff->real, flags, outFlags);
    // A failed open must leave pMethods null so SQLite does not call xClose. The path is freed
    // here because FaultClose will not run.
    if (!ff->real->pMethods) {
        delete ff->path;
        ff->path = nullptr;
        f->pMethods = nullptr;
        return rc;
    }
    // Only main database opens are recorded, not journals or WAL files.
    if (flags & SQLITE_OPEN_MAIN_DB) {
        std::lock_guard<std::mutex> lock(gMutex);
        gOpened.push_back(*ff->path);
    }
    f->pMethods = &gMethods[ForwardingVersion(ff->real) - 1];
    return rc;
}

void Register() {
    static std::once_flag once;
    // call_once builds and registers the VFS and its tables once per process, however often
    // Install runs. It is registered with makeDflt 0, so it does not become SQLite's default.
    std::call_once(once, [] {
        sqlite3_initialize();
        EnsureFileLayer();
        gReal = sqlite3_vfs_find("unix");
        gVfs = *gReal;
        gVfs.zName = "rowmender-fault";
        gVfs.pNext = nullptr;
        // Each file object SQLite allocates must hold both the wrapper and the real file behind
        // it.
        gVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + gReal->szOsFile;
        gVfs.xOpen = FaultOpen;
        for (int v = 1; v <= 3; ++v) {
            sqlite3_io_methods& m = gMethods[v - 1];
            m = ForwardingMethods(v);
            m.xClose = FaultClose;
            m.xRead = FaultRead;
            m.xWrite = FaultWrite;
            m.xLock = FaultLock;
            m.xCheckReservedLock = FaultCheckReservedLock;
            // xFetch exists from version 3 on, so only that table overrides it.
            if (v >= 3)
                m.xFetch = xFetch;
        }
        sqlite3_vfs_register(&gVfs, 0);
    });
}

}  // namespace

const int FaultVfs::kEio = SQLITE_IOERR_CORRUPTFS;
const int FaultVfs::kOtherIoError = SQLITE_IOERR_READ;

void FaultVfs::Install() {
    Register();
    SetFileLayerBase(&gVfs);
}

// The rules are cleared before detaching, so none carries over to a later Install.
void FaultVfs::Uninstall() {
    Clear();
    SetFileLayerBase(nullptr);
}

void FaultVfs::FailReads(const std::string& fileSuffix, int64_t offset, int64_t length, int rc) {
    std::lock_guard<std::mutex> lock(gMutex);
    gRules.push_back({fileSuffix, offset, length, rc});
}

void FaultVfs::FailWrites(const std::string& fileSuffix, int rc) {
    std::lock_guard<std::mutex> lock(gMutex);
    gWriteRules.push_back({fileSuffix, 0, 0, rc});
}

void FaultVfs::Clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gRules.clear();
    gWriteRules.clear();
    gNoLocks.clear();
    gHooks.clear();
    gOpened.clear();
    gServed = 0;
}

void FaultVfs::RefuseLocks(const std::string& fileSuffix) {
    std::lock_guard<std::mutex> lock(gMutex);
    gNoLocks.push_back(fileSuffix);
}

void FaultVfs::OnRead(const std::string& fileSuffix, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gMutex);
    gHooks.push_back({fileSuffix, std::move(hook)});
}

std::vector<std::string> FaultVfs::OpenedDatabases() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gOpened;
}

int64_t FaultVfs::FailuresServed() {
    return gServed.load();
}

}  // namespace rowmender::testing

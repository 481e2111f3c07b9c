#include "FileLayer.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace rowmender {
namespace {

sqlite3_vfs gLayer;
sqlite3_vfs* gBase = nullptr;
sqlite3_vfs* gDefaultBase = nullptr;  // what was the default when the layer registered

struct LayerFile {
    sqlite3_file base;   // must come first: SQLite sees this
    sqlite3_file* real;  // the file of the VFS below, allocated right after us
};

sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<LayerFile*>(f)->real;
}

int xClose(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    int rc = SQLITE_OK;
    if (r->pMethods)
        rc = r->pMethods->xClose(r);
    return rc;
}

int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    sqlite3_file* r = Real(f);
    const int rc = r->pMethods->xRead(r, buf, amt, off);
    if (rc == SQLITE_IOERR_CORRUPTFS)
        return SQLITE_IOERR_READ;
    return rc;
}

int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xWrite(r, buf, amt, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
}
int xLock(sqlite3_file* f, int lock) {
    return Real(f)->pMethods->xLock(Real(f), lock);
}
int xUnlock(sqlite3_file* f, int lock) {
    return Real(f)->pMethods->xUnlock(Real(f), lock);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
    return Real(f)->pMethods->xSectorSize(Real(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int xShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), pg, sz, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    Real(f)->pMethods->xShmBarrier(Real(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
    return Real(f)->pMethods->xFetch(Real(f), off, amt, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return Real(f)->pMethods->xUnfetch(Real(f), off, p);
}

// One method table per version the layer below may hand out, so that SQLite never
// calls a method the real file lacks.
sqlite3_io_methods MakeMethods(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = xClose;
    m.xRead = xRead;
    m.xWrite = xWrite;
    m.xTruncate = xTruncate;
    m.xSync = xSync;
    m.xFileSize = xFileSize;
    m.xLock = xLock;
    m.xUnlock = xUnlock;
    m.xCheckReservedLock = xCheckReservedLock;
    m.xFileControl = xFileControl;
    m.xSectorSize = xSectorSize;
    m.xDeviceCharacteristics = xDeviceCharacteristics;
    if (version >= 2) {
        m.xShmMap = xShmMap;
        m.xShmLock = xShmLock;
        m.xShmBarrier = xShmBarrier;
        m.xShmUnmap = xShmUnmap;
    }
    if (version >= 3) {
        m.xFetch = xFetch;
        m.xUnfetch = xUnfetch;
    }
    return m;
}

const sqlite3_io_methods kMethods[3] = {MakeMethods(1), MakeMethods(2), MakeMethods(3)};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* lf = reinterpret_cast<LayerFile*>(f);
    lf->real = reinterpret_cast<sqlite3_file*>(lf + 1);
    std::memset(lf->real, 0, static_cast<size_t>(gBase->szOsFile));
    const int rc = gBase->xOpen(gBase, name, lf->real, flags, outFlags);
    if (lf->real->pMethods == nullptr) {
        f->pMethods = nullptr;
        return rc;
    }
    int v = lf->real->pMethods->iVersion;
    if (v < 1)
        v = 1;
    if (v > 3)
        v = 3;
    f->pMethods = &kMethods[v - 1];
    return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return gBase->xDelete(gBase, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return gBase->xAccess(gBase, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return gBase->xFullPathname(gBase, name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) {
    return gBase->xDlOpen(gBase, name);
}
void xDlError(sqlite3_vfs*, int n, char* msg) {
    gBase->xDlError(gBase, n, msg);
}
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
    return gBase->xDlSym(gBase, h, sym);
}
void xDlClose(sqlite3_vfs*, void* h) {
    gBase->xDlClose(gBase, h);
}
int xRandomness(sqlite3_vfs*, int n, char* out) {
    return gBase->xRandomness(gBase, n, out);
}
int xSleep(sqlite3_vfs*, int us) {
    return gBase->xSleep(gBase, us);
}
int xCurrentTime(sqlite3_vfs*, double* out) {
    return gBase->xCurrentTime(gBase, out);
}
int xGetLastError(sqlite3_vfs*, int n, char* out) {
    return gBase->xGetLastError ? gBase->xGetLastError(gBase, n, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    if (gBase->iVersion >= 2 && gBase->xCurrentTimeInt64)
        return gBase->xCurrentTimeInt64(gBase, out);
    double d = 0;
    const int rc = gBase->xCurrentTime(gBase, &d);
    *out = static_cast<sqlite3_int64>(d * 86400000.0);
    return rc;
}

void AdoptBase(sqlite3_vfs* base) {
    gBase = base;
    gLayer.szOsFile = static_cast<int>(sizeof(LayerFile)) + base->szOsFile;
    gLayer.mxPathname = base->mxPathname;
}

std::once_flag gOnce;

}  // namespace

const char* EnsureFileLayer() {
    std::call_once(gOnce, [] {
        // Allocation statistics cost a global mutex on every allocation, and nothing
        // here reads them. Only possible before SQLite is initialised; harmless after.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_initialize();
        gLayer.iVersion = 2;
        gLayer.zName = kFileLayerName;
        gLayer.xOpen = xOpen;
        gLayer.xDelete = xDelete;
        gLayer.xAccess = xAccess;
        gLayer.xFullPathname = xFullPathname;
        gLayer.xDlOpen = xDlOpen;
        gLayer.xDlError = xDlError;
        gLayer.xDlSym = xDlSym;
        gLayer.xDlClose = xDlClose;
        gLayer.xRandomness = xRandomness;
        gLayer.xSleep = xSleep;
        gLayer.xCurrentTime = xCurrentTime;
        gLayer.xGetLastError = xGetLastError;
        gLayer.xCurrentTimeInt64 = xCurrentTimeInt64;
        gDefaultBase = sqlite3_vfs_find(nullptr);
        AdoptBase(gDefaultBase);
        sqlite3_vfs_register(&gLayer, 0);
    });
    return kFileLayerName;
}

void SetFileLayerBase(sqlite3_vfs* base) {
    EnsureFileLayer();
    if (base == nullptr || base == &gLayer)
        base = gDefaultBase;
    AdoptBase(base);
}

}  // namespace rowmender

#include "session/ShimFile.h"

namespace rowmender {
namespace {

sqlite3_file* R(sqlite3_file* f) {
    return RealFile(f);
}

int Close(sqlite3_file* f) {
    return R(f)->pMethods ? R(f)->pMethods->xClose(R(f)) : SQLITE_OK;
}
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return R(f)->pMethods->xRead(R(f), b, n, o);
}
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return R(f)->pMethods->xWrite(R(f), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 s) {
    return R(f)->pMethods->xTruncate(R(f), s);
}
int Sync(sqlite3_file* f, int fl) {
    return R(f)->pMethods->xSync(R(f), fl);
}
int FileSize(sqlite3_file* f, sqlite3_int64* s) {
    return R(f)->pMethods->xFileSize(R(f), s);
}
int Lock(sqlite3_file* f, int l) {
    return R(f)->pMethods->xLock(R(f), l);
}
int Unlock(sqlite3_file* f, int l) {
    return R(f)->pMethods->xUnlock(R(f), l);
}
int CheckReservedLock(sqlite3_file* f, int* o) {
    return R(f)->pMethods->xCheckReservedLock(R(f), o);
}
int FileControl(sqlite3_file* f, int op, void* a) {
    return R(f)->pMethods->xFileControl(R(f), op, a);
}
int SectorSize(sqlite3_file* f) {
    return R(f)->pMethods->xSectorSize(R(f));
}
int DeviceCharacteristics(sqlite3_file* f) {
    return R(f)->pMethods->xDeviceCharacteristics(R(f));
}
int ShmMap(sqlite3_file* f, int p, int s, int e, void volatile** o) {
    return R(f)->pMethods->xShmMap(R(f), p, s, e, o);
}
int ShmLock(sqlite3_file* f, int o, int n, int fl) {
    return R(f)->pMethods->xShmLock(R(f), o, n, fl);
}
void ShmBarrier(sqlite3_file* f) {
    R(f)->pMethods->xShmBarrier(R(f));
}
int ShmUnmap(sqlite3_file* f, int d) {
    return R(f)->pMethods->xShmUnmap(R(f), d);
}
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return R(f)->pMethods->xFetch(R(f), o, n, p);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
    return R(f)->pMethods->xUnfetch(R(f), o, p);
}

}  // namespace

sqlite3_io_methods ForwardingMethods(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = Close;
    m.xRead = Read;
    m.xWrite = Write;
    m.xTruncate = Truncate;
    m.xSync = Sync;
    m.xFileSize = FileSize;
    m.xLock = Lock;
    m.xUnlock = Unlock;
    m.xCheckReservedLock = CheckReservedLock;
    m.xFileControl = FileControl;
    m.xSectorSize = SectorSize;
    m.xDeviceCharacteristics = DeviceCharacteristics;
    if (version >= 2) {
        m.xShmMap = ShmMap;
        m.xShmLock = ShmLock;
        m.xShmBarrier = ShmBarrier;
        m.xShmUnmap = ShmUnmap;
    }
    if (version >= 3) {
        m.xFetch = Fetch;
        m.xUnfetch = Unfetch;
    }
    return m;
}

int ForwardingVersion(const sqlite3_file* real) {
    const int v = real->pMethods->iVersion;
    return v < 1 ? 1 : (v > 3 ? 3 : v);
}

}  // namespace rowmender

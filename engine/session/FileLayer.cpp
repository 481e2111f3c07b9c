#include "session/FileLayer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session/Cipher.h"
#include "session/DatabaseFiles.h"
#include "session/KeyedFile.h"
#include "session/LayerParts.h"
#include "session/ShimFile.h"

namespace rowmender {
namespace {

sqlite3_vfs gLayer;

constexpr int kFcntlMatchingKey = 0x524d0002;
struct MatchingKeyRequest {
    const std::string* keyText;
    std::string result;
};
sqlite3_vfs* gBase = nullptr;
sqlite3_vfs* gDefaultBase = nullptr;  // what was the default when the layer registered

// The longest path the layer takes (Linux's PATH_MAX, its terminating zero included).
constexpr int kLongestPath = 4096;

// A keyed main database file: its pages are encrypted on disk.
struct Codec {
    std::unique_ptr<PageCipher> cipher;  // null: the key reads nothing (a wrong key)
    KeyReading reading;                  // the reading of the key text that opened it
    bool hexadecimal = false;            // ... a hexkey statement's
    bool page1Damaged = false;           // the key is right, page 1 fails its HMAC
    bool broken = false;                 // its logs could not be applied
    std::vector<unsigned char> scratch;  // one page
};

// The rules given by ProtectInput and MarkUnreadable, by path.
struct Protection {
    int count = 0;
    int immutable = 0;
};
std::mutex gRulesMutex;
std::map<std::string, Protection> gProtected;
std::map<std::string, std::shared_ptr<ByteRanges>> gUnreadable;
std::multiset<std::string> gPrivateCopies;

struct LayerFile {
    sqlite3_file base;                        // must come first: SQLite sees this
    sqlite3_file* real;                       // the file of the VFS below, allocated right after us
    std::string* path;                        // main database files only
    Codec* codec;                             // set once a key statement reached this file
    ShortName* name;                          // the name the VFS below knows the file by
    std::shared_ptr<ByteRanges>* unreadable;  // set when reads of ranges must fail
    bool input;        // a protected input or one of its sidecars: never written
    bool immutable;    // ... that SQLite is to take as never changing
    bool privateCopy;  // a private copy of an input: its sidecars are the layer's to apply
};

sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<LayerFile*>(f)->real;
}
LayerFile* Layer(sqlite3_file* f) {
    return reinterpret_cast<LayerFile*>(f);
}

// Keyed main databases by path: their -journal and -wal are not shown to SQLite, whose
// page images there would be in the other format.
std::mutex gKeyedMutex;
std::multiset<std::string> gKeyedPaths;

int RealRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    if (LayerFile* lf = Layer(f); lf->unreadable && (*lf->unreadable)->Touches(off, amt))
        return SQLITE_IOERR_READ;
    sqlite3_file* r = Real(f);
    const int rc = r->pMethods->xRead(r, buf, amt, off);
    return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
}

int xClose(sqlite3_file* f) {
    LayerFile* lf = Layer(f);
    sqlite3_file* r = Real(f);
    int rc = SQLITE_OK;
    if (r->pMethods)
        rc = r->pMethods->xClose(r);
    if (lf->codec) {
        std::lock_guard<std::mutex> lock(gKeyedMutex);
        auto it = gKeyedPaths.find(*lf->path);
        if (it != gKeyedPaths.end())
            gKeyedPaths.erase(it);
    }
    delete lf->codec;
    delete lf->path;
    delete lf->name;
    delete lf->unreadable;
    lf->codec = nullptr;
    lf->path = nullptr;
    lf->name = nullptr;
    lf->unreadable = nullptr;
    return rc;
}

int KeyedRead(LayerFile* lf, unsigned char* out, int amt, sqlite3_int64 off) {
    Codec& codec = *lf->codec;
    PageCipher* cipher = codec.cipher.get();
    if (!cipher) {
        // A wrong key: page 1 without SQLite's header reads as "not a database".
        std::memset(out, 0, static_cast<size_t>(amt));
        return SQLITE_OK;
    }
    if (codec.broken)
        return SQLITE_IOERR_READ;
    const int64_t size = cipher->PageSize();
    codec.scratch.resize(static_cast<size_t>(size));
    int result = SQLITE_OK;
    for (int64_t pos = off; pos < off + amt;) {
        const int64_t pgno = pos / size + 1;
        const int64_t start = (pgno - 1) * size;
        const int64_t take = std::min<int64_t>(start + size, off + amt) - pos;
        unsigned char* dest = out + (pos - off);
        // A whole page is decrypted where SQLite wants it.
        const bool whole = pos == start && take == size;
        unsigned char* page = whole ? dest : codec.scratch.data();
        const int rc = RealRead(&lf->base, page, static_cast<int>(size), start);
        if (rc == SQLITE_IOERR_SHORT_READ) {
            // Past the end of the file: zeros, as SQLite expects. A page only partly
            // there cannot be authenticated: it is damaged, and costs only its rows.
            sqlite3_int64 fileSize = 0;
            if (lf->real->pMethods->xFileSize(lf->real, &fileSize) != SQLITE_OK || fileSize > start)
                return SQLITE_IOERR_READ;
            std::memset(dest, 0, static_cast<size_t>(take));
            result = SQLITE_IOERR_SHORT_READ;
        } else if (rc != SQLITE_OK) {
            return rc;
        } else if (!cipher->Decrypt(static_cast<uint32_t>(pgno), page)) {
            // A damaged page: an I/O error, so it costs only its own rows.
            return SQLITE_IOERR_READ;
        } else if (!whole) {
            std::memcpy(dest, page + (pos - start), static_cast<size_t>(take));
        }
        pos += take;
    }
    return result;
}

int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    LayerFile* lf = Layer(f);
    if (lf->codec)
        return KeyedRead(lf, static_cast<unsigned char*>(buf), amt, off);
    const int rc = RealRead(f, buf, amt, off);
    // SQLite reads the header alone when it opens a file, and cannot open one whose
    // header is unreadable. An input's header that cannot be read reads as zeros there:
    // the file opens, SQLite finds no database in it, and its pages are read without
    // the header. Every read of page 1 as a page still fails.
    constexpr int kHeaderBytes = 100;
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ && lf->input && lf->path && off == 0 &&
        amt <= kHeaderBytes) {
        std::memset(buf, 0, static_cast<size_t>(amt));
        return SQLITE_OK;
    }
    return rc;
}

int KeyedWrite(LayerFile* lf, const unsigned char* in, int amt, sqlite3_int64 off) {
    PageCipher* cipher = lf->codec->cipher.get();
    if (!cipher)
        return SQLITE_IOERR_WRITE;
    sqlite3_file* r = lf->real;
    sqlite3_int64 fileSize = -1;
    if (off == 0)  // only page 1 may be the first page of a new file
        r->pMethods->xFileSize(r, &fileSize);
    if (fileSize == 0)
        cipher->SetPageSize(amt);
    const int size = cipher->PageSize();
    if (off % size != 0 || amt % size != 0)
        return SQLITE_IOERR_WRITE;
    std::vector<unsigned char>& page = lf->codec->scratch;
    page.resize(static_cast<size_t>(size));
    for (int done = 0; done < amt; done += size) {
        const auto pgno = static_cast<uint32_t>((off + done) / size + 1);
        // Page 1 must leave the cipher's reserve free, or encrypting would overwrite data.
        if (pgno == 1 && in[done + 20] < cipher->Params().Reserve())
            return SQLITE_IOERR_WRITE;
        if (!cipher->Encrypt(pgno, in + done, page.data()))
            return SQLITE_IOERR_WRITE;
        const int rc = r->pMethods->xWrite(r, page.data(), size, off + done);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    LayerFile* lf = Layer(f);
    if (lf->input)
        return SQLITE_IOERR_WRITE;
    sqlite3_file* r = Real(f);
    const int rc = lf->codec ? KeyedWrite(lf, static_cast<const unsigned char*>(buf), amt, off)
                             : r->pMethods->xWrite(r, buf, amt, off);
    if (rc == SQLITE_OK && lf->unreadable)
        (*lf->unreadable)->Remove(off, amt);
    return rc;
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    LayerFile* lf = Layer(f);
    if (lf->input)
        return SQLITE_IOERR_TRUNCATE;
    const int rc = Real(f)->pMethods->xTruncate(Real(f), size);
    if (rc == SQLITE_OK && lf->unreadable)
        (*lf->unreadable)->Remove(size, ByteRanges::kToEnd);
    return rc;
}

int xDeviceCharacteristics(sqlite3_file* f) {
    const int caps = Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    return Layer(f)->immutable ? caps | SQLITE_IOCAP_IMMUTABLE : caps;
}

int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    if (Layer(f)->input) {  // shared memory would be a -shm file beside the input
        *out = nullptr;
        return SQLITE_IOERR_SHMOPEN;
    }
    return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}

// The bytes of a keyed main database below its cipher.
class MainBytes : public WritableBytes {
  public:
    explicit MainBytes(LayerFile* lf) : mFile(lf) {}
    int Read(void* buffer, int amount, int64_t offset) override {
        return RealRead(&mFile->base, buffer, amount, offset);
    }
    int64_t Size() override {
        sqlite3_int64 size = 0;
        return mFile->real->pMethods->xFileSize(mFile->real, &size) == SQLITE_OK ? size : -1;
    }
    int Write(const void* buffer, int amount, int64_t offset) override {
        const int rc = mFile->real->pMethods->xWrite(mFile->real, buffer, amount, offset);
        if (rc == SQLITE_OK && mFile->unreadable)
            (*mFile->unreadable)->Remove(offset, amount);
        return rc;
    }
    int Truncate(int64_t size) override {
        const int rc = mFile->real->pMethods->xTruncate(mFile->real, size);
        if (rc == SQLITE_OK && mFile->unreadable)
            (*mFile->unreadable)->Remove(size, ByteRanges::kToEnd);
        return rc;
    }

  private:
    LayerFile* mFile;
};

// A sidecar of a private copy, read through the VFS below (its unreadable ranges fail).
class SidecarBytes : public RawBytes {
  public:
    ~SidecarBytes() override {
        if (mFile && mFile->pMethods)
            mFile->pMethods->xClose(mFile);
    }
    // Null when the file is absent or empty.
    static std::unique_ptr<SidecarBytes> Open(const std::string& path, int kind) {
        std::unique_ptr<SidecarBytes> f(new SidecarBytes());
        f->mPath = path;
        f->mPath.push_back('\0');  // ends as SQLite's own names do: no URI parameters
        if (!f->mName.Make(f->mPath.c_str(), gBase->mxPathname))
            return nullptr;
        f->mMemory.assign(static_cast<size_t>(gBase->szOsFile), 0);
        f->mFile = reinterpret_cast<sqlite3_file*>(f->mMemory.data());
        int outFlags = 0;
        gBase->xOpen(gBase, f->mName.Get(f->mPath.c_str()), f->mFile, SQLITE_OPEN_READONLY | kind,
                     &outFlags);
        if (!f->mFile->pMethods || f->Size() <= 0)
            return nullptr;
        f->mUnreadable = RulesUnreadable(path);
        return f;
    }
    int Read(void* buffer, int amount, int64_t offset) override {
        if (mUnreadable && mUnreadable->Touches(offset, amount))
            return SQLITE_IOERR_READ;
        const int rc = mFile->pMethods->xRead(mFile, buffer, amount, offset);
        return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
    }
    int64_t Size() override {
        sqlite3_int64 size = 0;
        return mFile->pMethods->xFileSize(mFile, &size) == SQLITE_OK ? size : -1;
    }

  private:
    SidecarBytes() = default;
    static std::shared_ptr<ByteRanges> RulesUnreadable(const std::string& path) {
        std::lock_guard<std::mutex> lock(gRulesMutex);
        auto it = gUnreadable.find(path);
        return it == gUnreadable.end() ? nullptr : it->second;
    }
    std::string mPath;
    ShortName mName;
    std::vector<unsigned char> mMemory;
    sqlite3_file* mFile = nullptr;
    std::shared_ptr<ByteRanges> mUnreadable;
};

void RemoveSidecar(const std::string& path) {
    ShortName name;
    if (name.Make(path.c_str(), gBase->mxPathname))
        gBase->xDelete(gBase, name.Get(path.c_str()), 0);
}

// A key statement reached a main database: find the format and page size the key
// opens, or start a new file in the key's first format. A private copy of an input is
// then brought to the state SQLite would read: its hot journal rolled back, its WAL
// applied (their page images are encrypted as the file's pages are).
void ApplyKey(LayerFile* lf, const char* pragma, const char* value) {
    KeepKeysOutOfCoreDumps();
    KeyRequest request = ParseKeyStatement(pragma, value ? value : "");
    auto codec = std::make_unique<Codec>();
    codec->hexadecimal = strcasecmp(pragma, "hexkey") == 0;
    MainBytes main(lf);
    const int64_t fileSize = main.Size();
    if (request.usable && fileSize == 0) {
        unsigned char salt[16];
        if (RandomBytes(salt, sizeof salt)) {
            codec->cipher = std::make_unique<PageCipher>(request.readings.front().formats.front(),
                                                         request.passphrases.front(), salt);
            codec->reading = request.readings.front();
        }
    } else if (request.usable) {
        Sidecars sidecars;
        const std::string journalPath = Sidecar(*lf->path, kJournalSuffix);
        const std::string walPath = Sidecar(*lf->path, kWalSuffix);
        if (lf->privateCopy) {
            sidecars.journal = SidecarBytes::Open(journalPath, SQLITE_OPEN_MAIN_JOURNAL);
            sidecars.wal = SidecarBytes::Open(walPath, SQLITE_OPEN_WAL);
        }
        KeyMatch match = MatchKey(request, main, &sidecars);
        if (match.cipher) {
            codec->reading = request.readings[match.reading];
            codec->page1Damaged = match.page1Damaged;
            if (sidecars.journal || sidecars.wal) {
                codec->broken = !ApplySidecars(*match.cipher, main, sidecars);
                sidecars = {};
                if (!codec->broken) {
                    RemoveSidecar(journalPath);
                    RemoveSidecar(walPath);
                }
                if (codec->page1Damaged && Page1Authentic(*match.cipher, main))
                    codec->page1Damaged = false;  // the log held page 1 as it is now
            }
            codec->cipher = std::move(match.cipher);
        }
    }
    delete lf->codec;
    lf->codec = codec.release();
    std::lock_guard<std::mutex> lock(gKeyedMutex);
    gKeyedPaths.insert(*lf->path);
}

// The key text that keys a new file as `codec`'s file is keyed. With a block cipher, the
// key and the salt themselves: the output opens with whatever opened the input (a
// passphrase, a hexadecimal or a raw key), and no key is derived again. RC4 has no IV:
// its output gets a salt of its own, or both files would share one keystream.
std::string MatchingKey(const Codec& codec, const std::string& keyText) {
    CipherParams params = codec.cipher->Params();
    if (params.algorithm != CipherParams::Algorithm::Rc4) {
        params.saltSet = false;  // it comes with the raw key
        std::string raw = codec.cipher->RawKeyText();
        std::string text = ExplicitKeyText(params, raw);
        WipeText(raw);
        return text;
    }
    const size_t start = std::min(codec.reading.passphraseStart, keyText.size());
    std::string passphrase = keyText.substr(start), bytes;
    // The passphrase goes into a key statement, not a hexkey one.
    if (codec.hexadecimal && FromHex(passphrase, bytes) && bytes.find('\0') == std::string::npos)
        std::swap(passphrase, bytes);
    std::string text = ExplicitKeyText(params, passphrase);
    WipeText(passphrase);
    WipeText(bytes);
    return text;
}

int xFileControl(sqlite3_file* f, int op, void* arg) {
    LayerFile* lf = Layer(f);
    if (op == SQLITE_FCNTL_PRAGMA && lf->path) {
        char** a = static_cast<char**>(arg);
        if (a[1] && (strcasecmp(a[1], "key") == 0 || strcasecmp(a[1], "hexkey") == 0)) {
            ApplyKey(lf, a[1], a[2]);
            return SQLITE_OK;  // handled: the statement itself does nothing more
        }
    }
    if (op == kFcntlMatchingKey) {
        auto* request = static_cast<MatchingKeyRequest*>(arg);
        if (lf->codec && lf->codec->cipher)
            request->result = MatchingKey(*lf->codec, *request->keyText);
        return SQLITE_OK;
    }
    if (op == kFcntlCodecInfo) {
        auto* info = static_cast<CodecInfo*>(arg);
        info->keyed = lf->codec != nullptr;
        info->usable = lf->codec && lf->codec->cipher;
        if (info->usable) {
            const PageCipher& cipher = *lf->codec->cipher;
            info->reserve = cipher.Params().Reserve();
            info->pageSize = cipher.PageSize();
            info->page1Damaged = lf->codec->page1Damaged;
            info->params = cipher.Params();
            info->reading = lf->codec->reading;
        }
        return SQLITE_OK;
    }
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
    // Mapped pages would be ciphertext, or would skip the unreadable ranges: make SQLite
    // read instead.
    if (Layer(f)->codec || Layer(f)->unreadable) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return Real(f)->pMethods->xFetch(Real(f), off, amt, out);
}

// One method table per version the layer below may hand out, so that SQLite never
// calls a method the real file lacks.
sqlite3_io_methods LayerMethods(int version) {
    sqlite3_io_methods m = ForwardingMethods(version);
    m.xClose = xClose;
    m.xRead = xRead;
    m.xWrite = xWrite;
    m.xTruncate = xTruncate;
    m.xFileControl = xFileControl;
    m.xDeviceCharacteristics = xDeviceCharacteristics;
    if (version >= 2)
        m.xShmMap = xShmMap;
    if (version >= 3)
        m.xFetch = xFetch;
    return m;
}
const sqlite3_io_methods kMethods[3] = {LayerMethods(1), LayerMethods(2), LayerMethods(3)};

// What the rules say of a file SQLite opens or deletes by `name`.
struct FileRules {
    bool input = false;    // a protected input
    bool sidecar = false;  // ... or one of its sidecars
    bool immutable = false;
    bool privateCopy = false;
    std::shared_ptr<ByteRanges> unreadable;
};

FileRules RulesFor(const char* name) {
    FileRules rules;
    if (!name)
        return rules;
    const std::string path = name;
    std::lock_guard<std::mutex> lock(gRulesMutex);
    if (auto it = gProtected.find(path); it != gProtected.end()) {
        rules.input = true;
        rules.immutable = it->second.immutable > 0;
    } else if (const std::string owner = SidecarOwner(path);
               !owner.empty() && gProtected.count(owner)) {
        rules.sidecar = true;
    }
    if (auto it = gUnreadable.find(path); it != gUnreadable.end())
        rules.unreadable = it->second;
    rules.privateCopy = gPrivateCopies.count(path) > 0;
    return rules;
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* lf = reinterpret_cast<LayerFile*>(f);
    lf->real = reinterpret_cast<sqlite3_file*>(lf + 1);
    lf->path = nullptr;
    lf->codec = nullptr;
    lf->name = nullptr;
    lf->unreadable = nullptr;
    lf->input = false;
    lf->immutable = false;
    lf->privateCopy = false;
    f->pMethods = nullptr;
    std::memset(lf->real, 0, static_cast<size_t>(gBase->szOsFile));

    const FileRules rules = RulesFor(name);
    constexpr int kChanging = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                              SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_EXCLUSIVE;
    if (rules.sidecar && (flags & kChanging))
        return SQLITE_CANTOPEN;
    if (rules.input)
        flags = (flags & ~kChanging) | SQLITE_OPEN_READONLY;
    auto shortName = std::make_unique<ShortName>();
    if (!shortName->Make(name, gBase->mxPathname))
        return SQLITE_CANTOPEN;

    const int rc = gBase->xOpen(gBase, shortName->Get(name), lf->real, flags, outFlags);
    if (lf->real->pMethods == nullptr)
        return rc;
    lf->name = shortName.release();
    lf->input = rules.input || rules.sidecar;
    lf->immutable = rules.immutable;
    lf->privateCopy = rules.privateCopy && (flags & SQLITE_OPEN_MAIN_DB);
    if (rules.unreadable)
        lf->unreadable = new std::shared_ptr<ByteRanges>(rules.unreadable);
    if ((flags & SQLITE_OPEN_MAIN_DB) && name)
        lf->path = new std::string(name);
    f->pMethods = &kMethods[ForwardingVersion(lf->real) - 1];
    return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    const FileRules rules = RulesFor(name);
    if (rules.input || rules.sidecar)
        return SQLITE_IOERR_DELETE;
    ShortName shortName;
    if (!shortName.Make(name, gBase->mxPathname))
        return SQLITE_IOERR_DELETE;
    return gBase->xDelete(gBase, shortName.Get(name), syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    if (name) {
        const std::string owner = SidecarOwner(name);
        if (!owner.empty()) {
            std::lock_guard<std::mutex> lock(gKeyedMutex);
            if (gKeyedPaths.count(owner)) {
                *out = 0;
                return SQLITE_OK;
            }
        }
    }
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
    gLayer.mxPathname = std::max(base->mxPathname, kLongestPath);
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

namespace rowmender {

bool GetCodecInfo(sqlite3* db, CodecInfo& info) {
    info = CodecInfo{};
    return db && sqlite3_file_control(db, "main", kFcntlCodecInfo, &info) == SQLITE_OK;
}

LayerRule ProtectInput(const std::string& path, bool immutable) {
    {
        std::lock_guard<std::mutex> lock(gRulesMutex);
        Protection& p = gProtected[path];
        ++p.count;
        p.immutable += immutable ? 1 : 0;
    }
    return LayerRule([path, immutable] {
        std::lock_guard<std::mutex> lock(gRulesMutex);
        auto it = gProtected.find(path);
        if (it == gProtected.end())
            return;
        it->second.immutable -= immutable ? 1 : 0;
        if (--it->second.count == 0)
            gProtected.erase(it);
    });
}

LayerRule MarkPrivateCopy(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(gRulesMutex);
        gPrivateCopies.insert(path);
    }
    return LayerRule([path] {
        std::lock_guard<std::mutex> lock(gRulesMutex);
        auto it = gPrivateCopies.find(path);
        if (it != gPrivateCopies.end())
            gPrivateCopies.erase(it);
    });
}

std::string MatchingKeyText(sqlite3* db, const std::string& keyText) {
    MatchingKeyRequest request{&keyText, {}};
    if (!db || sqlite3_file_control(db, "main", kFcntlMatchingKey, &request) != SQLITE_OK)
        return {};
    return std::move(request.result);
}

LayerRule MarkUnreadable(const std::string& path, std::vector<ByteRange> ranges) {
    auto set = std::make_shared<ByteRanges>();
    for (const ByteRange& r : ranges)
        set->Add(r.offset, r.length);
    {
        std::lock_guard<std::mutex> lock(gRulesMutex);
        gUnreadable[path] = set;
    }
    return LayerRule([path, set] {
        std::lock_guard<std::mutex> lock(gRulesMutex);
        auto it = gUnreadable.find(path);
        if (it != gUnreadable.end() && it->second == set)
            gUnreadable.erase(it);
    });
}

// ---------------------------------------------------------------- BaseFile

struct BaseFile::Impl {
    sqlite3_vfs* vfs = nullptr;
    std::vector<unsigned char> memory;  // the VFS's file object
    std::string path;                   // must outlive the open file
    std::unique_ptr<ShortName> name;
    bool open = false;
    int lock = SQLITE_LOCK_NONE;

    sqlite3_file* File() { return reinterpret_cast<sqlite3_file*>(memory.data()); }
};

BaseFile::BaseFile() : d(std::make_unique<Impl>()) {}

BaseFile::~BaseFile() {
    Close();
}

int BaseFile::Open(const std::string& path, int kind) {
    Close();
    EnsureFileLayer();
    d->vfs = gBase;
    d->memory.assign(static_cast<size_t>(d->vfs->szOsFile), 0);
    d->path = path;
    d->path.push_back('\0');  // ends as SQLite's own names do: no URI parameters
    d->name = std::make_unique<ShortName>();
    if (!d->name->Make(d->path.c_str(), gBase->mxPathname))
        return SQLITE_CANTOPEN;
    int outFlags = 0;
    const int rc = d->vfs->xOpen(d->vfs, d->name->Get(d->path.c_str()), d->File(),
                                 SQLITE_OPEN_READONLY | kind, &outFlags);
    d->open = d->File()->pMethods != nullptr;
    if (rc != SQLITE_OK)
        Close();
    return rc;
}

int BaseFile::Read(void* buffer, int amount, int64_t offset) {
    if (!d->open)
        return SQLITE_MISUSE;
    return d->File()->pMethods->xRead(d->File(), buffer, amount, offset);
}

int BaseFile::Size(int64_t& size) {
    if (!d->open)
        return SQLITE_MISUSE;
    sqlite3_int64 n = 0;
    const int rc = d->File()->pMethods->xFileSize(d->File(), &n);
    size = n;
    return rc;
}

int BaseFile::Lock(int level) {
    if (!d->open)
        return SQLITE_MISUSE;
    const int rc = d->File()->pMethods->xLock(d->File(), level);
    if (rc == SQLITE_OK)
        d->lock = level;
    return rc;
}

void BaseFile::Close() {
    if (d->open) {
        sqlite3_file* f = d->File();
        if (d->lock != SQLITE_LOCK_NONE)
            f->pMethods->xUnlock(f, SQLITE_LOCK_NONE);
        f->pMethods->xClose(f);
    }
    d->name.reset();
    d->open = false;
    d->lock = SQLITE_LOCK_NONE;
}

}  // namespace rowmender

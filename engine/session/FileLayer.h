// The session's file layer: a thin SQLite VFS over the platform's default one.
//
// Contract:
// - Every database the sessions open goes through the VFS named kFileLayerName.
// - A read that the layer below reports as SQLITE_IOERR_CORRUPTFS (the Unix VFS's
//   answer to EIO, which SQLite would turn into "database corrupt") is reported as
//   SQLITE_IOERR_READ instead: an unreadable sector is an I/O error and costs only
//   the rows stored on it. Corruption that SQLite itself detects still reports 11.
// - "PRAGMA key" and "PRAGMA hexkey" reach the layer as file controls of the main
//   database: from then on its pages are decrypted on read and encrypted on write
//   (see Cipher.h, KeyedFile.h); a key that opens nothing makes page 1 read as zeros,
//   so the first query fails with "not a database"; a page whose HMAC fails, or that
//   the file holds only in part, reads as an I/O error. A key that opens the file's
//   other pages while page 1 fails its HMAC opens it with page 1 damaged (CodecInfo).
//   The -journal and -wal of a keyed database are not shown to SQLite. Those of a
//   private copy (MarkPrivateCopy) are applied by the layer when the key opens it: a
//   hot journal rolled back, then the WAL's committed frames written in, then both
//   removed; when they cannot be read or written in, every read of the file is an I/O
//   error.
// - While a ProtectInput() handle lives, the layer never creates, writes, truncates or
//   deletes that input or one of its sidecars (such an open fails with
//   SQLITE_CANTOPEN, such a write or delete with an I/O error), and gives SQLite no
//   shared memory for it; with `immutable` it tells SQLite the file never changes.
// - While a MarkUnreadable() handle lives, reads touching its byte ranges of that file
//   fail with SQLITE_IOERR_READ, never returning the bytes; a write over a range makes
//   those bytes readable again (they then hold what was written).
// - Paths may be up to 4096 bytes long. The Unix VFS below keeps names in 512-byte
//   buffers; a longer name reaches it as "/proc/self/fd/N/<file name>", N a handle of
//   the file's folder held while the file is open.
// - Everything else is forwarded unchanged.
//
// Thread ownership: registration is process-wide and idempotent; EnsureFileLayer()
// may be called from any thread, and so may the rule handles be made and dropped.
// SetFileLayerBase() is for tests and may only be called while no database is open
// through the layer. A BaseFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/CipherSettings.h"

struct sqlite3;
struct sqlite3_file;
struct sqlite3_vfs;

namespace rowmender {

inline constexpr const char* kFileLayerName = "rowmender";

// Registers the layer (once) and returns its name.
const char* EnsureFileLayer();

// Makes the layer forward to `base` instead of the default VFS (nullptr: back to
// the default). Used by tests to put a fault-injecting VFS underneath.
void SetFileLayerBase(sqlite3_vfs* base);

// What the layer knows of a connection's main database (ours, through a file control).
struct CodecInfo {
    bool keyed = false;   // a key statement reached it
    bool usable = false;  // ... and the key opens it (or it is a new file)
    int reserve = 0;      // bytes the cipher needs at the end of every page
    int pageSize = 0;
    bool page1Damaged = false;  // the key is right, but page 1 fails its HMAC
    CipherParams params;        // the format it was opened or created in
    KeyReading reading;         // the reading of the key text that opened it
};
inline constexpr int kFcntlCodecInfo = 0x524d0001;
bool GetCodecInfo(sqlite3* db, CodecInfo& info);

// The key text that keys a new database exactly as `db`'s main database is keyed
// (cipher, settings, page size, and the salt when it was given), built from the key
// text that opened it. Empty when the key does not open it.
std::string MatchingKeyText(sqlite3* db, const std::string& keyText);

// A rule given to the layer; the rule ends when its handle is destroyed.
class LayerRule {
  public:
    LayerRule() = default;
    explicit LayerRule(std::function<void()> end) : mEnd(std::move(end)) {}
    ~LayerRule() {
        if (mEnd)
            mEnd();
    }
    LayerRule(LayerRule&& other) noexcept : mEnd(std::move(other.mEnd)) { other.mEnd = nullptr; }
    LayerRule& operator=(LayerRule&&) = delete;
    LayerRule(const LayerRule&) = delete;
    LayerRule& operator=(const LayerRule&) = delete;

  private:
    std::function<void()> mEnd;
};

// `path` is absolute and canonical, as SQLite names the file to the layer.
[[nodiscard]] LayerRule ProtectInput(const std::string& path, bool immutable);

// `path` is a private copy of an input, whose sidecars the layer applies when it is keyed.
[[nodiscard]] LayerRule MarkPrivateCopy(const std::string& path);

struct ByteRange {
    int64_t offset;
    int64_t length;
};
[[nodiscard]] LayerRule MarkUnreadable(const std::string& path, std::vector<ByteRange> ranges);

// A file opened read-only through the VFS below the layer, without SQLite: reading an
// input this way lets a VFS put below the layer (the tests') see every read.
class BaseFile {
  public:
    BaseFile();
    ~BaseFile();
    BaseFile(const BaseFile&) = delete;
    BaseFile& operator=(const BaseFile&) = delete;

    // `kind` is SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL or SQLITE_OPEN_MAIN_JOURNAL.
    // Returns an SQLite result code.
    int Open(const std::string& path, int kind);
    // SQLITE_IOERR_SHORT_READ past the end (the rest of the buffer zeroed).
    int Read(void* buffer, int amount, int64_t offset);
    int Size(int64_t& size);
    // An SQLite lock level (SQLITE_LOCK_SHARED); released by Close.
    int Lock(int level);
    void Close();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace rowmender

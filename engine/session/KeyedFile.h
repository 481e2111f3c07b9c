// What a key finds in a keyed database file, and how a private copy of one is brought to
// the state SQLite would read: its hot rollback journal rolled back, its WAL applied.
//
// Contract:
// - MatchKey tries every reading and format of the key (KeyRequest) at every page size
//   the format allows. Page 1 must authenticate (its HMAC, or without an HMAC its
//   decrypted header and b-tree header). When no format passes that, the key is still
//   taken to be right, with page 1 damaged, when page 1's first encrypted block
//   decrypts to the header fields the format implies, or another page of the file or of
//   its sidecars authenticates.
// - The logs are read by SQLite's rules: a WAL's frames count up to the last commit
//   whose frames all carry the header's salts and continue its checksums; a journal is
//   hot when the database is not empty and its first byte is not zero, its records
//   count until the first whose checksum fails, and one naming a super-journal is not
//   applied. The page images are written into the database as they are stored (they
//   are encrypted as the database's pages are), and the database is cut to the size
//   the log gives.
// - ApplySidecars fails (false) when a sidecar could not be read or the database not
//   written: the rollback or the log is then half applied, and no page of the database
//   can be trusted.
// - Nothing throws; nothing is read past what the logs' headers and sizes allow.
//
// Thread ownership: functions on the calling thread, with files it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/Cipher.h"

namespace rowmender {

// Bytes below the cipher. Reads return SQLite result codes (SQLITE_IOERR_SHORT_READ past
// the end, the rest zero-filled).
class RawBytes {
  public:
    virtual ~RawBytes() = default;
    virtual int Read(void* buffer, int amount, int64_t offset) = 0;
    virtual int64_t Size() = 0;  // -1 when unknown
};

class WritableBytes : public RawBytes {
  public:
    virtual int Write(const void* buffer, int amount, int64_t offset) = 0;
    virtual int Truncate(int64_t size) = 0;
};

// A page image in a log: the page it is a version of, and where its bytes lie.
struct LogImage {
    uint32_t pgno;
    int64_t offset;
};

struct WalLog {
    int pageSize = 0;              // 0: no usable log
    uint32_t pages = 0;            // the database's size in pages after the last commit
    std::vector<LogImage> frames;  // committed frames, oldest first
};
WalLog ReadWalLog(RawBytes& wal);

struct JournalLog {
    int pageSize = 0;     // 0: nothing to roll back
    bool failed = false;  // a read failed on the way
    uint32_t originalPages = 0;
    std::vector<LogImage> records;  // in the order SQLite plays them back
};
JournalLog ReadJournalLog(RawBytes& journal, int64_t databaseSize);

// The sidecars of a private copy, opened when there is something in them.
struct Sidecars {
    std::unique_ptr<RawBytes> journal;
    std::unique_ptr<RawBytes> wal;
};

struct KeyMatch {
    std::unique_ptr<PageCipher> cipher;  // null: the key opens nothing
    size_t reading = 0;                  // which reading of the key text opened it
    bool page1Damaged = false;
};
// `sidecars` may be null (only page 1 and the file's other pages are looked at).
KeyMatch MatchKey(const KeyRequest& request, RawBytes& main, Sidecars* sidecars);

// True when page 1 (as stored) is authentic under `cipher`.
bool Page1Authentic(PageCipher& cipher, RawBytes& main);

// Rolls back the hot journal, then applies the WAL, onto `main`; the caller removes
// the sidecars afterwards (used or found unusable). False: half applied (see above).
bool ApplySidecars(PageCipher& cipher, WritableBytes& main, Sidecars& sidecars);

}  // namespace rowmender

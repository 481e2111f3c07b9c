// The page versions a -wal or a hot -journal puts over the main file, as SQLite itself
// would see them.
//
// Contract:
// - ReadWal() accepts a WAL only with a valid header (magic, version 3007000, page
//   size, header checksum). Frames count while their salts match the header and the
//   cumulative checksum (in the byte order the magic names) holds; the first frame
//   that fails ends the log. Only frames up to the last valid commit frame (nonzero
//   database size) are used: for each page the newest of them, and the database
//   size of that commit. A frame that cannot be read ends the log the same way.
// - ReadJournal() accepts a rollback journal only with a valid header (magic, page
//   count, sector size, page size). Its page records count up to the first whose
//   checksum fails, whose page number is 0 or the lock-byte page, or that runs past
//   the end; for each page the first record (the image from before the transaction),
//   and the database size from before the transaction. A journal that names a
//   super-journal is reported, not applied (whether it is hot depends on that file).
// - Both read the sidecar once, front to back, one page at a time; what they keep is
//   one map entry per page the sidecar holds. They never write, never throw.
//
// Thread ownership: plain values; the readers are used only during the call.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/ByteReader.h"

namespace rowmender::pages {

struct WalOverlay {
    bool valid = false;          // a usable header and at least one committed frame
    uint32_t pageSize = 0;       // from the WAL header
    uint32_t databaseSize = 0;   // pages, from the last valid commit frame
    uint32_t framesUsed = 0;     // frames up to and including the last valid commit
    uint32_t framesIgnored = 0;  // frames after it (uncommitted, torn, stale, bad)
    std::string note;            // why the WAL is not used, or why it ends early
    std::unordered_map<uint32_t, int64_t> pageOffset;  // page -> offset of its image
    // Frames with a valid checksum that SQLite does not show: superseded by a later frame
    // of the same page, or after the last commit. One entry per such frame of the log.
    struct Frame {
        uint32_t page = 0;
        int64_t offset = 0;      // of its image
        bool committed = false;  // in a committed transaction (else after the last commit,
                                 // or superseded within its own transaction)
    };
    std::vector<Frame> older;
};

// `pageSize` 0: take the WAL's own page size; otherwise a WAL of another page size is
// not used.
WalOverlay ReadWal(ByteReader& wal, uint32_t pageSize);

struct JournalOverlay {
    bool valid = false;  // a valid header, not bound to a super-journal
    uint32_t pageSize = 0;
    uint32_t originalPageCount = 0;  // the database size before the transaction
    uint32_t records = 0;            // page records that passed their checksum
    std::string superJournal;        // named super-journal (the journal is not used)
    std::string note;
    std::unordered_map<uint32_t, int64_t> pageOffset;  // page -> offset of its image
};

JournalOverlay ReadJournal(ByteReader& journal, uint32_t pageSize);

// The page size a WAL or journal header gives (0 when it has no valid header).
uint32_t WalPageSize(ByteReader& wal);
uint32_t JournalPageSize(ByteReader& journal);

}  // namespace rowmender::pages

// The WAL and rollback-journal overlays. Contract in Sidecars.h: each sidecar is read
// once, front to back, one frame or record buffer at a time; the result keeps one map
// entry per page; nothing is written, nothing throws. Thread ownership: the call's.
#include "format/Sidecars.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "format/Format.h"

namespace rowmender::pages {
namespace {

// Reads a WAL or a rollback journal into a map from page number to the file offset of the page
// image that overlays the main file. ReadWal checks the header, then walks fixed-size frames after
// the 32-byte header, carrying one running checksum forward from the header's. Pages wait in a
// pending map until a commit frame moves them into the result, and replaced images go to `older`.
// ReadJournal checks the first header, refuses a journal that names a super-journal, then reads
// segments of page records, each opened by a header on a sector boundary, keeping the first image
// of each page. WalPageSize and JournalPageSize read headers only.
constexpr uint32_t kWalMagicLe = 0x377f0682;
constexpr uint32_t kWalMagicBe = 0x377f0683;
constexpr uint32_t kWalVersion = 3007000;
constexpr size_t kWalHeaderSize = 32;
constexpr size_t kWalFrameHeaderSize = 24;

// The 8-byte marker that opens every journal header and ends the super-journal trailer. Its bytes
// are only compared, never interpreted.
constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr size_t kJournalHeaderSize = 28;
constexpr uint32_t kMaxSuperJournalName = 4096;

bool ValidPageSize(uint32_t size) {
    return size >= kMinPageSize && size <= kMaxPageSize && IsPowerOfTwo(size);
}

// The WAL's checksum: pairs of 32-bit words in the byte order the magic names,
// continued from (s0, s1). `n` is a multiple of 8.
void WalChecksum(bool bigEndian, const uint8_t* p, size_t n, uint32_t& s0, uint32_t& s1) {
    // Only whole 8-byte groups are summed, so bytes past the last multiple of 8 are ignored. The
    // unsigned sums wrap at 2^32 and carry into the next call through s0 and s1.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint32_t x0 = bigEndian ? Get32(p + i) : Get32Le(p + i);
        const uint32_t x1 = bigEndian ? Get32(p + i + 4) : Get32Le(p + i + 4);
        s0 += x0 + s1;
        s1 += x1 + s0;
    }
}

struct WalHeader {
    bool bigEndian = false;
    uint32_t pageSize = 0, salt1 = 0, salt2 = 0, s0 = 0, s1 = 0;
};

// The header of a WAL, or why it is not one.
bool ReadWalHeader(ByteReader& wal, WalHeader& h, std::string& why) {
    uint8_t hdr[kWalHeaderSize];
    // The size is checked first, so a file shorter than the 32-byte header fails without a read.
    if (wal.Size() < static_cast<int64_t>(kWalHeaderSize) ||
        wal.ReadAt(0, hdr, sizeof hdr) != ReadStatus::kOk) {
        why = "the WAL has no readable header";
        return false;
    }
    const uint32_t magic = Get32(hdr);
    if ((magic != kWalMagicLe && magic != kWalMagicBe) || Get32(hdr + 4) != kWalVersion) {
        why = "the WAL header is not valid";
        return false;
    }
    // The two magic values differ only in bit 0. When it is set, the checksum reads its words
    // big-endian, while the header's own fields are always read big-endian.
    h.bigEndian = (magic & 1) != 0;
    h.pageSize = Get32(hdr + 8);
    h.salt1 = Get32(hdr + 16);
    h.salt2 = Get32(hdr + 20);
    // The checksum covers the first 24 bytes, starting from zero sums, and must match the words at
    // 24 and 28. The sums stay in h as the starting point for the first frame.
    WalChecksum(h.bigEndian, hdr, 24, h.s0, h.s1);
    if (!ValidPageSize(h.pageSize) || h.s0 != Get32(hdr + 24) || h.s1 != Get32(hdr + 28)) {
        why = "the WAL header is not valid";
        return false;
    }
    return true;
}

struct JournalHeader {
    uint32_t records = 0, nonce = 0, originalPages = 0, sectorSize = 0, pageSize = 0;
};

bool ReadJournalHeader(ByteReader& journal, int64_t offset, JournalHeader& h) {
    uint8_t hdr[kJournalHeaderSize];
    if (journal.ReadAt(offset, hdr, sizeof hdr) != ReadStatus::kOk ||
        std::memcmp(hdr, kJournalMagic, sizeof kJournalMagic) != 0)
        return false;
    h.records = Get32(hdr + 8);
    h.nonce = Get32(hdr + 12);
    h.originalPages = Get32(hdr + 16);
    h.sectorSize = Get32(hdr + 20);
    h.pageSize = Get32(hdr + 24);
    // The sector size must be a power of two from 32 up to the largest page size, and the original
    // page count must be a valid page number.
    return h.sectorSize >= 32 && h.sectorSize <= kMaxPageSize && IsPowerOfTwo(h.sectorSize) &&
           ValidPageSize(h.pageSize) && h.originalPages <= kMaxPageNumber;
}

// The super-journal a journal names in its last bytes, if any.
std::string SuperJournalName(ByteReader& journal, int64_t size) {
    // The trailer is the last 16 bytes: name length, byte-sum checksum, then the journal marker.
    // The name sits just before the trailer, so with size 1000 and length 20 it is bytes 964 to
    // 983.
    uint8_t tail[16];
    if (size < 16 || journal.ReadAt(size - 16, tail, sizeof tail) != ReadStatus::kOk ||
        std::memcmp(tail + 8, kJournalMagic, sizeof kJournalMagic) != 0)
        return {};
    const uint32_t length = Get32(tail);
    const uint32_t checksum = Get32(tail + 4);
    if (length == 0 || length >= kMaxSuperJournalName || size < 16 + int64_t{length})
        return {};
    std::vector<uint8_t> name(length);
    if (journal.ReadAt(size - 16 - length, name.data(), length) != ReadStatus::kOk)
        return {};
    uint32_t sum = 0;
    for (uint8_t b : name)
        sum += b;
    if (sum != checksum)
        return {};
    // The name stops at its first zero byte. Any failure above returns an empty string, which
    // ReadJournal takes as no super-journal.
    const auto end = std::find(name.begin(), name.end(), uint8_t{0});
    return std::string(name.begin(), end);
}

}  // namespace

uint32_t WalPageSize(ByteReader& wal) {
    WalHeader h;
    std::string why;
    return ReadWalHeader(wal, h, why) ? h.pageSize : 0;
}

uint32_t JournalPageSize(ByteReader& journal) {
    JournalHeader h;
    return ReadJournalHeader(journal, 0, h) ? h.pageSize : 0;
}

WalOverlay ReadWal(ByteReader& wal, uint32_t pageSize) {
    WalOverlay out;
    WalHeader h;
    if (!ReadWalHeader(wal, h, out.note))
        return out;
    out.pageSize = h.pageSize;
    // On a page-size mismatch the WAL's own page size is still reported, but no frame is read and
    // valid stays false.
    if (pageSize != 0 && h.pageSize != pageSize) {
        out.note = "the WAL's page size differs from the database's";
        return out;
    }
    const int64_t size = wal.Size();
    const int64_t frameSize = int64_t{kWalFrameHeaderSize} + h.pageSize;
    // Only whole frames count, so a partial frame at the end is never read.
    const int64_t frames = std::max<int64_t>(0, (size - int64_t{kWalHeaderSize}) / frameSize);
    std::vector<uint8_t> frame(static_cast<size_t>(frameSize));
    std::unordered_map<uint32_t, int64_t> pending;  // frames since the last commit
    // The checksum chain runs from the header's sums through every frame, committed or not, so one
    // bad frame ends the log for all frames after it.
    uint32_t s0 = h.s0, s1 = h.s1;
    int64_t i = 0;
    for (; i < frames; ++i) {
        const int64_t offset = int64_t{kWalHeaderSize} + i * frameSize;
        if (wal.ReadAt(offset, frame.data(), frame.size()) != ReadStatus::kOk) {
            out.note = "the WAL cannot be read at frame " + std::to_string(i + 1);
            break;
        }
        const uint8_t* f = frame.data();
        const uint32_t page = Get32(f);
        const uint32_t commitSize = Get32(f + 4);
        // A bad page number, an oversized commit size or stale salts end the log silently, leaving
        // note as it was.
        if (page == 0 || page > kMaxPageNumber || commitSize > kMaxPageNumber ||
            Get32(f + 8) != h.salt1 || Get32(f + 12) != h.salt2)
            break;
        // A frame's checksum covers its first 8 header bytes and then the whole page image.
        WalChecksum(h.bigEndian, f, 8, s0, s1);
        WalChecksum(h.bigEndian, f + kWalFrameHeaderSize, h.pageSize, s0, s1);
        if (s0 != Get32(f + 16) || s1 != Get32(f + 20))
            break;
        const int64_t image = offset + int64_t{kWalFrameHeaderSize};
        // A page written again before a commit keeps only its newest image in pending. The
        // replaced frame goes to older as uncommitted.
        if (auto [it, added] = pending.emplace(page, image); !added) {
            out.older.push_back({page, it->second, false});
            it->second = image;
        }
        // A nonzero commit size marks a commit, and its pending pages replace earlier committed
        // images, which move to older as committed. For example, with page 5 in frames 1 and 2 and
        // a commit at frame 2, frame 1 goes to older and page 5 maps to frame 2's image.
        if (commitSize != 0) {
            for (const auto& [p, o] : pending) {
                if (auto [it, added] = out.pageOffset.emplace(p, o); !added) {
                    out.older.push_back({p, it->second, true});
                    it->second = o;
                }
            }
            pending.clear();
            out.databaseSize = commitSize;
            out.framesUsed = static_cast<uint32_t>(i + 1);
        }
    }
    // Frames after the last commit are kept only in older.
    for (const auto& [p, o] : pending)
        out.older.push_back({p, o, false});
    // This counts every whole frame after the last commit, read or not. Five frames with the last
    // commit at frame 3 give 3 used and 2 ignored.
    out.framesIgnored = static_cast<uint32_t>(frames - out.framesUsed);
    out.valid = out.framesUsed > 0;
    if (!out.valid && out.note.empty())
        out.note = "the WAL holds no committed frame";
    return out;
}

JournalOverlay ReadJournal(ByteReader& journal, uint32_t pageSize) {
    JournalOverlay out;
    const int64_t size = journal.Size();
    JournalHeader first;
    if (size < static_cast<int64_t>(kJournalHeaderSize) || !ReadJournalHeader(journal, 0, first)) {
        out.note = "the journal has no valid header";
        return out;
    }
    out.pageSize = first.pageSize;
    out.originalPageCount = first.originalPages;
    if (pageSize != 0 && first.pageSize != pageSize) {
        out.note = "the journal's page size differs from the database's";
        return out;
    }
    out.superJournal = SuperJournalName(journal, size);
    if (!out.superJournal.empty()) {
        out.note = "the journal belongs to a transaction over several databases";
        return out;
    }
    const uint32_t ps = first.pageSize;
    // A record holds a 4-byte page number, the page image and a 4-byte checksum.
    const int64_t recordSize = int64_t{ps} + 8;
    const uint32_t lockByte = LockBytePage(ps);
    std::vector<uint8_t> record(static_cast<size_t>(recordSize));
    JournalHeader h = first;
    int64_t headerOffset = 0;
    bool more = true;
    while (more) {
        // A segment's header takes up a whole sector, and its records start right after it.
        int64_t offset = headerOffset + h.sectorSize;
        // A record count of all ones means the records run to the end of the file. The count then
        // comes from the remaining size, and no further segment is read.
        const bool toEnd = h.records == 0xffffffffu;
        const int64_t count =
            toEnd ? std::max<int64_t>(0, (size - offset) / recordSize) : int64_t{h.records};
        for (int64_t r = 0; r < count && more; ++r, offset += recordSize) {
            if (offset + recordSize > size ||
                journal.ReadAt(offset, record.data(), record.size()) != ReadStatus::kOk) {
                // A record that runs past the end or cannot be read ends the whole journal, not
                // only this segment.
                more = false;
                break;
            }
            const uint32_t page = Get32(record.data());
            uint32_t sum = h.nonce;
            // The checksum starts from the header's nonce and adds one image byte every 200 bytes,
            // stepping down from ps - 200. For a 1024-byte page those are image bytes 824, 624,
            // 424, 224 and 24.
            for (int64_t x = int64_t{ps} - 200; x > 0; x -= 200)
                sum += record[static_cast<size_t>(4 + x)];
            if (page == 0 || page == lockByte || page > kMaxPageNumber ||
                sum != Get32(record.data() + 4 + ps)) {
                more = false;
                break;
            }
            // emplace keeps a page's first record, so later records of the same page, in any
            // segment, are ignored.
            out.pageOffset.emplace(page, offset + 4);  // the first image is the original
            ++out.records;
        }
        if (!more || toEnd)
            break;
        // The next segment's header starts on the next sector boundary.
        headerOffset = (offset + h.sectorSize - 1) / h.sectorSize * h.sectorSize;
        // With a 512-byte sector and the last record ending at 3100, the next header is sought at
        // 3584. A missing or invalid header, or one with a different page or sector size, ends the
        // journal without a note.
        JournalHeader next;
        if (headerOffset + static_cast<int64_t>(kJournalHeaderSize) > size ||
            !ReadJournalHeader(journal, headerOffset, next) || next.pageSize != ps ||
            next.sectorSize != first.sectorSize)
            break;
        h = next;
    }
    // A journal with a valid header is marked usable even when no record passed its checksum.
    out.valid = true;
    return out;
}

}  // namespace rowmender::pages

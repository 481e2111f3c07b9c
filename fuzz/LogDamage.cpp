// Damage to the sidecars: -wal headers and frames, -journal headers and page records,
// sometimes re-signed so that the damaged content passes the checksums.
#include <algorithm>
#include <utility>
#include <vector>

#include "DamageParts.h"

namespace rowmender::fuzz {
namespace {

// An extreme value used for page numbers, commit sizes, record counts and original page counts in
// the damage below.
constexpr uint32_t kHugePage = 0x7FFFFFFE;
// A frame is a 24-byte frame header followed by one page image, so frame k starts at 32 + k * (24
// + pageSize).
constexpr size_t kWalHeader = 32;
constexpr size_t kFrameHeader = 24;

// Accepts powers of two from 512 to 65536. Header-named page sizes outside this range are ignored
// in favour of the fixture's, so re-signing and layout still walk whole frames and records.
bool ValidPageSize(uint32_t size) {
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// The page holding the byte at 2^30, which no database uses.
uint32_t LockBytePage(uint32_t pageSize) {
    // Worked: with 4096-byte pages, 0x40000000 / 4096 + 1 = 262145.
    return 0x40000000u / pageSize + 1;
}

// ---- -wal ----

void WalSum(const uint8_t* p, size_t n, bool bigEndian, uint32_t& s0, uint32_t& s1) {
    // Reads the 32-bit word at `at` in the chosen byte order, so one sum serves both orders.
    const auto word = [&](size_t at) {
        return bigEndian ? (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) |
                               (uint32_t{p[at + 2]} << 8) | p[at + 3]
                         : (uint32_t{p[at + 3]} << 24) | (uint32_t{p[at + 2]} << 16) |
                               (uint32_t{p[at + 1]} << 8) | p[at];
    };
    // Adds words in pairs, feeding each running sum into the other. A tail shorter than 8 bytes is
    // ignored, so a 24-byte header takes three rounds. s0 and s1 carry in and out, so calls chain.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        s0 += word(i) + s1;
        s1 += word(i + 4) + s0;
    }
}

// Recomputes the header checksum and every whole frame's cumulative checksum, in the byte
// order the magic names, with the page size the header names (or the fixture's).
void ResignWal(Bytes& wal, uint32_t fallbackPageSize) {
    if (wal.size() < kWalHeader)
        return;
    // The low bit of the magic chooses big-endian words. Damaging the magic therefore changes the
    // order used for every checksum below.
    const bool bigEndian = (Get32(wal, 0) & 1) != 0;
    uint32_t s0 = 0, s1 = 0;
    // The header checksum covers the first 24 bytes, and its result seeds the first frame's sums.
    // Every frame's checksum therefore depends on all the frames before it.
    WalSum(wal.data(), 24, bigEndian, s0, s1);
    Put32(wal, 24, s0);
    Put32(wal, 28, s1);
    const uint32_t named = Get32(wal, 8);
    const size_t pageSize = ValidPageSize(named) ? named : fallbackPageSize;
    // Only whole frames are re-signed; a trailing partial frame keeps its bytes.
    for (size_t at = kWalHeader; at + kFrameHeader + pageSize <= wal.size();
         at += kFrameHeader + pageSize) {
        // A frame checksum covers the first 8 bytes of its header (page number and commit size),
        // then the page image. It is stored at frame offsets 16 and 20.
        WalSum(&wal[at], 8, bigEndian, s0, s1);
        WalSum(&wal[at + kFrameHeader], pageSize, bigEndian, s0, s1);
        Put32(wal, at + 16, s0);
        Put32(wal, at + 20, s1);
    }
}

std::string MaybeResignWal(DatabaseFiles& f, Rng& rng, const std::string& line) {
    // Re-signs three times in four, so most damage passes checksum checks and reaches recovery,
    // while some stays detectable.
    if (rng.OneIn(4))
        return line;
    ResignWal(f.wal, f.pageSize);
    return line + ", re-signed";
}

// Frames are counted with the fixture's page size, not the header's, so damaging the header's page
// size does not move where frames are found. Worked: 8272 bytes with 4096-byte pages gives (8272 -
// 32) / 4120 = 2 frames.
size_t FrameCount(const DatabaseFiles& f) {
    return f.wal.size() < kWalHeader ? 0
                                     : (f.wal.size() - kWalHeader) / (kFrameHeader + f.pageSize);
}

size_t FrameAt(const DatabaseFiles& f, size_t frame) {
    return kWalHeader + frame * (kFrameHeader + f.pageSize);
}

std::string WalHeader(DatabaseFiles& f, Rng& rng) {
    const auto r32 = static_cast<uint32_t>(rng.Next());
    uint32_t value = 0;
    std::string field;
    size_t at = 0;
    switch (rng.Below(5)) {
        case 0:
            field = "magic", at = 0, value = rng.Pick<uint32_t>({0x377f0683, 0x377f0682, r32});
            break;
        case 1:
            field = "version", at = 4, value = rng.Pick<uint32_t>({0, 3007001, r32});
            break;
        case 2:
            field = "page size", at = 8;
            value = rng.Pick<uint32_t>({0, 1, 512, 1024, 2048, 8192, 65536, 0x10001, r32});
            break;
        case 3:
            field = "checkpoint sequence", at = 12, value = r32;
            break;
        default:
            field = "salt", at = 16 + 4 * rng.Below(2), value = r32;
            break;
    }
    Put32(f.wal, at, value);
    std::string line = "header " + field + " = " + std::to_string(value);
    // Header offsets 16 and 20 are the salts, and each frame header repeats them at its offsets 8
    // and 12, hence at - 8. Copying the new salt into every frame keeps the frames matching the
    // header.
    if (at >= 16 && rng.OneIn(2)) {
        for (size_t frame = 0; frame < FrameCount(f); ++frame)
            Put32(f.wal, FrameAt(f, frame) + at - 8, value);
        line += " (and in every frame)";
    }
    return MaybeResignWal(f, rng, line);
}

std::string WalFrameHeader(DatabaseFiles& f, Rng& rng) {
    const size_t frames = FrameCount(f);
    // With no whole frame there is no frame header to damage, so the -wal header is damaged
    // instead.
    if (frames == 0)
        return WalHeader(f, rng);
    const size_t frame = rng.Below(frames);
    const size_t at = FrameAt(f, frame);
    // The main file's page count, at least 1, anchors the chosen page numbers: just past the end,
    // the lock-byte page, or a random page.
    const auto pages = static_cast<uint32_t>(std::max<size_t>(1, f.main.size() / f.pageSize));
    const auto r32 = static_cast<uint32_t>(rng.Next());
    const std::string where = "frame " + std::to_string(frame) + " ";
    if (rng.OneIn(2)) {
        const uint32_t page = rng.Pick<uint32_t>({0, 1, pages + 1, kHugePage, 0xFFFFFFFF,
                                                  LockBytePage(f.pageSize), SomePage(rng, pages)});
        Put32(f.wal, at, page);
        return MaybeResignWal(f, rng, where + "page number = " + std::to_string(page));
    }
    // The commit size sits at frame offset 4. Values run from zero through half and four times the
    // page count to extremes.
    const uint32_t commit =
        rng.Pick<uint32_t>({0, 1, pages / 2, pages * 4, kHugePage, 0xFFFFFFFF, r32});
    Put32(f.wal, at + 4, commit);
    return MaybeResignWal(f, rng, where + "commit size = " + std::to_string(commit));
}

std::string WalFrameData(DatabaseFiles& f, Rng& rng) {
    const size_t frames = FrameCount(f);
    if (frames == 0)
        return WalHeader(f, rng);
    const size_t frame = rng.Below(frames);
    const size_t begin = FrameAt(f, frame) + kFrameHeader;
    std::string line;
    // One time in three the whole page image becomes random bytes. Otherwise ScrambleRange damages
    // part of it and returns the description.
    if (rng.OneIn(3)) {
        for (size_t i = begin; i < begin + f.pageSize; ++i)
            f.wal[i] = rng.Byte();
        line = "garbage page image";
    } else {
        line = ScrambleRange(f.wal, begin, begin + f.pageSize, rng);
    }
    return MaybeResignWal(f, rng, line + " in frame " + std::to_string(frame));
}

std::string WalFrames(DatabaseFiles& f, Rng& rng) {
    const size_t frames = FrameCount(f);
    if (frames < 2)
        return WalFrameData(f, rng);
    const size_t a = rng.Below(frames);
    // b is a plus 1 to frames - 1, wrapped, so it never equals a. Worked: with 3 frames and a = 2,
    // b is 0 or 1.
    const size_t b = (a + 1 + rng.Below(frames - 1)) % frames;
    const auto n = static_cast<std::ptrdiff_t>(kFrameHeader + f.pageSize);
    const auto frameA = f.wal.begin() + static_cast<std::ptrdiff_t>(FrameAt(f, a));
    const auto frameB = f.wal.begin() + static_cast<std::ptrdiff_t>(FrameAt(f, b));
    const std::string which = std::to_string(a) + " and " + std::to_string(b);
    if (rng.OneIn(2)) {
        // Whole frames, frame header included, are moved, so page numbers travel with their
        // images.
        std::swap_ranges(frameA, frameA + n, frameB);
        return MaybeResignWal(f, rng, "swapped frames " + which);
    }
    std::copy(frameA, frameA + n, frameB);
    return MaybeResignWal(f, rng,
                          "copied frame " + std::to_string(a) + " over " + std::to_string(b));
}

std::string WalTruncate(DatabaseFiles& f, Rng& rng) {
    const size_t frames = FrameCount(f);
    size_t size = 0;
    // Cuts within the header, at a frame boundary, inside a frame, or anywhere. frames + 1 choices
    // allow a cut at the end of the last frame.
    switch (rng.Below(4)) {
        case 0:
            size = rng.Below(kWalHeader + 1);
            break;
        case 1:
            size = FrameAt(f, rng.Below(frames + 1));
            break;
        case 2:
            size =
                FrameAt(f, rng.Below(frames + 1)) + rng.Between(1, kFrameHeader + f.pageSize - 1);
            break;
        default:
            size = rng.Below(f.wal.size());
            break;
    }
    // The boundary cases can land past the end. Clamping keeps truncation from ever growing the
    // file.
    size = std::min(size, f.wal.size());
    f.wal.resize(size);
    return "truncated to " + std::to_string(size) + " bytes";
}

// ---- -journal ----

constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// A journal is segments: a header (one sector: magic, record count, nonce, ...) and its
// page records (page number, image, checksum); each further header starts at the next
// sector boundary after the records before it.
struct JournalLayout {
    // Stays 512 unless the header names a power of two from 32 to 65536.
    size_t sector = 512;
    uint32_t pageSize = 0;
    std::vector<size_t> headers;
    std::vector<std::pair<size_t, uint32_t>> records;  // offset, the nonce of its segment
};

JournalLayout Layout(const DatabaseFiles& f) {
    JournalLayout l;
    const Bytes& j = f.journal;
    const uint32_t sector = Get32(j, 20);
    l.sector = sector >= 32 && sector <= 65536 && (sector & (sector - 1)) == 0 ? sector : 512;
    const uint32_t named = Get32(j, 24);
    l.pageSize = ValidPageSize(named) ? named : f.pageSize;
    const size_t recordSize = l.pageSize + 8;
    // Walks segments while 28 header bytes carrying the magic remain, so the first segment must
    // start at offset 0.
    for (size_t h = 0; h + 28 <= j.size() && std::equal(kJournalMagic, kJournalMagic + 8, &j[h]);) {
        l.headers.push_back(h);
        const uint32_t count = Get32(j, h + 8);
        const size_t at = h + l.sector;
        const size_t whole = j.size() > at ? (j.size() - at) / recordSize : 0;
        // A record count of 0 or 0xFFFFFFFF is read as every whole record to the end of the file.
        // Any other count is capped at the records present.
        const size_t n = count == 0 || count == 0xFFFFFFFF ? whole : std::min<size_t>(count, whole);
        for (size_t k = 0; k < n; ++k)
            l.records.emplace_back(at + k * recordSize, Get32(j, h + 12));
        // A segment without records ends the walk.
        if (n == 0)
            break;
        // Worked: with sector 512 and 4096-byte pages, two records at 512 and 4616 end at 8720, so
        // the next header is looked for at 9216.
        h = (at + n * recordSize + l.sector - 1) / l.sector * l.sector;
    }
    return l;
}

// Recomputes the checksum of every whole record: its segment's nonce plus every 200th byte
// of the page image, from the end.
void ResignJournal(DatabaseFiles& f) {
    const JournalLayout l = Layout(f);
    for (const auto& [at, nonce] : l.records) {
        const size_t data = at + 4;
        uint32_t sum = nonce;
        // Sums every 200th byte counting down from pageSize - 200, never byte 0. The unsigned
        // subtraction wraps past zero, and the i < pageSize test ends the loop. Worked: 1024-byte
        // pages add bytes 824, 624, 424, 224 and 24.
        for (size_t i = l.pageSize - 200; i > 0 && i < l.pageSize; i -= 200)
            sum += f.journal[data + i];
        Put32(f.journal, data + l.pageSize, sum);
    }
}

std::string MaybeResignJournal(DatabaseFiles& f, Rng& rng, const std::string& line) {
    if (rng.OneIn(4))
        return line;
    ResignJournal(f);
    return line + ", re-signed";
}

std::string JournalHeader(DatabaseFiles& f, Rng& rng) {
    const auto r32 = static_cast<uint32_t>(rng.Next());
    const auto pages = static_cast<uint32_t>(std::max<size_t>(1, f.main.size() / f.pageSize));
    std::string field;
    size_t at = 0;
    uint32_t value = 0;
    switch (rng.Below(6)) {
        case 0:
            field = "magic", at = 4 * rng.Below(2), value = r32;
            break;
        case 1:
            field = "record count", at = 8,
            value = rng.Pick<uint32_t>({0, 1, 0xFFFFFFFF, kHugePage, r32});
            break;
        case 2:
            field = "nonce", at = 12, value = r32;
            break;
        case 3:
            field = "original page count", at = 16,
            value = rng.Pick<uint32_t>({0, 1, kHugePage, pages * 2, r32});
            break;
        case 4:
            field = "sector size", at = 20;
            value = rng.Pick<uint32_t>({0, 1, 3, 32, 512, 4096, 65536, 131072, 0xFFFFFFFF});
            break;
        default:
            field = "page size", at = 24;
            value = rng.Pick<uint32_t>({0, 1, 512, 1024, 4096, 65536, 0xFFFFFFFF});
            break;
    }
    const JournalLayout l = Layout(f);
    // The field is written into a randomly chosen segment header, or at offset 0 when none is
    // found.
    const size_t header = l.headers.empty() ? 0 : l.headers[rng.Below(l.headers.size())];
    Put32(f.journal, header + at, value);
    return MaybeResignJournal(
        f, rng,
        "header at " + std::to_string(header) + " " + field + " = " + std::to_string(value));
}

std::string JournalRecord(DatabaseFiles& f, Rng& rng) {
    const JournalLayout l = Layout(f);
    if (l.records.empty())
        return JournalHeader(f, rng);
    const size_t k = rng.Below(l.records.size());
    const size_t at = l.records[k].first;
    const std::string where = " of record " + std::to_string(k);
    const auto pages = static_cast<uint32_t>(std::max<size_t>(1, f.main.size() / f.pageSize));
    // Only a scrambled image may be re-signed. A new page number stays under the old checksum, and
    // a random checksum is itself the damage.
    switch (rng.Below(3)) {
        case 0: {
            const uint32_t page = rng.Pick<uint32_t>(
                {0, 1, pages + 1, kHugePage, LockBytePage(l.pageSize), SomePage(rng, pages)});
            Put32(f.journal, at, page);
            return "page number" + where + " = " + std::to_string(page);
        }
        case 1:
            return MaybeResignJournal(f, rng,
                                      ScrambleRange(f.journal, at + 4, at + 4 + l.pageSize, rng) +
                                          " in the image" + where);
        default: {
            const auto sum = static_cast<uint32_t>(rng.Next());
            Put32(f.journal, at + 4 + l.pageSize, sum);
            return "checksum" + where + " = " + std::to_string(sum);
        }
    }
}

std::string JournalTruncate(DatabaseFiles& f, Rng& rng) {
    const JournalLayout l = Layout(f);
    size_t size = 0;
    switch (rng.Below(3)) {
        case 0:
            size = rng.Pick<size_t>({0, 8, 28, l.sector});
            break;
        case 1:
            // Cuts inside a random record, or inside the first segment's record area when no
            // records are found.
            size = l.records.empty() ? l.sector : l.records[rng.Below(l.records.size())].first;
            size += rng.Below(l.pageSize + 8);
            break;
        default:
            size = rng.Below(f.journal.size());
            break;
    }
    size = std::min(size, f.journal.size());
    f.journal.resize(size);
    return "truncated to " + std::to_string(size) + " bytes";
}

}  // namespace

std::string DamageWal(DatabaseFiles& f, Rng& rng) {
    // Frame headers are damaged twice as often as each other kind: two cases in six.
    switch (rng.Below(6)) {
        case 0:
            return WalHeader(f, rng);
        case 1:
        case 2:
            return WalFrameHeader(f, rng);
        case 3:
            return WalFrameData(f, rng);
        case 4:
            return WalFrames(f, rng);
        default:
            return WalTruncate(f, rng);
    }
}

std::string DamageJournal(DatabaseFiles& f, Rng& rng) {
    // Page records get two choices in four; headers and truncation get one in four each.
    switch (rng.Below(4)) {
        case 0:
            return JournalHeader(f, rng);
        case 1:
        case 2:
            return JournalRecord(f, rng);
        default:
            return JournalTruncate(f, rng);
    }
}

}  // namespace rowmender::fuzz

// Damage to the main database file: bytes, whole pages, the header's fields and the
// b-tree structures (page headers, cells, freelist, pointer map).
#include "Damage.h"

#include <algorithm>
#include <utility>

#include "DamageParts.h"

namespace rowmender::fuzz {
namespace {

constexpr uint32_t kHugePage = 0x7FFFFFFE;  // 2^31 - 2, the largest page number

// A view over the main file's bytes at the header's page size. count covers whole pages only, so a
// trailing partial page is not counted, and it is 1 even for a file shorter than one page.
struct Pages {
    Bytes& b;
    size_t size;   // page size
    size_t count;  // whole pages in the file (at least 1)

    Pages(Bytes& bytes, uint32_t pageSize)
        : b(bytes), size(pageSize), count(std::max<size_t>(1, bytes.size() / pageSize)) {}
    // Pages are numbered from 1; with 4096-byte pages, page 3 starts at byte 8192.
    size_t Offset(uint32_t page) const { return (page - 1) * size; }
    // Where the b-tree header of `page` starts (page 1 holds the file header first).
    size_t Header(uint32_t page) const { return Offset(page) + (page == 1 ? 100 : 0); }
    // Returns 0 when the header lies past the end of the file, which IsBtree rejects.
    uint8_t Type(uint32_t page) const {
        const size_t at = Header(page);
        return at < b.size() ? b[at] : 0;
    }
    // The page size less the reserved bytes at file byte 20, unless that would leave 480 bytes or
    // fewer, in which case the whole page size is used. For example, 4096 with 32 reserved gives
    // 4064, while 512 with 200 reserved gives 512.
    uint32_t Usable() const {
        const uint32_t reserved = b.size() > 20 ? b[20] : 0;
        return static_cast<uint32_t>(size) > reserved + 480 ? static_cast<uint32_t>(size) - reserved
                                                            : static_cast<uint32_t>(size);
    }
};

// The four b-tree page types: 2 is interior index, 5 interior table, 10 leaf index and 13 leaf
// table.
bool IsBtree(uint8_t type) {
    return type == 2 || type == 5 || type == 10 || type == 13;
}
bool IsInterior(uint8_t type) {
    return type == 2 || type == 5;
}

// A b-tree page picked at random (0 when a few tries find none).
uint32_t SomeBtreePage(const Pages& pages, Rng& rng) {
    for (int tries = 0; tries < 64; ++tries) {
        const uint32_t page = SomePage(rng, pages.count);
        if (IsBtree(pages.Type(page)))
            return page;
    }
    return 0;
}

std::string PageText(uint32_t page) {
    return "page " + std::to_string(page);
}

// ---- varints, for the damage of cells ----

struct Varint {
    uint64_t value = 0;
    size_t length = 0;  // 0 when it runs past the end
};

// Big-endian, with seven bits per byte while the high bit is set; a ninth byte adds all eight of
// its bits. For example, 0x81 0x00 reads as 128 with length 2. A varint cut off by the end of the
// bytes gives length 0 and value 0.
Varint ReadVarint(const Bytes& b, size_t at) {
    Varint v;
    for (size_t i = 0; i < 9 && at + i < b.size(); ++i) {
        const uint8_t byte = b[at + i];
        if (i == 8) {
            v.value = (v.value << 8) | byte;
            v.length = 9;
            return v;
        }
        v.value = (v.value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            v.length = i + 1;
            return v;
        }
    }
    return {};
}

// Writes `value` as a varint of exactly `length` bytes, saturating to the largest such.
void WriteVarint(Bytes& b, size_t at, size_t length, uint64_t value) {
    // Nothing is written for length 0, which is what a varint that could not be read yields, or
    // when the bytes would run past the end. Callers can therefore pass lengths from ReadVarint
    // unchecked.
    if (length == 0 || at + length > b.size())
        return;
    // For example, length 2 with UINT64_MAX saturates to 16383, written as 0xFF 0x7F.
    if (length < 9 && value >> (7 * length) != 0)
        value = (uint64_t{1} << (7 * length)) - 1;
    uint64_t v = value;
    size_t last = length - 1;
    // A nine-byte varint keeps eight full bits in its last byte. last becomes 8, an index the loop
    // never reaches, so each of the eight earlier bytes keeps its high bit.
    if (length == 9) {
        b[at + 8] = static_cast<uint8_t>(v);
        v >>= 8;
        last = 8;
    }
    // Fills backward seven bits at a time; only byte `last` has its high bit clear, which ends the
    // varint.
    for (size_t i = length == 9 ? 8 : length; i-- > 0;) {
        b[at + i] = static_cast<uint8_t>((v & 0x7F) | (i == last ? 0 : 0x80));
        v >>= 7;
    }
}

// ---- bytes and pages ----

std::string FlipsOrBytes(Pages& p, Rng& rng) {
    size_t begin = 0, end = p.b.size();
    std::string where = "across the file";
    if (rng.OneIn(2)) {
        const uint32_t page = SomePage(rng, p.count);
        begin = p.Offset(page);
        end = std::min(p.b.size(), begin + p.size);
        where = "in " + PageText(page);
    }
    return ScrambleRange(p.b, begin, end, rng) + " " + where;
}

std::string ZeroRange(Pages& p, Rng& rng) {
    size_t begin = 0, length = 0;
    // Either one to three whole pages from a page start, or 1 to 64 bytes from any offset; in both
    // cases the end is clipped to the file.
    if (rng.OneIn(2)) {
        begin = p.Offset(SomePage(rng, p.count));
        length = p.size * rng.Between(1, 3);
    } else {
        begin = rng.Below(p.b.size());
        length = rng.Between(1, 64);
    }
    const size_t end = std::min(p.b.size(), begin + length);
    std::fill(p.b.begin() + static_cast<std::ptrdiff_t>(begin),
              p.b.begin() + static_cast<std::ptrdiff_t>(end), uint8_t{0});
    return "zeroed bytes " + std::to_string(begin) + ".." + std::to_string(end);
}

std::string GarbagePage(Pages& p, Rng& rng) {
    const uint32_t page = SomePage(rng, p.count);
    // On page 1, half the time the 100-byte file header is spared and only the b-tree part is
    // garbled.
    const size_t begin = p.Offset(page) + (page == 1 && rng.OneIn(2) ? 100 : 0);
    const size_t end = std::min(p.b.size(), p.Offset(page) + p.size);
    if (begin >= end)
        return "nothing to garble in " + PageText(page);
    for (size_t i = begin; i < end; ++i)
        p.b[i] = rng.Byte();
    // Unless OneIn(3) picks it and at least 12 bytes were garbled, the page stays pure noise.
    // Otherwise a real page type and a cell count of 1 to 40, stored at offset 3, are written over
    // the noise.
    if (!rng.OneIn(3) || end - begin < 12)
        return "garbage " + PageText(page) + " from byte " + std::to_string(begin);
    // Plausible garbage: a b-tree page header of a real type over random cells.
    const uint8_t type = rng.Pick<uint8_t>({2, 5, 10, 13});
    p.b[begin] = type;
    Put16(p.b, begin + 3, static_cast<uint32_t>(rng.Between(1, 40)));
    return "garbage " + PageText(page) + " under a b-tree header of type " + std::to_string(type);
}

std::string MovePages(Pages& p, Rng& rng) {
    if (p.count < 2)
        return GarbagePage(p, rng);
    const uint32_t a = SomePage(rng, p.count);
    // b is drawn from one page fewer and moved up when it is not below a, so the two pages always
    // differ.
    uint32_t b = SomePage(rng, p.count - 1);
    if (b >= a)
        ++b;
    const auto at = [&](uint32_t page) {
        return p.b.begin() + static_cast<std::ptrdiff_t>(p.Offset(page));
    };
    const auto n = static_cast<std::ptrdiff_t>(p.size);
    if (rng.OneIn(2)) {
        // Only whole pages are swapped or copied, so the file's length is unchanged.
        std::swap_ranges(at(a), at(a) + n, at(b));
        return "swapped " + PageText(a) + " and " + PageText(b);
    }
    std::copy(at(a), at(a) + n, at(b));
    return "copied " + PageText(a) + " over " + PageText(b);
}

std::string Truncate(Pages& p, Rng& rng) {
    size_t size = 0;
    // The new size is one of four kinds: a whole number of pages, any byte offset, a point inside
    // the 100-byte header, or a point between 100 and one page. The clip below keeps it from ever
    // growing the file.
    switch (rng.Below(4)) {
        case 0:
            size = rng.Below(p.count) * p.size;
            break;
        case 1:
            size = rng.Below(p.b.size());
            break;
        case 2:
            size = rng.Below(100);
            break;
        default:
            size = rng.Between(100, p.size);
            break;
    }
    size = std::min(size, p.b.size());
    p.b.resize(size);
    return "truncated the file to " + std::to_string(size) + " bytes";
}

std::string AppendGarbage(Pages& p, Rng& rng) {
    // One time in three, 1 to page size - 1 bytes are added, which leaves the file ending off a
    // page boundary; otherwise one to three whole pages are added.
    const size_t extra = rng.OneIn(3) ? rng.Between(1, p.size - 1) : p.size * rng.Between(1, 3);
    for (size_t i = 0; i < extra; ++i)
        p.b.push_back(rng.Byte());
    return "appended " + std::to_string(extra) + " random bytes";
}

// ---- the file header ----

std::string SetField(Bytes& b, const char* name, size_t at, int width, uint32_t value) {
    if (width == 1 && at < b.size())
        b[at] = static_cast<uint8_t>(value);
    else if (width == 2)
        Put16(b, at, value);
    else
        Put32(b, at, value);
    return std::string("header ") + name + " (offset " + std::to_string(at) +
           ") = " + std::to_string(value);
}

std::string HeaderField(Pages& p, Rng& rng) {
    // n is the page count taken from the file's length, not from the header, so picks such as n -
    // 1 and n + 1 land just around the real end.
    const auto n = static_cast<uint32_t>(p.count);
    const uint32_t r32 = static_cast<uint32_t>(rng.Next());
    const uint32_t page = SomePage(rng, p.count);
    Bytes& b = p.b;
    // Each case targets one field of the 100-byte header at its offset, with values at and around
    // its limits plus a random one.
    switch (rng.Below(14)) {
        case 0:
            return SetField(b, "page size", 16, 2,
                            rng.Pick<uint32_t>({0, 1, 2, 256, 511, 513, 1024, 2048, 4096, 8192,
                                                32768, 65535, r32 & 0xFFFF}));
        case 1:
            return SetField(b, "page count", 28, 4,
                            rng.Pick<uint32_t>({0, 1, n - 1, n + 1, n * 2, kHugePage, kHugePage + 1,
                                                0xFFFFFFFF, r32}));
        case 2:
            return SetField(b, "freelist trunk", 32, 4,
                            rng.Pick<uint32_t>({0, 1, 2, n, n + 1, kHugePage, page, r32}));
        case 3:
            return SetField(b, "freelist count", 36, 4,
                            rng.Pick<uint32_t>({0, 1, n, kHugePage, 0xFFFFFFFF, r32}));
        case 4:
            return SetField(b, "largest root", 52, 4,
                            rng.Pick<uint32_t>({0, 1, 2, n, n + 1, kHugePage, page}));
        case 5:
            return SetField(b, "incremental vacuum", 64, 4, rng.Pick<uint32_t>({0, 1, 2, r32}));
        case 6:
            return SetField(b, "text encoding", 56, 4, rng.Pick<uint32_t>({0, 1, 2, 3, 4, r32}));
        case 7:
            return SetField(b, "reserved bytes", 20, 1,
                            rng.Pick<uint32_t>({0, 1, 16, 32, 200, 255, r32 & 0xFF}));
        case 8:
            return SetField(b, "payload fraction", 21 + rng.Below(3), 1,
                            rng.Pick<uint32_t>({0, 255, r32 & 0xFF}));
        case 9:
            return SetField(b, "schema format", 44, 4,
                            rng.Pick<uint32_t>({0, 1, 2, 3, 4, 5, 0xFFFFFFFF}));
        case 10:
            return SetField(b, "file format version", 18 + rng.Below(2), 1,
                            rng.Pick<uint32_t>({0, 1, 2, 3, 255}));
        case 11:
            return SetField(b, "magic byte", rng.Below(16), 1, r32 & 0xFF);
        case 12:
            return SetField(b, rng.OneIn(2) ? "change counter" : "version-valid-for",
                            rng.OneIn(2) ? 24 : 92, 4, r32);
        default:
            return SetField(b, rng.OneIn(2) ? "schema cookie" : "default cache size",
                            rng.OneIn(2) ? 40 : 48, 4, r32);
    }
}

// ---- b-tree pages ----

std::string BtreeHeader(Pages& p, Rng& rng) {
    const uint32_t page = SomeBtreePage(p, rng);
    if (page == 0)
        return GarbagePage(p, rng);
    const size_t h = p.Header(page);
    const uint8_t type = p.b[h];
    // Interior pages add a four-byte right child, so their cell pointer array starts 12 bytes into
    // the header rather than 8.
    const size_t headerLength = IsInterior(type) ? 12 : 8;
    const uint32_t cells = Get16(p.b, h + 3);
    const auto ps = static_cast<uint32_t>(p.size);
    const auto r16 = static_cast<uint32_t>(rng.Next() & 0xFFFF);
    const std::string where = " of " + PageText(page) + " (type " + std::to_string(type) + ")";
    const auto set = [&](const std::string& field, size_t at, int width, uint32_t value) {
        if (width == 1 && at < p.b.size())
            p.b[at] = static_cast<uint8_t>(value);
        else if (width == 2)
            Put16(p.b, at, value);
        else
            Put32(p.b, at, value);
        return field + where + " = " + std::to_string(value);
    };
    switch (rng.Below(8)) {
        case 0:
            return set("page type", h, 1,
                       rng.Pick<uint32_t>({0, 1, 2, 5, 10, 13, 255, r16 & 0xFF}));
        case 1:
            // The picks include the page size and values just below it, so a freeblock can start
            // at or past the end of the page.
            return set("first freeblock", h + 1, 2,
                       rng.Pick<uint32_t>({0, 1, 7, ps - 4, ps - 1, ps, 0xFFFF, r16}));
        case 2:
            return set("cell count", h + 3, 2,
                       rng.Pick<uint32_t>({0, 1, cells + 1, cells * 2, ps / 2, 0xFFFF, r16}));
        case 3:
            return set("cell content start", h + 5, 2,
                       rng.Pick<uint32_t>({0, 1, 8, ps - 1, 0xFFFF, r16}));
        case 4:
            return set("fragmented bytes", h + 7, 1, r16 & 0xFF);
        case 5:
            // Only interior pages have a right child; on a leaf this case falls through to damage
            // a cell pointer.
            if (IsInterior(type)) {
                const auto n = static_cast<uint32_t>(p.count);
                return set("right child", h + 8, 4,
                           rng.Pick<uint32_t>(
                               {0, 1, page, n + 1, kHugePage, 0xFFFFFFFF, SomePage(rng, p.count)}));
            }
            [[fallthrough]];
        case 6: {
            // The pointer damaged and the cell whose pointer is copied are drawn separately, so
            // "other" can make two pointers share one cell. The header's own offset is another
            // pick.
            const size_t k = rng.Below(std::max<uint32_t>(cells, 1));
            const uint32_t other =
                Get16(p.b, h + headerLength + 2 * rng.Below(std::max<uint32_t>(cells, 1)));
            return set("cell pointer " + std::to_string(k), h + headerLength + 2 * k, 2,
                       rng.Pick<uint32_t>({0, 1, static_cast<uint32_t>(h - p.Offset(page)), ps - 1,
                                           ps, 0xFFFF, other, r16}));
        }
        default: {
            // Freeblock offsets count from the page start. When no usable freeblock exists, the
            // first freeblock field is set instead; otherwise the freeblock is made to point to
            // itself or given a bad size.
            const uint32_t freeblock = Get16(p.b, h + 1);
            if (freeblock == 0 || freeblock + 4 > p.size)
                return set("first freeblock", h + 1, 2, rng.Pick<uint32_t>({8, ps / 2, r16}));
            const size_t at = p.Offset(page) + freeblock;
            if (rng.OneIn(2))
                return set("next freeblock (a loop) at " + std::to_string(freeblock), at, 2,
                           freeblock);
            return set("freeblock size", at + 2, 2, rng.Pick<uint32_t>({0, 1, 0xFFFF, r16}));
        }
    }
}

// Where the overflow page number of a cell's payload of `payload` bytes lies, counted from
// the start of the payload; 0 when the payload fits on the page.
size_t OverflowPointerAt(uint32_t usable, uint8_t type, uint64_t payload) {
    // U is the usable size and P the payload. The local maximum X is U - 35 on table leaves, else
    // (U-12)*64/255 - 23, and the minimum M is (U-12)*32/255 - 23. Past X, K = M + (P - M) % (U -
    // 4) bytes stay local if K <= X, else M bytes do. For example, U 4096, type 13 and P 5000 give
    // X 4061, M 489 and K = 489 + 4511 % 4092 = 908.
    const uint64_t maxLocal = type == 13 ? usable - 35 : (usable - 12) * 64 / 255 - 23;
    const uint64_t minLocal = (usable - 12) * 32 / 255 - 23;
    if (payload <= maxLocal)
        return 0;
    const uint64_t k = minLocal + (payload - minLocal) % (usable - 4);
    return static_cast<size_t>(k <= maxLocal ? k : minLocal);
}

std::string CellDamage(Pages& p, Rng& rng) {
    const uint32_t page = SomeBtreePage(p, rng);
    // A page of 0 means no b-tree page was found; its cell count of 0 leads to the fallback.
    const size_t h = page ? p.Header(page) : 0;
    const uint32_t cells = page ? Get16(p.b, h + 3) : 0;
    if (cells == 0)
        return BtreeHeader(p, rng);
    const uint8_t type = p.b[h];
    const size_t k = rng.Below(cells);
    // The k-th cell pointer, read just past the 8- or 12-byte header, is an offset from the start
    // of the page.
    const size_t cell = p.Offset(page) + Get16(p.b, h + (IsInterior(type) ? 12 : 8) + 2 * k);
    const std::string where = " of cell " + std::to_string(k) + " of " + PageText(page) +
                              " (type " + std::to_string(type) + ")";
    const auto n = static_cast<uint32_t>(p.count);
    const uint32_t pointer =
        rng.Pick<uint32_t>({0, 1, page, n + 1, kHugePage, SomePage(rng, p.count)});
    // A cell that starts within 13 bytes of the end of the file falls back to header damage.
    if (cell + 13 > p.b.size())
        return BtreeHeader(p, rng);
    // Table interior cells (type 5) always get the child pointer damaged; index interior cells get
    // it half the time.
    if (IsInterior(type) && (type == 5 || rng.OneIn(2))) {
        Put32(p.b, cell, pointer);
        return "child pointer" + where + " = " + std::to_string(pointer);
    }
    // Index interior cells begin with the four-byte child pointer; leaf cells begin with the
    // payload size.
    const size_t payloadAt = cell + (type == 2 ? 4 : 0);
    const Varint payload = ReadVarint(p.b, payloadAt);
    // Only table leaves carry a rowid after the payload size; elsewhere an empty Varint keeps the
    // offsets right.
    const Varint rowid = type == 13 ? ReadVarint(p.b, payloadAt + payload.length) : Varint{};
    const size_t recordAt = payloadAt + payload.length + rowid.length;
    const Varint headerSize = ReadVarint(p.b, recordAt);
    switch (rng.Below(5)) {
        case 0: {
            const uint64_t value = rng.OneIn(2) ? 0 : UINT64_MAX;
            // The new value is written over the old varint's length, so the cell's layout does not
            // shift; a length of 0 from a cut-off varint writes nothing.
            WriteVarint(p.b, payloadAt, payload.length, value);
            return std::string("payload size") + where + (value ? " = the largest" : " = 0");
        }
        case 1:
            // Other page types have no rowid and fall through to the record header size.
            if (type == 13) {
                const uint64_t value = rng.Pick<uint64_t>({0, UINT64_MAX, rng.Next()});
                WriteVarint(p.b, payloadAt + payload.length, rowid.length, value);
                return "rowid" + where + " = " + std::to_string(value) + " (saturated)";
            }
            [[fallthrough]];
        case 2:
            WriteVarint(p.b, recordAt, headerSize.length, rng.OneIn(2) ? 0 : UINT64_MAX);
            return "record header size" + where + " = 0 or the largest";
        case 3: {
            const size_t typeAt = recordAt + headerSize.length;
            const Varint serial = ReadVarint(p.b, typeAt);
            const uint64_t value = rng.Pick<uint64_t>({10, 11, UINT64_MAX, rng.Next()});
            WriteVarint(p.b, typeAt, serial.length, value);
            return "first serial type" + where + " = " + std::to_string(value) + " (saturated)";
        }
        default: {
            // The overflow pointer follows the local part of the payload, which starts after the
            // size and rowid varints. When the payload fits on the page, 16 bytes of the cell are
            // scrambled instead.
            const size_t local = OverflowPointerAt(p.Usable(), type, payload.value);
            if (local == 0 || payload.length == 0)
                return ScrambleRange(p.b, cell, std::min(p.b.size(), cell + 16), rng) + where;
            Put32(p.b, payloadAt + payload.length + rowid.length + local, pointer);
            return "overflow page number" + where + " = " + std::to_string(pointer);
        }
    }
}

std::string FreelistDamage(Pages& p, Rng& rng) {
    const uint32_t trunk = Get32(p.b, 32);
    const auto n = static_cast<uint32_t>(p.count);
    // Offset 32 holds the first trunk and 36 the freelist count. With no trunk, or one past the
    // end, both fields are made up.
    if (trunk == 0 || trunk > n) {
        const uint32_t fake = SomePage(rng, p.count);
        Put32(p.b, 32, fake);
        Put32(p.b, 36, rng.Pick<uint32_t>({1, 50, kHugePage}));
        return "header freelist trunk = " + PageText(fake) + " (a page in use), with a count";
    }
    // A trunk page holds the next trunk at offset 0, the leaf count at 4, then four-byte leaf page
    // numbers.
    const size_t at = p.Offset(trunk);
    const uint32_t leaves = Get32(p.b, at + 4);
    const uint32_t value =
        rng.Pick<uint32_t>({0, 1, trunk, n + 1, kHugePage, SomePage(rng, p.count)});
    const std::string where = " of freelist trunk " + PageText(trunk);
    switch (rng.Below(3)) {
        case 0:
            Put32(p.b, at, value);
            return "next trunk" + where + " = " + std::to_string(value);
        case 1: {
            const uint32_t count = rng.Pick<uint32_t>(
                {0xFFFFFFFF, p.Usable() / 4 - 1, p.Usable() / 4 + 5, kHugePage, leaves + 1});
            Put32(p.b, at + 4, count);
            return "leaf count" + where + " = " + std::to_string(count);
        }
        default: {
            // The leaf slot stays within both the recorded count and the trunk's capacity, and is
            // always at least slot 0.
            const size_t k = rng.Below(std::max<uint32_t>(1, std::min(leaves, p.Usable() / 4 - 2)));
            Put32(p.b, at + 8 + 4 * k, value);
            return "leaf " + std::to_string(k) + where + " = " + std::to_string(value);
        }
    }
}

std::string PointerMapDamage(Pages& p, Rng& rng) {
    // A zero largest-root field at offset 52 means the file has no pointer map, and a one-page
    // file has no page 2; in both cases the field itself is set instead.
    if (Get32(p.b, 52) == 0 || p.count < 2)
        return SetField(p.b, "largest root", 52, 4, SomePage(rng, p.count));
    // The first pointer map is page 2, with five bytes per entry: a type byte, then a four-byte
    // parent page number.
    const size_t entries = p.Usable() / 5;
    const size_t k = rng.Below(entries);
    const size_t at = p.Offset(2) + 5 * k;
    if (rng.OneIn(2)) {
        const uint32_t type = rng.Pick<uint32_t>({0, 1, 2, 3, 4, 5, 6, 255});
        if (at < p.b.size())
            p.b[at] = static_cast<uint8_t>(type);
        return "pointer map entry " + std::to_string(k) + " type = " + std::to_string(type);
    }
    const uint32_t parent = rng.Pick<uint32_t>(
        {0, 1, 2, static_cast<uint32_t>(p.count + 1), kHugePage, SomePage(rng, p.count)});
    Put32(p.b, at + 1, parent);
    return "pointer map entry " + std::to_string(k) + " parent = " + std::to_string(parent);
}

}  // namespace

// Acts only on a nonempty range that lies inside the bytes. Half the time it flips 1 to 16 single
// bits; otherwise it overwrites 1 to 64 random positions, which may repeat.
std::string ScrambleRange(Bytes& b, size_t begin, size_t end, Rng& rng) {
    if (begin >= end || end > b.size())
        return "nothing to scramble";
    const size_t length = end - begin;
    if (rng.OneIn(2)) {
        const uint64_t flips = rng.Between(1, 16);
        for (uint64_t i = 0; i < flips; ++i)
            b[begin + rng.Below(length)] ^= static_cast<uint8_t>(1u << rng.Below(8));
        return "flipped " + std::to_string(flips) + " bits";
    }
    const uint64_t count = rng.Between(1, 64);
    for (uint64_t i = 0; i < count; ++i)
        b[begin + rng.Below(length)] = rng.Byte();
    return "wrote " + std::to_string(count) + " random bytes";
}

std::string DamageMain(DatabaseFiles& files, Rng& rng) {
    if (files.main.empty())
        return "nothing left to damage in the main file";
    Pages pages(files.main, files.pageSize);
    using Op = std::string (*)(Pages&, Rng&);
    // An op listed twice is picked twice as often, so byte scrambles, header fields, b-tree
    // headers and cells each weigh 2 in 15.
    static constexpr Op kOps[] = {
        FlipsOrBytes, FlipsOrBytes,  ZeroRange,   GarbagePage,    MovePages,
        Truncate,     AppendGarbage, HeaderField, HeaderField,    BtreeHeader,
        BtreeHeader,  CellDamage,    CellDamage,  FreelistDamage, PointerMapDamage,
    };
    return kOps[rng.Below(std::size(kOps))](pages, rng);
}

std::vector<std::string> Damage(DatabaseFiles& files, Rng& rng) {
    const uint64_t roll = rng.Below(10);
    // A roll under 6 applies one damage, under 9 two, and otherwise three.
    const int count = roll < 6 ? 1 : roll < 9 ? 2 : 3;
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        // The WAL is chosen half the time when it exists, else the journal half the time when it
        // exists, else the main file. Each round rolls again, so one case can damage several
        // files.
        if (!files.wal.empty() && rng.OneIn(2))
            lines.push_back("-wal: " + DamageWal(files, rng));
        else if (!files.journal.empty() && rng.OneIn(2))
            lines.push_back("-journal: " + DamageJournal(files, rng));
        else
            lines.push_back(DamageMain(files, rng));
    }
    return lines;
}

}  // namespace rowmender::fuzz

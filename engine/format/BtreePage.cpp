// Strict reading of b-tree pages. Contract in BtreePage.h: every offset is checked
// against the usable size and the page's bad ranges before it is read; no I/O, no
// allocation beyond the cell list, no throw. Any thread.
#include "format/BtreePage.h"

#include <algorithm>
#include <utility>

#include "format/Format.h"

namespace rowmender::pages {
namespace {

constexpr uint32_t kMaxFragments = 60;

enum class CellParse { kOk, kCutByBadBytes, kInvalid };

// Reads the cell at `c.offset` from the bytes before `limit` (the usable size, or the
// start of the first bad range after the cell).
CellParse ParseCell(const uint8_t* page, uint32_t limit, bool limitIsBad, PageKind kind,
                    uint32_t usable, CellInfo& c) {
    const uint8_t* p = page + c.offset;
    const uint8_t* end = page + limit;
    const CellParse cut = limitIsBad ? CellParse::kCutByBadBytes : CellParse::kInvalid;
    uint32_t used = 0;
    if (kind == PageKind::kTableInterior || kind == PageKind::kIndexInterior) {
        if (p + 4 > end)
            return cut;
        c.child = Get32(p);
        used = 4;
    }
    if (kind == PageKind::kTableInterior) {
        uint64_t key = 0;
        const int n = GetVarint(p + used, end, key);
        if (n == 0)
            return cut;
        c.rowid = static_cast<int64_t>(key);
        c.size = used + static_cast<uint32_t>(n);
        return CellParse::kOk;
    }
    const int n = GetVarint(p + used, end, c.payloadSize);
    if (n == 0)
        return cut;
    used += static_cast<uint32_t>(n);
    if (kind == PageKind::kTableLeaf) {
        uint64_t key = 0;
        const int k = GetVarint(p + used, end, key);
        if (k == 0)
            return cut;
        c.rowid = static_cast<int64_t>(key);
        used += static_cast<uint32_t>(k);
    }
    c.payloadOffset = c.offset + used;
    c.localSize = LocalPayloadSize(c.payloadSize, usable, kind == PageKind::kTableLeaf);
    used += c.localSize;
    if (c.localSize < c.payloadSize) {
        if (c.offset + used + 4 > limit)
            return c.offset + used + 4 > usable ? CellParse::kInvalid : cut;
        c.overflowPage = Get32(page + c.offset + used);
        used += 4;
    }
    c.size = std::max<uint32_t>(used, 4);  // SQLite never gives a cell less than 4 bytes
    return CellParse::kOk;
}

bool Fail(std::string* why, const char* text) {
    if (why)
        *why = text;
    return false;
}

bool Unreadable(BtreePage& out, std::string* why, const char* text) {
    out.unreadable = true;
    return Fail(why, text);
}

using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

}  // namespace

uint32_t HeaderSize(PageKind kind) {
    return IsLeafPage(kind) ? 8 : 12;
}

const char* PageKindName(PageKind kind) {
    switch (kind) {
        case PageKind::kTableInterior:
            return "table interior";
        case PageKind::kTableLeaf:
            return "table leaf";
        case PageKind::kIndexInterior:
            return "index interior";
        case PageKind::kIndexLeaf:
            return "index leaf";
        case PageKind::kOverflow:
            return "overflow";
        case PageKind::kFreelistTrunk:
            return "freelist trunk";
        case PageKind::kFreelistLeaf:
            return "freelist leaf";
        case PageKind::kPointerMap:
            return "pointer map";
        case PageKind::kLockByte:
            return "lock byte";
        case PageKind::kUnknown:
            break;
    }
    return "unknown";
}

PageKind KindFromFlag(uint8_t flag) {
    switch (flag) {
        case 2:
            return PageKind::kIndexInterior;
        case 5:
            return PageKind::kTableInterior;
        case 10:
            return PageKind::kIndexLeaf;
        case 13:
            return PageKind::kTableLeaf;
        default:
            return PageKind::kUnknown;
    }
}

uint32_t LocalPayloadSize(uint64_t payloadSize, uint32_t usable, bool tableLeaf) {
    const uint32_t maxLocal = tableLeaf ? usable - 35 : (usable - 12) * 64 / 255 - 23;
    if (payloadSize <= maxLocal)
        return static_cast<uint32_t>(payloadSize);
    const uint32_t minLocal = (usable - 12) * 32 / 255 - 23;
    const uint64_t k = minLocal + (payloadSize - minLocal) % (usable - 4);
    return k <= maxLocal ? static_cast<uint32_t>(k) : minLocal;
}

CellRead ReadCell(const PageImage& image, uint32_t offset, uint32_t usable, PageKind kind,
                  CellInfo& out) {
    out = CellInfo{};
    out.offset = offset;
    if (!image.HasData() || offset >= usable || usable > image.bytes.size())
        return CellRead::kInvalid;
    // The readable bytes from the cell on: up to the usable size or a bad range.
    uint32_t limit = usable;
    bool limitIsBad = false;
    for (const ByteRange& r : image.bad) {
        if (r.end <= offset)
            continue;
        if (r.begin <= offset) {
            limit = offset;
        } else if (r.begin < limit) {
            limit = r.begin;
        }
        limitIsBad = limit < usable;
        break;
    }
    const CellParse parsed =
        limit == offset ? CellParse::kCutByBadBytes
                        : ParseCell(image.bytes.data(), limit, limitIsBad, kind, usable, out);
    if (parsed == CellParse::kInvalid || (parsed == CellParse::kOk && offset + out.size > usable))
        return CellRead::kInvalid;
    if (parsed == CellParse::kCutByBadBytes || !image.Readable(offset, offset + out.size)) {
        out = CellInfo{offset};
        return CellRead::kUnreadable;
    }
    out.readable = true;
    return CellRead::kOk;
}

bool ReadPageHeader(const PagePtr& image, BtreePage& out, std::string* why) {
    out = BtreePage{};
    out.image = image;
    if (!image || !image->HasData())
        return Unreadable(out, why, "the page could not be read");
    const uint8_t* page = image->bytes.data();
    const uint32_t h = image->number == 1 ? 100 : 0;
    out.headerOffset = h;
    if (!image->Readable(h, h + 8))
        return Unreadable(out, why, "the page header is unreadable");
    out.kind = KindFromFlag(page[h]);
    if (out.kind == PageKind::kUnknown)
        return Fail(why, "no b-tree page flag");
    const bool interior = !IsLeafPage(out.kind);
    if (!image->Readable(h, h + HeaderSize(out.kind)))
        return Unreadable(out, why, "the page header is unreadable");
    out.firstFreeblock = Get16(page + h + 1);
    out.cellCount = Get16(page + h + 3);
    const uint32_t rawStart = Get16(page + h + 5);
    out.contentStart = rawStart == 0 ? 65536 : rawStart;
    out.fragments = page[h + 7];
    if (interior)
        out.rightChild = Get32(page + h + 8);
    return true;
}

namespace {

// The cells the pointers name: each inside the content area, readable or dropped.
bool ReadCells(BtreePage& out, uint32_t usable, Extents& used, uint64_t& usedBytes,
               std::string* why) {
    const PageImage& image = *out.image;
    const uint32_t pointers = out.headerOffset + HeaderSize(out.kind);
    const bool interior = !IsLeafPage(out.kind);
    out.cells.resize(out.cellCount);
    for (uint32_t i = 0; i < out.cellCount; ++i) {
        CellInfo& c = out.cells[i];
        const uint32_t offset = Get16(image.bytes.data() + pointers + 2 * i);
        if (offset < out.contentStart || offset >= usable)
            return Fail(why, "a cell pointer is outside the cell content area");
        const CellRead read = ReadCell(image, offset, usable, out.kind, c);
        if (read == CellRead::kInvalid)
            return Fail(why, "a cell is malformed or runs past the usable size");
        if (read == CellRead::kUnreadable) {
            ++out.droppedCells;
            continue;
        }
        if (interior && (c.child == 0 || c.child > kMaxPageNumber))
            return Fail(why, "a child pointer is out of range");
        used.emplace_back(c.offset, c.offset + c.size);
        usedBytes += c.size;
    }
    return true;
}

// The free-block chain: forward only, in bounds.
bool ReadFreeblocks(const BtreePage& out, uint32_t usable, Extents& used, uint64_t& usedBytes,
                    std::string* why) {
    const PageImage& image = *out.image;
    uint32_t prevEnd = 0;
    for (uint32_t fb = out.firstFreeblock; fb != 0;) {
        if (fb < out.contentStart || fb < prevEnd || fb + 4 > usable)
            return Fail(why, "the free-block chain is broken");
        if (!image.Readable(fb, fb + 4))
            break;  // cannot be followed further; what came before stays checked
        const uint32_t size = Get16(image.bytes.data() + fb + 2);
        if (size < 4 || fb + size > usable)
            return Fail(why, "a free block is out of bounds");
        used.emplace_back(fb, fb + size);
        usedBytes += size;
        prevEnd = fb + size;
        const uint32_t next = Get16(image.bytes.data() + fb);
        if (next != 0 && next <= fb)
            return Fail(why, "the free-block chain goes backwards");
        fb = next;
    }
    return true;
}

bool KeysRise(const BtreePage& out) {
    bool first = true;
    int64_t last = 0;
    for (const CellInfo& c : out.cells) {
        if (!c.readable)
            continue;
        if (!first && c.rowid <= last)
            return false;
        first = false;
        last = c.rowid;
    }
    return true;
}

}  // namespace

bool ParseBtreePage(const PagePtr& image, uint32_t usable, BtreePage& out, std::string* why) {
    if (!ReadPageHeader(image, out, why))
        return false;
    const uint32_t pointersEnd = out.headerOffset + HeaderSize(out.kind) + 2 * out.cellCount;
    if (out.contentStart > usable || pointersEnd > out.contentStart)
        return Fail(why, "the cell content area is out of bounds");
    if (out.fragments > kMaxFragments)
        return Fail(why, "too many fragmented bytes");
    if (!IsLeafPage(out.kind) && (out.rightChild == 0 || out.rightChild > kMaxPageNumber))
        return Fail(why, "the right child is out of range");
    if (!image->Readable(out.headerOffset + HeaderSize(out.kind), pointersEnd))
        return Unreadable(out, why, "the cell pointers are unreadable");

    // Occupied extents of the content area: cells and free blocks, to check overlaps.
    Extents used;
    used.reserve(out.cellCount + 4);
    uint64_t usedBytes = 0;
    if (!ReadCells(out, usable, used, usedBytes, why) ||
        !ReadFreeblocks(out, usable, used, usedBytes, why))
        return false;
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); ++i)
        if (used[i].first < used[i - 1].second)
            return Fail(why, "cells overlap");
    if (out.droppedCells == 0 && usedBytes + out.fragments > usable - out.contentStart)
        return Fail(why, "the fragment count does not fit");
    if (IsTablePage(out.kind) && !KeysRise(out))
        return Fail(why, "the keys do not rise");
    return true;
}

std::vector<uint32_t> ChildPages(const BtreePage& page) {
    std::vector<uint32_t> children;
    children.reserve(page.cells.size() + 1);
    for (const CellInfo& c : page.cells)
        if (c.readable)
            children.push_back(c.child);
    children.push_back(page.rightChild);
    return children;
}

}  // namespace rowmender::pages

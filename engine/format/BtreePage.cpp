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

}  // namespace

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

bool ParseBtreePage(const PagePtr& image, uint32_t usable, BtreePage& out, std::string* why) {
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
    const uint32_t headerSize = interior ? 12 : 8;
    if (!image->Readable(h, h + headerSize))
        return Unreadable(out, why, "the page header is unreadable");
    out.firstFreeblock = Get16(page + h + 1);
    const uint32_t cellCount = Get16(page + h + 3);
    const uint32_t rawStart = Get16(page + h + 5);
    out.contentStart = rawStart == 0 ? 65536 : rawStart;
    out.fragments = page[h + 7];
    if (interior)
        out.rightChild = Get32(page + h + 8);
    const uint32_t pointersEnd = h + headerSize + 2 * cellCount;
    if (out.contentStart > usable || pointersEnd > out.contentStart)
        return Fail(why, "the cell content area is out of bounds");
    if (out.fragments > kMaxFragments)
        return Fail(why, "too many fragmented bytes");
    if (interior && (out.rightChild == 0 || out.rightChild > kMaxPageNumber))
        return Fail(why, "the right child is out of range");
    if (!image->Readable(h + headerSize, pointersEnd))
        return Unreadable(out, why, "the cell pointers are unreadable");

    // Occupied extents of the content area: cells and free blocks, to check overlaps.
    std::vector<std::pair<uint32_t, uint32_t>> used;
    used.reserve(cellCount + 4);
    uint64_t usedBytes = 0;
    out.cells.resize(cellCount);
    for (uint32_t i = 0; i < cellCount; ++i) {
        CellInfo& c = out.cells[i];
        c.offset = Get16(page + h + headerSize + 2 * i);
        if (c.offset < out.contentStart || c.offset >= usable)
            return Fail(why, "a cell pointer is outside the cell content area");
        // The readable bytes from the cell on: up to the usable size or a bad range.
        uint32_t limit = usable;
        bool limitIsBad = false;
        for (const ByteRange& r : image->bad) {
            if (r.end <= c.offset)
                continue;
            if (r.begin <= c.offset) {
                limit = c.offset;
            } else if (r.begin < limit) {
                limit = r.begin;
            }
            limitIsBad = limit < usable;
            break;
        }
        const CellParse parsed = limit == c.offset
                                     ? CellParse::kCutByBadBytes
                                     : ParseCell(page, limit, limitIsBad, out.kind, usable, c);
        if (parsed == CellParse::kInvalid)
            return Fail(why, "a cell is malformed or runs past the usable size");
        if (parsed == CellParse::kOk && c.offset + c.size > usable)
            return Fail(why, "a cell runs past the usable size");
        if (parsed == CellParse::kCutByBadBytes || !image->Readable(c.offset, c.offset + c.size)) {
            c = CellInfo{c.offset};
            ++out.droppedCells;
            continue;
        }
        if (interior && (c.child == 0 || c.child > kMaxPageNumber))
            return Fail(why, "a child pointer is out of range");
        c.readable = true;
        used.emplace_back(c.offset, c.offset + c.size);
        usedBytes += c.size;
    }

    // The free-block chain: forward only, in bounds.
    uint32_t prevEnd = 0;
    for (uint32_t fb = out.firstFreeblock; fb != 0;) {
        if (fb < out.contentStart || fb < prevEnd || fb + 4 > usable)
            return Fail(why, "the free-block chain is broken");
        if (!image->Readable(fb, fb + 4))
            break;  // cannot be followed further; what came before stays checked
        const uint32_t size = Get16(page + fb + 2);
        if (size < 4 || fb + size > usable)
            return Fail(why, "a free block is out of bounds");
        used.emplace_back(fb, fb + size);
        usedBytes += size;
        prevEnd = fb + size;
        const uint32_t next = Get16(page + fb);
        if (next != 0 && next <= fb)
            return Fail(why, "the free-block chain goes backwards");
        fb = next;
    }
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); ++i)
        if (used[i].first < used[i - 1].second)
            return Fail(why, "cells overlap");
    if (out.droppedCells == 0 && usedBytes + out.fragments > usable - out.contentStart)
        return Fail(why, "the fragment count does not fit");

    if (IsTablePage(out.kind)) {
        bool first = true;
        int64_t last = 0;
        for (const CellInfo& c : out.cells) {
            if (!c.readable)
                continue;
            if (!first && c.rowid <= last)
                return Fail(why, "the keys do not rise");
            first = false;
            last = c.rowid;
        }
    }
    return true;
}

}  // namespace rowmender::pages

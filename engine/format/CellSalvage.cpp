// The lenient reading of damaged leaf pages. Contract in CellSalvage.h: cells are
// record-shaped or not taken, each comes out once, the work is bounded by the page
// size. Any thread.
#include "format/CellSalvage.h"

#include <algorithm>
#include <map>

#include "format/Format.h"

namespace rowmender::pages {
namespace {

// A cell of a leaf takes at least 4 bytes on the page.
constexpr uint32_t kMinCell = 4;
// Body bytes of the serial types below 12 (10 and 11 are refused before use).
constexpr uint64_t kSerialSizes[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};

// The rowids of the cells in pointer order that form the longest strictly rising run
// (one of them when several are as long): indexes into `keys`.
std::vector<size_t> LongestRise(const std::vector<int64_t>& keys) {
    std::vector<size_t> tails;  // index of the smallest last key of a run of each length
    std::vector<size_t> before(keys.size(), SIZE_MAX);
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), keys[i],
                                         [&](size_t t, int64_t k) { return keys[t] < k; });
        if (at != tails.begin())
            before[i] = *(at - 1);
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<size_t> run;
    for (size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = before[i])
        run.push_back(i);
    std::reverse(run.begin(), run.end());
    return run;
}

// The free blocks the chain names, as long as it stays sound: forward, in bounds,
// readable, after `from`.
PageExtents Freeblocks(const PageImage& image, uint32_t first, uint32_t from, uint32_t usable) {
    PageExtents blocks;
    uint32_t prevEnd = from;
    for (uint32_t fb = first; fb != 0 && blocks.size() < usable / kMinCell;) {
        if (fb < prevEnd || fb + 4 > usable || !image.Readable(fb, fb + 4))
            break;
        const uint32_t size = Get16(image.bytes.data() + fb + 2);
        if (size < 4 || fb + size > usable)
            break;
        blocks.emplace_back(fb, fb + size);
        prevEnd = fb + size;
        fb = Get16(image.bytes.data() + fb);
    }
    return blocks;
}

struct Found {
    CellInfo info;
    uint32_t pointer = 0;  // index of the pointer that reached it
};

// The cells the pointers reach, each record-shaped and passing `accept`; pointers
// that reach nothing, or a cell another pointer reaches too, are counted.
std::vector<Found> FollowPointers(const PageImage& image, const BtreePage& header, uint32_t usable,
                                  uint32_t pointers, uint64_t& work, uint64_t limit,
                                  const CellFilter& accept, SalvagedLeaf& out) {
    std::vector<Found> found;
    std::vector<uint64_t> types;
    const uint32_t first = header.headerOffset + HeaderSize(header.kind);
    for (uint32_t i = 0; i < pointers && work < limit; ++i) {
        ++work;
        const uint32_t at = first + 2 * i;
        if (!image.Readable(at, at + 2)) {
            ++out.badPointers;
            continue;
        }
        Found f;
        f.pointer = i;
        const uint32_t offset = Get16(image.bytes.data() + at);
        const CellRead read = offset < first + 2 * pointers
                                  ? CellRead::kInvalid
                                  : ReadCell(image, offset, usable, header.kind, f.info);
        if (read == CellRead::kUnreadable) {
            ++out.unreadableCells;
            continue;
        }
        if (read != CellRead::kOk || !RecordShaped(image, f.info, types, work) ||
            (accept && !accept(f.info, types))) {
            ++out.badPointers;
            continue;
        }
        found.push_back(f);
    }
    // Cells that overlap (or two pointers to one cell): none of them is believed.
    std::vector<size_t> byOffset(found.size());
    for (size_t i = 0; i < found.size(); ++i)
        byOffset[i] = i;
    std::sort(byOffset.begin(), byOffset.end(),
              [&](size_t a, size_t b) { return found[a].info.offset < found[b].info.offset; });
    std::vector<bool> shared(found.size(), false);
    for (size_t k = 1; k < byOffset.size(); ++k) {
        const CellInfo& a = found[byOffset[k - 1]].info;
        const CellInfo& b = found[byOffset[k]].info;
        if (b.offset < a.offset + a.size)
            shared[byOffset[k - 1]] = shared[byOffset[k]] = true;
    }
    std::vector<Found> kept;
    for (size_t i = 0; i < found.size(); ++i)
        if (!shared[i])
            kept.push_back(found[i]);
    out.badPointers += static_cast<uint32_t>(found.size() - kept.size());
    return kept;
}

// Table leaves: pointer cells with a rowid out of range, repeated, or out of the
// longest rising run are dropped.
void CheckKeys(std::vector<Found>& cells, const KeyRange& range, SalvagedLeaf& out) {
    std::vector<Found> inRange;
    std::map<int64_t, int> seen;
    for (const Found& f : cells) {
        if (!range.Contains(f.info.rowid)) {
            ++out.outOfRange;
            out.keyless.push_back(f.info);
            continue;
        }
        ++seen[f.info.rowid];
        inRange.push_back(f);
    }
    std::vector<Found> unique;
    std::vector<int64_t> keys;
    for (const Found& f : inRange) {
        if (seen[f.info.rowid] > 1) {
            ++out.outOfOrder;
            out.keyless.push_back(f.info);
            continue;
        }
        unique.push_back(f);
        keys.push_back(f.info.rowid);
    }
    cells.clear();
    std::vector<bool> rising(unique.size(), false);
    for (size_t i : LongestRise(keys)) {
        cells.push_back(unique[i]);
        rising[i] = true;
    }
    for (size_t i = 0; i < unique.size(); ++i)
        if (!rising[i])
            out.keyless.push_back(unique[i].info);
    out.outOfOrder += static_cast<uint32_t>(unique.size() - cells.size());
}

}  // namespace

bool RecordShaped(const PageImage& image, const CellInfo& cell, std::vector<uint64_t>& types,
                  uint64_t& work) {
    // As ReadRecordTypes() checks a header, but charging only the bytes looked at: a
    // header size read from garbage claims far more than is ever read.
    types.clear();
    const uint8_t* payload = image.bytes.data() + cell.payloadOffset;
    uint64_t headerSize = 0;
    const int n = GetVarint(payload, payload + cell.localSize, headerSize);
    if (n == 0 || headerSize < static_cast<uint64_t>(n) || headerSize > cell.localSize ||
        headerSize > cell.payloadSize || headerSize > kMaxRecordHeader)
        return false;
    const uint64_t maxBody = cell.payloadSize - headerSize;
    const uint8_t* p = payload + n;
    const uint8_t* end = payload + headerSize;
    uint64_t body = 0;
    bool shaped = true;
    while (p < end) {
        uint64_t type = 0;
        const int k = GetVarint(p, end, type);
        const uint64_t size = type >= 12 ? (type - 12) / 2 : kSerialSizes[type];
        if (k == 0 || type == 10 || type == 11 || size > maxBody - body) {
            shaped = false;
            break;
        }
        body += size;
        types.push_back(type);
        p += k;
    }
    work += static_cast<uint64_t>(p - payload);
    if (!shaped || body != maxBody || types.empty()) {
        types.clear();
        return false;
    }
    return true;
}

void CarveCells(const PageImage& image, uint32_t usable, PageKind kind, uint32_t from, uint32_t to,
                const PageExtents& taken, uint64_t& work, uint64_t workLimit,
                const CellFilter& take) {
    if (!image.HasData() || !IsLeafPage(kind))
        return;
    to = std::min<uint32_t>(to, usable);
    std::vector<uint64_t> types;
    size_t t = 0;  // the first extent of `taken` that ends after `pos`
    for (uint32_t pos = from; pos + kMinCell <= to && work < workLimit;) {
        while (t < taken.size() && taken[t].second <= pos)
            ++t;
        if (t < taken.size() && taken[t].first <= pos) {
            pos = taken[t].second;
            continue;
        }
        const uint32_t room = t < taken.size() ? std::min(taken[t].first, to) : to;
        ++work;
        CellInfo c;
        if (ReadCell(image, pos, usable, kind, c) == CellRead::kOk && pos + c.size <= room &&
            RecordShaped(image, c, types, work) && take(c, types)) {
            pos += c.size;
            continue;
        }
        ++pos;
    }
}

bool SalvageLeaf(const PagePtr& image, uint32_t usable, PageKind kind, const KeyRange& range,
                 SalvagedLeaf& out, const CellFilter& accept) {
    out = SalvagedLeaf{};
    out.kind = kind;
    BtreePage header;
    if (!IsLeafPage(kind) || !ReadPageHeader(image, header) || header.kind != kind ||
        usable > image->bytes.size())
        return false;
    const bool table = kind == PageKind::kTableLeaf;
    const uint32_t first = header.headerOffset + HeaderSize(kind);
    // The content area as the header states it, when that lies after the header.
    const bool startSound = header.contentStart >= first && header.contentStart <= usable;
    const uint32_t pointerRoom = ((startSound ? header.contentStart : usable) - first) / 2;
    const uint32_t pointers = std::min(header.cellCount, pointerRoom);
    uint64_t work = 0;
    const uint64_t limit = kCarveWorkPerByte * usable;

    std::vector<Found> cells =
        FollowPointers(*image, header, usable, pointers, work, limit, accept, out);
    if (table)
        CheckKeys(cells, range, out);

    // Carving: the content area less the pointers' cells and the free blocks. Where the
    // header's content start is gone, the area starts at the lowest cell a pointer
    // reached: below it lies the unallocated gap, where deleted cells stay whole.
    uint32_t from = startSound ? header.contentStart : first;
    if (!startSound && !cells.empty()) {
        from = usable;
        for (const Found& f : cells)
            from = std::min(from, f.info.offset);
    }
    PageExtents taken = Freeblocks(*image, header.firstFreeblock, from, usable);
    std::map<int64_t, size_t> pointerKeys;
    for (const Found& f : cells) {
        taken.emplace_back(f.info.offset, f.info.offset + f.info.size);
        pointerKeys.emplace(f.info.rowid, 0);
    }
    std::sort(taken.begin(), taken.end());
    PageExtents disjoint;
    for (const auto& e : taken) {
        if (!disjoint.empty() && e.first < disjoint.back().second)
            disjoint.back().second = std::max(disjoint.back().second, e.second);
        else
            disjoint.push_back(e);
    }
    std::vector<CellInfo> carved;
    std::map<int64_t, int> carvedKeys;
    CarveCells(*image, usable, kind, from, usable, disjoint, work, limit,
               [&](const CellInfo& c, const std::vector<uint64_t>& types) {
                   // Keys out of range are not counted here: most are bytes that only
                   // look like a cell.
                   if ((table && !range.Contains(c.rowid)) || (accept && !accept(c, types)) ||
                       (table && pointerKeys.count(c.rowid)))
                       return false;
                   carved.push_back(c);
                   ++carvedKeys[c.rowid];
                   return true;
               });

    for (const Found& f : cells)
        out.cells.push_back({f.info, false});
    for (const CellInfo& c : carved) {
        if (table && carvedKeys[c.rowid] > 1) {
            ++out.outOfOrder;
            continue;
        }
        out.cells.push_back({c, true});
    }
    out.byPointer = static_cast<uint32_t>(cells.size());
    out.carved = static_cast<uint32_t>(out.cells.size()) - out.byPointer;
    if (table)
        std::sort(out.cells.begin(), out.cells.end(),
                  [](const SalvagedLeaf::Cell& a, const SalvagedLeaf::Cell& b) {
                      return a.info.rowid < b.info.rowid;
                  });
    out.whole = pointers == header.cellCount && out.byPointer == header.cellCount &&
                out.carved == 0 && out.badPointers == 0 && out.unreadableCells == 0 &&
                out.outOfRange == 0 && out.outOfOrder == 0 && work < limit;
    return true;
}

}  // namespace rowmender::pages

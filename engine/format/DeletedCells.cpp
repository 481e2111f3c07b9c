// Deleted cells read from free space, free pages and older page versions. Contract in
// DeletedCells.h: reads and decodes only; work per page bounded by its size and the
// hints. Thread ownership: as the PageSource's.
#include "format/DeletedCells.h"

#include <unordered_set>

#include <algorithm>
#include <cstring>

#include "format/CellSalvage.h"
#include "format/Format.h"
#include "format/Scan.h"

namespace rowmender::pages {
namespace {

constexpr uint8_t kTableLeafFlag = 0x0d;
// Merged cells of one free block followed from one to the next, at most.
constexpr int kMaxChainedCells = 8;
// Rebuilding may look at this many times the bytes carving may.
constexpr uint64_t kRebuildWorkFactor = 4;
// A cell's payload size and rowid take this many bytes at most where a rebuilt record may
// start: a payload under 2 MB (3 bytes) and a rowid of up to 6 bytes.
constexpr uint32_t kMaxCellPrefix = 9;

uint8_t ClassBit(uint64_t type) {
    if (type == 0)
        return 1;
    if (type == 7)
        return 4;
    if (type <= 9)
        return 2;
    return type % 2 ? 8 : 16;
}

uint64_t SizeOf(uint64_t type) {
    static constexpr uint64_t kSizes[10] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    return type < 10 ? kSizes[type] : (type - 12) / 2;
}

void AppendVarint(std::string& out, uint64_t v) {
    uint8_t buf[10];
    int n = 0;
    do {
        buf[n++] = static_cast<uint8_t>(v & 0x7f);
        v >>= 7;
    } while (v != 0 && n < 9);
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<char>(buf[i] | (i > 0 ? 0x80 : 0)));
}

// The serial type of a value of `size` bytes of class `bit`, 0 when it has none.
uint64_t TypeOfSize(uint8_t bit, uint64_t size) {
    switch (bit) {
        case 2: {
            static constexpr uint64_t kIntSizes[6] = {1, 2, 3, 4, 6, 8};
            for (uint64_t t = 0; t < 6; ++t)
                if (kIntSizes[t] == size)
                    return t + 1;
            return 0;
        }
        case 4:
            return size == 8 ? 7 : 0;
        case 8:
            return 13 + 2 * size;
        case 16:
            return 12 + 2 * size;
        default:
            return 0;
    }
}

// A 64-bit digest of a record's bytes, 8 at a time (never 0: 0 stands for no digest).
uint64_t RecordDigest(const uint8_t* p, size_t n) {
    uint64_t h = 14695981039346656037ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    for (; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    h ^= h >> 32;
    return h == 0 ? 1 : h;
}
uint64_t RecordDigest(const std::string& record) {
    return RecordDigest(reinterpret_cast<const uint8_t*>(record.data()), record.size());
}

// Valid UTF-8 without NUL: the text a rebuilt record must hold to be believed.
bool SoundUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        const size_t n = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
        if (n == 0 || c == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(text[i + k]) & 0xc0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// The serial type of field 0 of `hint` whose value takes `size` bytes: the one its
// column's classes allow (its affinity's first), 0 when none or several.
uint64_t LostType(const RecordHint& hint, uint64_t size) {
    if (size == 0)
        return 0;  // a NULL, 0, 1 or an empty text or blob: not told apart
    uint64_t chosen = 0;
    int choices = 0;
    for (uint8_t bit : {uint8_t{2}, uint8_t{4}, uint8_t{8}, uint8_t{16}}) {
        const uint64_t t = (hint.allowed[0] & bit) ? TypeOfSize(bit, size) : 0;
        if (t == 0)
            continue;
        if (bit == hint.preferred[0])
            return t;
        chosen = t;
        ++choices;
    }
    return choices == 1 ? chosen : 0;
}

// A rebuilt record is believed only with a value that is not NULL and, in a UTF-8 file,
// sound text.
bool Believable(const std::vector<Value>& values, TextEncoding encoding) {
    const bool anyValue = std::any_of(values.begin(), values.end(),
                                      [](const Value& v) { return v.type != ValueType::kNull; });
    return anyValue && (encoding != TextEncoding::kUtf8 ||
                        std::all_of(values.begin(), values.end(), [](const Value& v) {
                            return v.type != ValueType::kText || SoundUtf8(v.bytes);
                        }));
}

}  // namespace

const char* DeletedSourceName(DeletedSource source) {
    switch (source) {
        case DeletedSource::kFreeBlock:
            return "free block";
        case DeletedSource::kUnallocated:
            return "unallocated";
        case DeletedSource::kFreelistPage:
            return "freelist page";
        case DeletedSource::kOlderVersion:
            return "older version";
    }
    return "";
}

std::vector<uint32_t> TableTreeLeaves(PageSource& source, uint32_t root,
                                      std::unordered_set<uint32_t>& seen) {
    std::vector<uint32_t> leaves;
    std::vector<std::pair<uint32_t, int>> stack{{root, 0}};
    while (!stack.empty()) {
        const auto [page, depth] = stack.back();
        stack.pop_back();
        if (page < 2 || page > source.PageCount() || !source.HasBytes(page) ||
            depth > kMaxTreeDepth || !seen.insert(page).second)
            continue;
        BtreePage p;
        if (!ParseBtreePage(source.Fetch(page), source.UsableSize(), p))
            continue;
        if (p.kind == PageKind::kTableLeaf) {
            leaves.push_back(page);
        } else if (p.kind == PageKind::kTableInterior) {
            const std::vector<uint32_t> children = ChildPages(p);
            // Leaves lie on one level: when the first child is one, so are the others,
            // taken unread (the caller parses each one strictly).
            const PagePtr first = source.Fetch(children.front());
            const uint32_t flagAt = children.front() == 1 ? 100 : 0;
            const bool leafLevel = first->Readable(flagAt, flagAt + 1) &&
                                   KindFromFlag(first->bytes[flagAt]) == PageKind::kTableLeaf;
            for (uint32_t child : children) {
                if (!leafLevel)
                    stack.emplace_back(child, depth + 1);
                else if (child >= 2 && child <= source.PageCount() && source.HasBytes(child) &&
                         seen.insert(child).second)
                    leaves.push_back(child);
            }
        }
    }
    return leaves;
}

DeletedCellReader::DeletedCellReader(PageSource& source, std::vector<RecordHint> hints,
                                     std::function<bool(uint32_t)> freeLeaf)
    : source_(source), hints_(std::move(hints)), freeLeaf_(std::move(freeLeaf)) {}

bool DeletedCellReader::ReadLeafSpace(const PagePtr& image, int own, const DeletedVisitor& visit) {
    owner_ = own;
    BtreePage p;
    if (!ParseBtreePage(image, source_.UsableSize(), p) || p.kind != PageKind::kTableLeaf)
        return true;
    return ReadSpace(image, p, DeletedSource::kFreeBlock, DeletedSource::kUnallocated, own, visit);
}

bool DeletedCellReader::ReadFreePage(uint32_t page, bool trunk, const DeletedVisitor& visit) {
    owner_ = -1;
    const PagePtr image = source_.Fetch(page);
    if (!image->HasData())
        return true;
    const uint32_t usable = source_.UsableSize();
    work_ = 0;
    workLimit_ = kCarveWorkPerByte * usable;
    if (trunk) {
        if (!image->Readable(4, 8))
            return true;
        // The trunk's list overwrote the old page's first bytes; the rest is as it was.
        const uint32_t listed = std::min(Get32(image->bytes.data() + 4), usable / 4 - 2);
        return Carve(*image, 8 + 4 * listed, usable, DeletedSource::kFreelistPage, visit);
    }
    return ReadOlderImage(image, visit, DeletedSource::kFreelistPage);
}

bool DeletedCellReader::ReadOlderImage(const PagePtr& image, int owner,
                                       const DeletedVisitor& visit) {
    owner_ = owner;
    return ReadOlderImage(image, visit, DeletedSource::kOlderVersion);
}

bool DeletedCellReader::FlushRebuilt(const DeletedVisitor& visit) {
    std::deque<std::pair<uint64_t, DeletedCell>> pending;
    pending.swap(pending_);
    // The rebuilt records are far fewer than the live cells: the live cells' digests are
    // looked up among theirs, not sorted.
    std::unordered_set<uint64_t> rebuilt, live;
    rebuilt.reserve(pending.size());
    for (const auto& [digest, cell] : pending)
        if (digest != 0)
            rebuilt.insert(digest);
    for (uint64_t digest : live_)
        if (rebuilt.count(digest) > 0)
            live.insert(digest);
    for (auto& [digest, cell] : pending) {
        if (digest != 0 && live.count(digest) > 0) {
            ++copies_;
            continue;
        }
        if (!visit(cell))
            return false;
    }
    return true;
}

bool DeletedCellReader::ReadOlderImage(const PagePtr& image, const DeletedVisitor& visit,
                                       DeletedSource source) {
    if (!image->HasData() || image->number < 2)
        return true;
    const uint32_t usable = source_.UsableSize();
    BtreePage p;
    if (ParseBtreePage(image, usable, p)) {
        if (p.kind != PageKind::kTableLeaf)
            return true;
        for (const CellInfo& c : p.cells)
            if (c.readable && !Emit(*image, c, source, visit))
                return false;
        return ReadSpace(image, p, source, source, -1, visit);
    }
    // A table leaf whose header no longer holds: its cells are carved.
    if (!image->Readable(0, 1) || image->bytes[0] != kTableLeafFlag)
        return true;
    work_ = 0;
    workLimit_ = kCarveWorkPerByte * usable;
    return Carve(*image, 8, usable, source, visit);
}

bool DeletedCellReader::ReadSpace(const PagePtr& image, const BtreePage& page, DeletedSource blocks,
                                  DeletedSource gap, int own, const DeletedVisitor& visit) {
    if (blocks == DeletedSource::kFreeBlock)  // a live leaf: its cells are live rows
        for (const CellInfo& c : page.cells)
            if (c.readable && c.overflowPage == 0)
                live_.push_back(RecordDigest(image->bytes.data() + c.payloadOffset, c.localSize));
    const uint32_t usable = source_.UsableSize();
    work_ = 0;
    workLimit_ = kCarveWorkPerByte * usable;
    const uint32_t pointersEnd = page.headerOffset + HeaderSize(page.kind) + 2 * page.cellCount;
    const uint32_t contentStart =
        std::min(page.contentStart == 0 ? 65536u : page.contentStart, usable);
    if (contentStart > pointersEnd && !Carve(*image, pointersEnd, contentStart, gap, visit))
        return false;
    // The chain ParseBtreePage() checked: forward, in bounds, each block at least 4 bytes.
    const uint8_t* b = image->bytes.data();
    uint32_t blocksRead = 0;
    for (uint32_t fb = page.firstFreeblock; fb != 0 && blocksRead < usable / 4; ++blocksRead) {
        if (fb + 4 > usable || !image->Readable(fb, fb + 4))
            break;
        const uint32_t size = Get16(b + fb + 2);
        if (size < 4 || fb + size > usable)
            break;
        if (!ReadBlock(*image, fb, fb + size, blocks, own, visit))
            return false;
        const uint32_t next = Get16(b + fb);
        if (next != 0 && next < fb + size)
            break;
        fb = next;
    }
    return true;
}

bool DeletedCellReader::ReadBlock(const PageImage& image, uint32_t begin, uint32_t end,
                                  DeletedSource source, int own, const DeletedVisitor& visit) {
    if (!image.Readable(begin, end))
        return Carve(image, begin + 4, end, source, visit);
    for (uint32_t pos = begin; pos + 4 <= end;) {
        CellInfo cell;
        if (pos != begin && IntactCellAt(image, pos, end, cell)) {
            if (!Emit(image, cell, source, visit))
                return false;
            pos += cell.size;
            continue;
        }
        Rebuild r = RebuildAt(image, pos, end, own, 0);
        if (!r.ok)  // nothing certain here: what follows is carved
            return Carve(image, pos + (pos == begin ? 4 : 1), end, source, visit);
        ++rebuilt_;
        DeletedCell d;
        d.source = source;
        d.page = image.number;
        d.offset = pos;
        d.origin = image.origin;
        d.values = std::move(r.values);
        d.partial = true;
        d.hint = r.hint;
        d.note = "its first bytes were overwritten: rowid lost, record header rebuilt";
        d.valueLost = r.unknown;
        if (r.unknown)
            d.note += "; the first value's type is lost (NULL here)";
        else if (r.guessed)
            d.note += "; the first value's type told from where the block ends";
        d.owner = owner_;
        // Judged once every live cell is known: it may be a copy of one (a cell moved to
        // another page leaves its old bytes behind as a free block).
        pending_.push_back({r.unknown ? 0 : RecordDigest(r.record), std::move(d)});
        pos = r.end;
    }
    return true;
}

bool DeletedCellReader::IntactCellAt(const PageImage& image, uint32_t at, uint32_t end,
                                     CellInfo& cell) {
    std::vector<uint64_t> types;
    return ReadCell(image, at, source_.UsableSize(), PageKind::kTableLeaf, cell) == CellRead::kOk &&
           at + cell.size <= end && RecordShaped(image, cell, types, work_);
}

bool DeletedCellReader::PlausibleEnd(const PageImage& image, uint32_t at, uint32_t end, int own,
                                     int depth) {
    CellInfo cell;
    if (end - at < 4 || IntactCellAt(image, at, end, cell))
        return true;
    return depth < kMaxChainedCells && RebuildAt(image, at, end, own, depth + 1).ok;
}

DeletedCellReader::Rebuild DeletedCellReader::RebuildAt(const PageImage& image, uint32_t at,
                                                        uint32_t end, int own, int depth) {
    const size_t first = own >= 0 ? static_cast<size_t>(own) : 0;
    const size_t last = own >= 0 ? first + 1 : hints_.size();
    Rebuild plausible;
    for (size_t h = first; h < last && h < hints_.size(); ++h) {
        // The record header's size byte came after the payload size and the rowid: at
        // the third or fourth byte of the cell (lost), or further on (kept) when they
        // took more than 4 bytes together.
        for (uint32_t header = at + 2; header <= at + kMaxCellPrefix; ++header) {
            if (work_ >= workLimit_ * kRebuildWorkFactor)
                return plausible;
            Rebuild r = TryHint(image, at, end, h, header);
            if (!r.ok)
                continue;
            if (r.exact)
                return r;
            if (!plausible.ok && PlausibleEnd(image, r.end, end, own, depth))
                plausible = std::move(r);
        }
    }
    return plausible;
}

bool DeletedCellReader::ReadTypes(const PageImage& image, uint32_t at, uint32_t end,
                                  const RecordHint& hint, uint32_t header, size_t lost,
                                  std::vector<uint64_t>& types, size_t& fields, uint32_t& q) {
    const uint8_t* b = image.bytes.data();
    const auto readType = [&](uint32_t& pos, size_t i) {
        ++work_;
        uint64_t t = 0;
        const int n = GetVarint(b + pos, b + end, t);
        if (n == 0 || t == 10 || t == 11 || (ClassBit(t) & hint.allowed[i]) == 0)
            return false;
        types[i] = t;
        pos += static_cast<uint32_t>(n);
        return true;
    };
    q = at + 4;
    fields = hint.fields;
    if (header >= at + 4) {
        // The header's size survived: the record is read as stored (a record written
        // before columns were added may hold fewer fields).
        uint64_t size = 0;
        const int n = GetVarint(b + header, b + end, size);
        if (n == 0 || size < static_cast<uint64_t>(n) + 1 || size > end - header)
            return false;
        const uint32_t stop = header + static_cast<uint32_t>(size);
        q = header + static_cast<uint32_t>(n);
        for (fields = 0; q < stop; ++fields)
            if (fields == hint.fields || !readType(q, fields))
                return false;
        return q == stop;
    }
    for (size_t i = lost; i < hint.fields; ++i)
        if (!readType(q, i))
            return false;
    return q - header <= 127;  // its size was one byte
}

DeletedCellReader::Rebuild DeletedCellReader::TryHint(const PageImage& image, uint32_t at,
                                                      uint32_t end, size_t hintIndex,
                                                      uint32_t header) {
    const RecordHint& hint = hints_[hintIndex];
    // Serial types before the block header's end are lost (one, of one byte, at most).
    size_t lost = header + 1 < at + 4 ? at + 4 - (header + 1) : 0;
    Rebuild r;
    if (hint.fields <= lost || hint.allowed.size() < hint.fields ||
        hint.preferred.size() < hint.fields)
        return r;
    const uint8_t* b = image.bytes.data();
    std::vector<uint64_t> types(hint.fields, 0);
    uint32_t q = at + 4;
    size_t fields = hint.fields;
    if (!ReadTypes(image, at, end, hint, header, lost, types, fields, q))
        return r;
    if (lost == 1 && hint.rowidField == 0)
        lost = 0;  // the rowid's column: NULL
    uint64_t body = 0;
    for (size_t i = lost; i < fields; ++i) {
        body += SizeOf(types[i]);
        if (body > end - q)
            return r;
    }
    bool unknown = false;
    uint64_t firstSize = 0;
    if (lost == 1) {
        // The lost type is the one whose size makes the record end with the block.
        firstSize = end - q - body;
        const uint64_t chosen = LostType(hint, firstSize);
        if (chosen == 0) {
            unknown = true;
        } else if (chosen >= 128) {
            return r;  // a type of two bytes: the header would lie elsewhere
        } else {
            types[0] = chosen;
            r.guessed = true;
        }
    }
    // The record as it was (the unknown value left out), decoded as any record is.
    std::string record, head;
    for (size_t i = 0; i < fields; ++i)
        AppendVarint(head, unknown && i == 0 ? 0 : types[i]);
    AppendVarint(record, head.size() + 1);
    record += head;
    const uint32_t bodyStart = q + static_cast<uint32_t>(unknown ? firstSize : 0);
    const uint32_t recordEnd = q + static_cast<uint32_t>(firstSize + body);
    record.append(reinterpret_cast<const char*>(b + bodyStart), recordEnd - bodyStart);
    std::vector<Value> values;
    if (!DecodeRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size(),
                      source_.Encoding(), values))
        return r;
    if (!Believable(values, source_.Encoding()))
        return r;
    r.ok = true;
    r.end = recordEnd;
    r.exact = recordEnd == end;
    r.hint = static_cast<int>(hintIndex);
    r.values = std::move(values);
    r.record = std::move(record);
    r.unknown = unknown;
    return r;
}

bool DeletedCellReader::Carve(const PageImage& image, uint32_t from, uint32_t to,
                              DeletedSource source, const DeletedVisitor& visit) {
    bool go = true;
    CarveCells(image, source_.UsableSize(), PageKind::kTableLeaf, from, to, {}, work_, workLimit_,
               [&](const CellInfo& cell, const std::vector<uint64_t>&) {
                   if (go)
                       go = Emit(image, cell, source, visit);
                   return true;
               });
    return go;
}

bool DeletedCellReader::Emit(const PageImage& image, const CellInfo& cell, DeletedSource source,
                             const DeletedVisitor& visit) {
    DeletedCell d;
    d.source = source;
    d.page = image.number;
    d.offset = cell.offset;
    d.origin = image.origin;
    d.hasRowid = true;
    d.rowid = cell.rowid;
    d.owner = owner_;
    std::string payload;
    const bool whole = ReadChain(image, cell, payload);
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    if (!whole || !DecodeRecord(p, payload.size(), source_.Encoding(), d.values)) {
        d.values.clear();
        DecodeRecordPrefix(p, payload.size(), cell.payloadSize, source_.Encoding(), d.values);
        d.partial = true;
        d.note = whole ? "its record is damaged: the leading values only"
                       : "its overflow pages are no longer intact free pages: the leading "
                         "values only";
    }
    // Text that is no text (a NUL, broken UTF-8): later writes reached into the cell.
    if (!d.partial && source_.Encoding() == TextEncoding::kUtf8 &&
        !std::all_of(d.values.begin(), d.values.end(), [](const Value& v) {
            return v.type != ValueType::kText || SoundUtf8(v.bytes);
        })) {
        d.partial = true;
        d.note = "its text holds bytes that are no text: part of it was overwritten";
    }
    // A row of nothing but NULLs tells nothing: bytes that merely parse.
    if (std::all_of(d.values.begin(), d.values.end(),
                    [](const Value& v) { return v.type == ValueType::kNull; }))
        return true;
    return visit(d);
}

bool DeletedCellReader::ReadChain(const PageImage& image, const CellInfo& cell,
                                  std::string& payload) {
    payload.assign(reinterpret_cast<const char*>(image.bytes.data() + cell.payloadOffset),
                   cell.localSize);
    if (cell.overflowPage == 0)
        return true;
    const uint32_t per = source_.UsableSize() - 4;
    uint64_t remaining = cell.payloadSize - cell.localSize;
    // No chain longer than the pages the files hold: the payload size is a claim.
    if ((remaining + per - 1) / per > source_.PagesWithData())
        return false;
    std::unordered_set<uint32_t> seen;
    for (uint32_t next = cell.overflowPage; remaining > 0;) {
        if (next == 0 || !source_.HasBytes(next) || !freeLeaf_ || !freeLeaf_(next) ||
            !seen.insert(next).second)
            return false;
        const PagePtr page = source_.Fetch(next);
        const auto take = static_cast<uint32_t>(std::min<uint64_t>(remaining, per));
        if (!page->Readable(0, 4 + take))
            return false;
        payload.append(reinterpret_cast<const char*>(page->bytes.data() + 4), take);
        remaining -= take;
        next = Get32(page->bytes.data());
    }
    return true;
}

}  // namespace rowmender::pages

// Telling a file's page size and layout from its pages. Contract in HeaderProbe.h: a
// sample of pages per candidate size, never the whole file in memory; refuses files
// with no valid b-tree page. Thread ownership: the reader's.
#include "format/HeaderProbe.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "format/BtreePage.h"
#include "format/Format.h"
#include "format/Record.h"

namespace rowmender::pages {
namespace {

constexpr uint32_t kLeadingSample = 48;  // the first pages of the file
constexpr uint32_t kSpreadSample = 48;   // pages spread over the rest
constexpr uint32_t kMaxReserved = 255;

// What the sampled pages of one candidate page size show.
struct Evidence {
    uint32_t pageSize = 0;
    uint32_t sampled = 0;
    uint32_t valid = 0;                       // b-tree pages that fill their content area exactly
    uint32_t withRecords = 0;                 // leaves whose every local record checks
    bool page1Valid = false;                  // page 1 parses as a table page below the header
    std::map<uint32_t, uint32_t> reserved;    // reserved bytes -> pages that imply them
    std::array<uint32_t, 4> encodingVotes{};  // by TextEncoding value
    uint32_t schemaShaped = 0;                // records that name a schema type in one encoding

    uint32_t Reserved() const {
        uint32_t best = 0, votes = 0;
        for (const auto& [r, n] : reserved)
            if (n > votes) {
                best = r;
                votes = n;
            }
        return best;
    }
};

// Cells, free blocks and fragments: where the content area of a parsed page ends.
uint64_t ContentEnd(const BtreePage& page) {
    uint64_t used = page.contentStart + page.fragments;
    for (const CellInfo& c : page.cells)
        used += c.size;
    const uint8_t* bytes = page.image->bytes.data();
    for (uint32_t fb = page.firstFreeblock; fb != 0; fb = Get16(bytes + fb))
        used += Get16(bytes + fb + 2);  // the chain was checked by the parse
    return used;
}

// Parses `image` as a b-tree page whose content area ends exactly at the usable size;
// returns the reserved bytes that make it so, or -1.
int FitPage(const PagePtr& image, uint32_t pageSize, uint32_t hint, BtreePage& out) {
    for (uint32_t attempt : {0u, hint}) {
        if (!ParseBtreePage(image, pageSize - attempt, out))
            continue;
        if (out.cells.empty())
            return -1;  // an empty page proves little
        const uint64_t end = ContentEnd(out);
        if (end > pageSize || pageSize - end > kMaxReserved || pageSize - end + 480 > pageSize)
            return -1;
        const auto reserved = static_cast<uint32_t>(pageSize - end);
        if (reserved == attempt)
            return static_cast<int>(reserved);
        if (ParseBtreePage(image, pageSize - reserved, out) && ContentEnd(out) == end)
            return static_cast<int>(reserved);
        return -1;
    }
    return -1;
}

bool Equals16(const std::string& bytes, const char* ascii, bool bigEndian) {
    std::string want;
    for (const char* c = ascii; *c; ++c) {
        want += bigEndian ? '\0' : *c;
        want += bigEndian ? *c : '\0';
    }
    return bytes == want;
}

// Votes for the text encoding from the records of a valid leaf: a schema-shaped record
// names its type, other text shows where its zero bytes are.
void VoteEncoding(const BtreePage& page, Evidence& e) {
    static const char* kTypes[] = {"table", "index", "view", "trigger"};
    std::vector<Value> values;
    for (const CellInfo& c : page.cells) {
        if (c.overflowPage != 0 || !DecodeRecord(page.image->bytes.data() + c.payloadOffset,
                                                 c.localSize, TextEncoding::kUtf8, values))
            continue;
        if (values.size() == 5 && values[0].type == ValueType::kText) {
            for (const char* t : kTypes) {
                const TextEncoding found =
                    values[0].bytes == t                  ? TextEncoding::kUtf8
                    : Equals16(values[0].bytes, t, false) ? TextEncoding::kUtf16le
                    : Equals16(values[0].bytes, t, true)  ? TextEncoding::kUtf16be
                                                          : TextEncoding{};
                if (found != TextEncoding{}) {
                    e.encodingVotes[static_cast<size_t>(found)] += 1000;
                    ++e.schemaShaped;
                }
            }
        }
        for (const Value& v : values) {
            if (v.type != ValueType::kText || v.bytes.size() < 4)
                continue;
            size_t evenZeros = 0, oddZeros = 0;
            for (size_t i = 0; i < v.bytes.size(); ++i)
                if (v.bytes[i] == '\0')
                    ++(i % 2 ? oddZeros : evenZeros);
            if (evenZeros + oddZeros == 0)
                ++e.encodingVotes[static_cast<size_t>(TextEncoding::kUtf8)];
            else if (v.bytes.size() % 2 == 0 && oddZeros > 0 && evenZeros == 0)
                ++e.encodingVotes[static_cast<size_t>(TextEncoding::kUtf16le)];
            else if (v.bytes.size() % 2 == 0 && evenZeros > 0 && oddZeros == 0)
                ++e.encodingVotes[static_cast<size_t>(TextEncoding::kUtf16be)];
        }
    }
}

bool LocalRecordsCheck(const BtreePage& page) {
    if (!IsLeafPage(page.kind))
        return false;
    std::vector<uint64_t> types;
    for (const CellInfo& c : page.cells)
        if (!ReadRecordTypes(page.image->bytes.data() + c.payloadOffset, c.localSize, c.payloadSize,
                             types))
            return false;
    return true;
}

PagePtr ReadWholePage(ByteReader& reader, uint32_t page, uint32_t pageSize) {
    auto img = std::make_shared<PageImage>();
    img->number = page;
    img->bytes.assign(pageSize, 0);
    if (reader.ReadAt(int64_t{page - 1} * pageSize, img->bytes.data(), pageSize) == ReadStatus::kOk)
        img->status = PageStatus::kOk;
    else
        img->bytes.clear();
    return img;
}

uint32_t PagesOfFile(int64_t size, uint32_t pageSize) {
    return static_cast<uint32_t>(
        std::min<int64_t>((size + pageSize - 1) / pageSize, kMaxPageNumber));
}

Evidence Sample(ByteReader& reader, int64_t size, uint32_t pageSize, uint32_t reservedHint) {
    Evidence e;
    e.pageSize = pageSize;
    const uint32_t count = PagesOfFile(size, pageSize);
    std::vector<uint32_t> pages;
    for (uint32_t p = 1; p <= std::min(count, kLeadingSample); ++p)
        pages.push_back(p);
    if (count > kLeadingSample) {
        const uint32_t rest = count - kLeadingSample;
        for (uint32_t i = 0; i < kSpreadSample && i < rest; ++i)
            pages.push_back(
                kLeadingSample + 1 +
                static_cast<uint32_t>(uint64_t{rest} * i / std::min(rest, kSpreadSample)));
        pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    }
    for (uint32_t p : pages) {
        const PagePtr image = ReadWholePage(reader, p, pageSize);
        if (!image->HasData())
            continue;
        ++e.sampled;
        BtreePage page;
        if (p == 1 && ParseBtreePage(image, pageSize - reservedHint, page) &&
            IsTablePage(page.kind))
            e.page1Valid = true;
        const uint32_t hint = e.reserved.empty() ? reservedHint : e.Reserved();
        const int reserved = FitPage(image, pageSize, hint, page);
        if (reserved < 0)
            continue;
        ++e.valid;
        ++e.reserved[static_cast<uint32_t>(reserved)];
        if (LocalRecordsCheck(page)) {
            ++e.withRecords;
            if (page.kind == PageKind::kTableLeaf)
                VoteEncoding(page, e);
        }
    }
    return e;
}

bool Convincing(const Evidence& e, uint32_t pageCount) {
    if (e.withRecords == 0)
        return false;
    return e.valid >= 2 || pageCount <= 2;
}

// Pointer-map pages: page 2 of an auto-vacuum file lists, for each page after it, a
// type of 1 to 5 and a parent. Returns the largest root page they name (0: none).
uint32_t FindPointerMap(ByteReader& reader, uint32_t pageSize, uint32_t usable, uint32_t count,
                        std::vector<std::string>& notes) {
    if (count < 4)
        return 0;
    const uint32_t perMap = usable / 5;
    const uint32_t lockByte = LockBytePage(pageSize);
    uint32_t largestRoot = 0, checked = 0;
    for (uint32_t map = 2; map <= count; map += perMap + 1) {
        if (map == lockByte)
            ++map;
        const PagePtr image = ReadWholePage(reader, map, pageSize);
        if (!image->HasData()) {
            if (map == 2)
                return 0;
            continue;
        }
        for (uint32_t i = 0; i < perMap && map + 1 + i <= count; ++i) {
            const uint32_t page = map + 1 + i;
            const uint8_t* entry = image->bytes.data() + 5 * i;
            const uint8_t type = entry[0];
            const uint32_t parent = Get32(entry + 1);
            const bool ok = (type == 1 || type == 2)
                                ? parent == 0
                                : (type >= 3 && type <= 5 && parent >= 1 && parent <= count);
            if (!ok && page != lockByte) {
                if (map == 2)
                    return 0;  // page 2 is no pointer map: not an auto-vacuum file
                continue;
            }
            ++checked;
            if (type == 1)
                largestRoot = std::max(largestRoot, page);
        }
    }
    if (checked < 2 || largestRoot == 0)
        return 0;
    notes.push_back("auto-vacuum: page 2 is a pointer map; largest root page " +
                    std::to_string(largestRoot));
    return largestRoot;
}

// The freelist: trunk pages told by their shape (next trunk, leaf count, leaf pages in
// range and distinct), used only when they form exactly one chain.
void FindFreelist(ByteReader& reader, uint32_t pageSize, uint32_t usable, uint32_t count,
                  bool autoVacuum, HeaderProbe& out) {
    struct Trunk {
        uint32_t next, leaves;
    };
    const uint32_t maxLeaves = usable / 4 - 2;
    const uint32_t perMap = usable / 5 + 1;
    const uint32_t lockByte = LockBytePage(pageSize);
    std::unordered_map<uint32_t, Trunk> trunks;
    std::vector<uint8_t> buffer;
    for (uint32_t p = 2; p <= count; ++p) {
        uint32_t map = (p - 2) / perMap * perMap + 2;
        if (map == lockByte)
            ++map;
        if (p == lockByte || (autoVacuum && map == p))
            continue;
        uint8_t head[8];
        if (reader.ReadAt(int64_t{p - 1} * pageSize, head, sizeof head) != ReadStatus::kOk)
            continue;
        const uint32_t next = Get32(head), leaves = Get32(head + 4);
        if (leaves < 1 || leaves > maxLeaves || next == 1 || next > count || next == p)
            continue;
        buffer.resize(4 * size_t{leaves});
        if (reader.ReadAt(int64_t{p - 1} * pageSize + 8, buffer.data(), buffer.size()) !=
            ReadStatus::kOk)
            continue;
        std::unordered_set<uint32_t> seen;
        bool ok = true;
        for (uint32_t i = 0; i < leaves && ok; ++i) {
            const uint32_t leaf = Get32(buffer.data() + 4 * i);
            ok = leaf >= 2 && leaf <= count && leaf != p && seen.insert(leaf).second;
        }
        if (ok)
            trunks[p] = {next, leaves};
    }
    // A trunk two others point at joins two chains: there is no single freelist, and
    // walking every chain through the shared part would cost chains times its length.
    std::unordered_set<uint32_t> pointedAt;
    for (const auto& [page, t] : trunks)
        if (t.next != 0 && !pointedAt.insert(t.next).second) {
            out.assumptions.push_back(
                "several chains of pages look like freelists: none is "
                "used, so deleted pages may read as pages no tree reached");
            return;
        }
    std::vector<std::pair<uint32_t, uint32_t>> chains;  // head, pages
    for (const auto& [page, t] : trunks) {
        if (pointedAt.count(page))
            continue;
        uint32_t pages = 0, at = page;
        std::unordered_set<uint32_t> visited;
        bool whole = true;
        while (at != 0) {
            const auto it = trunks.find(at);
            if (it == trunks.end() || !visited.insert(at).second) {
                whole = false;
                break;
            }
            pages += 1 + it->second.leaves;
            at = it->second.next;
        }
        if (whole)
            chains.emplace_back(page, pages);
    }
    if (chains.size() == 1) {
        out.firstFreelistTrunk = chains[0].first;
        out.freelistPages = chains[0].second;
        out.assumptions.push_back("freelist: " + std::to_string(chains[0].second) +
                                  " free page(s) from trunk page " +
                                  std::to_string(chains[0].first) + " (found by its shape)");
    } else if (chains.empty()) {
        out.assumptions.push_back("no freelist found");
    } else {
        out.assumptions.push_back(std::to_string(chains.size()) +
                                  " chains of pages look like freelists: none is used, so "
                                  "deleted pages may read as pages no tree reached");
    }
}

const char* EncodingName(TextEncoding e) {
    switch (e) {
        case TextEncoding::kUtf16le:
            return "UTF-16le";
        case TextEncoding::kUtf16be:
            return "UTF-16be";
        case TextEncoding::kUtf8:
            break;
    }
    return "UTF-8";
}

}  // namespace

PageSourceOptions HeaderProbe::Options(size_t cachePages) const {
    PageSourceOptions o;
    o.cachePages = cachePages;
    if (verdict != Verdict::kAssumed)
        return o;
    o.ignoreHeader = true;
    o.fallbackPageSize = pageSize;
    o.fallbackReservedBytes = reservedBytes;
    o.fallbackEncoding = encoding;
    o.fallbackLargestRootPage = largestRootPage;
    o.fallbackFirstFreelistTrunk = firstFreelistTrunk;
    o.fallbackFreelistPages = freelistPages;
    return o;
}

namespace {

HeaderProbe FromHeader(const DatabaseHeader& header, const Evidence& e, int64_t size) {
    HeaderProbe out;
    out.verdict = HeaderProbe::Verdict::kHeaderValid;
    out.pageSize = header.pageSize;
    out.reservedBytes = header.reservedBytes;
    out.encoding = header.encoding;
    out.pageCount =
        header.headerPageCountValid ? header.headerPageCount : PagesOfFile(size, header.pageSize);
    out.largestRootPage = header.largestRootPage;
    out.firstFreelistTrunk = header.firstFreelistTrunk;
    out.freelistPages = header.freelistPages;
    out.pagesSampled = e.sampled;
    out.validPages = e.valid;
    return out;
}

// The page size the most sampled pages agree on, of those that convince; none (page
// size 0) when no size does.
Evidence BestPageSize(ByteReader& main, int64_t size) {
    Evidence best;
    for (uint32_t pageSize = kMinPageSize; pageSize <= kMaxPageSize; pageSize *= 2) {
        if (pageSize > size)
            break;
        Evidence e = Sample(main, size, pageSize, 0);
        if (!Convincing(e, PagesOfFile(size, pageSize)))
            continue;
        if (e.valid > best.valid)
            best = std::move(e);
    }
    return best;
}

// The layout told from the pages alone, each assumption stated.
void AssumeFromPages(ByteReader& main, int64_t size, const Evidence& best, HeaderProbe& out) {
    out.verdict = HeaderProbe::Verdict::kAssumed;
    out.pageSize = best.pageSize;
    out.reservedBytes = best.Reserved();
    out.pageCount = PagesOfFile(size, best.pageSize);
    out.pagesSampled = best.sampled;
    out.validPages = best.valid;
    out.assumptions.push_back("page size " + std::to_string(out.pageSize) + " bytes (" +
                              std::to_string(best.valid) + " of " + std::to_string(best.sampled) +
                              " pages sampled are valid b-tree pages at that size)");
    out.assumptions.push_back(out.reservedBytes == 0
                                  ? std::string("no reserved bytes at the end of each page")
                                  : std::to_string(out.reservedBytes) +
                                        " reserved bytes at the end of each page");
    size_t encoding = static_cast<size_t>(TextEncoding::kUtf8);
    for (size_t i = 1; i < best.encodingVotes.size(); ++i)
        if (best.encodingVotes[i] > best.encodingVotes[encoding])
            encoding = i;
    out.encoding = static_cast<TextEncoding>(encoding);
    out.assumptions.push_back(std::string("text encoding ") + EncodingName(out.encoding) +
                              (best.encodingVotes[encoding] == 0 ? " (no text found to tell)"
                               : best.schemaShaped > 0           ? " (from schema records)"
                                                                 : " (from the text found)"));
    out.assumptions.push_back(std::to_string(out.pageCount) + " pages (from the file's size)");
    const uint32_t usable = out.pageSize - out.reservedBytes;
    out.largestRootPage =
        FindPointerMap(main, out.pageSize, usable, out.pageCount, out.assumptions);
    FindFreelist(main, out.pageSize, usable, out.pageCount, out.largestRootPage != 0, out);
}

}  // namespace

HeaderProbe ProbeHeader(ByteReader& main) {
    HeaderProbe out;
    const int64_t size = main.Size();
    if (size < kMinPageSize) {
        out.message = kNoSqliteStructure;
        return out;
    }
    uint8_t raw[100];
    DatabaseHeader header;
    const ReadStatus headerRead = main.ReadAt(0, raw, sizeof raw);
    const bool headerValid = headerRead == ReadStatus::kOk && PageSource::ParseHeader(raw, header);
    // The header's page size holds when sampled pages fill their content area exactly
    // at that size. When none does, every size is tried: a header whose only fault is its
    // page-size field must not make every page read at the wrong offsets. Page 1 parsing
    // below the header is enough only when no other size fits better.
    Evidence headerEvidence;
    if (headerValid && header.pageSize <= size)
        headerEvidence = Sample(main, size, header.pageSize, header.reservedBytes);
    if (headerEvidence.valid > 0)
        return FromHeader(header, headerEvidence, size);

    const Evidence best = BestPageSize(main, size);
    if (best.pageSize == 0 || (best.pageSize == header.pageSize && headerValid)) {
        if (headerEvidence.page1Valid || headerEvidence.valid > 0)
            return FromHeader(header, headerEvidence, size);
        out.message = kNoSqliteStructure;
        return out;
    }
    if (headerRead != ReadStatus::kOk)
        out.message = "the database header is unreadable";
    else if (!headerValid)
        out.message = "the database header is damaged";
    else
        out.message = "the database header names a page size of " +
                      std::to_string(header.pageSize) + " bytes, which no page agrees with";
    AssumeFromPages(main, size, best, out);
    return out;
}

}  // namespace rowmender::pages

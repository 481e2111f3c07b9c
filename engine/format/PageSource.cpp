// Pages as SQLite would see them. Contract in PageSource.h: Fetch() never fails and
// never returns unread bytes as data; memory is the LRU cache, the sidecar maps and
// the bad ranges of damaged pages. Thread ownership: one thread at a time.
#include "format/PageSource.h"

#include <algorithm>
#include <cstring>

#include "format/Format.h"

namespace rowmender::pages {
namespace {

// Retries step through a page in pieces of this size; every valid page size is a power of two of
// at least 512, so the pieces tile the page exactly (a 4096-byte page is 8 pieces).
constexpr uint32_t kRetryPiece = 512;
// The comparison below covers all 16 bytes, so the terminating NUL must match too.
constexpr char kMagic[16] = "SQLite format 3";  // with its NUL: 16 bytes

bool ValidPageSize(uint32_t size) {
    return size >= kMinPageSize && size <= kMaxPageSize && IsPowerOfTwo(size);
}

// Appends [begin, end) to the list, merging it into the last range when they touch; ReadImage
// calls it in ascending order, so [808,1024) followed by [1024,1536) becomes [808,1536). Empty
// ranges are dropped.
void AddBad(std::vector<ByteRange>& bad, uint32_t begin, uint32_t end) {
    if (begin >= end)
        return;
    if (!bad.empty() && bad.back().end == begin)
        bad.back().end = end;
    else
        bad.push_back({begin, end});
}

}  // namespace

// True only when the half-open range lies inside the image and overlaps no bad range; a range
// ending exactly where a bad one begins is still readable.
bool PageImage::Readable(uint32_t begin, uint32_t end) const {
    if (!HasData() || begin > end || end > bytes.size())
        return false;
    for (const ByteRange& r : bad)
        if (begin < r.end && end > r.begin)
            return false;
    return true;
}

// Accepts only a header SQLite itself would open: magic, a valid page size, read and write
// versions 1 or 2, the fixed payload fractions 64/32/32, at least 480 usable bytes, and an
// encoding of 0 to 3.
bool PageSource::ParseHeader(const uint8_t* p, DatabaseHeader& h) {
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0)
        return false;
    const uint32_t raw = Get16(p + 16);
    // The 16-bit field cannot hold 65536, so the value 1 stands for it.
    h.pageSize = raw == 1 ? kMaxPageSize : raw;
    h.reservedBytes = p[20];
    // Read version above 2: SQLite itself refuses the file; so do we.
    if (!ValidPageSize(h.pageSize) || p[18] < 1 || p[18] > 2 || p[19] < 1 || p[19] > 2)
        return false;
    if (p[21] != 64 || p[22] != 32 || p[23] != 32)
        return false;
    h.usableSize = h.pageSize - h.reservedBytes;
    if (h.usableSize < 480)
        return false;
    const uint32_t encoding = Get32(p + 56);
    if (encoding > 3)
        return false;
    // An encoding of 0 is read as UTF-8; the values 1 to 3 are cast directly to TextEncoding.
    h.encoding = encoding == 0 ? TextEncoding::kUtf8 : static_cast<TextEncoding>(encoding);
    h.headerPageCount = Get32(p + 28);
    // The stored page count is trusted only when the change counter at offset 24 equals the
    // version-valid-for number at offset 92.
    h.headerPageCountValid = h.headerPageCount > 0 && h.headerPageCount <= kMaxPageNumber &&
                             std::memcmp(p + 24, p + 92, 4) == 0;
    h.firstFreelistTrunk = Get32(p + 32);
    h.freelistPages = Get32(p + 36);
    h.schemaFormat = Get32(p + 44);
    h.largestRootPage = Get32(p + 52);
    h.valid = true;
    return true;
}

// The page size comes from the first of these that gives one: the file's own header (unless
// ignoreHeader is set), the fallback when ignoreHeader is set, the WAL, the journal, and finally
// the fallback. The three steps at the end must run in order: SettleHeader fetches page 1 through
// the sidecars that ReadSidecars loaded, and SettlePageCount then drops that fetch from the cache.
std::unique_ptr<PageSource> PageSource::Open(std::unique_ptr<ByteReader> main,
                                             std::unique_ptr<ByteReader> wal,
                                             std::unique_ptr<ByteReader> journal,
                                             const PageSourceOptions& options, std::string* error) {
    if (!main) {
        if (error)
            *error = "no database file to read";
        return nullptr;
    }
    std::unique_ptr<PageSource> src(new PageSource());
    // The cache never holds fewer than 8 pages, whatever the options ask for.
    src->cacheLimit_ = std::max<size_t>(options.cachePages, 8);
    src->mainSize_ = std::max<int64_t>(main->Size(), 0);
    src->main_ = std::move(main);

    uint8_t raw[100];
    DatabaseHeader rawHeader;
    const bool rawOk = !options.ignoreHeader &&
                       src->main_->ReadAt(0, raw, sizeof raw) == ReadStatus::kOk &&
                       ParseHeader(raw, rawHeader);
    uint32_t pageSize = rawOk ? rawHeader.pageSize : 0;
    if (options.ignoreHeader && ValidPageSize(options.fallbackPageSize))
        pageSize = options.fallbackPageSize;
    if (!pageSize && wal)
        pageSize = WalPageSize(*wal);
    if (!pageSize && journal)
        pageSize = JournalPageSize(*journal);
    if (!pageSize && ValidPageSize(options.fallbackPageSize))
        pageSize = options.fallbackPageSize;
    if (!pageSize) {
        if (error)
            *error = "the file has no usable header and no page size is known";
        return nullptr;
    }
    src->ReadSidecars(std::move(wal), std::move(journal), pageSize);
    src->SettleHeader(options, rawOk ? &rawHeader : nullptr, pageSize);
    src->SettlePageCount(pageSize);
    return src;
}

// A sidecar reader is kept only when its overlay is usable, so ReadPage finds an overlay entry
// only where a reader exists. The provisional header sets usableSize equal to pageSize, which is
// all ReadPage needs to fetch page 1.
void PageSource::ReadSidecars(std::unique_ptr<ByteReader> wal, std::unique_ptr<ByteReader> journal,
                              uint32_t pageSize) {
    // SQLite rolls back a journal only over a file that is not empty.
    if (journal && mainSize_ > 0) {
        journal_ = ReadJournal(*journal, pageSize);
        if (journal_.valid)
            journalReader_ = std::move(journal);
    }
    if (wal) {
        wal_ = ReadWal(*wal, pageSize);
        if (wal_.valid || !wal_.older.empty())
            walReader_ = std::move(wal);
    }
    header_.pageSize = pageSize;
    header_.usableSize = pageSize;
    // The last page any source holds: a WAL frame or journal record may name a page beyond the end
    // of the main file.
    uint32_t last = MainPagesOfSize(pageSize);
    for (const auto& entry : wal_.pageOffset)
        last = std::max(last, entry.first);
    for (const auto& entry : journal_.pageOffset)
        last = std::max(last, entry.first);
    lastPageInFile_ = last;
}

// Ceiling division: a 10000-byte file with 4096-byte pages has 3 pages. The result is capped at
// kMaxPageNumber.
uint32_t PageSource::MainPagesOfSize(uint32_t pageSize) const {
    return static_cast<uint32_t>(
        std::min<int64_t>((mainSize_ + pageSize - 1) / pageSize, kMaxPageNumber));
}

// The header that wins is, in order: page 1 as the sidecars leave it (only if its page size
// agrees), the main file's raw header, and finally the fallback options.
void PageSource::SettleHeader(const PageSourceOptions& options, const DatabaseHeader* raw,
                              uint32_t pageSize) {
    // Page 1 as the sidecars leave it carries the header that counts.
    pageCount_ = std::max<uint32_t>(lastPageInFile_, 1);
    const PagePtr page1 = Fetch(1);
    DatabaseHeader h;
    if (!options.ignoreHeader && page1->Readable(0, 100) && ParseHeader(page1->bytes.data(), h) &&
        h.pageSize == pageSize) {
        header_ = h;
    } else if (raw) {
        header_ = *raw;
    } else {
        h = DatabaseHeader{};
        h.pageSize = pageSize;
        // The clamp keeps at least 480 usable bytes; with 512-byte pages, at most 32 reserved
        // bytes are allowed.
        h.reservedBytes =
            static_cast<uint8_t>(std::min<uint32_t>(options.fallbackReservedBytes, pageSize - 480));
        h.usableSize = pageSize - h.reservedBytes;
        h.encoding = options.fallbackEncoding;
        h.largestRootPage = options.fallbackLargestRootPage;
        h.firstFreelistTrunk = options.fallbackFirstFreelistTrunk;
        h.freelistPages = options.fallbackFreelistPages;
        header_ = h;
    }
}

// The page count is taken from, in order: the WAL's database size, the journal's original count,
// the header's count when valid, and finally the file's size.
void PageSource::SettlePageCount(uint32_t pageSize) {
    uint32_t count = 0;
    if (wal_.valid)
        count = wal_.databaseSize;
    else if (journal_.valid)
        count = journal_.originalPageCount;
    else if (header_.headerPageCountValid)
        count = header_.headerPageCount;
    else
        count = MainPagesOfSize(pageSize);
    pageCount_ = count;
    // Only the first mainPages_ pages are read from the main file; pages above that exist only
    // where sidecarBeyond_ lists them.
    mainPages_ = std::min(count, MainPagesOfSize(pageSize));
    for (const auto* overlay : {&wal_.pageOffset, &journal_.pageOffset})
        for (const auto& entry : *overlay)
            if (entry.first > mainPages_ && entry.first <= count)
                sidecarBeyond_.push_back(entry.first);
    std::sort(sidecarBeyond_.begin(), sidecarBeyond_.end());
    sidecarBeyond_.erase(std::unique(sidecarBeyond_.begin(), sidecarBeyond_.end()),
                         sidecarBeyond_.end());
    // Page 1 was read while the count was not known: nothing read so far is kept.
    lru_.clear();
    cache_.clear();
    badRanges_.clear();
}

std::unique_ptr<PageSource> PageSource::OpenPath(const std::string& path, const char* vfsName,
                                                 const PageSourceOptions& options,
                                                 std::string* error) {
    using Kind = VfsFileReader::FileKind;
    std::unique_ptr<ByteReader> main =
        VfsFileReader::Open(path, vfsName, Kind::kMainDatabase, error);
    if (!main)
        return nullptr;
    // Missing or empty sidecars are passed on as null, and their open errors are not reported.
    auto sidecar = [&](Kind kind) -> std::unique_ptr<ByteReader> {
        std::unique_ptr<ByteReader> r = VfsFileReader::Open(path, vfsName, kind);
        if (r && r->Size() > 0)
            return r;
        return nullptr;
    };
    return Open(std::move(main), sidecar(Kind::kWal), sidecar(Kind::kJournal), options, error);
}

uint32_t PageSource::PagesWithData() const {
    return mainPages_ + static_cast<uint32_t>(sidecarBeyond_.size());
}

// Pages 1 to mainPages_ advance one at a time; past that, the next page comes from sidecarBeyond_,
// and 0 means there is none. Example: with mainPages_ = 10 and sidecarBeyond_ = {14, 20}, the
// sequence is 10 → 14 → 20 → 0.
uint32_t PageSource::NextPageWithData(uint32_t page) const {
    if (page < mainPages_)
        return page + 1;
    const auto it = std::upper_bound(sidecarBeyond_.begin(), sidecarBeyond_.end(), page);
    return it == sidecarBeyond_.end() ? 0 : *it;
}

bool PageSource::HasBytes(uint32_t page) const {
    return (page >= 1 && page <= mainPages_) ||
           std::binary_search(sidecarBeyond_.begin(), sidecarBeyond_.end(), page);
}

bool PageSource::IsLockBytePage(uint32_t page) const {
    return page == LockBytePage(header_.pageSize);
}

// Only an auto-vacuum file (largestRootPage nonzero) has pointer maps. Each map covers usable/5
// pages plus itself. With 4096 usable bytes, perMap is 820, so the maps are at 2, 822, 1642 and so
// on. A map whose slot falls on the lock-byte page moves to the page after it.
bool PageSource::IsPointerMapPage(uint32_t page) const {
    if (header_.largestRootPage == 0 || page < 2)
        return false;
    const uint32_t perMap = header_.usableSize / 5 + 1;
    uint32_t map = (page - 2) / perMap * perMap + 2;
    if (IsLockBytePage(map))
        ++map;
    return map == page;
}

// Every result is cached, out-of-range and cut-off images included. A hit moves to the front of
// the list; a miss evicts from the back until the cache is within the limit. A caller's PagePtr
// keeps an evicted image alive.
PagePtr PageSource::Fetch(uint32_t page) {
    const auto hit = cache_.find(page);
    if (hit != cache_.end()) {
        lru_.splice(lru_.begin(), lru_, hit->second);
        return lru_.front();
    }
    PagePtr image = ReadPage(page);
    lru_.push_front(image);
    cache_[page] = lru_.begin();
    while (lru_.size() > cacheLimit_) {
        cache_.erase(lru_.back()->number);
        lru_.pop_back();
    }
    return image;
}

// A WAL frame takes precedence over a journal record, which takes precedence over the main file. A
// main-file page that starts past the end of the file is marked cut off without any read.
PagePtr PageSource::ReadPage(uint32_t page) {
    auto img = std::make_shared<PageImage>();
    img->number = page;
    if (page == 0 || page > pageCount_)
        return img;  // kOutOfRange
    const uint32_t ps = header_.pageSize;
    ByteReader* reader = main_.get();
    int64_t offset = int64_t{page - 1} * ps;
    if (auto w = wal_.pageOffset.find(page); w != wal_.pageOffset.end()) {
        reader = walReader_.get();
        offset = w->second;
        img->origin = PageOrigin::kWal;
    } else if (auto j = journal_.pageOffset.find(page); j != journal_.pageOffset.end()) {
        reader = journalReader_.get();
        offset = j->second;
        img->origin = PageOrigin::kJournal;
    } else if (offset >= mainSize_) {
        img->status = PageStatus::kCutOff;
        img->cutOff = true;
        return img;
    }
    ReadImage(*img, reader, offset);
    if (img->status == PageStatus::kPartial || img->status == PageStatus::kUnreadable)
        badRanges_[page] = img->bad;
    return img;
}

// Older images are the superseded WAL frames (only when the WAL reader was kept) and the main
// file's copy of each WAL-overridden page within mainPages_, excluding the lock-byte page.
std::vector<PageSource::OlderImage> PageSource::OlderImages() const {
    std::vector<OlderImage> out;
    if (walReader_)
        for (const WalOverlay::Frame& f : wal_.older)
            out.push_back({f.page, PageOrigin::kWal, f.offset});
    for (const auto& [page, offset] : wal_.pageOffset)
        if (page <= mainPages_ && !IsLockBytePage(page))
            out.push_back({page, PageOrigin::kMainFile, int64_t{page - 1} * header_.pageSize});
    return out;
}

// These reads bypass the cache and leave badRanges_ untouched.
PagePtr PageSource::FetchOlder(const OlderImage& older) {
    auto img = std::make_shared<PageImage>();
    img->number = older.page;
    img->origin = older.origin;
    ByteReader* reader = older.origin == PageOrigin::kWal ? walReader_.get() : main_.get();
    if (!reader || older.page == 0)
        return img;
    ReadImage(*img, reader, older.offset);
    return img;
}

// Example: a 4096-byte page at offset 8192 in a 9000-byte file, if reads past the end return
// kShort. The first piece reads whole; the second keeps 9000 − 8704 = 296 bytes; the rest is
// zeroed. The bad list becomes the single range [808,4096), good is 808, and the status is
// kPartial.
void PageSource::ReadImage(PageImage& image, ByteReader* reader, int64_t offset) {
    const uint32_t ps = header_.pageSize;
    image.bytes.assign(ps, 0);
    if (reader->ReadAt(offset, image.bytes.data(), ps) == ReadStatus::kOk) {
        image.status = PageStatus::kOk;
        return;
    }
    // Retry in pieces: keep what reads, list the rest.
    const int64_t size = reader->Size();
    uint32_t ioBad = 0, good = 0;
    for (uint32_t pos = 0; pos < ps; pos += kRetryPiece) {
        uint8_t* piece = image.bytes.data() + pos;
        const ReadStatus s = reader->ReadAt(offset + pos, piece, kRetryPiece);
        if (s == ReadStatus::kOk) {
            good += kRetryPiece;
            continue;
        }
        uint32_t valid = 0;
        if (s == ReadStatus::kShort) {
            valid = static_cast<uint32_t>(
                std::clamp<int64_t>(size - (offset + pos), 0, int64_t{kRetryPiece}));
            image.cutOff = true;
            good += valid;
        } else {
            ioBad += kRetryPiece;
        }
        std::memset(piece + valid, 0, kRetryPiece - valid);
        AddBad(image.bad, pos + valid, pos + kRetryPiece);
    }
    // Any good byte makes the page partial. With none, an I/O error makes it unreadable; otherwise
    // it is cut off.
    if (good > 0)
        image.status = PageStatus::kPartial;
    else
        image.status = ioBad > 0 ? PageStatus::kUnreadable : PageStatus::kCutOff;
    if (!image.HasData())
        image.bytes.clear();
}

}  // namespace rowmender::pages

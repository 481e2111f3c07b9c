// Pages of a database file as SQLite would see them, with the damage each page has.
//
// Contract:
// - Open() reads the header of page 1 (magic, page size, reserved bytes, payload
//   fractions, text encoding, freelist, auto-vacuum) and applies a valid -wal (its
//   committed frames win over the main file, its last commit gives the database size)
//   or a hot -journal (its original images win, its header gives the size). It fails
//   only when no page size can be found: the header is unusable and no sidecar or
//   fallback names one.
// - Fetch() never fails: the page comes back with a status. An unreadable page is
//   retried in 512-byte pieces; pieces that read are kept, the others are zeros and
//   listed as bad ranges. Bytes past the end of the file are bad as well. A page
//   whose pieces all fail is kUnreadable, one wholly past the end kCutOff. Bytes in
//   a bad range must never be decoded as data.
// - Memory: a small LRU cache of page images (shared, so a caller may hold a page
//   past its eviction), the sidecars' maps (one entry per page they hold) and a list
//   of bad ranges per damaged page read. Nothing grows with the size of the file.
// - Numbers read from the files are claims. PageCount() is the database size they
//   claim (a count past the file's end means it was cut off); NextPageWithData() and
//   PagesWithData() are what the files really hold, and bound every walk over pages.
// - OlderImages() lists the page versions SQLite does not show (the WAL's unused frames,
//   the main file's images of the pages the WAL replaces): bounded by the frames and
//   pages the files hold.
// - Nothing is ever written. Nothing throws.
//
// Thread ownership: one thread at a time (the readers below are not shared).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/ByteReader.h"
#include "format/Sidecars.h"

namespace rowmender::pages {

enum class TextEncoding : uint8_t { kUtf8 = 1, kUtf16le = 2, kUtf16be = 3 };

struct DatabaseHeader {
    bool valid = false;  // page 1 carries a usable header (else the fallbacks apply)
    uint32_t pageSize = 0;
    uint32_t usableSize = 0;  // page size less the reserved bytes
    uint8_t reservedBytes = 0;
    TextEncoding encoding = TextEncoding::kUtf8;
    uint32_t headerPageCount = 0;  // the in-header database size
    bool headerPageCountValid = false;
    uint32_t firstFreelistTrunk = 0;
    uint32_t freelistPages = 0;
    uint32_t largestRootPage = 0;  // nonzero: auto-vacuum, with pointer-map pages
    uint32_t schemaFormat = 0;
};

enum class PageOrigin : uint8_t { kMainFile, kWal, kJournal };
enum class PageStatus : uint8_t {
    kOk,          // every byte read
    kPartial,     // some bytes read; the rest are listed in `bad`
    kUnreadable,  // no byte could be read
    kCutOff,      // wholly past the end of the file
    kOutOfRange,  // not a page of the database (0, or past its size)
};

struct ByteRange {
    uint32_t begin = 0, end = 0;  // [begin, end) within the page
};

struct PageImage {
    uint32_t number = 0;
    PageOrigin origin = PageOrigin::kMainFile;
    PageStatus status = PageStatus::kOutOfRange;
    std::vector<uint8_t> bytes;  // page-size bytes, zeros where bad (empty when none read)
    std::vector<ByteRange> bad;  // sorted, disjoint
    bool cutOff = false;         // some bytes lie past the end of the file

    bool HasData() const { return status == PageStatus::kOk || status == PageStatus::kPartial; }
    // True when [begin, end) lies in the page and touches no bad range.
    bool Readable(uint32_t begin, uint32_t end) const;
};
using PagePtr = std::shared_ptr<const PageImage>;

struct PageSourceOptions {
    size_t cachePages = 64;
    // Used when page 1 has no usable header (0: none), or always with `ignoreHeader`
    // (a header that parses but names a page size the pages contradict). ProbeHeader()
    // in HeaderProbe.h finds them from the pages themselves.
    uint32_t fallbackPageSize = 0;
    uint32_t fallbackReservedBytes = 0;
    TextEncoding fallbackEncoding = TextEncoding::kUtf8;
    uint32_t fallbackLargestRootPage = 0;  // nonzero: the file has pointer-map pages
    uint32_t fallbackFirstFreelistTrunk = 0;
    uint32_t fallbackFreelistPages = 0;
    bool ignoreHeader = false;
};

class PageSource {
  public:
    // `wal` and `journal` may be null. Null with `error` set when no page size is known.
    static std::unique_ptr<PageSource> Open(std::unique_ptr<ByteReader> main,
                                            std::unique_ptr<ByteReader> wal,
                                            std::unique_ptr<ByteReader> journal,
                                            const PageSourceOptions& options = {},
                                            std::string* error = nullptr);
    // The file at `path` with its "-wal" and "-journal" when they exist and are not
    // empty, all read through the VFS named `vfsName`.
    static std::unique_ptr<PageSource> OpenPath(const std::string& path, const char* vfsName,
                                                const PageSourceOptions& options = {},
                                                std::string* error = nullptr);

    const DatabaseHeader& Header() const { return header_; }
    uint32_t PageSize() const { return header_.pageSize; }
    uint32_t UsableSize() const { return header_.usableSize; }
    TextEncoding Encoding() const { return header_.encoding; }
    // The database size in pages (from the WAL's last commit, the journal, the header,
    // or the file's size, in that order).
    uint32_t PageCount() const { return pageCount_; }
    // The last page whose first byte the files hold (main file or sidecars).
    uint32_t LastPageInFile() const { return lastPageInFile_; }
    // Pages the files really hold: the main file's pages up to the page count, and the
    // pages the sidecars put past its end. Whatever the header, WAL or journal claim,
    // every walk over "all pages" goes through these, so work follows the file's size.
    uint32_t PagesInMainFile() const { return mainPages_; }
    uint32_t PagesWithData() const;
    // The first page after `page` that the files hold and the database counts (0: none).
    uint32_t NextPageWithData(uint32_t page) const;
    // True when the files hold bytes for `page` (it may still read badly).
    bool HasBytes(uint32_t page) const;
    const WalOverlay& Wal() const { return wal_; }
    const JournalOverlay& Journal() const { return journal_; }

    PagePtr Fetch(uint32_t page);

    // Versions of pages SQLite does not show, for the search of deleted rows: the WAL's
    // frames it does not use (superseded, or after the last commit), then the main
    // file's images of the pages the WAL's committed frames replace. One entry per frame
    // or page the files hold; FetchOlder() reads one (not cached).
    struct OlderImage {
        uint32_t page = 0;
        PageOrigin origin = PageOrigin::kWal;
        int64_t offset = 0;
    };
    std::vector<OlderImage> OlderImages() const;
    PagePtr FetchOlder(const OlderImage& older);

    bool IsLockBytePage(uint32_t page) const;
    bool IsPointerMapPage(uint32_t page) const;

    // Bad byte ranges of every damaged page read so far.
    const std::map<uint32_t, std::vector<ByteRange>>& BadRanges() const { return badRanges_; }

    // Reads the first 100 bytes of a file as the database header; false when they are
    // not a usable one (no magic, a page size, version, payload fraction, usable size
    // or text encoding out of range).
    static bool ParseHeader(const uint8_t* first100, DatabaseHeader& h);

  private:
    // The steps of Open(): the sidecars' pages, the header that counts, the page count.
    void ReadSidecars(std::unique_ptr<ByteReader> wal, std::unique_ptr<ByteReader> journal,
                      uint32_t pageSize);
    void SettleHeader(const PageSourceOptions& options, const DatabaseHeader* raw,
                      uint32_t pageSize);
    void SettlePageCount(uint32_t pageSize);
    uint32_t MainPagesOfSize(uint32_t pageSize) const;  // pages of the main file, rounded up

    PageSource() = default;
    PagePtr ReadPage(uint32_t page);
    // Reads `img`'s page from `reader` at `offset`, retrying in pieces.
    void ReadImage(PageImage& img, ByteReader* reader, int64_t offset);

    std::unique_ptr<ByteReader> main_, walReader_, journalReader_;
    DatabaseHeader header_;
    WalOverlay wal_;
    JournalOverlay journal_;
    uint32_t pageCount_ = 0;
    uint32_t lastPageInFile_ = 0;
    uint32_t mainPages_ = 0;               // pages the main file holds, up to pageCount_
    std::vector<uint32_t> sidecarBeyond_;  // sorted: sidecar pages past mainPages_
    int64_t mainSize_ = 0;
    size_t cacheLimit_ = 64;
    std::list<PagePtr> lru_;  // most recent first
    std::unordered_map<uint32_t, std::list<PagePtr>::iterator> cache_;
    std::map<uint32_t, std::vector<ByteRange>> badRanges_;
};

}  // namespace rowmender::pages

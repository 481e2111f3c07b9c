// Deleted rows still on the pages: the cells SQLite freed but did not erase, read from
// the free space of table leaves, from free pages and from page versions it no longer
// shows.
//
// Contract:
// - A pure reader: it reads pages through the PageSource and decodes; it never writes,
//   never throws, and never takes a cell that touches a bad byte range.
// - Where it looks:
//   - ReadLeafSpace(): a page that parses strictly as a table leaf. Its free blocks (the
//     chain, as long as it moves forward and stays in bounds) and its unallocated area
//     (between the cell pointer array and the cell content area). Its live cells are not
//     read.
//   - ReadFreePage(): a freelist page. A leaf that still parses as a table leaf gives its
//     cells (by its pointers) and its free space; any other free page (a trunk, whose
//     first bytes list leaves, or a leaf whose header is gone) is carved for cells.
//   - ReadOlderImage(): a version of a page SQLite does not show (PageSource::
//     OlderImages()): read as a free leaf page is.
// - A cell found by its bytes (carving) counts only when it is record-shaped
//   (CellSalvage.h). A cell of a free block lost its first 4 bytes to the block's header
//   (next block, size): its payload size and rowid, and the start of its record header.
//   It is rebuilt only from a RecordHint (a table's shape): where the record header's
//   size byte was overwritten, the lost serial type is the rowid column's NULL, or the
//   one whose size makes the record end where the block ends; where the payload size and
//   rowid took more than 4 bytes, the header is read as stored. The header must parse in
//   the block and fit the hint. A rebuilt record must end exactly
//   at the block's end, or where another cell of the block plainly starts (or less than
//   4 bytes before the end), and hold at least one known value that is not NULL. It is
//   marked partial, with no rowid; a value whose type stays unknown is NULL there.
//   Rebuilt records wait for FlushRebuilt(): one whose bytes equal a live cell of a leaf
//   read is a copy (a cell moved by a rebalance frees its old bytes) and is not passed on.
// - Memory: the page being read, 8 bytes per live cell of the leaves read, and the
//   rebuilt records waiting for FlushRebuilt().
// - Overflow chains of deleted cells are followed only through pages `freeLeaf` names
//   (intact freelist leaves), at most as many as the payload needs and as the files
//   hold; a chain that leaves them makes the row partial (its leading values only).
// - A row whose values are all NULL is not passed on (bytes that merely parse); one
//   whose text is no text (a NUL, broken UTF-8, in a UTF-8 file) is partial.
// - Work per page is bounded by the page size (carving) and the number of hints
//   (rebuilding), never by a number read from the page.
//
// Thread ownership: as its PageSource's (one thread at a time).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "format/BtreePage.h"
#include "format/PageSource.h"
#include "format/Record.h"

namespace rowmender::pages {

// What the records of one table look like, for rebuilding a record header a free block
// overwrote. Class bits: 1 NULL, 2 INTEGER, 4 REAL, 8 TEXT, 16 BLOB.
struct RecordHint {
    size_t fields = 0;               // fields a record of the table stores
    int rowidField = -1;             // the field stored as NULL (the rowid's column)
    std::vector<uint8_t> allowed;    // per field: the classes it may hold
    std::vector<uint8_t> preferred;  // per field: the class its affinity makes (0: none)
};

enum class DeletedSource : uint8_t { kFreeBlock, kUnallocated, kFreelistPage, kOlderVersion };
// "free block", "unallocated", "freelist page", "older version"
const char* DeletedSourceName(DeletedSource source);

struct DeletedCell {
    DeletedSource source = DeletedSource::kFreeBlock;
    uint32_t page = 0;    // the page (of an older version: the page it is a version of)
    uint32_t offset = 0;  // of the cell in the page
    PageOrigin origin = PageOrigin::kMainFile;
    bool hasRowid = false;
    int64_t rowid = 0;
    std::vector<Value> values;
    bool partial = false;    // values or the rowid are missing or rebuilt
    bool valueLost = false;  // a rebuilt record's first value is lost (NULL in `values`)
    std::string note;        // what is missing or rebuilt
    int hint = -1;           // a rebuilt record: the hint it was rebuilt with
    int owner = -1;          // the table whose tree holds the page (-1: none, or a free page)
};
// Returns false to stop.
// The cell is the visitor's to take: it is not used again once passed on.
using DeletedVisitor = std::function<bool(DeletedCell&)>;

// The leaf pages of the table b-tree at `root`, interior pages read strictly, at most
// kMaxTreeDepth levels, each page once (`seen` is shared by the trees of one search).
// The children of an interior page whose first child is a leaf are taken as leaves
// unread: the caller parses each one strictly.
std::vector<uint32_t> TableTreeLeaves(PageSource& source, uint32_t root,
                                      std::unordered_set<uint32_t>& seen);

class DeletedCellReader {
  public:
    DeletedCellReader(PageSource& source, std::vector<RecordHint> hints,
                      std::function<bool(uint32_t)> freeLeaf);

    // `own`: the hint of the page's table (-1: none known, every hint is tried).
    bool ReadLeafSpace(const PagePtr& image, int own, const DeletedVisitor& visit);
    bool ReadFreePage(uint32_t page, bool trunk, const DeletedVisitor& visit);
    // `owner`: the table whose tree holds the page now (-1: none); every hint is tried.
    bool ReadOlderImage(const PagePtr& image, int owner, const DeletedVisitor& visit);
    // Rebuilt records are held back until every live leaf was read (ReadLeafSpace()), then
    // passed on here, less those equal, byte for byte, to a live cell of any leaf read: a
    // cell moved to another page (or replaced by itself) leaves its old bytes behind.
    bool FlushRebuilt(const DeletedVisitor& visit);

    uint64_t Rebuilt() const { return rebuilt_; }
    // Rebuilt records FlushRebuilt() found equal to a live cell: copies, not passed on.
    uint64_t CopiesOfLiveCells() const { return copies_; }

  private:
    struct Rebuild {
        bool ok = false;
        uint32_t end = 0;
        bool exact = false;
        int hint = -1;
        std::vector<Value> values;
        bool guessed = false;  // a lost type chosen by its size
        bool unknown = false;  // a lost type not known: its value is NULL
        std::string record;    // the record as rebuilt (header and body)
    };
    bool ReadOlderImage(const PagePtr& image, const DeletedVisitor& visit, DeletedSource source);
    bool ReadSpace(const PagePtr& image, const BtreePage& page, DeletedSource blocks,
                   DeletedSource gap, int own, const DeletedVisitor& visit);
    bool ReadBlock(const PageImage& image, uint32_t begin, uint32_t end, DeletedSource source,
                   int own, const DeletedVisitor& visit);
    bool Carve(const PageImage& image, uint32_t from, uint32_t to, DeletedSource source,
               const DeletedVisitor& visit);
    bool Emit(const PageImage& image, const CellInfo& cell, DeletedSource source,
              const DeletedVisitor& visit);
    Rebuild RebuildAt(const PageImage& image, uint32_t at, uint32_t end, int own, int depth);
    Rebuild TryHint(const PageImage& image, uint32_t at, uint32_t end, size_t hint,
                    uint32_t header);
    // The serial types TryHint() reads from the block (after `lost` lost ones, or all of
    // them when the header's size survived at `header`); `q` ends after them.
    bool ReadTypes(const PageImage& image, uint32_t at, uint32_t end, const RecordHint& hint,
                   uint32_t header, size_t lost, std::vector<uint64_t>& types, size_t& fields,
                   uint32_t& q);
    bool IntactCellAt(const PageImage& image, uint32_t at, uint32_t end, CellInfo& cell);
    bool PlausibleEnd(const PageImage& image, uint32_t at, uint32_t end, int own, int depth);
    bool ReadChain(const PageImage& image, const CellInfo& cell, std::string& payload);

    PageSource& source_;
    std::vector<RecordHint> hints_;
    std::function<bool(uint32_t)> freeLeaf_;
    uint64_t work_ = 0, workLimit_ = 0;  // per page
    uint64_t rebuilt_ = 0, copies_ = 0;
    int owner_ = -1;              // the table of the page being read, for DeletedCell::owner
    std::vector<uint64_t> live_;  // digests of the live cells read (sorted when flushed)
    std::deque<std::pair<uint64_t, DeletedCell>> pending_;  // rebuilt, digest 0: none
};

}  // namespace rowmender::pages

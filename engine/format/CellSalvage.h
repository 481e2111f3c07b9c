// The lenient reading of a damaged leaf page: its cells taken one by one, where its
// cell pointers reach them and where its bytes hold them, instead of the page whole or
// not at all (ParseBtreePage() in BtreePage.h stays the strict reading).
//
// Contract:
// - A cell counts only when it is record-shaped (RecordShaped()): its varints (payload
//   size, and the rowid of a table leaf) read within the usable size, its local payload
//   starts with a record header that lies in the local bytes, names at least one
//   column, has no serial type 10 or 11, and whose column sizes add up exactly to the
//   payload size. Cells that touch a bad byte range are never interpreted (counted).
// - CarveCells() finds record-shaped cells by their bytes in a range of the page,
//   outside extents already taken; a cell taken moves the search past its end. The
//   work is bounded by the page size (kCarveWorkPerByte bytes looked at per byte of
//   the page, shared by the pointers and the carving of one page), never by a number
//   read from the page.
// - SalvageLeaf() reads a page whose flag byte names the leaf kind asked for:
//   - pointers: at most as many as the header's cell count and the space before the
//     content area (or the usable size) allow; a pointer that reaches no record-shaped
//     cell, or a cell two pointers or another cell share, reaches nothing;
//   - table leaves: a cell's rowid must lie in `range`, (low, high]; among the cells
//     the pointers reach, rowids that repeat are dropped, and so are those that do not
//     rise in pointer order with the longest rising run (a flipped key); the cells
//     dropped for their key alone are listed apart (`keyless`);
//   - carving: the content area (from the header's content start when it lies after
//     the header, else from the lowest cell a pointer reached, leaving out the
//     unallocated gap where deleted cells lie, else from the end of the header),
//     without the bytes of the cells the pointers reached and of the free blocks the
//     chain names while it is sound, so a deleted cell in a free block does not come
//     back; a carved cell whose rowid a pointer's cell has, or that two carved cells
//     share, is dropped;
//   - every cell comes out once: table leaves in rowid order, index leaves in pointer
//     order then carved by offset.
//   Whether each record decodes whole and its overflow chain is whole is the caller's
//   to check (the chain needs the scan). False when the flag byte cannot be read or
//   names another kind.
// - Pure functions over the page image; no I/O, no throw. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "format/BtreePage.h"

namespace rowmender::pages {

// Bytes of cells and record headers the lenient reading may look at, per byte of the
// page: a real page needs a small fraction of it.
inline constexpr uint64_t kCarveWorkPerByte = 16;

struct KeyRange {
    bool hasLow = false, hasHigh = false;
    int64_t low = 0, high = 0;
    bool Contains(int64_t key) const { return (!hasLow || key > low) && (!hasHigh || key <= high); }
};

// [begin, end) of page bytes, sorted and disjoint where a function asks for that.
using PageExtents = std::vector<std::pair<uint32_t, uint32_t>>;

// A cell's record header, from its local payload: true with its serial types when the
// cell is record-shaped (see above). `work` is charged the bytes looked at.
bool RecordShaped(const PageImage& image, const CellInfo& cell, std::vector<uint64_t>& types,
                  uint64_t& work);

// Decides whether a record-shaped cell is taken, from its place and serial types.
using CellFilter = std::function<bool(const CellInfo&, const std::vector<uint64_t>& types)>;

// Record-shaped cells of `kind` (a leaf kind) found by their bytes in [from, to),
// outside `taken` (sorted, disjoint). Each is passed to `take`; a cell taken moves the
// search past its end. Stops when `work` reaches `workLimit`.
void CarveCells(const PageImage& image, uint32_t usableSize, PageKind kind, uint32_t from,
                uint32_t to, const PageExtents& taken, uint64_t& work, uint64_t workLimit,
                const CellFilter& take);

struct SalvagedLeaf {
    struct Cell {
        CellInfo info;
        bool carved = false;  // found by its bytes, no pointer reached it
    };
    PageKind kind = PageKind::kUnknown;
    std::vector<Cell> cells;       // see the contract for the order
    uint32_t byPointer = 0;        // cells kept that a pointer reached
    uint32_t carved = 0;           // cells kept that no pointer reached
    uint32_t badPointers = 0;      // pointers that reach no cell (or one already reached)
    uint32_t unreadableCells = 0;  // cells on bad byte ranges
    uint32_t outOfRange = 0;       // cells a pointer reached whose rowid lies outside the range
    uint32_t outOfOrder = 0;       // cells whose rowid repeats or does not rise
    // Table leaves: the record-shaped cells a pointer reached that were dropped for their
    // rowid alone (out of range, repeated, or off the rising run), in pointer order. Their
    // records may be whole; their keys are not to be believed.
    std::vector<CellInfo> keyless;
    // Every pointer the header counts reached a cell, in order and in range, and no
    // cell was found without one: nothing of the page is missing.
    bool whole = false;
};

// `accept` (optional) further decides which record-shaped cells count, for callers
// that look for records of one shape.
bool SalvageLeaf(const PagePtr& image, uint32_t usableSize, PageKind kind, const KeyRange& range,
                 SalvagedLeaf& out, const CellFilter& accept = {});

}  // namespace rowmender::pages

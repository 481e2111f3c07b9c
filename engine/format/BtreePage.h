// What a page is, and the strict reading of a b-tree page: its header, its cells and
// where each cell's payload lies.
//
// Contract:
// - ParseBtreePage() accepts a page only when its header fields are in range, every
//   cell pointer lies in the cell content area and inside the usable size, no two
//   cells (nor a cell and a free block) overlap, the free-block chain moves forward
//   and stays in bounds, the fragment count fits, and the keys of a table page rise.
//   Cells that touch a bad byte range of the page are listed as not readable (their
//   bytes are never interpreted); the page's header and cell pointers must be readable.
// - Varints are at most 9 bytes and never read past the cell's readable bytes.
// - ReadPageHeader() reads the header fields alone (flag, free block, cell count,
//   content start, fragments, right child), checking only that they are readable and
//   the flag names a b-tree page; ParseBtreePage() checks them.
// - ReadCell() reads one cell at a given offset (its varints, where its payload lies,
//   its overflow pointer), never past the usable size or into a bad range; it does
//   not look at the record. The lenient reading of damaged leaves (CellSalvage.h)
//   builds on it.
// - LocalPayloadSize() is the format's rule for how much of a payload stays on the
//   b-tree page (different for table leaves and index pages).
// - Pure functions over the page image; no I/O, no throw. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/PageSource.h"

namespace rowmender::pages {

enum class PageKind : uint8_t {
    kUnknown,
    kTableInterior,
    kTableLeaf,
    kIndexInterior,
    kIndexLeaf,
    kOverflow,
    kFreelistTrunk,
    kFreelistLeaf,
    kPointerMap,
    kLockByte,
};
const char* PageKindName(PageKind kind);
inline bool IsTablePage(PageKind k) {
    return k == PageKind::kTableInterior || k == PageKind::kTableLeaf;
}
inline bool IsIndexPage(PageKind k) {
    return k == PageKind::kIndexInterior || k == PageKind::kIndexLeaf;
}
inline bool IsLeafPage(PageKind k) {
    return k == PageKind::kTableLeaf || k == PageKind::kIndexLeaf;
}

struct CellInfo {
    uint32_t offset = 0;         // of the cell within the page
    uint32_t size = 0;           // bytes the cell takes on the page (0 when not readable)
    bool readable = false;       // false: the cell touches a bad range and is dropped
    uint32_t child = 0;          // interior pages: the left child
    int64_t rowid = 0;           // table pages: the row's key, or the divider key
    uint64_t payloadSize = 0;    // table leaf and index pages
    uint32_t payloadOffset = 0;  // where the local part of the payload starts
    uint32_t localSize = 0;      // bytes of payload on this page
    uint32_t overflowPage = 0;   // first overflow page, 0 when none
};

struct BtreePage {
    PagePtr image;
    PageKind kind = PageKind::kUnknown;
    uint32_t headerOffset = 0;  // 100 on page 1
    uint32_t contentStart = 0;
    uint32_t firstFreeblock = 0;
    uint32_t cellCount = 0;  // as the header states it
    uint32_t fragments = 0;
    uint32_t rightChild = 0;      // interior pages
    std::vector<CellInfo> cells;  // in the order of the cell pointers (key order)
    uint32_t droppedCells = 0;    // cells that touch a bad range
    bool unreadable = false;      // parsing failed on bytes that could not be read
    // Read cell by cell (CellSalvage.h): `cells` are the ones kept, in key order;
    // `salvageLost` counts what the lenient reading refused before any record was read.
    bool salvaged = false;
    bool salvageWhole = false;  // nothing of the page is missing
    uint32_t salvageLost = 0;
    std::vector<CellInfo> keyless;  // cells dropped for their key alone (CellSalvage.h)
};

uint32_t LocalPayloadSize(uint64_t payloadSize, uint32_t usableSize, bool tableLeaf);

// The kind the flag byte of a b-tree page names, kUnknown for any other byte.
PageKind KindFromFlag(uint8_t flag);

// The size of a page header of `kind`: 8 for leaves, 12 for interior pages.
uint32_t HeaderSize(PageKind kind);

enum class CellRead : uint8_t {
    kOk,          // `out` holds the cell, `readable` set
    kUnreadable,  // the cell touches a bad range: only `offset` is set
    kInvalid,     // no cell of `kind` fits there
};
CellRead ReadCell(const PageImage& image, uint32_t offset, uint32_t usableSize, PageKind kind,
                  CellInfo& out);

// The header fields of a b-tree page, unchecked; false with `why` set when they cannot
// be read (`out.unreadable`) or the flag names no b-tree page.
bool ReadPageHeader(const PagePtr& image, BtreePage& out, std::string* why = nullptr);

// The child pages of an interior page, in key order: its readable cells' left children,
// then its right child.
std::vector<uint32_t> ChildPages(const BtreePage& page);

// False with `why` set when the page is no valid b-tree page.
bool ParseBtreePage(const PagePtr& image, uint32_t usableSize, BtreePage& out,
                    std::string* why = nullptr);

}  // namespace rowmender::pages

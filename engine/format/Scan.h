// A deep scan: the b-trees of a database walked page by page, with every row found
// and every hole where rows may have been lost.
//
// Contract:
// - A Scan reads the freelist when it starts (trunk chain and leaf counts, guarded
//   against loops and pointers out of range). Free pages hold deleted data: no tree
//   may use them, and their content is never returned as rows.
// - WalkTable() and WalkIndex() descend from a root page and accept a child only when
//   it lies in the database, is not free, not a pointer-map or lock-byte page, not yet
//   used by any tree or overflow chain of this scan, parses strictly as a b-tree page
//   of the parent's family (table or index), and stays within 20 levels; in a table
//   tree every key must lie in the range the parent's dividers give it. Each row found
//   is certain. A child that fails is a hole: the cause, and in a table tree the rowid
//   range (previous divider, this divider] it covered.
// - Payloads follow the local size rule; overflow chains must use pages in range, not
//   free, not used before, not b-tree pages, exactly as many as the payload needs. A
//   row whose chain or record is broken is passed on marked damaged, with a reason
//   and only the values whose bytes are all present; it is never passed as intact.
// - Cells that touch unreadable bytes are dropped and counted, never decoded.
// - A leaf of the tree's family that fails the strict checks, or holds keys outside
//   its parent's range, is read cell by cell (SalvageLeaf() in CellSalvage.h): a cell
//   is kept only when its rowid lies in the range the parent gives the page (table
//   trees), its record decodes whole and its overflow chain is whole; its row is
//   passed on intact and marked `fromDamagedPage`. Other cells are dropped and counted
//   (`salvageDropped`). The page is used only when it keeps at least one cell and more
//   cells in range than out of it (else it is a hole, as before: it may be another
//   page a damaged pointer reached); unless nothing of it is missing it is also listed
//   as a hole (kDamagedCells) with its range. Interior pages are only read strictly.
// - Hostile files end: every page is used at most once per scan, depth is bounded,
//   memory is one byte per page of the file, the pages on the current path, and the
//   row being passed on (plus the list of holes).
// - ReadLeaf() reads one table-leaf (or index-leaf) page no tree reached with the same
//   checks.
// - The visitor may stop the walk by returning false.
//
// Thread ownership: a Scan and its PageSource belong to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/BtreePage.h"
#include "format/PageSource.h"
#include "format/Record.h"

namespace rowmender::pages {

inline constexpr int kMaxTreeDepth = 20;

enum class HoleCause : uint8_t {
    kUnreadable,        // no byte of the page could be read
    kPartlyUnreadable,  // cells of the page touch unreadable bytes
    kCutOff,            // the file ends before the page
    kOutOfRange,        // the page number lies outside the database
    kNotTablePage,      // not a valid table b-tree page
    kNotIndexPage,      // not a valid index b-tree page
    kFreePage,          // the page is on the freelist
    kUsedTwice,         // the page already belongs to a tree or overflow chain
    kTooDeep,           // the tree goes deeper than kMaxTreeDepth
    kKeysOutOfRange,    // the page's keys lie outside its parent's range
    kDamagedCells,      // a leaf read cell by cell: some of its cells may be lost
};

struct Hole {
    HoleCause cause = HoleCause::kUnreadable;
    uint32_t page = 0;        // the page that is missing or bad
    uint32_t parentPage = 0;  // 0 for a root
    // Table trees: the rowids that may be lost, (low, high]; open-ended without.
    bool hasLow = false, hasHigh = false;
    int64_t low = 0, high = 0;
    uint32_t lostCells = 0;  // kPartlyUnreadable
    std::string reason;      // e.g. "page 7 unreadable"
};

struct Row {
    int64_t rowid = 0;          // table trees
    std::vector<Value> values;  // a damaged row: only the complete leading values
    size_t columns = 0;         // the columns its record names
    uint32_t page = 0;          // the b-tree page and cell it was read from
    uint32_t cell = 0;
    bool intact = true;
    std::string damage;  // why a row is not intact
    // Not intact because its payload could not be read whole (its overflow chain is
    // broken), rather than because its record is malformed.
    bool brokenChain = false;
    // Read from a leaf that failed the strict checks, cell by cell: intact (its record
    // decoded whole, its chain is whole, its rowid lies in its page's range), but its
    // page vouches for nothing more. Whether its values fit its table is the caller's
    // to check (each value's storage class is in `values`).
    bool fromDamagedPage = false;
};
// Returns false to stop the walk.
using RowVisitor = std::function<bool(const Row&)>;

struct TreeReport {
    uint64_t rows = 0;         // intact rows passed on
    uint64_t damagedRows = 0;  // rows passed on marked damaged
    uint64_t droppedCells = 0;
    uint32_t pages = 0;           // b-tree pages the tree used
    uint32_t salvagedPages = 0;   // leaves read cell by cell
    uint64_t salvagedRows = 0;    // rows passed on from them (counted in `rows` too)
    uint64_t salvageDropped = 0;  // cells of them not kept
    uint32_t overflowPages = 0;   // overflow pages its rows used
    std::vector<Hole> holes;
    // Whole records of damaged leaves whose cells were dropped for their key alone (out
    // of the page's range, repeated, or out of order): `rowid` is the key as read, not to
    // be believed. Not passed to the visitor.
    std::vector<Row> keyless;
    bool stopped = false;  // the visitor ended the walk
    // Table trees: the smallest and largest rowid of the rows passed on.
    bool hasRowids = false;
    int64_t minRowid = 0, maxRowid = 0;
};

struct FreelistReport {
    uint32_t trunks = 0, leaves = 0;
    std::vector<std::string> problems;  // loops, pages out of range, unreadable trunks
};

struct SchemaEntry {
    std::string type, name, tableName, sql;
    int64_t rootPage = 0;
    int64_t rowid = 0;
    bool hasSql = false;
};
struct SchemaReport {
    std::vector<SchemaEntry> entries;  // in the schema table's rowid order
    uint32_t malformed = 0;            // rows that are not (text, text, text, int, text)
    TreeReport tree;
};

class Scan {
  public:
    explicit Scan(PageSource& source);

    TreeReport WalkTable(uint32_t root, const RowVisitor& visit);
    // WalkTable without the subtrees whose keys all lie below `from` (by their parents'
    // dividers): the rows from `from` on, with the holes met on the way to them, at the
    // cost of one path down rather than the whole tree.
    TreeReport WalkTableFrom(uint32_t root, int64_t from, const RowVisitor& visit);
    // Index b-trees and WITHOUT ROWID tables: rows are the records, in key order.
    TreeReport WalkIndex(uint32_t root, const RowVisitor& visit);
    // The schema table (page 1's tree), as the walk finds it.
    SchemaReport ReadSchema();
    // A table-leaf page that no tree reached (with `index`, an index leaf: the rows of a
    // table without rowids, or an index's entries): its rows, passed on as a walk passes
    // them (page, cell, intact or damaged). The page must have no role in this scan yet
    // and parse strictly as a leaf of that family, else the report holds one hole and no
    // rows; once read, it and the overflow pages its rows use belong to this scan.
    TreeReport ReadLeaf(uint32_t page, const RowVisitor& visit, bool index = false);

    const FreelistReport& Freelist() const { return freelist_; }
    bool IsFree(uint32_t page) const;
    // What this scan found the page to be so far (kUnknown: nothing yet).
    PageKind RoleOf(uint32_t page) const;
    // The pages' roles so far, and putting them back: the findings of a walk whose
    // outcome is dropped (made ahead, then not used) no longer mark its pages as used.
    struct Roles {
        std::vector<uint8_t> main;
        std::unordered_map<uint32_t, uint8_t> far;
    };
    Roles SaveRoles() const { return {roles_, farRoles_}; }
    void RestoreRoles(Roles&& roles) {
        roles_ = std::move(roles.main);
        farRoles_ = std::move(roles.far);
    }
    // What the page is: its role in this scan when it has one, else a pointer-map or
    // lock-byte page by its position, else the kind of b-tree page it strictly parses
    // as (a page no tree reached), else kUnknown. Reads the page when needed.
    PageKind Classify(uint32_t page);

  private:
    struct Bounds {
        bool hasLow = false, hasHigh = false;
        int64_t low = 0, high = 0;
    };
    struct Walk {
        bool table;
        const RowVisitor& visit;
        TreeReport& report;
        Row row;
        bool hasFrom = false;  // table trees: skip children whose keys lie below `from`
        int64_t from = 0;
        std::string payload;  // the cell in progress, its buffer reused from cell to cell
    };

    void ReadFreelist();
    void SetRole(uint32_t page, PageKind kind);
    TreeReport WalkTree(uint32_t root, bool table, const RowVisitor& visit);
    void Visit(Walk& w, uint32_t page, uint32_t parent, const Bounds& bounds, int depth);
    void AddHole(Walk& w, HoleCause cause, uint32_t page, uint32_t parent, const Bounds& b,
                 std::string reason);
    bool CheckChild(Walk& w, uint32_t page, uint32_t parent, const Bounds& b, int depth,
                    BtreePage& out);
    bool SalvageChild(Walk& w, const PagePtr& image, const Bounds& b, BtreePage& out);
    void CloseSalvage(Walk& w, const BtreePage& page, uint32_t parent, const Bounds& b,
                      uint64_t rowsBefore, uint64_t droppedBefore);
    bool EmitCell(Walk& w, const BtreePage& page, size_t index);
    // The whole records among a damaged leaf's cells dropped for their key.
    void KeepKeyless(Walk& w, const BtreePage& page);
    bool ReadPayload(const BtreePage& page, const CellInfo& cell, std::string& payload,
                     std::string& damage, uint32_t& overflowPages);

    PageSource& source_;
    std::vector<uint8_t> roles_;                      // PageKind per page of the main file
    std::unordered_map<uint32_t, uint8_t> farRoles_;  // pages only sidecars hold
    FreelistReport freelist_;
};

// The text of a hole's cause for a page (as used in Hole::reason).
std::string DescribeHole(HoleCause cause, uint32_t page, const PageSource& source);

}  // namespace rowmender::pages

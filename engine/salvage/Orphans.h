// Orphan pages: table-leaf pages that no tree reached, grouped by the parents that
// survive and placed in a table only on evidence, with the confidence it gives.
//
// Contract:
// - PlanOrphans() runs after every known tree was walked through the same Scan. An
//   orphan is a page with no role in the scan that parses strictly as a table leaf:
//   not page 1, not free, not a pointer-map or lock-byte page, not one of `skipPages`
//   (the schema's own pages found by RecoverSchema). Orphan table-interior pages give
//   parent links (a child listed by two of them has none; a leaf whose keys leave its
//   parent's divider range has none). In an auto-vacuum file the pointer map gives each
//   page's parent and names roots; a map entry that a readable parent contradicts, or
//   that calls the page free or overflow, is not followed (free ones are not orphans).
// - Groups: the leaves whose chain of parents ends at the same page ("top"); a leaf
//   whose parent is gone is a group of its own. A group's fields: for each field, the
//   storage classes its cells hold there (from the record headers).
// - Placement of a group, never by guess:
//   certain  the chain reaches the root of a known table (pointer map, or a page that
//            table's walk found too deep) and every cell fits that table;
//   high     exactly one known table fits every cell (Fits() in TableShape.h), and the
//            group's rowids lie in ranges that table's walk lost (its holes) or above
//            its largest rowid;
//   medium   exactly one table fits, no such evidence: only rowids the table does not
//            already hold may be written.
//   When several tables fit, their rowids decide (with `rowidTaken`; judged on up to
//   kEvidenceRowids rowids of the group, for up to kEvidenceTables candidates): a rowid
//   is unique in its table, so a table that already holds every one of them is not the
//   group's. The one table left takes the group (high when its walk lost those rowids,
//   else medium); else the one candidate left whose walk lost rows there (high). The
//   evidence is stated in the group's line.
//   Otherwise no target: several tables fit and the rowids do not decide (a table whose
//   shape is unknown fits anything but is never a target by fit; schema-shaped cells
//   also fit the schema table), none fits, or the chain reaches a table the cells do
//   not fit. A chain
//   that reaches a root no known table has (pointer map) is a table of its own. A
//   group with no fitting table gets a suggested table of its own, recovered_<top>,
//   with generic columns c0, c1, ... (as many as its longest record).
// - Index-b-tree leaves no tree reached are grouped the same way (their parents'
//   links only, no key ranges). A group goes to a table without rowids only on
//   evidence: the chain reaches its root (certain), or it is the only one of them that
//   fits every cell and its walk lost pages (high). A group whose records all end in an
//   integer (an index's key, then the rowid), where no such table that fits it lost
//   pages, is taken for an index's entries: not read (indexes are rebuilt from their
//   tables), and said so. Otherwise it is kept aside, or a table of its own when no
//   known table fits.
// - ReadOrphanRows() reads the orphan leaves of the plan (claiming them and their
//   overflow pages in the scan) and passes every row on with its destination: the
//   group's table, or the side table (`target` -1) with a reason. A damaged row (broken
//   overflow chain, malformed record) never goes to a table; nor a row whose values do
//   not fit its target, nor one whose rowid `rowidTaken` says the table already holds.
//   Nothing is dropped silently: cells on unreadable bytes are counted.
// - Memory: a few bytes per orphan page (its parent link, its field classes) and the
//   row being passed on; pages are read one at a time. Nothing throws.
//
// Thread ownership: as the Scan's (one thread at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/Scan.h"
#include "salvage/SchemaRecovery.h"
#include "salvage/TableShape.h"

namespace rowmender::pages {

// Groups of pages no tree reached that get a table of their own (recovered_<page>) at
// most; the rows of further groups no table fits are kept in the side table.
inline constexpr size_t kMaxOwnTables = 1000;
// The rowid evidence among several fitting tables is judged on this many of a group's
// rowids, for at most this many candidates (each a lookup per rowid).
inline constexpr size_t kEvidenceRowids = 64;
inline constexpr size_t kEvidenceTables = 64;

// A b-tree the schema knows, with what its walk found (walked to its end: a walk the
// visitor stopped leaves pages that would read as orphans): a rowid table, a table
// without rowids (its rows are on index-b-tree pages), or an index (never a place for
// rows: the holes of its walk tell that index pages were lost). Virtual tables have
// no b-tree and are no KnownTable.
struct KnownTable {
    std::string name;
    std::string tableName;  // an index's: the table it indexes
    uint32_t root = 0;
    bool withoutRowid = false;
    bool isIndex = false;
    bool hasShape = false;  // SQLite parsed its statement; else it fits anything
    TableShape shape;
    std::vector<Hole> holes;  // from its tree walk: the rowid ranges it lost
    bool hasRows = false;
    int64_t maxRowid = 0;
};
KnownTable MakeKnownTable(const RecoveredObject& table, const TreeReport& walk);

// Walks every b-tree the schema names that has one (tables, WITHOUT ROWID tables,
// indexes; page 1 excepted), passing each row on with its object (null: ignore rows).
// Returns them all, for PlanOrphans().
using ObjectRowVisitor = std::function<bool(const RecoveredObject&, const Row&)>;
std::vector<KnownTable> WalkSchemaTrees(Scan& scan, const RecoveredSchema& schema,
                                        const ObjectRowVisitor& visit = {});

enum class Confidence : uint8_t { kNone, kMedium, kHigh, kCertain };
const char* ConfidenceName(Confidence c);  // "none", "medium", "high", "certain"

enum class SideReason : uint8_t {
    kPlaced,                // not in the side table
    kNoFittingTable,        // no known table can hold the row
    kSeveralFittingTables,  // more than one could: nothing is guessed
    kParentsDisagree,       // its parents lead to a table its cells do not fit
    kDamagedValue,          // its record is malformed
    kBrokenOverflowChain,   // part of a value is lost
    kRowidTaken,            // its table already holds that rowid
};
// "no fitting table", "several fitting tables", ...
const char* SideReasonText(SideReason r);
// Why a row that is not intact cannot go to a table: a broken chain or a damaged value.
inline SideReason DamageReasonOf(const Row& row) {
    return row.brokenChain ? SideReason::kBrokenOverflowChain : SideReason::kDamagedValue;
}

struct OrphanGroup {
    bool index = false;            // index-b-tree leaves: rows of a table without rowids
    bool indexEntries = false;     // taken for an index's entries, which are not read
    std::vector<uint32_t> leaves;  // in page order
    uint32_t top = 0;              // where its chain of parents ends (the leaf, alone)
    bool topIsRoot = false;        // the pointer map names `top` a root page
    int chainTable = -1;           // the known table the chain reaches, -1 none
    uint64_t cells = 0;
    bool hasRowids = false;
    int64_t minRowid = 0, maxRowid = 0;
    std::vector<uint8_t> fields;  // StorageClass bits per field, over every cell
    bool schemaShaped = false;    // every cell could be a row of the schema table
    bool entryShaped = false;     // index leaves whose every record ends in an integer
    std::vector<int> candidates;  // known tables every cell fits
    int target = -1;              // index into the known tables, -1: none
    Confidence confidence = Confidence::kNone;
    SideReason reason = SideReason::kNoFittingTable;
    std::string evidence;  // one line for the log: why it goes where it goes
    // A table of its own when none fits: recovered_<top>; empty past kMaxOwnTables.
    std::string suggestedTable;
};

struct OrphanPlan {
    std::vector<OrphanGroup> groups;
    uint32_t orphanLeaves = 0, orphanInteriors = 0;
    uint32_t orphanIndexLeaves = 0;  // of them, index-b-tree leaves
    uint64_t indexEntryCells = 0;    // cells of groups taken for index entries, not read
    std::vector<std::string> problems;
};

// Whether known table `table` already holds `rowid` (in the output, or from its walk).
using RowidTaken = std::function<bool(int table, int64_t rowid)>;

OrphanPlan PlanOrphans(Scan& scan, PageSource& source, const std::vector<KnownTable>& tables,
                       const std::vector<uint32_t>& skipPages = {},
                       const RowidTaken& rowidTaken = {});

struct PlacedRow {
    const Row& row;
    const OrphanGroup& group;
    int target;  // index into the known tables; -1: the side table, or the group's
                 // suggested table when it has one and `reason` is kNoFittingTable
    Confidence confidence;
    SideReason reason;
};
using PlacedRowVisitor = std::function<bool(const PlacedRow&)>;

struct OrphanReadReport {
    uint64_t placed[4] = {};  // rows by Confidence (kNone unused)
    uint64_t side = 0;        // rows with no target
    uint64_t droppedCells = 0;
    std::vector<std::string> problems;
    bool stopped = false;
};
OrphanReadReport ReadOrphanRows(Scan& scan, const OrphanPlan& plan,
                                const std::vector<KnownTable>& tables,
                                const PlacedRowVisitor& visit, const RowidTaken& rowidTaken = {});

}  // namespace rowmender::pages

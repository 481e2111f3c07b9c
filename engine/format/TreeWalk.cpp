// The tree walk of a Scan. Contract in Scan.h: depth bounded by kMaxTreeDepth, every
// page used at most once per scan, rows passed on one at a time, holes listed with
// their cause and range. Thread ownership: one thread at a time.
#include <algorithm>
#include <limits>

#include "format/CellSalvage.h"
#include "format/Format.h"
#include "format/Scan.h"

namespace rowmender::pages {

TreeReport Scan::WalkTable(uint32_t root, const RowVisitor& visit) {
    return WalkTree(root, true, visit);
}

TreeReport Scan::WalkTableFrom(uint32_t root, int64_t from, const RowVisitor& visit) {
    TreeReport report;
    Walk w{true, visit, report, Row{}, true, from, {}};
    Visit(w, root, 0, Bounds{}, 0);
    return report;
}

TreeReport Scan::WalkIndex(uint32_t root, const RowVisitor& visit) {
    return WalkTree(root, false, visit);
}

TreeReport Scan::ReadLeaf(uint32_t page, const RowVisitor& visit, bool index) {
    TreeReport report;
    Walk w{!index, visit, report, Row{}, false, 0, {}};
    // Checked before the page is claimed: an interior page is left for a tree to use.
    const HoleCause notLeaf = index ? HoleCause::kNotIndexPage : HoleCause::kNotTablePage;
    if (RoleOf(page) == PageKind::kUnknown && page <= source_.PageCount() &&
        Classify(page) == (index ? PageKind::kIndexInterior : PageKind::kTableInterior)) {
        AddHole(w, notLeaf, page, 0, Bounds{},
                DescribeHole(notLeaf, page, source_) + ": an interior page");
        return report;
    }
    Visit(w, page, 0, Bounds{}, 0);
    return report;
}

TreeReport Scan::WalkTree(uint32_t root, bool table, const RowVisitor& visit) {
    TreeReport report;
    Walk w{table, visit, report, Row{}, false, 0, {}};
    Visit(w, root, 0, Bounds{}, 0);
    return report;
}

void Scan::AddHole(Walk& w, HoleCause cause, uint32_t page, uint32_t parent, const Bounds& b,
                   std::string reason) {
    Hole hole;
    hole.cause = cause;
    hole.page = page;
    hole.parentPage = parent;
    if (w.table) {
        hole.hasLow = b.hasLow;
        hole.low = b.low;
        hole.hasHigh = b.hasHigh;
        hole.high = b.high;
    }
    hole.reason = reason.empty() ? DescribeHole(cause, page, source_) : std::move(reason);
    w.report.holes.push_back(std::move(hole));
}

// Everything that makes a child page unusable, in the order it is cheapest to tell.
bool Scan::CheckChild(Walk& w, uint32_t page, uint32_t parent, const Bounds& b, int depth,
                      BtreePage& out) {
    const HoleCause invalid = w.table ? HoleCause::kNotTablePage : HoleCause::kNotIndexPage;
    auto hole = [&](HoleCause cause, const std::string& detail = {}) {
        std::string reason = DescribeHole(cause, page, source_);
        if (!detail.empty())
            reason += ": " + detail;
        AddHole(w, cause, page, parent, b, reason);
        return false;
    };
    if (page == 0 || page > source_.PageCount())
        return hole(HoleCause::kOutOfRange);
    if (page == 1 && parent != 0)
        return hole(invalid, "page 1 is only ever a root");
    if (source_.IsPointerMapPage(page))
        return hole(invalid, "a pointer-map page");
    if (source_.IsLockBytePage(page))
        return hole(invalid, "the lock-byte page");
    if (IsFree(page))
        return hole(HoleCause::kFreePage);
    if (RoleOf(page) != PageKind::kUnknown)
        return hole(HoleCause::kUsedTwice,
                    std::string("already a ") + PageKindName(RoleOf(page)) + " page");
    if (depth >= kMaxTreeDepth)
        return hole(HoleCause::kTooDeep);
    const PagePtr image = source_.Fetch(page);
    switch (image->status) {
        case PageStatus::kCutOff:
            return hole(HoleCause::kCutOff);
        case PageStatus::kUnreadable:
            return hole(HoleCause::kUnreadable);
        case PageStatus::kOutOfRange:
            return hole(HoleCause::kOutOfRange);
        case PageStatus::kOk:
        case PageStatus::kPartial:
            break;
    }
    std::string why;
    const bool strict = ParseBtreePage(image, source_.UsableSize(), out, &why);
    // A page whose header or cell pointers could not be read is unreadable.
    if (!strict && out.unreadable)
        return hole(image->cutOff ? HoleCause::kCutOff : HoleCause::kUnreadable, why);
    if (strict && w.table != IsTablePage(out.kind))
        return hole(invalid, std::string("a ") + PageKindName(out.kind) + " page");
    // Table trees: every key inside (low, high].
    bool keysOutside = false;
    if (strict && w.table)
        for (const CellInfo& c : out.cells)
            keysOutside =
                keysOutside ||
                (c.readable && ((b.hasLow && c.rowid <= b.low) || (b.hasHigh && c.rowid > b.high)));
    if ((!strict || keysOutside) && !SalvageChild(w, image, b, out))
        return strict ? hole(HoleCause::kKeysOutOfRange) : hole(invalid, why);
    SetRole(page, out.kind);
    ++w.report.pages;
    return true;
}

// A leaf that failed the strict checks, read cell by cell (contract in Scan.h).
bool Scan::SalvageChild(Walk& w, const PagePtr& image, const Bounds& b, BtreePage& out) {
    const PageKind leaf = w.table ? PageKind::kTableLeaf : PageKind::kIndexLeaf;
    KeyRange range;
    if (w.table)
        range = KeyRange{b.hasLow, b.hasHigh, b.low, b.high};
    SalvagedLeaf found;
    if (!SalvageLeaf(image, source_.UsableSize(), leaf, range, found) || found.cells.empty() ||
        found.outOfRange >= found.cells.size())
        return false;
    out = BtreePage{};
    out.image = image;
    out.kind = leaf;
    out.headerOffset = image->number == 1 ? 100 : 0;
    out.salvaged = true;
    out.salvageWhole = found.whole;
    out.salvageLost = found.badPointers + found.outOfRange + found.outOfOrder;
    out.droppedCells = found.unreadableCells;
    out.cells.reserve(found.cells.size());
    for (const SalvagedLeaf::Cell& c : found.cells)
        out.cells.push_back(c.info);
    out.keyless = std::move(found.keyless);
    return true;
}

void Scan::KeepKeyless(Walk& w, const BtreePage& page) {
    for (const CellInfo& c : page.keyless) {
        Row row;
        row.rowid = c.rowid;
        row.page = page.image->number;
        row.fromDamagedPage = true;
        std::string payload;
        uint32_t overflow = 0;
        if (!ReadPayload(page, c, payload, row.damage, overflow))
            continue;  // a part of a cell may be bytes that only look like one
        const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
        std::string why;
        if (!DecodeRecord(bytes, payload.size(), source_.Encoding(), row.values, &why))
            continue;
        w.report.overflowPages += overflow;
        row.columns = row.values.size();
        // Its place among the page's cells, for the side table.
        row.cell = static_cast<uint32_t>(page.cells.size() + w.report.keyless.size());
        w.report.keyless.push_back(std::move(row));
    }
}

// After the rows of a leaf read cell by cell: unless nothing of it is missing, a hole
// over its range says how many of its cells were kept.
void Scan::CloseSalvage(Walk& w, const BtreePage& page, uint32_t parent, const Bounds& b,
                        uint64_t rowsBefore, uint64_t droppedBefore) {
    const uint64_t kept = w.report.salvagedRows - rowsBefore;
    const uint64_t dropped = w.report.salvageDropped - droppedBefore + page.salvageLost;
    w.report.salvageDropped = droppedBefore + dropped;
    ++w.report.salvagedPages;
    if (page.salvageWhole && dropped == 0)
        return;
    const uint32_t number = page.image->number;
    AddHole(w, HoleCause::kDamagedCells, number, parent, b,
            DescribeHole(HoleCause::kDamagedCells, number, source_) + ": read cell by cell, " +
                std::to_string(kept) + " row(s) kept, " + std::to_string(dropped) +
                " cell(s) dropped");
}

void Scan::Visit(Walk& w, uint32_t pageNumber, uint32_t parent, const Bounds& bounds, int depth) {
    BtreePage page;
    if (w.report.stopped || !CheckChild(w, pageNumber, parent, bounds, depth, page))
        return;
    w.report.droppedCells += page.droppedCells;
    const bool leaf = IsLeafPage(page.kind);
    const uint64_t salvagedBefore = w.report.salvagedRows;
    const uint64_t droppedBefore = w.report.salvageDropped;

    // Cells lost to unreadable bytes: a hole from the last key before them to the
    // next key after them (table trees), one per run of lost cells.
    Bounds run = bounds;  // run.low: the last key known on this page so far
    uint32_t lost = 0;
    auto closeRun = [&](bool hasNext, int64_t nextKey) {
        if (lost == 0)
            return;
        Bounds r = run;
        if (hasNext && leaf) {
            r.hasHigh = nextKey > std::numeric_limits<int64_t>::min();
            r.high = nextKey - (r.hasHigh ? 1 : 0);
        } else if (hasNext) {
            r.hasHigh = true;
            r.high = nextKey;
        }
        AddHole(w, HoleCause::kPartlyUnreadable, pageNumber, parent, r,
                DescribeHole(HoleCause::kPartlyUnreadable, pageNumber, source_) + ": " +
                    std::to_string(lost) + " cell(s) lost");
        w.report.holes.back().lostCells = lost;
        lost = 0;
    };

    for (size_t i = 0; i < page.cells.size() && !w.report.stopped; ++i) {
        const CellInfo& c = page.cells[i];
        if (!c.readable) {
            ++lost;
            continue;
        }
        closeRun(w.table, c.rowid);
        // Every key of the child is at most its divider.
        if (!leaf && !(w.table && w.hasFrom && c.rowid < w.from)) {
            Bounds child = bounds;
            if (w.table) {
                child.hasLow = run.hasLow;
                child.low = run.low;
                child.hasHigh = true;
                child.high = c.rowid;
            }
            Visit(w, c.child, pageNumber, child, depth + 1);
            if (w.report.stopped)
                return;
        }
        // Leaves of either kind, and index interior cells, hold rows.
        if ((leaf || !w.table) && !EmitCell(w, page, i)) {
            w.report.stopped = true;
            return;
        }
        if (w.table) {
            run.hasLow = true;
            run.low = c.rowid;
        }
    }
    closeRun(false, 0);
    if (page.salvaged && !w.report.stopped) {
        CloseSalvage(w, page, parent, bounds, salvagedBefore, droppedBefore);
        if (w.table)
            KeepKeyless(w, page);
    }
    if (!leaf && !w.report.stopped) {
        Bounds child = bounds;
        if (w.table) {
            child.hasLow = run.hasLow;
            child.low = run.low;
        }
        Visit(w, page.rightChild, pageNumber, child, depth + 1);
    }
}

bool Scan::EmitCell(Walk& w, const BtreePage& page, size_t index) {
    const CellInfo& c = page.cells[index];
    Row& row = w.row;
    row.rowid = w.table ? c.rowid : 0;
    row.page = page.image->number;
    row.cell = static_cast<uint32_t>(index);
    row.damage.clear();
    // row.values: set by the decoding below, in place (their buffers are reused).
    row.fromDamagedPage = page.salvaged;
    std::string& payload = w.payload;
    uint32_t overflow = 0;
    const bool whole = ReadPayload(page, c, payload, row.damage, overflow);
    row.brokenChain = !whole;
    w.report.overflowPages += overflow;
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    if (whole) {
        std::string why;
        row.intact = DecodeRecord(bytes, payload.size(), source_.Encoding(), row.values, &why);
        row.columns = row.values.size();
        if (!row.intact)
            row.damage = "its record is malformed: " + why;
    } else {
        row.intact = false;
        row.columns = DecodeRecordPrefix(bytes, payload.size(), c.payloadSize, source_.Encoding(),
                                         row.values);
    }
    // A cell of a damaged page is kept only whole: a part of one may be bytes that only
    // look like a cell.
    if (page.salvaged && !row.intact) {
        ++w.report.salvageDropped;
        return true;
    }
    if (w.table) {
        TreeReport& r = w.report;
        r.minRowid = r.hasRowids ? std::min(r.minRowid, row.rowid) : row.rowid;
        r.maxRowid = r.hasRowids ? std::max(r.maxRowid, row.rowid) : row.rowid;
        r.hasRowids = true;
    }
    if (row.intact)
        ++w.report.rows;
    else
        ++w.report.damagedRows;
    if (page.salvaged)
        ++w.report.salvagedRows;
    return w.visit(row);
}

}  // namespace rowmender::pages

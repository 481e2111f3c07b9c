// The tree walk of a Scan. Contract in Scan.h: depth bounded by kMaxTreeDepth, every
// page used at most once per scan, rows passed on one at a time, holes listed with
// their cause and range. Thread ownership: one thread at a time.
#include <algorithm>
#include <limits>

#include "format/Format.h"
#include "format/Scan.h"

namespace rowmender::pages {

TreeReport Scan::WalkTable(uint32_t root, const RowVisitor& visit) {
    return WalkTree(root, true, visit);
}

TreeReport Scan::WalkIndex(uint32_t root, const RowVisitor& visit) {
    return WalkTree(root, false, visit);
}

TreeReport Scan::ReadLeaf(uint32_t page, const RowVisitor& visit, bool index) {
    TreeReport report;
    Walk w{!index, visit, report, Row{}};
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
    Walk w{table, visit, report, Row{}};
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
    if (!ParseBtreePage(image, source_.UsableSize(), out, &why)) {
        // A page whose header or cell pointers could not be read is unreadable.
        if (out.unreadable)
            return hole(image->cutOff ? HoleCause::kCutOff : HoleCause::kUnreadable, why);
        return hole(invalid, why);
    }
    if (w.table != IsTablePage(out.kind))
        return hole(invalid, std::string("a ") + PageKindName(out.kind) + " page");
    // Table trees: every key inside (low, high].
    if (w.table) {
        for (const CellInfo& c : out.cells) {
            if (c.readable && ((b.hasLow && c.rowid <= b.low) || (b.hasHigh && c.rowid > b.high)))
                return hole(HoleCause::kKeysOutOfRange);
        }
    }
    SetRole(page, out.kind);
    ++w.report.pages;
    return true;
}

void Scan::Visit(Walk& w, uint32_t pageNumber, uint32_t parent, const Bounds& bounds, int depth) {
    BtreePage page;
    if (w.report.stopped || !CheckChild(w, pageNumber, parent, bounds, depth, page))
        return;
    w.report.droppedCells += page.droppedCells;
    const bool leaf = IsLeafPage(page.kind);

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
        if (!leaf) {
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
    row.values.clear();
    std::string payload;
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
    return w.visit(row);
}

}  // namespace rowmender::pages

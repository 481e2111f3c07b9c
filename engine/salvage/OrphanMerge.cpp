// The deep scan's last step: the table pages no tree reached, written where the
// evidence puts them (see Merge.h and Orphans.h).
#include <memory>

#include "salvage/Merge.h"
#include "salvage/TableWriter.h"

namespace rowmender::pages {
namespace {

constexpr size_t kGroupLines = 20;  // groups described one by one in the log

// One known table as a destination of orphan rows.
struct Target {
    bool tried = false, ok = false;
    Shape shape;
    MergeRequest request;
    MergeResult result;
    std::unique_ptr<TableMerger> merger;
    StmtPtr exists;  // SELECT 1 ... WHERE rowid = ?1
};

constexpr size_t kCandidateNames = 8;  // named in a side-table row; the rest counted

// The candidate tables of a group, as its side-table rows name them: the first few and
// how many more, so that a row costs the same whatever the number of tables that fit.
std::string Names(const std::vector<int>& tables, const std::vector<KnownTable>& known) {
    std::string names;
    for (size_t i = 0; i < tables.size() && i < kCandidateNames; ++i)
        names += (names.empty() ? "" : ", ") + known[static_cast<size_t>(tables[i])].name;
    if (tables.size() > kCandidateNames)
        names += " and " + std::to_string(tables.size() - kCandidateNames) + " more";
    return names;
}

}  // namespace

std::vector<KnownTable> DeepScan::KnownTables() {
    Schema();
    // Every rowid table the schema names, with what its walk found; trees not merged
    // are walked now, so that their pages are not taken for orphans.
    std::vector<KnownTable> known;
    const RowVisitor none = [](const Row&) { return true; };
    for (RecoveredObject& o : schema_.objects) {
        if (o.rootPage < 2 || o.isVirtual || o.type != "table")
            continue;
        ParseTable(o, nullptr);
        auto it = walked_.find(o.rootPage);
        if (it == walked_.end()) {
            const bool index =
                o.parsed ? o.shape.withoutRowid : IsIndexPage(scan_->Classify(o.rootPage));
            Walked w;
            w.index = index;
            if (index) {
                scan_->WalkIndex(o.rootPage, none);
            } else {
                TreeReport r = scan_->WalkTable(o.rootPage, none);
                w = {std::move(r.holes), r.hasRowids, r.maxRowid, false};
            }
            it = walked_.emplace(o.rootPage, std::move(w)).first;
        }
        if (it->second.index)
            continue;
        KnownTable t;
        t.name = o.name;
        t.root = o.rootPage;
        t.hasShape = o.parsed;
        t.shape = o.shape;
        t.holes = it->second.holes;
        t.hasRows = it->second.hasRows;
        t.maxRowid = it->second.maxRowid;
        known.push_back(std::move(t));
    }

    return known;
}

uint64_t DeepScan::OrphanCells() {
    const std::vector<KnownTable> known = KnownTables();
    uint64_t cells = 0;
    for (const OrphanGroup& g : PlanOrphans(*scan_, *source_, known, schema_.recordPages).groups)
        cells += g.cells;
    return cells;
}

OrphanResult DeepScan::PlaceOrphans(SQLiteDatabase& output, const OrphanRequest& request) {
    OrphanResult result;
    if (!request.side)
        return result;
    Schema();
    auto line = [&](const std::string& text) {
        if (request.line)
            request.line(text);
    };

    const std::vector<KnownTable> known = KnownTables();
    const OrphanPlan plan = PlanOrphans(*scan_, *source_, known, schema_.recordPages);
    result.ran = true;
    result.orphanLeaves = plan.orphanLeaves;
    for (const std::string& p : plan.problems)
        line("Deep scan: " + p + ".");
    if (plan.groups.empty())
        return result;
    line("Deep scan: " + std::to_string(plan.orphanLeaves) + " table pages no tree reached, in " +
         std::to_string(plan.groups.size()) + " group(s).");
    for (size_t g = 0; g < plan.groups.size() && g < kGroupLines; ++g)
        line("Deep scan: " + plan.groups[g].evidence + ".");
    if (plan.groups.size() > kGroupLines)
        line("Deep scan: " + std::to_string(plan.groups.size() - kGroupLines) +
             " more group(s) not described.");

    std::vector<Target> targets(known.size());
    auto target = [&](int index) -> Target& {
        Target& t = targets[static_cast<size_t>(index)];
        if (t.tried)
            return t;
        t.tried = true;
        const KnownTable& k = known[static_cast<size_t>(index)];
        const RecoveredObject* o = schema_.Find(k.name);
        int64_t bound = 0;
        std::string why;
        if (!o || !request.accepts || !request.accepts(k.name, bound) || !k.hasShape ||
            !ShapeOfTable(k.shape, t.shape, why) || t.shape.withoutRowid)
            return t;
        t.exists = PrepareOn(output.Handle(), "SELECT 1 FROM " + Quote(k.name) + " WHERE " +
                                                  t.shape.rowidName + " = ?1;");
        if (!t.exists)
            return t;
        t.request.table = k.name;
        t.request.upperBound = bound;
        t.merger =
            std::make_unique<TableMerger>(output.Handle(), k.name, t.shape, t.request, t.result);
        t.ok = true;
        return t;
    };
    std::vector<size_t> placedAt(known.size(), SIZE_MAX);  // by known table: in result.placed
    auto countPlaced = [&](int table, Confidence c) {
        size_t& at = placedAt[static_cast<size_t>(table)];
        if (at == SIZE_MAX) {
            at = result.placed.size();
            result.placed.push_back({known[static_cast<size_t>(table)].name, {}});
        }
        ++result.placed[at].rows[static_cast<int>(c)];
    };
    auto aside = [&](const Row& row, const std::string& reason, const std::string& candidates) {
        if (request.side->AddAside(row, true, reason, candidates))
            ++result.aside;
        else
            ++result.failures;
    };

    const RowidTaken taken = [&](int table, int64_t rowid) {
        Target& t = target(table);
        if (!t.ok)
            return false;
        sqlite3_bind_int64(t.exists.get(), 1, rowid);
        const bool found = sqlite3_step(t.exists.get()) == SQLITE_ROW;
        sqlite3_reset(t.exists.get());
        return found;
    };
    const OrphanGroup* namedGroup = nullptr;  // a group's rows come together
    std::string groupNames;
    const PlacedRowVisitor visit = [&](const PlacedRow& p) {
        if (request.stopRequested && request.stopRequested())
            return false;
        if (p.target >= 0) {
            const std::string& name = known[static_cast<size_t>(p.target)].name;
            Target& t = target(p.target);
            if (!t.ok) {
                aside(p.row, "its table takes no rows here", name);
                return true;
            }
            const uint64_t bounded = t.result.outOfBounds;
            switch (t.merger->Place(p.row)) {
                case TableMerger::Outcome::kAdded:
                    countPlaced(p.target, p.confidence);
                    return true;
                case TableMerger::Outcome::kRejected:
                    aside(p.row, "refused by its table: " + t.merger->LastError(), name);
                    return true;
                case TableMerger::Outcome::kSkipped:
                    if (t.result.outOfBounds > bounded) {
                        ++result.outOfBounds;
                        return true;
                    }
                    break;
                default:
                    break;
            }
            aside(p.row, SideReasonText(SideReason::kRowidTaken), name);
            return true;
        }
        if (p.reason == SideReason::kNoFittingTable && !p.group.suggestedTable.empty()) {
            if (request.side->AddToOwnTable(p.group.suggestedTable, p.row))
                ++result.ownTables;
            else
                ++result.failures;
            return true;
        }
        if (namedGroup != &p.group) {
            namedGroup = &p.group;
            groupNames = Names(p.group.candidates, known);
        }
        aside(p.row, SideReasonText(p.reason), groupNames);
        return true;
    };
    const OrphanReadReport read = ReadOrphanRows(*scan_, plan, known, visit, taken);
    result.droppedCells = read.droppedCells;
    for (const std::string& p : read.problems)
        line("Deep scan: " + p + ".");
    return result;
}

}  // namespace rowmender::pages

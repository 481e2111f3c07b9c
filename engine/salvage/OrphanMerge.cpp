// The deep scan's last step: the leaf pages no tree reached, written where the
// evidence puts them (see Merge.h and Orphans.h).
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "salvage/Merge.h"
#include "salvage/TableWriter.h"

namespace rowmender::pages {
namespace {

constexpr size_t kGroupLines = 20;  // groups described one by one in the log

// One known table as a destination of orphan rows.
struct Target {
    bool tried = false, ok = false;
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
    // Every table and index the schema names, with what its walk found; trees not
    // merged are walked now, so that their pages are not taken for orphans.
    std::vector<KnownTable> known;
    const RowVisitor none = [](const Row&) { return true; };
    for (RecoveredObject& o : schema_.objects) {
        if (o.rootPage < 2 || o.isVirtual || (o.type != "table" && o.type != "index"))
            continue;
        const bool isIndex = o.type == "index";
        if (!isIndex)
            ParseTable(o, nullptr);
        auto it = walked_.find(o.rootPage);
        if (it == walked_.end()) {
            const bool indexTree = isIndex || (o.parsed ? o.Shape().withoutRowid
                                                        : IsIndexPage(scan_->Classify(o.rootPage)));
            TreeReport r =
                indexTree ? scan_->WalkIndex(o.rootPage, none) : scan_->WalkTable(o.rootPage, none);
            it = walked_
                     .emplace(o.rootPage,
                              Walked{std::move(r.holes), r.hasRowids, r.maxRowid, indexTree})
                     .first;
        }
        KnownTable t;
        t.name = o.name;
        t.tableName = o.tableName;
        t.root = o.rootPage;
        t.isIndex = isIndex;
        t.withoutRowid = it->second.index && !isIndex;
        t.hasShape = o.parsed && !isIndex;
        t.shape = o.Shape();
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

namespace {

// Writes the rows of an orphan plan where it puts them: into known tables (through a
// TableMerger each, made when the first row comes), tables of their own, or the side
// table; and counts them in the result.
class OrphanWriter {
  public:
    OrphanWriter(SQLiteDatabase& output, const OrphanRequest& request,
                 const std::vector<KnownTable>& known, const RecoveredSchema& schema,
                 OrphanResult& result)
        : output_(output),
          request_(request),
          known_(known),
          schema_(schema),
          result_(result),
          targets_(known.size()),
          placedAt_(known.size(), SIZE_MAX) {}

    // Whether known table `table` already holds `rowid` in the output.
    bool Taken(int table, int64_t rowid) {
        Target& t = TargetOf(table);
        if (!t.ok || !t.exists)
            return false;
        sqlite3_bind_int64(t.exists.get(), 1, rowid);
        const bool found = sqlite3_step(t.exists.get()) == SQLITE_ROW;
        sqlite3_reset(t.exists.get());
        return found;
    }

    // For ReadOrphanRows(): false when the run is to stop.
    bool Visit(const PlacedRow& p) {
        if (request_.stopRequested && request_.stopRequested())
            return false;
        if (p.target >= 0) {
            ToTable(p);
        } else if (p.reason == SideReason::kNoFittingTable && !p.group.suggestedTable.empty()) {
            ++(request_.side->AddToOwnTable(p.group.suggestedTable, p.row, !p.group.index)
                   ? result_.ownTables
                   : result_.failures);
        } else {
            if (namedGroup_ != &p.group) {  // a group's rows come together
                namedGroup_ = &p.group;
                groupNames_ = Names(p.group.candidates, known_);
            }
            Aside(p, SideReasonText(p.reason), groupNames_);
        }
        return true;
    }

  private:
    Target& TargetOf(int index) {
        Target& t = targets_[static_cast<size_t>(index)];
        if (t.tried)
            return t;
        t.tried = true;
        const KnownTable& k = known_[static_cast<size_t>(index)];
        int64_t bound = 0;
        if (!schema_.Find(k.name) || !request_.accepts || !request_.accepts(k.name, bound) ||
            !k.hasShape)
            return t;
        if (!k.shape.withoutRowid) {
            t.exists = PrepareOn(output_.Handle(), "SELECT 1 FROM " + QuoteIdentifier(k.name) +
                                                       " WHERE " + k.shape.rowidName + " = ?1;");
            if (!t.exists)
                return t;
        }
        t.request.table = k.name;
        t.request.upperBound = bound;
        t.merger =
            std::make_unique<TableMerger>(output_.Handle(), k.name, k.shape, t.request, t.result);
        t.ok = true;
        return t;
    }

    void ToTable(const PlacedRow& p) {
        const std::string& name = known_[static_cast<size_t>(p.target)].name;
        Target& t = TargetOf(p.target);
        if (!t.ok) {
            Aside(p, "its table takes no rows here", name);
            return;
        }
        const uint64_t bounded = t.result.outOfBounds;
        switch (t.merger->Place(p.row)) {
            case TableMerger::Outcome::kAdded:
                CountPlaced(p.target, p.confidence);
                return;
            case TableMerger::Outcome::kRejected:
                Aside(p, "refused by its table: " + t.merger->LastError(), name);
                return;
            case TableMerger::Outcome::kSkipped:
                if (t.result.outOfBounds > bounded) {
                    ++result_.outOfBounds;
                    return;
                }
                break;
            default:
                break;
        }
        Aside(p, SideReasonText(SideReason::kRowidTaken), name);
    }

    void CountPlaced(int table, Confidence c) {
        size_t& at = placedAt_[static_cast<size_t>(table)];
        if (at == SIZE_MAX) {
            at = result_.placed.size();
            result_.placed.push_back({known_[static_cast<size_t>(table)].name, {}});
        }
        ++result_.placed[at].rows[static_cast<int>(c)];
    }

    void Aside(const PlacedRow& p, const std::string& reason, const std::string& candidates) {
        ++(request_.side->AddAside(p.row, !p.group.index, reason, candidates) ? result_.aside
                                                                              : result_.failures);
    }

    SQLiteDatabase& output_;
    const OrphanRequest& request_;
    const std::vector<KnownTable>& known_;
    const RecoveredSchema& schema_;
    OrphanResult& result_;
    std::vector<Target> targets_;
    std::vector<size_t> placedAt_;  // by known table: its entry in result.placed
    const OrphanGroup* namedGroup_ = nullptr;
    std::string groupNames_;
};

}  // namespace

namespace {

// The problems as log lines, in the order they first came; one that came several times
// (every leaf whose overflow reaches past a cut-off end says the same) is one line with
// its count.
std::vector<std::string> SummedLines(const std::vector<std::string>& problems) {
    std::vector<std::pair<std::string, size_t>> counted;
    std::unordered_map<std::string, size_t> at;
    for (const std::string& p : problems) {
        const auto [it, added] = at.emplace(p, counted.size());
        if (added)
            counted.emplace_back(p, 0);
        ++counted[it->second].second;
    }
    std::vector<std::string> lines;
    for (const auto& [text, n] : counted)
        lines.push_back("Deep scan: " + text +
                        (n > 1 ? " (" + std::to_string(n) + " times)." : std::string(".")));
    return lines;
}

}  // namespace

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
    OrphanWriter writer(output, request, known, schema_, result);
    const RowidTaken taken = [&](int table, int64_t rowid) { return writer.Taken(table, rowid); };
    const OrphanPlan plan = PlanOrphans(*scan_, *source_, known, schema_.recordPages, taken);
    result.ran = true;
    result.orphanLeaves = plan.orphanLeaves;
    for (const std::string& text : SummedLines(plan.problems))
        line(text);
    if (plan.groups.empty())
        return result;
    const uint32_t tableLeaves = plan.orphanLeaves - plan.orphanIndexLeaves;
    line("Deep scan: " + std::to_string(tableLeaves) + " table pages " +
         (plan.orphanIndexLeaves ? "and " + std::to_string(plan.orphanIndexLeaves) + " index pages "
                                 : std::string()) +
         "no tree reached, in " + std::to_string(plan.groups.size()) + " group(s).");
    for (size_t g = 0; g < plan.groups.size() && g < kGroupLines; ++g)
        line("Deep scan: " + plan.groups[g].evidence + ".");
    if (plan.groups.size() > kGroupLines)
        line("Deep scan: " + std::to_string(plan.groups.size() - kGroupLines) +
             " more group(s) not described.");

    const OrphanReadReport read = ReadOrphanRows(
        *scan_, plan, known, [&](const PlacedRow& p) { return writer.Visit(p); }, taken);
    result.droppedCells = read.droppedCells;
    for (const std::string& text : SummedLines(read.problems))
        line(text);
    return result;
}

}  // namespace rowmender::pages

// Orphan table-leaf pages: found, linked to the parents that survive, placed on
// evidence only. Contract in Orphans.h: nothing placed by guess; damaged rows and rows
// that do not fit their target go to the side table. Thread ownership: the Scan's.
#include "salvage/Orphans.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "format/Format.h"
#include "salvage/IndexEvidence.h"
#include "session/Text.h"

namespace rowmender::pages {
namespace {

struct Link {
    uint32_t parent = 0;
    bool hasLow = false, hasHigh = false;
    int64_t low = 0, high = 0;
    bool ambiguous = false;  // two parents list the page
    bool index = false;      // the parent is an index-interior page
};

struct LeafInfo {
    bool index = false;       // an index-b-tree leaf
    bool lastInteger = true;  // every record ends in an integer (as an index entry does)
    uint32_t page = 0;
    uint64_t cells = 0;
    bool hasRowids = false;
    int64_t minRowid = 0, maxRowid = 0;
    std::vector<uint8_t> fields;
    bool schemaShaped = true;
    uint32_t top = 0;
    bool topIsRoot = false;
    int chainTable = -1;
    std::string chainHow;
};

enum class MapType : uint8_t {
    kNone = 0,
    kRoot = 1,
    kFree = 2,
    kOverflow1 = 3,
    kOverflow2 = 4,
    kBtree = 5
};

// The pointer-map entry of `page`: its type and parent; kNone when unreadable.
MapType PointerMapEntry(PageSource& source, uint32_t page, uint32_t& parent) {
    const uint32_t perMap = source.UsableSize() / 5 + 1;
    if (page < 3)
        return MapType::kNone;
    uint32_t map = (page - 2) / perMap * perMap + 2;
    if (source.IsLockBytePage(map))
        ++map;
    if (map >= page)
        return MapType::kNone;
    const uint32_t at = 5 * (page - map - 1);
    const PagePtr image = source.Fetch(map);
    if (!image->Readable(at, at + 5))
        return MapType::kNone;
    const uint8_t type = image->bytes[at];
    parent = Get32(image->bytes.data() + at + 1);
    if (type < 1 || type > 5)
        return MapType::kNone;
    return static_cast<MapType>(type);
}

// True when `parent` reads whole as a table-interior page and does not list `child`.
bool ParentDenies(PageSource& source, uint32_t parent, uint32_t child) {
    BtreePage page;
    if (parent == 0 || parent > source.PageCount() ||
        !ParseBtreePage(source.Fetch(parent), source.UsableSize(), page) ||
        page.kind != PageKind::kTableInterior || page.droppedCells > 0)
        return false;
    if (page.rightChild == child)
        return false;
    return std::none_of(page.cells.begin(), page.cells.end(),
                        [child](const CellInfo& c) { return c.child == child; });
}

bool SchemaRowShape(const std::vector<uint64_t>& types) {
    static constexpr uint8_t kWant[5] = {kClassText, kClassText, kClassText, kClassInteger,
                                         kClassText | kClassNull};
    if (types.size() != 5)
        return false;
    for (size_t i = 0; i < 5; ++i)
        if ((ClassOfSerialType(types[i]) & kWant[i]) == 0)
            return false;
    return true;
}

std::string PageList(const std::vector<uint32_t>& pages) {
    std::string out = pages.size() == 1 ? "page " : "pages ";
    for (size_t i = 0; i < pages.size() && i < 4; ++i)
        out += (i ? ", " : "") + std::to_string(pages[i]);
    if (pages.size() > 4)
        out += " and " + std::to_string(pages.size() - 4) + " more";
    return out;
}

// Whether [low, high] lies inside the range (rangeLow, rangeHigh], open where not given.
bool Inside(bool hasLow, int64_t rangeLow, bool hasHigh, int64_t rangeHigh, int64_t low,
            int64_t high) {
    return (!hasLow || low > rangeLow) && (!hasHigh || high <= rangeHigh);
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads one orphan page: a leaf's cells (their field classes), an interior's links.
void ReadOrphanPage(const BtreePage& page, std::vector<LeafInfo>& leaves,
                    std::unordered_map<uint32_t, Link>& links) {
    const uint32_t number = page.image->number;
    const bool index = IsIndexPage(page.kind);
    if (page.kind == PageKind::kTableInterior || page.kind == PageKind::kIndexInterior) {
        auto link = [&](uint32_t child, bool hasLow, int64_t low, bool hasHigh, int64_t high) {
            auto [it, fresh] = links.try_emplace(child);
            if (!fresh) {
                it->second.ambiguous = true;
                return;
            }
            // An index's dividers are records: its children get no key range.
            it->second = index ? Link{number, false, false, 0, 0, false, true}
                               : Link{number, hasLow, hasHigh, low, high, false, false};
        };
        bool hasLow = false;
        int64_t low = 0;
        for (const CellInfo& c : page.cells) {
            if (!c.readable) {
                hasLow = false;  // the range below the next divider is unknown
                continue;
            }
            link(c.child, hasLow, low, true, c.rowid);
            hasLow = true;
            low = c.rowid;
        }
        link(page.rightChild, hasLow, low, false, 0);
        return;
    }
    LeafInfo leaf;
    leaf.page = number;
    leaf.index = index;
    std::vector<uint64_t> types;
    const uint8_t* bytes = page.image->bytes.data();
    for (const CellInfo& c : page.cells) {
        if (!c.readable)
            continue;
        ++leaf.cells;
        if (!index) {
            leaf.minRowid = leaf.hasRowids ? std::min(leaf.minRowid, c.rowid) : c.rowid;
            leaf.maxRowid = leaf.hasRowids ? std::max(leaf.maxRowid, c.rowid) : c.rowid;
            leaf.hasRowids = true;
        }
        // A header that is not all on the page is checked when the row is read.
        if (!ReadRecordTypes(bytes + c.payloadOffset, c.localSize, c.payloadSize, types))
            continue;
        leaf.lastInteger =
            leaf.lastInteger && !types.empty() && ClassOfSerialType(types.back()) == kClassInteger;
        if (types.size() > leaf.fields.size())
            leaf.fields.resize(types.size(), 0);
        for (size_t i = 0; i < types.size(); ++i)
            leaf.fields[i] |= ClassOfSerialType(types[i]);
        leaf.schemaShaped = leaf.schemaShaped && !index && SchemaRowShape(types);
    }
    if (leaf.cells > 0)
        leaves.push_back(std::move(leaf));
}

}  // namespace

const char* ConfidenceName(Confidence c) {
    switch (c) {
        case Confidence::kCertain:
            return "certain";
        case Confidence::kHigh:
            return "high";
        case Confidence::kMedium:
            return "medium";
        case Confidence::kNone:
            break;
    }
    return "none";
}

const char* SideReasonText(SideReason r) {
    switch (r) {
        case SideReason::kPlaced:
            return "placed";
        case SideReason::kNoFittingTable:
            return "no fitting table";
        case SideReason::kSeveralFittingTables:
            return "several fitting tables";
        case SideReason::kParentsDisagree:
            return "its parents lead to a table it does not fit";
        case SideReason::kDamagedValue:
            return "damaged value";
        case SideReason::kBrokenOverflowChain:
            return "broken overflow chain";
        case SideReason::kRowidTaken:
            return "rowid already taken";
    }
    return "?";
}

KnownTable MakeKnownTable(const RecoveredObject& table, const TreeReport& walk) {
    KnownTable t;
    t.name = table.name;
    t.tableName = table.tableName;
    t.root = table.rootPage;
    t.isIndex = table.type == "index";
    t.hasShape = table.parsed && !t.isIndex;
    t.shape = table.Shape();
    t.withoutRowid = t.hasShape && t.shape.withoutRowid;
    t.holes = walk.holes;
    t.hasRows = walk.hasRowids;
    t.maxRowid = walk.maxRowid;
    return t;
}

std::vector<KnownTable> WalkSchemaTrees(Scan& scan, const RecoveredSchema& schema,
                                        const ObjectRowVisitor& visit) {
    std::vector<KnownTable> tables;
    for (const RecoveredObject& o : schema.objects) {
        if (o.rootPage < 2 || o.isVirtual || (o.type != "table" && o.type != "index"))
            continue;
        const RowVisitor rows = [&](const Row& r) { return visit ? visit(o, r) : true; };
        const bool withoutRowid =
            o.parsed ? o.Shape().withoutRowid : IsIndexPage(scan.Classify(o.rootPage));
        const bool indexTree = o.type == "index" || withoutRowid;
        tables.push_back(MakeKnownTable(
            o, indexTree ? scan.WalkIndex(o.rootPage, rows) : scan.WalkTable(o.rootPage, rows)));
        tables.back().withoutRowid = indexTree && !tables.back().isIndex;
    }
    return tables;
}

namespace {

// PlanOrphans() in its steps: the pages no tree reached, the chains of their parents,
// the groups those chains make, and where each group goes.
class OrphanPlanner {
  public:
    OrphanPlanner(Scan& scan, PageSource& source, const std::vector<KnownTable>& tables,
                  const RowidTaken& taken)
        : scan_(scan),
          source_(source),
          tables_(tables),
          taken_(taken),
          pointerMap_(source.Header().largestRootPage != 0) {
        for (size_t t = 0; t < tables.size(); ++t) {
            byRoot_.emplace(tables[t].root, static_cast<int>(t));
            names_.insert(Upper(tables[t].name));
            // Pages a walk refused for depth: their chain reaches that table's root.
            for (const Hole& h : tables[t].holes)
                if (h.cause == HoleCause::kTooDeep)
                    tooDeep_[h.page] = static_cast<int>(t);
            if (tables[t].isIndex && !tables[t].holes.empty())
                indexLost_ = QuoteIdentifier(tables[t].name);
        }
    }

    OrphanPlan Plan(const std::vector<uint32_t>& skipPages) {
        if (!scan_.Freelist().problems.empty())
            plan_.problems.push_back(
                "the freelist is damaged: free pages it no longer lists may be "
                "among the pages no tree reached");
        FindPages(skipPages);
        for (LeafInfo& leaf : leaves_)
            if (!FollowPointerMap(leaf))
                FollowParents(leaf);
        Group();
        for (size_t g = 0; g < plan_.groups.size(); ++g) {
            Place(plan_.groups[g], members_[g]);
            if (plan_.groups[g].indexEntries)
                plan_.indexEntryCells += plan_.groups[g].cells;
        }
        return std::move(plan_);
    }

  private:
    // Every page with data that no tree reached and that parses as a b-tree page.
    void FindPages(std::vector<uint32_t> skip) {
        std::sort(skip.begin(), skip.end());
        for (uint32_t p = source_.NextPageWithData(1); p != 0; p = source_.NextPageWithData(p)) {
            if (scan_.RoleOf(p) != PageKind::kUnknown || source_.IsPointerMapPage(p) ||
                source_.IsLockBytePage(p) || std::binary_search(skip.begin(), skip.end(), p))
                continue;
            const PagePtr image = source_.Fetch(p);
            const PageKind kind =
                image->Readable(0, 1) ? KindFromFlag(image->bytes[0]) : PageKind::kUnknown;
            if (!IsTablePage(kind) && !IsIndexPage(kind))
                continue;
            BtreePage page;
            if (!ParseBtreePage(image, source_.UsableSize(), page) || MapDenies(p))
                continue;
            ++(IsLeafPage(page.kind) ? plan_.orphanLeaves : plan_.orphanInteriors);
            plan_.orphanIndexLeaves += page.kind == PageKind::kIndexLeaf ? 1 : 0;
            ReadOrphanPage(page, leaves_, links_);
        }
    }

    // Whether the pointer map calls page `p` free or overflow (it is then not read).
    bool MapDenies(uint32_t p) {
        if (!pointerMap_)
            return false;
        uint32_t parent = 0;
        const MapType type = PointerMapEntry(source_, p, parent);
        if (type != MapType::kFree && type != MapType::kOverflow1 && type != MapType::kOverflow2)
            return false;
        plan_.problems.push_back(
            "page " + std::to_string(p) + " reads as a table page but the pointer map calls it " +
            (type == MapType::kFree ? "free" : "an overflow page") + ": not read");
        return true;
    }

    int TableWithRoot(uint32_t root) const {
        const auto it = byRoot_.find(root);
        return it == byRoot_.end() ? -1 : it->second;
    }

    // An auto-vacuum file: the pointer map's chain of parents up to a root, where no
    // readable parent denies it. False when it reaches none.
    bool FollowPointerMap(LeafInfo& leaf) const {
        leaf.top = leaf.page;
        if (!pointerMap_)
            return false;
        uint32_t at = leaf.page;
        for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
            uint32_t parent = 0;
            const MapType type = PointerMapEntry(source_, at, parent);
            if (type == MapType::kRoot) {
                leaf.top = at;
                leaf.topIsRoot = true;
                leaf.chainTable = TableWithRoot(at);
                leaf.chainHow = "the pointer map leads to root page " + std::to_string(at);
                return true;
            }
            if (type != MapType::kBtree || ParentDenies(source_, parent, at))
                return false;
            at = parent;
        }
        return false;
    }

    // The chain of orphan interior pages above the leaf, as far as their links are
    // unambiguous and the leaf's keys fit its parent's range.
    void FollowParents(LeafInfo& leaf) const {
        uint32_t at = leaf.page;
        std::unordered_set<uint32_t> seen{at};
        for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
            const auto it = links_.find(at);
            if (it == links_.end() || it->second.ambiguous || it->second.index != leaf.index)
                break;
            const Link& l = it->second;
            if (at == leaf.page &&
                !Inside(l.hasLow, l.low, l.hasHigh, l.high, leaf.minRowid, leaf.maxRowid))
                break;  // its keys deny the link
            if (!seen.insert(l.parent).second)
                break;
            at = l.parent;
        }
        leaf.top = at;
        if (const auto deep = tooDeep_.find(at); deep != tooDeep_.end()) {
            leaf.chainTable = deep->second;
            leaf.chainHow = "its parents lead to page " + std::to_string(at) + ", which " +
                            QuoteIdentifier(tables_[static_cast<size_t>(deep->second)].name) +
                            " reaches deeper than " + std::to_string(kMaxTreeDepth) + " levels";
        }
    }

    // One group per page where chains end, with the union of its leaves' field classes.
    void Group() {
        std::map<uint32_t, size_t> byTop;
        for (const LeafInfo& leaf : leaves_) {
            auto [it, fresh] = byTop.try_emplace(leaf.top, plan_.groups.size());
            if (fresh) {
                plan_.groups.emplace_back();
                members_.emplace_back();
                OrphanGroup& g = plan_.groups.back();
                g.index = leaf.index;
                g.entryShaped = leaf.index;
                g.top = leaf.top;
                g.topIsRoot = leaf.topIsRoot;
                g.chainTable = leaf.chainTable;
                g.schemaShaped = true;
            }
            OrphanGroup& g = plan_.groups[it->second];
            members_[it->second].push_back(&leaf);
            g.leaves.push_back(leaf.page);
            g.cells += leaf.cells;
            g.entryShaped = g.entryShaped && leaf.lastInteger;
            if (leaf.hasRowids) {
                g.minRowid = g.hasRowids ? std::min(g.minRowid, leaf.minRowid) : leaf.minRowid;
                g.maxRowid = g.hasRowids ? std::max(g.maxRowid, leaf.maxRowid) : leaf.maxRowid;
                g.hasRowids = true;
            }
            if (leaf.fields.size() > g.fields.size())
                g.fields.resize(leaf.fields.size(), 0);
            for (size_t i = 0; i < leaf.fields.size(); ++i)
                g.fields[i] |= leaf.fields[i];
            g.schemaShaped = g.schemaShaped && leaf.schemaShaped && !leaf.fields.empty();
        }
    }

    std::string CandidateNames(const OrphanGroup& g) const {
        std::string out;
        for (size_t i = 0; i < g.candidates.size() && i < 6; ++i)
            out += (i ? ", " : "") +
                   QuoteIdentifier(tables_[static_cast<size_t>(g.candidates[i])].name);
        if (g.candidates.size() > 6)
            out += " and " + std::to_string(g.candidates.size() - 6) + " more";
        return out;
    }

    // A table of its own for a group no known table takes: recovered_<top>.
    void Suggest(OrphanGroup& g) {
        // Each table made costs SQLite a pass over every table of the output: past a
        // bound, further groups are kept aside instead, so the cost stays linear.
        if (ownTables_ >= kMaxOwnTables) {
            g.evidence += "; kept aside: " + std::to_string(kMaxOwnTables) +
                          " tables of their own are made at most";
            return;
        }
        ++ownTables_;
        std::string name = "recovered_" + std::to_string(g.top);
        for (int n = 2; names_.count(Upper(name)); ++n)
            name = "recovered_" + std::to_string(g.top) + "_" + std::to_string(n);
        names_.insert(Upper(name));
        g.suggestedTable = name;
    }

    // Where a group goes, and the evidence for it (see PlanOrphans() in the header).
    void Place(OrphanGroup& g, const std::vector<const LeafInfo*>& members) {
        const std::string pages =
            PageList(g.leaves) + (g.hasRowids ? " (rowids " + std::to_string(g.minRowid) + " to " +
                                                    std::to_string(g.maxRowid) + ")"
                                              : std::string(" (index-b-tree leaves)"));
        if (g.index) {
            PlaceIndexGroup(g, *members.front(), pages);
            return;
        }
        std::vector<int> shaped;
        for (size_t t = 0; t < tables_.size(); ++t) {
            if (tables_[t].isIndex || tables_[t].withoutRowid)
                continue;  // their rows are on index-b-tree pages
            if (!tables_[t].hasShape) {
                g.candidates.push_back(static_cast<int>(t));
            } else if (Fits(tables_[t].shape, g.fields)) {
                g.candidates.push_back(static_cast<int>(t));
                shaped.push_back(static_cast<int>(t));
            }
        }
        if (g.chainTable >= 0) {
            PlaceByChain(g, *members.front(), pages);
        } else if (g.topIsRoot) {
            g.reason = SideReason::kNoFittingTable;
            g.evidence = pages + ": the pointer map names page " + std::to_string(g.top) +
                         " the root of a tree no known table has";
            Suggest(g);
        } else if (g.schemaShaped) {
            g.reason = g.candidates.empty() ? SideReason::kNoFittingTable
                                            : SideReason::kSeveralFittingTables;
            g.evidence = pages + ": its cells could be rows of the schema table" +
                         (g.candidates.empty() ? std::string() : " and of " + CandidateNames(g));
        } else if (g.candidates.empty()) {
            g.reason = SideReason::kNoFittingTable;
            g.evidence = pages + ": no known table fits its cells";
            Suggest(g);
        } else if (g.candidates.size() > 1 &&
                   (PlaceByEvidence(g, members, pages) || PlaceByIndex(g, pages))) {
            return;
        } else if (g.candidates.size() > 1 || shaped.size() != 1) {
            g.reason = g.candidates.size() > 1 ? SideReason::kSeveralFittingTables
                                               : SideReason::kNoFittingTable;
            g.evidence =
                pages + ": its cells fit " + CandidateNames(g) +
                (g.candidates.size() > 1 ? ": the rowids do not decide, not placed by guess"
                                         : ", whose statement could not be parsed");
        } else {
            PlaceByFit(g, members, shaped.front(), pages);
        }
    }

    // The chain of parents reaches a known table: certain, when the cells fit it.
    void PlaceByChain(OrphanGroup& g, const LeafInfo& first, const std::string& pages) const {
        const KnownTable& t = tables_[static_cast<size_t>(g.chainTable)];
        const bool family = !t.isIndex && g.index == t.withoutRowid;  // rows on such pages
        if (family && (!t.hasShape || Fits(t.shape, g.fields))) {
            g.target = g.chainTable;
            g.confidence = Confidence::kCertain;
            g.reason = SideReason::kPlaced;
            g.evidence = pages + ": " + first.chainHow + " of " + QuoteIdentifier(t.name);
        } else {
            g.reason = SideReason::kParentsDisagree;
            g.evidence = pages + ": " + first.chainHow + " of " + QuoteIdentifier(t.name) +
                         ", but its cells do not fit that table";
        }
    }

    // Index-b-tree leaves: rows of a table without rowids, on evidence only; or entries
    // of an index that lost pages (not read); else aside, or a table of their own.
    void PlaceIndexGroup(OrphanGroup& g, const LeafInfo& first, const std::string& pages) {
        if (g.chainTable >= 0) {
            const KnownTable& t = tables_[static_cast<size_t>(g.chainTable)];
            if (t.isIndex) {
                g.indexEntries = true;
                g.evidence = pages + ": " + first.chainHow + " of index " +
                             QuoteIdentifier(t.name) +
                             ": its entries are not read (indexes are rebuilt from their tables)";
            } else if (t.withoutRowid) {
                PlaceByChain(g, first, pages);
            } else {
                g.reason = SideReason::kParentsDisagree;
                g.evidence = pages + ": " + first.chainHow + " of " + QuoteIdentifier(t.name) +
                             ", whose rows are not on such pages";
            }
            return;
        }
        if (g.topIsRoot) {
            g.reason = SideReason::kNoFittingTable;
            g.evidence = pages + ": the pointer map names page " + std::to_string(g.top) +
                         " the root of a tree no known table has";
            Suggest(g);
            return;
        }
        std::vector<int> lost;
        for (size_t t = 0; t < tables_.size(); ++t) {
            const KnownTable& k = tables_[t];
            if (!k.withoutRowid || (k.hasShape && !Fits(k.shape, g.fields)))
                continue;
            g.candidates.push_back(static_cast<int>(t));
            if (k.hasShape && !k.holes.empty())
                lost.push_back(static_cast<int>(t));
        }
        // Records that all end in an integer may be an index's entries (its key, then the
        // rowid). Where no table without rowids that fits them lost pages, that is what
        // they are taken for; where one did while an index lost pages too, nothing is
        // guessed.
        const bool entries = g.entryShaped && (lost.empty() || !indexLost_.empty());
        if (lost.size() == 1 && g.candidates.size() == 1 && !entries) {
            const KnownTable& t = tables_[static_cast<size_t>(lost.front())];
            g.target = lost.front();
            g.reason = SideReason::kPlaced;
            g.confidence = Confidence::kHigh;
            g.evidence = pages + ": only " + QuoteIdentifier(t.name) +
                         " fits its cells, and its walk lost pages (" + t.holes.front().reason +
                         ")";
        } else if (entries && lost.empty()) {
            g.indexEntries = true;
            g.evidence =
                pages + ": its records end in an integer as an index's entries do" +
                (indexLost_.empty() ? std::string() : " (index " + indexLost_ + " lost pages)") +
                ", and no table without rowids that fits them lost pages: not read "
                "(indexes are rebuilt from their tables)";
        } else if (g.candidates.empty()) {
            g.reason = SideReason::kNoFittingTable;
            g.evidence = pages + ": no known table without rowids fits its cells";
            Suggest(g);
        } else {
            g.reason = g.candidates.size() > 1 || entries ? SideReason::kSeveralFittingTables
                                                          : SideReason::kNoFittingTable;
            g.evidence = pages + ": its cells fit " + CandidateNames(g) +
                         (entries ? " and could be entries of index " + indexLost_ : "") +
                         (lost.empty() ? ", which lost no pages" : "") + ": not placed by guess";
        }
    }

    // Whether every leaf's rowids lie in what table `t`'s walk lost; `lostAt` says where.
    static bool InHoles(const KnownTable& t, const std::vector<const LeafInfo*>& members,
                        std::string& lostAt) {
        return std::all_of(members.begin(), members.end(), [&](const LeafInfo* l) {
            return std::any_of(t.holes.begin(), t.holes.end(), [&](const Hole& h) {
                if (!Inside(h.hasLow, h.low, h.hasHigh, h.high, l->minRowid, l->maxRowid))
                    return false;
                lostAt = h.reason;
                return true;
            });
        });
    }

    // Up to kEvidenceRowids rowids of the group's cells, from leaves spread over it.
    std::vector<int64_t> SampleRowids(const OrphanGroup& g) const {
        std::vector<int64_t> out;
        const size_t perLeaf = kEvidenceRowids / 8;
        const size_t step = std::max<size_t>(1, g.leaves.size() / 8);
        for (size_t i = 0; i < g.leaves.size() && out.size() < kEvidenceRowids; i += step) {
            BtreePage page;
            if (!ParseBtreePage(source_.Fetch(g.leaves[i]), source_.UsableSize(), page))
                continue;
            const size_t every = std::max<size_t>(1, page.cells.size() / perLeaf);
            for (size_t c = 0; c < page.cells.size() && out.size() < kEvidenceRowids; c += every)
                if (page.cells[c].readable)
                    out.push_back(page.cells[c].rowid);
        }
        return out;
    }

    // The candidates that do not already hold every one of `rowids`; the others named
    // in `holders`.
    std::vector<int> Unheld(const OrphanGroup& g, const std::vector<int64_t>& rowids,
                            std::string& holders, size_t& holderCount) const {
        std::vector<int> open;
        for (const int t : g.candidates) {
            if (std::all_of(rowids.begin(), rowids.end(),
                            [&](int64_t rowid) { return taken_(t, rowid); }))
                holders += (holderCount++ ? ", " : "") +
                           QuoteIdentifier(tables_[static_cast<size_t>(t)].name);
            else
                open.push_back(t);
        }
        return open;
    }

    // Several tables fit: the one that can take the group's rowids, where the others
    // already hold them or only it lost rows there. False when the rowids do not decide.
    bool PlaceByEvidence(OrphanGroup& g, const std::vector<const LeafInfo*>& members,
                         const std::string& pages) const {
        if (!taken_ || g.candidates.size() > kEvidenceTables)
            return false;
        const std::vector<int64_t> rowids = SampleRowids(g);
        if (rowids.empty())
            return false;
        std::string holders, lostAt, why;
        size_t holderCount = 0;
        const std::vector<int> open = Unheld(g, rowids, holders, holderCount);
        int target = -1;
        if (open.size() == 1 && holderCount > 0) {
            target = open.front();
            why =
                holders + (holderCount == 1 ? " already holds" : " already hold") + " those rowids";
        } else {
            for (const int t : open) {
                std::string at;
                if (!InHoles(tables_[static_cast<size_t>(t)], members, at))
                    continue;
                if (target >= 0)
                    return false;  // two of them lost rows there
                target = t;
                lostAt = at;
            }
            if (target < 0)
                return false;
            why = "only " + QuoteIdentifier(tables_[static_cast<size_t>(target)].name) +
                  " lost rows there (" + lostAt + ")";
        }
        const KnownTable& t = tables_[static_cast<size_t>(target)];
        if (!t.hasShape)
            return false;  // a table of unknown shape is never written on evidence alone
        const bool lost = !lostAt.empty() || InHoles(t, members, lostAt);
        g.target = target;
        g.reason = SideReason::kPlaced;
        g.confidence = lost ? Confidence::kHigh : Confidence::kMedium;
        g.evidence = pages + ": its cells fit " + CandidateNames(g) + "; " + why + ": they go to " +
                     QuoteIdentifier(t.name) + (lost ? "" : ", only rowids it does not hold");
        return true;
    }

    // Several tables fit and the rowids do not decide: an index that names the group's
    // rowids with the same values tells whose rows they are.
    bool PlaceByIndex(OrphanGroup& g, const std::string& pages) {
        if (g.candidates.size() > kEvidenceTables)
            return false;
        std::string index;
        const int target = indexes_.NamedBy(g.candidates, g.leaves, index);
        if (target < 0 || !tables_[static_cast<size_t>(target)].hasShape)
            return false;
        const std::string name = QuoteIdentifier(tables_[static_cast<size_t>(target)].name);
        g.target = target;
        g.reason = SideReason::kPlaced;
        g.confidence = Confidence::kCertain;
        g.evidence = pages + ": its cells fit " + CandidateNames(g) + "; index " +
                     QuoteIdentifier(index) + " of " + name +
                     " names their rowids with the same values: they go to " + name;
        return true;
    }

    // Exactly one known table fits: high where its walk lost those rowids or they lie
    // above its largest, else medium.
    void PlaceByFit(OrphanGroup& g, const std::vector<const LeafInfo*>& members, int target,
                    const std::string& pages) const {
        const KnownTable& t = tables_[static_cast<size_t>(target)];
        g.target = target;
        g.reason = SideReason::kPlaced;
        std::string lostAt;
        if (InHoles(t, members, lostAt)) {
            g.confidence = Confidence::kHigh;
            g.evidence = pages + ": only " + QuoteIdentifier(t.name) +
                         " fits its cells, and they lie in what it lost (" + lostAt + ")";
        } else if (t.hasRows && g.minRowid > t.maxRowid) {
            g.confidence = Confidence::kHigh;
            g.evidence = pages + ": only " + QuoteIdentifier(t.name) +
                         " fits its cells, and they lie above its largest rowid " +
                         std::to_string(t.maxRowid);
        } else {
            g.confidence = Confidence::kMedium;
            g.evidence = pages + ": only " + QuoteIdentifier(t.name) +
                         " fits its cells, with no loss of it known there: only rowids it "
                         "does not hold are written";
        }
    }

    Scan& scan_;
    PageSource& source_;
    std::string indexLost_;  // an index whose walk lost pages, quoted; empty: none
    const std::vector<KnownTable>& tables_;
    const RowidTaken& taken_;
    const bool pointerMap_;
    OrphanPlan plan_;
    std::vector<LeafInfo> leaves_;
    std::unordered_map<uint32_t, Link> links_;
    std::unordered_map<uint32_t, int> tooDeep_, byRoot_;
    std::vector<std::vector<const LeafInfo*>> members_;  // by group
    std::unordered_set<std::string> names_;              // tables known and suggested, upper case
    size_t ownTables_ = 0;
    IndexEvidence indexes_{source_, tables_};  // the indexes' entries, read on first use
};

}  // namespace

OrphanPlan PlanOrphans(Scan& scan, PageSource& source, const std::vector<KnownTable>& tables,
                       const std::vector<uint32_t>& skipPages, const RowidTaken& rowidTaken) {
    return OrphanPlanner(scan, source, tables, rowidTaken).Plan(skipPages);
}

OrphanReadReport ReadOrphanRows(Scan& scan, const OrphanPlan& plan,
                                const std::vector<KnownTable>& tables,
                                const PlacedRowVisitor& visit, const RowidTaken& rowidTaken) {
    OrphanReadReport report;
    std::vector<uint8_t> fields;
    for (const OrphanGroup& g : plan.groups) {
        if (g.indexEntries)
            continue;
        const RowVisitor place = [&](const Row& row) {
            int target = g.target;
            Confidence confidence = g.confidence;
            SideReason reason = g.reason;
            if (!row.intact) {
                target = -1;
                confidence = Confidence::kNone;
                reason = DamageReasonOf(row);
            } else if (target >= 0) {
                const KnownTable& t = tables[static_cast<size_t>(target)];
                fields.clear();
                for (const Value& v : row.values)
                    fields.push_back(ClassOfValue(v.type));
                if (t.hasShape && !Fits(t.shape, fields)) {
                    target = -1;
                    confidence = Confidence::kNone;
                    reason = SideReason::kNoFittingTable;
                } else if (!g.index && rowidTaken && rowidTaken(target, row.rowid)) {
                    target = -1;
                    confidence = Confidence::kNone;
                    reason = SideReason::kRowidTaken;
                }
            }
            if (target >= 0)
                ++report.placed[static_cast<size_t>(confidence)];
            else
                ++report.side;
            return visit(PlacedRow{row, g, target, confidence, reason});
        };
        // The cells of an index's interior pages are entries too (rows, for a table
        // without rowids): a group below an orphan interior page is read as its tree.
        const bool subtree = g.index && g.top != g.leaves.front() &&
                             !std::binary_search(g.leaves.begin(), g.leaves.end(), g.top);
        std::vector<uint32_t> reads = subtree ? std::vector<uint32_t>{g.top} : g.leaves;
        for (const uint32_t page : reads) {
            const TreeReport read =
                subtree ? scan.WalkIndex(page, place) : scan.ReadLeaf(page, place, g.index);
            report.droppedCells += read.droppedCells;
            for (const Hole& h : read.holes)
                report.problems.push_back(h.reason);
            if (read.stopped) {
                report.stopped = true;
                return report;
            }
        }
    }
    return report;
}

}  // namespace rowmender::pages

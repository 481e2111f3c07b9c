// Schema records from the schema's tree and, when it is damaged, from the pages
// themselves. Contract in SchemaRecovery.h: pages are read, never claimed; tree records
// win; every CREATE TABLE goes through the private parser only. Thread ownership: the
// Scan's.
#include "salvage/SchemaRecovery.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_set>

#include "format/CellSalvage.h"
#include "format/Format.h"

namespace rowmender::pages {
namespace {

// Larger payloads are no schema row: SQLite's own statements for a table of its
// largest column count stay far below this.
constexpr uint64_t kMaxSchemaRecord = 4u << 20;

std::string Key(const std::string& name) {
    std::string k = name;
    for (char& c : k)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
}

bool StartsWithWord(const std::string& text, const char* word) {
    const size_t n = std::char_traits<char>::length(word);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    return text.size() == n || !std::isalnum(static_cast<unsigned char>(text[n]));
}

bool IsVirtualTableSql(const std::string& sql) {
    if (!StartsWithWord(sql, "CREATE"))
        return false;
    size_t at = 6;
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])))
        ++at;
    return StartsWithWord(sql.substr(at), "VIRTUAL");
}

int Rank(SchemaSource s) {
    return static_cast<int>(s);
}

// Overflow pages the search has read: those of whole records (each serves one record,
// so cells that share a chain cost one read of it, not one each), and a budget for
// chains that failed, twice the pages the file holds.
struct Peeked {
    std::unordered_set<uint32_t> used;
    uint64_t budget = 0;
};

// A payload read without claiming its overflow pages: each must lie in the database,
// hold no role in the scan (or be free, for a record on a free page), not be a b-tree
// page, read whole, and the chain must be exactly as long as the payload needs.
bool PeekPayload(Scan& scan, PageSource& source, const PageImage& image, const CellInfo& cell,
                 bool onFreePage, Peeked& peeked, std::string& payload) {
    if (cell.payloadSize > kMaxSchemaRecord)
        return false;
    const uint8_t* bytes = image.bytes.data();
    payload.assign(reinterpret_cast<const char*>(bytes + cell.payloadOffset), cell.localSize);
    const uint32_t perPage = source.UsableSize() - 4;
    uint64_t remaining = cell.payloadSize - cell.localSize;
    uint32_t next = cell.overflowPage;
    std::unordered_set<uint32_t> seen;
    while (remaining > 0) {
        if (next < 2 || next > source.PageCount() || !source.HasBytes(next) ||
            peeked.used.count(next) || peeked.budget == 0 || !seen.insert(next).second ||
            source.IsPointerMapPage(next) || source.IsLockBytePage(next))
            return false;
        const PageKind role = scan.RoleOf(next);
        if (role != PageKind::kUnknown && !(onFreePage && scan.IsFree(next)))
            return false;
        --peeked.budget;
        const PagePtr ov = source.Fetch(next);
        const auto take = static_cast<uint32_t>(std::min<uint64_t>(remaining, perPage));
        if (!ov->Readable(0, 4 + take))
            return false;
        BtreePage asBtree;
        if (KindFromFlag(ov->bytes[0]) != PageKind::kUnknown &&
            ParseBtreePage(ov, source.UsableSize(), asBtree))
            return false;
        payload.append(reinterpret_cast<const char*>(ov->bytes.data() + 4), take);
        remaining -= take;
        next = Get32(ov->bytes.data());
    }
    if (next != 0)
        return false;
    peeked.budget += seen.size();  // a whole record's pages are not spent
    peeked.used.insert(seen.begin(), seen.end());
    return true;
}

// A record shaped like a row of the schema table, or false.
bool SchemaShaped(const std::vector<Value>& v, uint32_t pageCount, RecoveredObject& out) {
    if (v.size() != 5 || v[0].type != ValueType::kText || v[1].type != ValueType::kText ||
        v[2].type != ValueType::kText || v[3].type != ValueType::kInteger ||
        v[4].type != ValueType::kText)
        return false;
    const std::string& type = v[0].Text();
    if (type != "table" && type != "index" && type != "view" && type != "trigger")
        return false;
    const std::string& sql = v[4].Text();
    if (v[1].Text().empty() || !StartsWithWord(sql, "CREATE"))
        return false;
    const int64_t root = v[3].integer;
    if (root < 0 || root > int64_t{pageCount})
        return false;
    const bool virtualTable = type == "table" && IsVirtualTableSql(sql);
    const bool needsRoot = (type == "table" && !virtualTable) || type == "index";
    if (needsRoot != (root >= 1))
        return false;
    out.type = type;
    out.name = v[1].Text();
    out.tableName = v[2].Text();
    out.sql = sql;
    out.hasSql = true;
    out.rootPage = static_cast<uint32_t>(root);
    out.isVirtual = virtualTable;
    return true;
}

// The serial types of a schema row, before any overflow page is read: text, text,
// text, an integer or NULL, text or NULL; the type at most 7 characters (14 bytes in
// UTF-16).
bool SchemaTypes(const std::vector<uint64_t>& types) {
    auto text = [](uint64_t t) { return t >= 13 && t % 2 == 1; };
    return types.size() == 5 && text(types[0]) && types[0] <= 13 + 2 * 14 && text(types[1]) &&
           text(types[2]) && types[3] <= 9 && types[3] != 7 && (text(types[4]) || types[4] == 0);
}

// Schema-shaped cells of a page, found by its cell pointers when it parses strictly, by
// its pointers and the bytes of its content area when only its flag says it is a table
// leaf, and by all its bytes when it held the schema (`schemaPage`: page 1, or a page
// the schema's tree reached and could not read).
std::vector<CellInfo> SchemaCells(const PagePtr& image, uint32_t usable, bool schemaPage) {
    std::vector<CellInfo> cells;
    std::vector<uint64_t> types;
    uint64_t work = 0;
    const uint32_t flagAt = image->number == 1 ? 100 : 0;
    const bool leafFlag = image->Readable(flagAt, flagAt + 1) &&
                          KindFromFlag(image->bytes[flagAt]) == PageKind::kTableLeaf;
    BtreePage page;
    if (leafFlag && ParseBtreePage(image, usable, page)) {
        for (const CellInfo& c : page.cells)
            if (c.readable && RecordShaped(*image, c, types, work) && SchemaTypes(types))
                cells.push_back(c);
        return cells;
    }
    const auto schemaShaped = [](const CellInfo&, const std::vector<uint64_t>& t) {
        return SchemaTypes(t);
    };
    if (schemaPage) {
        CarveCells(*image, usable, PageKind::kTableLeaf, flagAt, usable, {}, work,
                   kCarveWorkPerByte * usable, [&](const CellInfo& c, const auto& t) {
                       if (!SchemaTypes(t))
                           return false;
                       cells.push_back(c);
                       return true;
                   });
        return cells;
    }
    SalvagedLeaf leaf;
    if (leafFlag &&
        SalvageLeaf(image, usable, PageKind::kTableLeaf, KeyRange{}, leaf, schemaShaped))
        for (const SalvagedLeaf::Cell& c : leaf.cells)
            cells.push_back(c.info);
    return cells;
}

// Schema-shaped cells of the pages no tree used.
void SearchPages(Scan& scan, PageSource& source, const std::unordered_set<uint32_t>& schemaPages,
                 std::vector<RecoveredObject>& found, std::vector<uint32_t>& recordPages) {
    std::string payload;
    std::vector<Value> values;
    Peeked peeked;
    peeked.budget = 2 * uint64_t{source.PagesWithData()};
    for (uint32_t p = source.NextPageWithData(0); p != 0; p = source.NextPageWithData(p)) {
        const bool free = scan.IsFree(p);
        if ((scan.RoleOf(p) != PageKind::kUnknown && !free) || source.IsPointerMapPage(p) ||
            source.IsLockBytePage(p))
            continue;
        const PagePtr image = source.Fetch(p);
        if (!image->HasData())
            continue;
        const std::vector<CellInfo> cells =
            SchemaCells(image, source.UsableSize(), !free && schemaPages.count(p) > 0);
        bool any = false;
        for (size_t i = 0; i < cells.size(); ++i) {
            const CellInfo& c = cells[i];
            RecoveredObject o;
            if (!PeekPayload(scan, source, *image, c, free, peeked, payload) ||
                !DecodeRecord(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                              source.Encoding(), values) ||
                !SchemaShaped(values, source.PageCount(), o))
                continue;
            o.source = free ? SchemaSource::kFreePage : SchemaSource::kOrphanPage;
            o.page = p;
            o.cell = static_cast<uint32_t>(i);
            found.push_back(std::move(o));
            any = true;
        }
        if (any && !free)
            recordPages.push_back(p);
    }
}

std::string Where(const RecoveredObject& o) {
    if (o.source == SchemaSource::kTree || o.source == SchemaSource::kDonor)
        return SchemaSourceName(o.source);
    return std::string(SchemaSourceName(o.source)) + " (page " + std::to_string(o.page) + ")";
}

// The tree is not whole: what it lost is said, and the pages are searched.
void SearchOffTree(Scan& scan, PageSource& source, RecoveredSchema& out,
                   std::vector<RecoveredObject>& candidates) {
    const TreeReport& walk = out.tree.tree;
    for (const Hole& h : walk.holes)
        out.problems.push_back("the schema's tree is damaged: " + h.reason);
    if (out.tree.malformed + walk.damagedRows > 0)
        out.problems.push_back(std::to_string(out.tree.malformed + walk.damagedRows) +
                               " row(s) of the schema's tree could not be read");
    if (walk.droppedCells > 0)
        out.problems.push_back(std::to_string(walk.droppedCells) +
                               " row(s) of the schema's tree lie on unreadable bytes");
    const size_t fromTree = candidates.size();
    // Pages that held the schema are searched byte by byte: page 1, and the pages
    // its tree reached but could not read.
    std::unordered_set<uint32_t> schemaPages{1};
    for (const Hole& h : walk.holes)
        schemaPages.insert(h.page);
    SearchPages(scan, source, schemaPages, candidates, out.recordPages);
    out.problems.push_back("schema records searched for on the pages themselves: " +
                           std::to_string(candidates.size() - fromTree) + " found");
}

}  // namespace

const char* SchemaSourceName(SchemaSource source) {
    switch (source) {
        case SchemaSource::kTree:
            return "the schema's tree";
        case SchemaSource::kOrphanPage:
            return "a page no tree reached";
        case SchemaSource::kFreePage:
            return "a free page";
        case SchemaSource::kDonor:
            return "the donor's schema";
    }
    return "?";
}

const RecoveredObject* RecoveredSchema::Find(const std::string& name) const {
    // Names are fixed once the schema is recovered: the index is built on first use (the
    // first object of a name wins), so a look-up per table costs the same whatever the
    // number of tables.
    if (indexedObjects_ != objects.size()) {
        byName_.clear();
        for (size_t i = 0; i < objects.size(); ++i)
            byName_.emplace(Key(objects[i].name), i);
        indexedObjects_ = objects.size();
    }
    const auto it = byName_.find(Key(name));
    return it == byName_.end() ? nullptr : &objects[it->second];
}

RecoveredSchema RecoverSchema(Scan& scan, PageSource& source, bool parseTables) {
    RecoveredSchema out;
    out.tree = scan.ReadSchema();
    const TreeReport& walk = out.tree.tree;
    out.treeWhole = walk.holes.empty() && out.tree.malformed == 0 && walk.damagedRows == 0 &&
                    walk.droppedCells == 0;

    // The entries become the candidates: one copy of the schema's texts, not two.
    std::vector<RecoveredObject> candidates;
    candidates.reserve(out.tree.entries.size());
    for (SchemaEntry& e : out.tree.entries) {
        RecoveredObject o;
        o.type = std::move(e.type);
        o.name = std::move(e.name);
        o.tableName = std::move(e.tableName);
        o.sql = std::move(e.sql);
        o.hasSql = e.hasSql;
        o.rootPage =
            e.rootPage > 0 && e.rootPage <= kMaxPageNumber ? static_cast<uint32_t>(e.rootPage) : 0;
        o.isVirtual = o.type == "table" && IsVirtualTableSql(o.sql);
        candidates.push_back(std::move(o));
    }
    std::vector<SchemaEntry>().swap(out.tree.entries);  // their texts moved on
    if (!out.treeWhole)
        SearchOffTree(scan, source, out, candidates);
    // Tree records first (rowid order), then by source, page and cell.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RecoveredObject& a, const RecoveredObject& b) {
                         return Rank(a.source) < Rank(b.source);
                     });

    std::map<std::string, size_t> byName;
    std::map<uint32_t, size_t> byRoot;
    size_t offTree = 0;
    out.objects.reserve(candidates.size());
    for (RecoveredObject& o : candidates) {
        const std::string key = Key(o.name);
        if (const auto it = byName.find(key); it != byName.end()) {
            const RecoveredObject& kept = out.objects[it->second];
            if (kept.type != o.type || kept.sql != o.sql || kept.rootPage != o.rootPage)
                out.problems.push_back("two records name \"" + o.name + "\": the one from " +
                                       Where(kept) + " is kept, the one on " + Where(o) +
                                       " is not");
            continue;
        }
        if (o.source != SchemaSource::kTree) {
            const std::string what = o.type + " \"" + o.name + "\" found on " + Where(o);
            if (o.rootPage > 0 && scan.IsFree(o.rootPage)) {
                out.problems.push_back(what + " is not used: its root page " +
                                       std::to_string(o.rootPage) + " is free (dropped)");
                continue;
            }
            if (o.rootPage > 0 && byRoot.count(o.rootPage)) {
                out.problems.push_back(what + " is not used: its root page " +
                                       std::to_string(o.rootPage) + " is the root of \"" +
                                       out.objects[byRoot[o.rootPage]].name + "\"");
                continue;
            }
            if (o.source == SchemaSource::kFreePage && o.rootPage == 0) {
                out.problems.push_back(what + " is not used: it was most likely dropped");
                continue;
            }
            ++offTree;
        }
        byName[key] = out.objects.size();
        if (o.rootPage > 0)
            byRoot.emplace(o.rootPage, out.objects.size());
        out.objects.push_back(std::move(o));
    }
    if (offTree > 0)
        out.problems.push_back(std::to_string(offTree) +
                               " schema object(s) come from records off the schema's tree");

    if (parseTables)
        for (RecoveredObject& o : out.objects)
            ParseTable(o, &out.problems);
    return out;
}

const TableShape& RecoveredObject::Shape() const {
    static const TableShape kNone;
    return parse ? parse->shape : kNone;
}

const std::string& RecoveredObject::ParseError() const {
    static const std::string kNone;
    return parse ? parse->error : kNone;
}

void ParseTable(RecoveredObject& o, std::vector<std::string>* problems) {
    if (o.type != "table" || o.isVirtual || !o.hasSql || o.parsed || !o.ParseError().empty())
        return;
    auto parse = std::make_shared<RecoveredObject::Parse>();
    o.parsed = ParseCreateTable(o.sql, o.name, parse->shape, parse->error);
    o.parse = std::move(parse);
    if (!o.parsed && problems)
        problems->push_back("the statement of table \"" + o.name + "\" (from " + Where(o) +
                            ") cannot be parsed: " + o.ParseError());
}

}  // namespace rowmender::pages

// The scan's freelist, overflow chains, page roles and schema rows. Contract in
// Scan.h: one byte of state per page of the file, every page used at most once, no
// throw. Thread ownership: one thread at a time.
#include "format/Scan.h"

#include <algorithm>

#include "format/Format.h"

namespace rowmender::pages {

// Keeps, for one pass over a database, a one-byte role per page so that no page is claimed by two
// structures. The constructor sizes the dense role table and then walks the freelist at once, so
// free pages carry a role before any tree walk starts. SetRole and RoleOf are the only way into
// that state, which is split between a dense vector for the main file and a map for pages past it.
// ReadPayload builds a cell's payload from its overflow chain and claims each page it uses.
// ReadSchema reads page 1's tree into schema entries, while Classify and DescribeHole answer
// questions about single pages without changing any role.
Scan::Scan(PageSource& source) : source_(source) {
    // Dense for the main file's pages; the few pages sidecars add past its end are kept
    // apart, so a frame naming page 2^31 costs one entry, not a byte per page up to it.
    roles_.assign(size_t{source.PagesInMainFile()} + 1, static_cast<uint8_t>(PageKind::kUnknown));
    // The freelist is read before any walk, so every trunk and leaf already has a role and a tree
    // or overflow chain that later reaches one is refused as used.
    ReadFreelist();
}

// Page numbers below the dense vector's size index it directly, and slot 0 stands for no real
// page. Any other page is looked up in the map, and a page with no entry there reads as kUnknown.
PageKind Scan::RoleOf(uint32_t page) const {
    if (page < roles_.size())
        return static_cast<PageKind>(roles_[page]);
    const auto far = farRoles_.find(page);
    return far == farRoles_.end() ? PageKind::kUnknown : static_cast<PageKind>(far->second);
}

// Only reads. A page with a role returns that role. Otherwise page 0 and pages past PageCount()
// are kUnknown, and pointer-map and lock-byte positions are decided before any parse. Only then is
// the page fetched and strictly parsed, and nothing learned here is recorded as a role.
PageKind Scan::Classify(uint32_t page) {
    if (RoleOf(page) != PageKind::kUnknown)
        return RoleOf(page);
    if (page == 0 || page > source_.PageCount())
        return PageKind::kUnknown;
    if (source_.IsPointerMapPage(page))
        return PageKind::kPointerMap;
    if (source_.IsLockBytePage(page))
        return PageKind::kLockByte;
    BtreePage parsed;
    if (ParseBtreePage(source_.Fetch(page), source_.UsableSize(), parsed))
        return parsed.kind;
    return PageKind::kUnknown;
}

bool Scan::IsFree(uint32_t page) const {
    const PageKind k = RoleOf(page);
    return k == PageKind::kFreelistTrunk || k == PageKind::kFreelistLeaf;
}

// Pages below the dense vector's size are always recorded. A page past it is recorded only when
// the source holds bytes for it, so for a page without bytes RoleOf keeps returning kUnknown.
void Scan::SetRole(uint32_t page, PageKind kind) {
    if (page < roles_.size())
        roles_[page] = static_cast<uint8_t>(kind);
    else if (source_.HasBytes(page))
        farRoles_[page] = static_cast<uint8_t>(kind);
}

void Scan::ReadFreelist() {
    const uint32_t count = source_.PageCount();
    // A trunk holds a 4-byte next-trunk number, a 4-byte leaf count and then 4-byte leaf numbers,
    // so with a usable size of 4096 at most 4096/4 - 2 = 1022 leaves fit.
    const uint32_t maxLeaves = source_.UsableSize() / 4 - 2;
    auto problem = [this](std::string text) { freelist_.problems.push_back(std::move(text)); };
    uint32_t trunk = source_.Header().firstFreelistTrunk;
    // The chain ends at a next-trunk number of 0. Every trunk and leaf gets a role when it is
    // accepted, so a trunk that already holds any role means the chain has looped, and the walk
    // stops.
    while (trunk != 0) {
        const std::string at = "freelist trunk page " + std::to_string(trunk);
        if (trunk > count || !source_.HasBytes(trunk)) {
            problem(at + " lies outside the file");
            break;
        }
        if (RoleOf(trunk) != PageKind::kUnknown) {
            problem(at + " is reached twice (the freelist loops)");
            break;
        }
        const PagePtr page = source_.Fetch(trunk);
        if (!page->Readable(0, 8)) {
            problem(at + " is unreadable");
            break;
        }
        // The role is set before the leaf count is checked, so a trunk refused for claiming too
        // many leaves still counts as a trunk and stays claimed.
        SetRole(trunk, PageKind::kFreelistTrunk);
        ++freelist_.trunks;
        const uint32_t leaves = Get32(page->bytes.data() + 4);
        if (leaves > maxLeaves) {
            problem(at + " claims too many leaves");
            break;
        }
        for (uint32_t i = 0; i < leaves; ++i) {
            const uint32_t at4 = 8 + 4 * i;
            if (!page->Readable(at4, at4 + 4)) {
                problem(at + " has unreadable leaf numbers");
                // An unreadable entry costs only itself, and the entries after it are still read.
                continue;
            }
            const uint32_t leaf = Get32(page->bytes.data() + at4);
            // A leaf number in range whose bytes the source does not hold is skipped without a
            // problem being noted.
            if (leaf == 0 || leaf > count || !source_.HasBytes(leaf)) {
                if (leaf == 0 || leaf > count)
                    problem(at + " lists page " + std::to_string(leaf) + " outside the file");
                continue;
            }
            if (RoleOf(leaf) != PageKind::kUnknown) {
                problem(at + " lists page " + std::to_string(leaf) + " twice");
                continue;
            }
            SetRole(leaf, PageKind::kFreelistLeaf);
            ++freelist_.leaves;
        }
        // The next trunk number comes from this trunk's first four bytes and is read only after
        // all of its leaves.
        trunk = Get32(page->bytes.data());
    }
    // The header's count is compared only when the list read without problems, because a broken
    // list would mismatch anyway.
    if (freelist_.problems.empty() &&
        freelist_.trunks + freelist_.leaves != source_.Header().freelistPages)
        problem("the header counts " + std::to_string(source_.Header().freelistPages) +
                " free pages, the freelist holds " +
                std::to_string(freelist_.trunks + freelist_.leaves));
}

bool Scan::ReadPayload(const BtreePage& page, const CellInfo& cell, std::string& payload,
                       std::string& damage, uint32_t& overflowPages) {
    const uint8_t* bytes = page.image->bytes.data();
    // The local part is copied first, and a cell with no overflow page is complete with it alone.
    payload.assign(reinterpret_cast<const char*>(bytes + cell.payloadOffset), cell.localSize);
    if (cell.overflowPage == 0)
        return true;
    // Each overflow page starts with a 4-byte next-page number, so it carries the usable size less
    // 4 bytes of payload.
    const uint32_t perPage = source_.UsableSize() - 4;
    uint64_t remaining = cell.payloadSize - cell.localSize;
    // A payload size is a claim: the cell keeps its place on the page (its layout
    // follows from the claim), but a chain longer than the file is never followed.
    if ((remaining - 1) / perPage + 1 > source_.PagesWithData()) {
        damage = "its payload needs more overflow pages than the database has";
        return false;
    }
    uint32_t next = cell.overflowPage;
    while (remaining > 0) {
        const std::string at = "overflow page " + std::to_string(next);
        if (next == 0) {
            damage = "its overflow chain ends early";
            return false;
        }
        if (next > source_.PageCount()) {
            damage = at + " lies outside the database";
            return false;
        }
        // Any page this scan already placed is refused, including free pages and earlier pages of
        // this same chain, so a looping chain stops at its first repeat.
        if (RoleOf(next) != PageKind::kUnknown) {
            damage = at + " is already a " + std::string(PageKindName(RoleOf(next))) + " page";
            return false;
        }
        // Page 1 and the pointer-map and lock-byte positions are never taken as overflow pages.
        if (next == 1 || source_.IsPointerMapPage(next) || source_.IsLockBytePage(next)) {
            damage = at + " cannot hold data";
            return false;
        }
        const PagePtr ov = source_.Fetch(next);
        const auto take = static_cast<uint32_t>(std::min<uint64_t>(remaining, perPage));
        // A cut-off page is reported with the last page the file holds, before the general
        // readability check runs.
        if (ov->status == PageStatus::kCutOff) {
            damage = at + " is missing: file cut off after page " +
                     std::to_string(source_.LastPageInFile());
            return false;
        }
        // Only the next-page number and the bytes this page contributes must be readable, so the
        // unused tail of a last, partly filled page may be damaged.
        if (!ov->Readable(0, 4 + take)) {
            damage = at + " is unreadable";
            return false;
        }
        BtreePage asBtree;
        // The flag byte is checked first so that only pages that could be b-tree pages get a full
        // parse. A page is refused only when that strict parse succeeds.
        if (KindFromFlag(ov->bytes[0]) != PageKind::kUnknown &&
            ParseBtreePage(ov, source_.UsableSize(), asBtree)) {
            damage = at + " is a b-tree page";
            return false;
        }
        // Roles set on earlier pages of the chain stay set even when a later page makes the
        // payload fail.
        SetRole(next, PageKind::kOverflow);
        ++overflowPages;
        payload.append(reinterpret_cast<const char*>(ov->bytes.data() + 4), take);
        remaining -= take;
        next = Get32(ov->bytes.data());
    }
    // Once the payload is complete, the last page must end the chain. An extra link counts as
    // damage, and the pages already read keep their overflow role.
    if (next != 0) {
        damage = "its overflow chain is longer than its payload";
        return false;
    }
    return true;
}

SchemaReport Scan::ReadSchema() {
    SchemaReport out;
    out.tree = WalkTable(1, [&out](const Row& row) {
        const auto& v = row.values;
        // A row is used only when it is intact and holds exactly five values: text, text, text,
        // integer, and text or null. A damaged row is counted as malformed and is never partly
        // used.
        const bool shaped = row.intact && v.size() == 5 && v[0].type == ValueType::kText &&
                            v[1].type == ValueType::kText && v[2].type == ValueType::kText &&
                            v[3].type == ValueType::kInteger &&
                            (v[4].type == ValueType::kText || v[4].type == ValueType::kNull);
        if (!shaped) {
            ++out.malformed;
            // Returning true keeps the walk going past a malformed row.
            return true;
        }
        SchemaEntry e;
        e.type = v[0].Text();
        e.name = v[1].Text();
        e.tableName = v[2].Text();
        e.rootPage = v[3].integer;
        e.hasSql = v[4].type == ValueType::kText;
        if (e.hasSql)
            e.sql = v[4].Text();
        e.rowid = row.rowid;
        out.entries.push_back(std::move(e));
        return true;
    });
    return out;
}

std::string DescribeHole(HoleCause cause, uint32_t page, const PageSource& source) {
    const std::string p = "page " + std::to_string(page);
    switch (cause) {
        case HoleCause::kUnreadable:
            return p + " unreadable";
        case HoleCause::kPartlyUnreadable:
            return p + " partly unreadable";
        // The page number plays no part here; the text names the last page the file holds.
        case HoleCause::kCutOff:
            return "file cut off after page " + std::to_string(source.LastPageInFile());
        case HoleCause::kOutOfRange:
            return p + " outside the database (" + std::to_string(source.PageCount()) + " pages)";
        case HoleCause::kNotTablePage:
            return p + " not a valid table page";
        case HoleCause::kNotIndexPage:
            return p + " not a valid index page";
        case HoleCause::kFreePage:
            return p + " is on the freelist";
        case HoleCause::kUsedTwice:
            return p + " already used elsewhere in the file";
        case HoleCause::kTooDeep:
            return p + " deeper than " + std::to_string(kMaxTreeDepth) + " levels";
        case HoleCause::kKeysOutOfRange:
            return p + " holds keys outside its parent's range";
        case HoleCause::kDamagedCells:
            return p + " damaged";
    }
    // Reached only for a value outside the listed causes.
    return p;
}

}  // namespace rowmender::pages

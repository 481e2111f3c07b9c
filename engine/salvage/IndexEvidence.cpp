/*
 * Decides which of several candidate tables an orphan group belongs to by looking its rows up in
 * the file's indexes. NamedBy samples intact rows from the group's leaves and reduces every value
 * to a 64-bit digest. For each candidate's indexes it gets their entries from Read, which walks
 * each index once with a Scan of its own and caches the result in read_ by position in tables_.
 * Entries are found by rowid with a binary search, and the cache persists across NamedBy calls.
 */
#include "salvage/IndexEvidence.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "format/Scan.h"

namespace rowmender::pages {
namespace {

// XORs in each byte and then multiplies, so byte order matters. Integers are mixed by their
// in-memory bytes, which is consistent within one run.
uint64_t Mix(uint64_t h, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

// A value's digest: numbers by value (an integral REAL as its integer), text and blobs
// by their bytes.
uint64_t DigestOf(const Value& v) {
    uint64_t h = 14695981039346656037ULL;
    const auto type = static_cast<unsigned char>(v.type);
    // An integral REAL is digested exactly as the equal INTEGER, so 3.0 in a row matches 3 in an
    // index. The magnitude bound keeps the int64_t cast in range.
    if (v.type == ValueType::kReal && std::nearbyint(v.real) == v.real &&
        std::fabs(v.real) < 9.2e18) {
        const auto i = static_cast<int64_t>(v.real);
        const auto t = static_cast<unsigned char>(ValueType::kInteger);
        return Mix(Mix(h, &t, 1), &i, sizeof i);
    }
    // Mixing in the type byte first keeps, for example, an integer and a blob with the same bytes
    // apart.
    h = Mix(h, &type, 1);
    if (v.type == ValueType::kInteger)
        return Mix(h, &v.integer, sizeof v.integer);
    if (v.type == ValueType::kReal)
        return Mix(h, &v.real, sizeof v.real);
    return Mix(h, v.bytes.data(), v.bytes.size());
}

std::vector<Row> Sample(PageSource& source, const std::vector<uint32_t>& leaves) {
    std::vector<Row> rows;
    const size_t perLeaf = kEvidenceRowids / 8;
    // This spreads the sample over about eight leaves. For example, 40 leaves give step 5 and
    // visit leaves 0, 5, …, 35; three leaves give step 1. Each leaf gives at most perLeaf intact
    // rows.
    const size_t step = std::max<size_t>(1, leaves.size() / 8);
    Scan own(source);
    for (size_t i = 0; i < leaves.size() && rows.size() < kEvidenceRowids; i += step) {
        size_t taken = 0;
        own.ReadLeaf(leaves[i], [&](const Row& r) {
            if (r.intact)
                rows.push_back(r), ++taken;
            // Returning false stops the current leaf once it or the whole sample is full.
            return taken < perLeaf && rows.size() < kEvidenceRowids;
        });
    }
    return rows;
}

}  // namespace

const IndexEvidence::Digest& IndexEvidence::Read(size_t index) {
    const auto found = read_.find(index);
    if (found != read_.end())
        return found->second;
    // read_ is filled in before the walk. std::map keeps the reference valid as later indexes are
    // inserted.
    Digest& d = read_[index];
    Scan own(source_);
    own.WalkIndex(tables_[index].root, [&](const Row& entry) {
        if (!entry.intact || entry.values.empty() ||
            entry.values.back().type != ValueType::kInteger)
            return true;
        // Only entries ending in an integer rowid are kept. The entry's values except the rowid
        // are stored as `count` digests from `first`.
        d.entries.push_back({entry.values.back().integer, static_cast<uint32_t>(d.digests.size()),
                             static_cast<uint32_t>(entry.values.size() - 1)});
        for (size_t i = 0; i + 1 < entry.values.size(); ++i)
            d.digests.push_back(DigestOf(entry.values[i]));
        return true;
    });
    // Sorted so NamedBy can use lower_bound on rowid.
    std::sort(d.entries.begin(), d.entries.end(),
              [](const Entry& a, const Entry& b) { return a.rowid < b.rowid; });
    return d;
}

int IndexEvidence::NamedBy(const std::vector<int>& candidates, const std::vector<uint32_t>& leaves,
                           std::string& index) {
    const std::vector<Row> sample = Sample(source_, leaves);
    if (sample.empty())
        return -1;
    // Each sampled row's value digests, by rowid.
    std::unordered_map<int64_t, std::vector<uint64_t>> rows;
    for (const Row& r : sample) {
        // Sampled rows sharing a rowid pool their digests under it.
        std::vector<uint64_t>& digests = rows[r.rowid];
        for (const Value& v : r.values)
            digests.push_back(DigestOf(v));
    }
    int named = -1;
    for (const int c : candidates) {
        const KnownTable& table = tables_[static_cast<size_t>(c)];
        std::unordered_set<int64_t> seen;
        std::string by;
        for (size_t i = 0; i < tables_.size(); ++i) {
            const KnownTable& ix = tables_[i];
            if (!ix.isIndex || ix.root < 2 || strcasecmp(ix.tableName.c_str(), table.name.c_str()))
                continue;
            const Digest& d = Read(i);
            for (const auto& [rowid, digests] : rows) {
                const auto e =
                    std::lower_bound(d.entries.begin(), d.entries.end(), rowid,
                                     [](const Entry& a, int64_t r) { return a.rowid < r; });
                if (e == d.entries.end() || e->rowid != rowid)
                    continue;
                // Every indexed value must appear among the row's values, in any position.
                const bool names = std::all_of(
                    d.digests.begin() + e->first, d.digests.begin() + e->first + e->count,
                    [&](uint64_t v) {
                        return std::find(digests.begin(), digests.end(), v) != digests.end();
                    });
                // seen gathers the rowids named by any of the table's indexes, and `by` keeps the
                // first index that named one.
                if (names && seen.insert(rowid).second && by.empty())
                    by = ix.name;
            }
        }
        if (seen.empty())
            continue;
        // Another table's index names some of them too, or not all: nothing decides.
        if (named >= 0 || seen.size() < rows.size())
            return -1;
        named = c;
        index = by;
    }
    return named;
}

}  // namespace rowmender::pages

// Row estimates from a tree's upper levels and a sample of its leaves (contract in
// RowEstimate.h).
#include "format/RowEstimate.h"

#include <cmath>
#include <unordered_set>
#include <vector>

#include "format/BtreePage.h"
#include "format/Scan.h"

namespace rowmender::pages {

namespace {

// Up to `budget` of `pages`, spread evenly over them.
std::vector<uint32_t> Sample(const std::vector<uint32_t>& pages, size_t budget) {
    if (pages.size() <= budget)
        return pages;
    std::vector<uint32_t> out;
    out.reserve(budget);
    for (size_t i = 0; i < budget; ++i)
        out.push_back(pages[i * pages.size() / budget]);
    return out;
}

}  // namespace

RowEstimate EstimateRows(PageSource& source, uint32_t root, size_t budget) {
    RowEstimate estimate;
    if (root == 0 || budget == 0)
        return estimate;
    std::vector<uint32_t> level{root};
    double levelSize = 1;  // the pages the level is thought to hold
    bool whole = true;     // every page of the level is in `level`
    std::unordered_set<uint32_t> seen;
    for (int depth = 0; depth < kMaxTreeDepth && !level.empty(); ++depth) {
        const std::vector<uint32_t> sample = Sample(level, budget);
        whole = whole && sample.size() == level.size();
        std::vector<uint32_t> children;
        double cells = 0;
        size_t leaves = 0, interiors = 0;
        for (const uint32_t page : sample) {
            BtreePage header;
            if (page == 0 || page > source.PageCount() || !seen.insert(page).second ||
                !ReadPageHeader(source.Fetch(page), header)) {
                whole = false;  // a page that counts nothing: the sum is no count
                continue;
            }
            if (header.kind == PageKind::kTableLeaf) {
                ++leaves;
                cells += header.cellCount;
            } else if (header.kind == PageKind::kTableInterior) {
                BtreePage parsed;
                if (!ParseBtreePage(header.image, source.UsableSize(), parsed)) {
                    whole = false;
                    continue;
                }
                ++interiors;
                const std::vector<uint32_t> below = ChildPages(parsed);
                children.insert(children.end(), below.begin(), below.end());
            }
        }
        if (leaves + interiors == 0)
            break;
        estimate.known = true;
        const double perPage = levelSize / static_cast<double>(sample.size());
        if (leaves > 0) {  // leaves end the descent: a tree's leaves are at one depth
            estimate.rows += static_cast<int64_t>(std::llround(cells * perPage));
            estimate.exact = whole && leaves == sample.size();
            break;
        }
        levelSize = static_cast<double>(children.size()) * perPage;
        level = std::move(children);
    }
    return estimate;
}

}  // namespace rowmender::pages

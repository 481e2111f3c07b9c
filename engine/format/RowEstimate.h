// How many rows a table's tree holds, estimated from a few of its pages, for progress
// shown while the rows are copied.
//
// Contract:
// - EstimateRows() descends the tree level by level from `root`. Each level's pages are
//   read while they fit `budget`; a level with more pages is sampled evenly and its
//   size extrapolated from the sample's fan-out. At the leaves, the cell counts their
//   headers state are summed (exact when every leaf was read) or averaged over the
//   sample. At most `budget` pages per level and kMaxTreeDepth levels are read, so the
//   work never follows a number read from the file.
// - Damaged pages count for what their headers say; pages of another kind, unreadable
//   ones and cycles count nothing. The result is a hint, never a promise: nothing
//   reads it as a count of rows that exist.
// - Reads only; no throw. Thread ownership: the caller's, with the PageSource's.
#pragma once

#include <cstdint>

#include "format/PageSource.h"

namespace rowmender::pages {

struct RowEstimate {
    int64_t rows = 0;
    bool exact = false;  // every leaf's header was read
    bool known = false;  // false: the root is no table page
};

RowEstimate EstimateRows(PageSource& source, uint32_t root, size_t budget = 2048);

}  // namespace rowmender::pages

// Index evidence for orphan rows: which of several fitting tables an index of the file
// names the rows with.
//
// Contract:
// - NamedBy() samples up to kEvidenceRowids intact rows of a group's leaves (read as
//   leaves no tree reached, with their checks) and looks them up in every index the
//   schema gives each candidate table. An index entry names a sampled row when it ends
//   in the row's rowid and each of its other values equals one of the row's values
//   (integers and reals by value, text and blobs by their bytes; compared by 64-bit
//   digests).
// - It returns the one candidate whose indexes name every sampled row while no other
//   candidate's index names any of them (`index` gets the naming index's name); -1 when
//   the indexes do not decide (no index, a row not named, or two tables named).
// - Each index tree is walked once (a walk of its own: the caller's scan is not
//   touched) and kept as digests: 16 bytes per entry and 8 per value, so memory and
//   work follow the index pages the file holds.
//
// Thread ownership: the thread that owns `source`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "format/PageSource.h"
#include "salvage/Orphans.h"

namespace rowmender::pages {

class IndexEvidence {
  public:
    IndexEvidence(PageSource& source, const std::vector<KnownTable>& tables)
        : source_(source), tables_(tables) {}

    int NamedBy(const std::vector<int>& candidates, const std::vector<uint32_t>& leaves,
                std::string& index);

  private:
    struct Entry {
        int64_t rowid;
        uint32_t first, count;  // its value digests in `digests`
    };
    struct Digest {
        std::vector<Entry> entries;  // sorted by rowid
        std::vector<uint64_t> digests;
    };
    const Digest& Read(size_t index);

    PageSource& source_;
    const std::vector<KnownTable>& tables_;
    std::map<size_t, Digest> read_;  // by position in tables_
};

}  // namespace rowmender::pages

// The ranges of a table's tree the walk could not read, judged once every row is in
// (SQLite's copy, the deep scan, the pages no tree reached): a range is "lost" only
// where rows are known to be missing.
#include <algorithm>

#include "run/Run.h"
#include "session/Text.h"

namespace rowmender::runphases {
namespace {

// What the output says of a table's ranges: the rows it holds there, and the rows kept
// aside in the side table with the table among their candidates.
class RangeJudge {
  public:
    RangeJudge(sqlite3* db, const std::string& table, const std::string& reach,
               const std::string& side) {
        const std::string t = QuoteIdentifier(table);
        count_ = pages::PrepareOn(db, "SELECT count(*) FROM " + t + " WHERE " + reach +
                                          " >= ?1 AND " + reach + " <= ?2;");
        has_ = pages::PrepareOn(db, "SELECT 1 FROM " + t + " WHERE " + reach + " = ?1;");
        min_ = pages::PrepareOn(db, "SELECT min(" + reach + ") FROM " + t + ";");
        if (side.empty())
            return;
        const StmtPtr aside =
            pages::PrepareOn(db, "SELECT row_id FROM " + QuoteIdentifier(side) +
                                     " WHERE row_id IS NOT NULL AND "
                                     "instr(', ' || candidates || ', ', ', ' || ?1 || ', ') > 0;");
        if (!aside)
            return;
        sqlite3_bind_text(aside.get(), 1, table.c_str(), static_cast<int>(table.size()),
                          SQLITE_STATIC);
        while (sqlite3_step(aside.get()) == SQLITE_ROW)
            aside_.push_back(sqlite3_column_int64(aside.get(), 0));
        std::sort(aside_.begin(), aside_.end());
    }
    // A table without rowids (or gone): its ranges cannot be counted.
    bool Usable() const { return count_ && has_ && min_; }

    int64_t Found(int64_t from, int64_t to) { return Int(count_.get(), from, to); }
    int64_t Aside(int64_t from, int64_t to) const {
        return std::upper_bound(aside_.begin(), aside_.end(), to) -
               std::lower_bound(aside_.begin(), aside_.end(), from);
    }
    bool InTable(int64_t rowid) { return Int(has_.get(), rowid, 0) > 0; }
    bool IsAside(int64_t rowid) const {
        return std::binary_search(aside_.begin(), aside_.end(), rowid);
    }
    // The smallest rowid the table holds (0 when it is empty).
    int64_t Smallest() { return Int(min_.get(), 0, 0); }

  private:
    static int64_t Int(sqlite3_stmt* q, int64_t a, int64_t b) {
        int64_t n = 0;
        if (sqlite3_bind_parameter_count(q) >= 1)
            sqlite3_bind_int64(q, 1, a);
        if (sqlite3_bind_parameter_count(q) >= 2)
            sqlite3_bind_int64(q, 2, b);
        if (sqlite3_step(q) == SQLITE_ROW)
            n = sqlite3_column_int64(q, 0);
        sqlite3_reset(q);
        return n;
    }

    StmtPtr count_, has_, min_;
    std::vector<int64_t> aside_;
};

}  // namespace

void Run::JudgeUncounted(TableReport& report, const std::vector<pages::Hole>& holes) {
    const bool readWhole = readWhole_.count(report.name) > 0;
    bool known = report.lost.size() > holes.size();  // rows on unreadable bytes
    int64_t unsure = 0;
    for (size_t i = 0; i < holes.size(); ++i) {
        const pages::Hole& hole = holes[i];
        const bool bytesGone = hole.cause == pages::HoleCause::kUnreadable ||
                               hole.cause == pages::HoleCause::kCutOff ||
                               hole.cause == pages::HoleCause::kPartlyUnreadable;
        // A page the walk refuses that SQLite read without a failure: its rows are in.
        // Rows from pages no tree reached may be the page's: nothing tells how many.
        if (bytesGone || (!readWhole && report.fromOrphans == 0 &&
                          hole.cause != pages::HoleCause::kDamagedCells)) {
            known = true;
            continue;
        }
        report.lost[i] = RangeWords(hole) + " may be incomplete: " + hole.reason;
        ++unsure;
    }
    report.rowsKnownLost = known;
    report.unsureRanges = unsure;
}

void Run::RecountLostRanges(TableReport& report) {
    const auto it = holesOf_.find(report.name);
    if (it == holesOf_.end() || it->second.size() > report.lost.size())
        return;
    const std::vector<pages::Hole> holes = std::move(it->second);
    holesOf_.erase(it);
    const std::string side = side_ ? side_->SideName() : std::string();
    RangeJudge judge(s_.db2->Handle(), report.name, FindRowidNames(*s_.db2, report.name).reach,
                     side);
    if (!judge.Usable()) {
        JudgeUncounted(report, holes);
        return;
    }
    const pages::DeepScan::IndexEvidence indexes =
        deepScan_ ? deepScan_->RowidsInIndexes(report.name, holes)
                  : pages::DeepScan::IndexEvidence{};
    bool known = false;
    int64_t unsure = 0, aside = 0;
    std::vector<std::string> lost;
    for (const pages::Hole& hole : holes) {
        if (hole.hasLow && hole.low == INT64_MAX)
            continue;
        const int64_t from = hole.hasLow ? hole.low + 1 : INT64_MIN;
        const int64_t to = hole.hasHigh ? hole.high : INT64_MAX;
        const int64_t found = judge.Found(from, to), kept = judge.Aside(from, to);
        // Rowids an index names that neither the table nor the side table holds: rows
        // known to be missing.
        int64_t missing = 0, elsewhere = 0;
        for (auto r = std::lower_bound(indexes.rowids.begin(), indexes.rowids.end(), from);
             r != indexes.rowids.end() && *r <= to; ++r)
            if (!judge.InTable(*r))
                ++(judge.IsAside(*r) ? elsewhere : missing);
        // Rowids start at 1 unless a program chose others: an open start is then 0.
        const bool counted = hole.hasHigh && (hole.hasLow || judge.Smallest() >= 1);
        const int64_t span = counted ? hole.high - (hole.hasLow ? hole.low : 0) : 0;
        std::string whole;
        if (missing == 0 && elsewhere == 0 && indexes.complete)
            whole = "every rowid index " + indexes.index + " names there is back";
        else if (missing == 0 && counted && found >= span)
            whole = "a row for every rowid";
        if (!whole.empty()) {
            log_.Line("Deep scan: table " + report.name + ": " + RangeWords(hole) +
                      " came back whole (" + whole + ").");
            continue;
        }
        std::string line;
        if (missing > 0) {
            line = RangeWords(hole) + ": " + std::to_string(missing) +
                   " rows its indexes name lost: " + hole.reason;
            known = true;
        } else if (found + kept == 0 && hole.parentPage != 0) {
            line = LostRange(hole);  // a page of the tree held rows, and none came back
            known = true;
        } else if ((counted && found + kept >= span) || indexes.complete) {
            line = RangeWords(hole) + " not all in the table: " + hole.reason;
            ++aside;
        } else {
            line = RangeWords(hole) + " may be incomplete: " + hole.reason;
            ++unsure;
        }
        if (found > 0)
            line += "; " + std::to_string(found) + " rows found there";
        if (kept > 0)
            line += "; " + std::to_string(kept) + " rows with these rowids kept in " + side;
        lost.push_back(line);
    }
    // The entries after the ranges (rows on unreadable bytes) stay: they are known lost.
    known = known || report.lost.size() > holes.size();
    lost.insert(lost.end(), report.lost.begin() + static_cast<std::ptrdiff_t>(holes.size()),
                report.lost.end());
    report.lost = std::move(lost);
    report.rowsKnownLost = known;
    report.unsureRanges = unsure;
    report.asideRanges = aside;
}

}  // namespace rowmender::runphases

// Writing the rows a page-level walk found into a table of the output: one table's
// merger, and the binding and comparing of decoded values.
//
// Contract:
// - The table's shape is the one model of TableShape.h, as ParseCreateTable() gives it.
// - TableMerger::Place() writes one row into the output table only where the output has
//   no row with its rowid (or primary key): a row already there wins, and one with other
//   values is counted as a disagreement. A damaged row is never written; a record with
//   more fields than the table stores, or a rowid past a typed bound, neither. Values
//   are bound exactly as decoded; an INTEGER PRIMARY KEY gets the rowid; generated
//   columns are left out; a table without an INTEGER PRIMARY KEY gets its rowid too.
// - Nothing throws on database failures; std::bad_alloc may pass.
//
// Thread ownership: a TableMerger belongs to the thread that writes the output.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/Record.h"
#include "format/Scan.h"
#include "salvage/Merge.h"
#include "salvage/TableShape.h"
#include "session/SQLiteDatabase.h"
#include "session/Text.h"

namespace rowmender::pages {

// Whether decoded value `a` equals column `i` of the statement's current row.
bool SameValue(const Value& a, sqlite3_stmt* s, int i);
void Bind(sqlite3_stmt* s, int param, const Value& v);
// Null when the statement does not prepare.
StmtPtr PrepareOn(sqlite3* db, const std::string& sql);

class TableMerger {
  public:
    TableMerger(sqlite3* out, const std::string& table, const TableShape& shape,
                const MergeRequest& request, MergeResult& result)
        : out_(out),
          table_(QuoteIdentifier(table)),
          shape_(shape),
          request_(request),
          result_(result) {}

    // kMisfit: a row read cell by cell from a damaged page whose values its table
    // cannot hold (kept aside by the caller).
    enum class Outcome {
        kAdded,
        kPresent,
        kDisagreed,
        kSkipped,
        kRejected,
        kDamaged,
        kMisfit,
        kDeferred
    };

    // From now on, a row whose placing needs the output (to look it up, write it, take
    // SQLite's row out, or keep it aside) is not placed but appended to `into`, for a
    // merger on the output's thread to place later (kDeferred); the others are placed
    // (and counted) as ever, without touching the output.
    void DeferRowsNeedingOutput(std::vector<pages::Row>* into) { defer_ = into; }

    // For a walk's visitor: always goes on.
    bool Row(const pages::Row& row) {
        Place(row);
        return true;
    }

    Outcome Place(const pages::Row& row) {
        if (defer_ && (!row.intact || !(Misfit(row) || PastBound(row) || CopiedAlready(row)))) {
            defer_->push_back(row);
            return Outcome::kDeferred;
        }
        if (!row.intact) {
            ++result_.damaged;
            // SQLite reads the bytes a chain's pages hold without checking that the chain
            // ends where the payload does, and a record whose sizes do not add up to its
            // payload as far as its header goes: a row it read from a cell the walk found
            // damaged holds bytes from elsewhere. It leaves the table (kept aside by the
            // caller, as far as it reads whole).
            if (request_.side && (shape_.withoutRowid ? WithdrawKey(row) : Withdraw(row.rowid))) {
                ++result_.withdrawn;
                if (request_.line)
                    request_.line("Deep scan: " + What(row) + " is damaged on the pages (" +
                                  row.damage + "); the row SQLite read is taken out of the table.");
            }
            return Outcome::kDamaged;
        }
        ++result_.found;
        if (Misfit(row)) {
            ++result_.misfits;
            return Outcome::kSkipped;
        }
        if (row.fromDamagedPage && !FitsShape(row)) {
            ++result_.misfits;
            return Outcome::kMisfit;
        }
        if (PastBound(row)) {
            ++result_.outOfBounds;
            return Outcome::kSkipped;
        }
        if (CopiedAlready(row)) {
            ++result_.alreadyCopied;
            return Outcome::kPresent;
        }
        const size_t n = row.values.size();
        sqlite3_stmt* find = Lookup(n);
        if (!find)
            return Outcome::kRejected;
        int param = 1;
        if (shape_.withoutRowid) {
            for (size_t k = 0; k < shape_.keyFields && k < n; ++k)
                Bind(find, param++, row.values[k]);
        } else {
            sqlite3_bind_int64(find, param, row.rowid);
        }
        const int rc = sqlite3_step(find);
        if (rc == SQLITE_ROW) {
            bool same = true;
            for (size_t i = 0; i < n && same; ++i)
                same =
                    shape_.IsRowidField(i) || SameValue(row.values[i], find, static_cast<int>(i));
            sqlite3_reset(find);
            if (same)
                return Outcome::kPresent;
            ++result_.disagreed;
            if (result_.disagreed <= kLinesPerTable && request_.line)
                request_.line("Deep scan: " + What(row) +
                              " differs from the row SQLite read; SQLite's row is kept.");
            return Outcome::kDisagreed;
        }
        sqlite3_reset(find);
        return Insert(row) ? Outcome::kAdded : Outcome::kRejected;
    }

    // An intact row's outcomes that need no look at the output, in Place's order: more
    // values than the table has columns; past the largest rowid typed; in what SQLite's
    // copy read cleanly.
    bool Misfit(const pages::Row& row) const { return row.values.size() > shape_.stored.size(); }
    bool PastBound(const pages::Row& row) const {
        return !shape_.withoutRowid && request_.upperBound > 0 && row.rowid > request_.upperBound;
    }
    // SQLite reading a damaged page without a failure is no sign it read all of it.
    bool CopiedAlready(const pages::Row& row) const {
        return request_.copiedCleanly && !row.fromDamagedPage &&
               (shape_.withoutRowid ||
                (row.rowid >= request_.cleanFrom && row.rowid <= request_.cleanTo));
    }

    // Whether the output table holds `row` under its rowid, with the same values.
    bool HoldsSame(const pages::Row& row) {
        if (shape_.withoutRowid || !out_ || Misfit(row))
            return false;
        sqlite3_stmt* find = Lookup(row.values.size());
        if (!find)
            return false;
        sqlite3_bind_int64(find, 1, row.rowid);
        bool same = sqlite3_step(find) == SQLITE_ROW;
        for (size_t i = 0; i < row.values.size() && same; ++i)
            same = shape_.IsRowidField(i) || SameValue(row.values[i], find, static_cast<int>(i));
        sqlite3_reset(find);
        return same;
    }

    // Why the output refused the last row it refused.
    const std::string& LastError() const { return lastError_; }

    // The rows the output holds in the rowid range of `hole`'s leaf, a page the walk
    // judged damaged (rowid tables only). A row stays when `vouched` has its rowid as
    // read whole there (false); one whose cell the walk kept aside itself (true) is taken
    // out; any other was read by SQLite alone: it is taken out and kept in the side table.
    void CheckDamagedLeaf(const Hole& hole, const std::unordered_map<int64_t, bool>& vouched);

  private:
    static constexpr uint64_t kLinesPerTable = 5;

    bool FitsShape(const pages::Row& row) {
        classes_.clear();
        for (const Value& v : row.values)
            classes_.push_back(ClassOfValue(v.type));
        return Fits(shape_, classes_);
    }

    std::string What(const pages::Row& row) const {
        return shape_.withoutRowid
                   ? "a row of table " + request_.table + " (page " + std::to_string(row.page) +
                         ", cell " + std::to_string(row.cell) + ")"
                   : "row " + std::to_string(row.rowid) + " of table " + request_.table;
    }

    // Deletes the output's row `rowid`; true when there was one.
    bool Withdraw(int64_t rowid) {
        if (!withdraw_)
            withdraw_ =
                PrepareOn(out_, "DELETE FROM " + table_ + " WHERE " + shape_.rowidName + " = ?1;");
        if (!withdraw_)
            return false;
        sqlite3_bind_int64(withdraw_.get(), 1, rowid);
        const bool done = sqlite3_step(withdraw_.get()) == SQLITE_DONE && sqlite3_changes(out_) > 0;
        sqlite3_reset(withdraw_.get());
        return done;
    }

    // A table without rowids: deletes the output's row with the key of `row` (whose key
    // values were read whole); true when there was one.
    bool WithdrawKey(const pages::Row& row) {
        if (row.values.size() < shape_.keyFields || shape_.keyFields == 0)
            return false;
        if (!withdrawKey_) {
            std::string sql = "DELETE FROM " + table_ + " WHERE ";
            for (size_t k = 0; k < shape_.keyFields; ++k)
                sql += (k ? " AND " : "") + QuoteIdentifier(shape_.Field(k).name) + " = ?" +
                       std::to_string(k + 1);
            withdrawKey_ = PrepareOn(out_, sql);
        }
        if (!withdrawKey_)
            return false;
        for (size_t k = 0; k < shape_.keyFields; ++k)
            Bind(withdrawKey_.get(), static_cast<int>(k + 1), row.values[k]);
        const bool done =
            sqlite3_step(withdrawKey_.get()) == SQLITE_DONE && sqlite3_changes(out_) > 0;
        sqlite3_reset(withdrawKey_.get());
        return done;
    }

    sqlite3_stmt* Lookup(size_t n) {
        StmtPtr& s = lookups_[n];
        if (!s) {
            std::string sql = "SELECT ";
            for (size_t i = 0; i < n; ++i)
                sql += (i ? "," : "") + QuoteIdentifier(shape_.Field(i).name);
            if (n == 0)
                sql += "1";
            sql += " FROM " + table_ + " WHERE ";
            if (shape_.withoutRowid) {
                for (size_t k = 0; k < shape_.keyFields; ++k)
                    sql += (k ? " AND " : "") + QuoteIdentifier(shape_.Field(k).name) + " = ?" +
                           std::to_string(k + 1);
            } else {
                sql += shape_.rowidName + " = ?1";
            }
            s = PrepareOn(out_, sql);
        }
        return s.get();
    }

    bool Insert(const pages::Row& row) {
        const size_t n = row.values.size();
        StmtPtr& s = inserts_[n];
        if (!s) {
            std::string names, params;
            int count = 0;
            auto add = [&](const std::string& name) {
                names += (count ? "," : "") + name;
                params += count ? ",?" : "?";
                ++count;
            };
            if (!shape_.withoutRowid && !shape_.HasRowidColumn())
                add(shape_.rowidName);
            for (size_t i = 0; i < n; ++i)
                if (!(shape_.Field(i).generated != Generated::kNo))
                    add(QuoteIdentifier(shape_.Field(i).name));
            s = PrepareOn(out_,
                          "INSERT INTO " + table_ + " (" + names + ") VALUES (" + params + ")");
            if (!s) {
                ++result_.rejected;
                return false;
            }
        }
        sqlite3_stmt* ins = s.get();
        int param = 1;
        if (!shape_.withoutRowid && !shape_.HasRowidColumn())
            sqlite3_bind_int64(ins, param++, row.rowid);
        for (size_t i = 0; i < n; ++i) {
            if ((shape_.Field(i).generated != Generated::kNo))
                continue;
            if (shape_.IsRowidField(i))
                sqlite3_bind_int64(ins, param++, row.rowid);
            else
                Bind(ins, param++, row.values[i]);
        }
        const int rc = sqlite3_step(ins);
        sqlite3_reset(ins);
        sqlite3_clear_bindings(ins);
        if (rc == SQLITE_DONE) {
            ++result_.added;
            return true;
        }
        ++result_.rejected;
        lastError_ = sqlite3_errmsg(out_);
        if (result_.rejected <= kLinesPerTable && request_.line)
            request_.line("ERROR: Unable to write " + What(row) +
                          " found by the deep scan: " + sqlite3_errmsg(out_));
        return false;
    }

    sqlite3* out_;
    std::vector<pages::Row>* defer_ = nullptr;
    std::string table_;
    std::string lastError_;
    const TableShape& shape_;
    const MergeRequest& request_;
    MergeResult& result_;
    std::map<size_t, StmtPtr> lookups_, inserts_;  // by the number of fields a record has
    StmtPtr withdraw_, withdrawKey_;
    std::vector<uint8_t> classes_;  // FitsShape()'s storage classes, reused
};

}  // namespace rowmender::pages

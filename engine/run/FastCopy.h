// SQLite's copy of a healthy table in one statement: the input, attached read-only to the
// output session, is read by one INSERT … SELECT instead of row by row.
//
// Contract:
// - Attach() attaches what the input session reads (the input itself, or its private
//   copy: SQLiteDatabase::AttachableUri) to the output session, read-only, through the
//   same file layer and so under the same rules: never written, no sidecar created, the
//   same unreadable ranges. It runs outside a transaction, after the output's locking
//   mode is set for its main database only (the input is locked as a reader is, per
//   transaction). Null when the copy cannot be had: the input is keyed (SQLite reads an
//   attached file's schema before a key could reach it), its text is not UTF-8 (the row
//   path hands text out as UTF-8), or SQLite refuses the attachment.
// - Copy() runs inside the output's open transaction, on a table the output has just
//   created from the input's statement. Its outcome is the row path's
//   (ScanningProbeSource, or ScanSource with `scan`) whenever it reports Copied:
//   * the same rows: the select reads the same columns (generated ones computed, not
//     written) in the same order with the same bounds as the row path's cursor, and the
//     output's INSERT applies the same affinities, constraints and conflict clauses to
//     each row as the row path's bound INSERT does; the rowid is written where no column
//     holds it; identifiers outside 1 to `largest` are not read (probing mode);
//   * the same steps: `step` is called with every step the row path would hand out
//     (rows, and runs of identifiers without one), in order, so its progress marks are
//     the same. It returns false to stop.
//   Anything that could make the row path's outcome differ ends the statement: a read
//   or write failure, a key out of order (the row path then probes), a stop. The
//   output's transaction is then rolled back whole (RolledBack, or Stopped for a stop):
//   the table must be created anew before the row path copies it. NotTaken: the
//   statement could not be made; nothing changed, the row path copies the table.
// - Transfer() is SQLite's copy of raw records (INSERT INTO t SELECT * FROM src.t): it
//   applies no affinity, checks no NOT NULL or CHECK constraint, copies the input's index
//   entries raw, and numbers anew the rows of a table whose rowid no column holds. So it
//   is no copy of the row path's by itself: the caller keeps its outcome only where a
//   walk of the table's pages vouches that every record is stored as the row path would
//   store its values (pages::MergeResult::transfer), and otherwise rolls it back. It is
//   not even tried for a table with a CHECK constraint, an index in the output, rowids
//   outside 1 to `largest`, or (no column holding the rowid) rowids that are not exactly
//   1 to its known count of rows.
// - A stop is seen also where no row reaches the select for a long while (pages without
//   rows, a long row, the output's own work): with SetStopCheck, SQLite asks it every
//   few thousand steps of the statement, which then ends as for a stop (Stopped).
// - Nothing throws but what `step` throws (passed on once the statement has ended).
//
// Thread ownership: belongs to the run's thread, with both sessions, from Attach() to its
// destruction; during Copy() the input session is its own until `started` is called.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "run/RowSource.h"
#include "session/SQLiteDatabase.h"

struct sqlite3_context;
struct sqlite3_value;

namespace rowmender {

class FastCopy {
  public:
    static std::unique_ptr<FastCopy> Attach(SQLiteDatabase& input, SQLiteDatabase& output);
    // Detaches the input when the output is open and outside a transaction (closing the
    // output detaches it too).
    ~FastCopy();
    FastCopy(const FastCopy&) = delete;
    FastCopy& operator=(const FastCopy&) = delete;

    enum class Outcome { Copied, NotTaken, Stopped, RolledBack };
    using Step = std::function<bool(const RowRead&)>;
    // Copies table `table` into the output's table of that name: identifiers 1 to
    // `largest` in rowid order, or (`scan`) every row in one scan.
    // `started` is called once the input session is no longer used (the statement is
    // ready), right before SQLite copies: the input may be read on another thread
    // from then on.
    Outcome Copy(const std::string& table, int64_t largest, bool scan, const Step& step,
                 const std::function<void()>& started = {});
    // SQLite's transfer of the table's raw records (see above). NotTaken when it is not
    // tried (nothing changed); else as Copy(), with `rows` the rows written and no steps.
    // `exactRows`: how many rows the table's pages hold, when known exactly (else -1:
    // SQLite counts them where that is needed).
    Outcome Transfer(const std::string& table, const std::string& createSql, int64_t largest,
                     int64_t exactRows, int64_t& rows, const std::function<void()>& started);
    // Asked during each copy, on the run's thread; true ends the copy as a stop.
    void SetStopCheck(std::function<bool()> stopRequested) {
        mStopRequested = std::move(stopRequested);
    }

  private:
    FastCopy(SQLiteDatabase& input, SQLiteDatabase& output) : mIn(input), mOut(output) {}
    // The INSERT … SELECT for `table`; empty when the table's columns are not known.
    std::string Statement(const std::string& table, bool scan) const;
    Outcome Run(sqlite3_stmt* stmt);
    // Whether a transfer may be tried at all: no CHECK constraint, no index in the output.
    bool TransferFits(const std::string& table, const std::string& createSql) const;
    static void StepFunction(sqlite3_context* context, int argc, sqlite3_value** argv);
    static int Progress(void* self);
    // One row reached the select; false ends the statement.
    bool OnRow(sqlite3_value* key);

    SQLiteDatabase& mIn;
    SQLiteDatabase& mOut;
    // The copy in progress.
    const Step* mStep = nullptr;
    bool mScan = false;
    int64_t mLargest = 0;
    int64_t mLast = 0;  // the last identifier (or scan position) handed out
    bool mStopped = false;
    std::exception_ptr mFailure;
    std::function<bool()> mStopRequested;
};

}  // namespace rowmender

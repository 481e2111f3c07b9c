// Reading one table of the input as INSERT statements for the output.
//
// Contract:
// - A RowSource hands out the outcome of one step of a table's read at a time: the
//   row read at that step (its values, appended to a RowBuffer), no row there, a failed
//   read (the input's ErrorCode() tells which), or the end. Steps are numbered from 1:
//   a probe's step is the row identifier it probes; a scan's step is the row's
//   position in it.
// - Values are kept exactly as SQLite handed them out (integers, REAL bits, text and
//   blob bytes, NUL bytes and invalid UTF-8 included), and a RowWriter binds them to
//   one prepared INSERT of the output: they arrive byte-identical by construction.
//   Generated columns are left out (the output computes them).
// - The literal form (TablePlan::Build, GetInsertSQLVM) writes the same row as text:
//   column names quoted as identifiers, REALs exact, odd text as CAST(X'..' AS TEXT).
// - Nothing here throws on a database failure; std::bad_alloc may pass through.
//
// Thread ownership: a source (and the RowProbe inside it) uses its input session alone
// from construction to destruction; both belong to the thread calling Next() for that
// long, and the session must not be used by anyone else meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/SQLiteDatabase.h"

namespace rowmender {

// One value of a row, as the writer binds it. Text and blob bytes live in the
// buffer's `bytes` at [offset, offset + length).
struct RowValue {
    int type;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
    int64_t integer;
    double real;
    size_t offset;
    size_t length;
};

// The values of many rows, one after another.
struct RowBuffer {
    std::vector<RowValue> values;
    std::string bytes;
    void Clear() {
        values.clear();
        bytes.clear();
    }
};

struct RowRead {
    enum Kind : uint8_t {
        Row,     // the statement was built
        Absent,  // no row at this step (probing: no row has this identifier)
        Failed,  // the read failed; the input session holds the error
        End,     // the table is done; Next() keeps answering End
    };
    Kind kind;
    int64_t step;
    // Absent: this many steps in a row, from `step` on, have no row. Failed: this many
    // steps fail alike (pages the walk found unreadable): they are not probed one by one.
    int64_t count = 1;
};

class RowSource {
  public:
    virtual ~RowSource() = default;
    // On Row, the row's values are appended to `into` (InsertSQL() gives their columns).
    virtual RowRead Next(RowBuffer& into) = 0;
    // The output's INSERT for the values handed out, with one parameter per value;
    // empty until a read has prepared the table's plan.
    virtual const std::string& InsertSQL() const = 0;
    // The keys came out of order somewhere: SQLite read a damaged page without a
    // failure, and what it said of the identifiers around it (rows, and gaps without
    // one) is no proof. Any thread, once Next() has returned.
    virtual bool KeysOutOfOrder() const { return false; }
};

// How a table's row identifier is reached and whether it is written.
struct RowidNames {
    // A name that reaches the row identifier: "rowid" unless a column has taken that
    // name (then "oid" or "_rowid_").
    std::string reach = "rowid";
    // `reach` when no column holds the identifier (no INTEGER PRIMARY KEY): it is read
    // and written as a value of its own, so that identifiers arrive as they were
    // (other tables and full-text indexes may refer to them). Empty when a column holds
    // it, and for tables without one (WITHOUT ROWID, virtual).
    std::string unheld;
    // "SELECT " with the unheld identifier as the first result column, if any.
    std::string SelectHead() const;
};
RowidNames FindRowidNames(SQLiteDatabase& db, const std::string& table);

// A table's read statement and the fixed head of its INSERT statements.
struct TablePlan {
    std::string table;
    StmtPtr stmt;
    std::string prefix;          // INSERT INTO '<table>' ("a","b") VALUES (
    std::string insert;          // INSERT INTO '<table>' ("a","b") VALUES (?1,?2)
    std::vector<char> included;  // per result column: written (not generated)

    // Prepares `sql` on db; false (with db's error set) when that fails. The first
    // `keyColumns` result columns are read but not written (a scan's rowid).
    bool Prepare(SQLiteDatabase& db, const std::string& tableName, const std::string& sql,
                 int keyColumns = 0);
    // The statement is on a row: builds its literal INSERT into `out`.
    void Build(std::string& out) const;
    // The statement is on a row: appends the written columns' values to `into`.
    void Capture(RowBuffer& into) const;
};

// Reads single rows of one table by identifier, the way the literal query
// "SELECT * FROM '<table>' WHERE rowid = <id>;" does, with the statement prepared once.
// While the probe lives it holds a read transaction on the input, so the header is not
// re-read for every identifier; the destructor ends it.
class RowProbe {
  public:
    RowProbe(SQLiteDatabase& input, std::string table);
    ~RowProbe();
    RowProbe(const RowProbe&) = delete;
    RowProbe& operator=(const RowProbe&) = delete;

    // kRowBuilt (statement set), kRowAbsent or kRowFailed (see the input's ErrorCode()).
    int64_t Read(int64_t rowid, std::string& statement);
    // The same, with the row's values appended to `into` instead.
    int64_t Read(int64_t rowid, RowBuffer& into);
    const std::string& InsertSQL() const { return mPlan.insert; }

  private:
    // Positions the read statement on row `rowid`: SQLITE_ROW, SQLITE_DONE or an error.
    int Seek(int64_t rowid);

    SQLiteDatabase& mInput;
    std::string mTable;
    TablePlan mPlan;  // prepared on first use; a failed prepare is retried next time
    bool mOwnsTransaction = false;
};

// Probes identifiers 1 to `largest`, one step each.
class ProbeSource : public RowSource {
  public:
    ProbeSource(SQLiteDatabase& input, std::string table, int64_t largest);
    RowRead Next(RowBuffer& into) override;
    const std::string& InsertSQL() const override { return mProbe.InsertSQL(); }

  private:
    RowProbe mProbe;
    int64_t mLargest;
    int64_t mNext = 1;
};

// Probes identifiers 1 to `largest` with the outcome of ProbeSource (the same rows, the
// same failed identifiers, in the same order) at the speed of one ordered scan: a
// cursor steps through the table in rowid order while it is healthy, and tells which
// identifiers hold no row. Where the scan meets an error, the identifiers from there on
// are probed one by one, and the scan resumes once probing has stepped past the damage.
// For tables whose rowid can be scanned: not virtual, no column named "rowid".
class ScanningProbeSource : public RowSource {
  public:
    ScanningProbeSource(SQLiteDatabase& input, std::string table, int64_t largest);
    ~ScanningProbeSource() override;
    // Where a probe fails: whether a page-level walk found the identifier in a range
    // whose pages cannot be read, and the last identifier of that range. Asked on the
    // thread that calls Next(). Without it, every identifier is probed.
    using LostRange = std::function<bool(int64_t id, int64_t& last)>;
    void SetLostRange(LostRange lost) { mLost = std::move(lost); }
    // Where the cursor and the keys both fail: the next key a page-level walk finds from
    // `from` on, with no hole before it (`none`: no row and no hole up to the end).
    using WalkedKey = std::function<bool(int64_t from, int64_t& key, bool& none)>;
    void SetWalkedKey(WalkedKey walked) { mWalked = std::move(walked); }
    RowRead Next(RowBuffer& into) override;
    const std::string& InsertSQL() const override;
    bool KeysOutOfOrder() const override { return mOutOfOrder.load(std::memory_order_relaxed); }

  private:
    void StartScan(int64_t from);
    void StepScan();
    // The cursor cannot go on (or its keys are not to be trusted here): the next key from
    // the keys (`keysTrusted`) or the page walk, else probing for a while.
    void CursorLost(bool keysTrusted);
    // Whether a seek down from `last` finds a row from the next identifier on.
    bool SeekFinds(int64_t last);
    // The table's key query of `clause` ("SELECT rowid FROM t" + clause), prepared once
    // into `slot`; null when it cannot be.
    sqlite3_stmt* KeyQuery(StmtPtr& slot, const char* clause);
    // After the cursor failed: the first key from `from` on, read from the tree alone
    // (no record). False when the keys cannot be read either.
    bool NextKey(int64_t from, int64_t& key, bool& none);
    // Goes on after identifier `last`; the largest may be the largest there is (2^63 - 1).
    void MoveAfter(int64_t last);

    SQLiteDatabase& mInput;
    std::string mTable;
    int64_t mLargest;
    int64_t mNext = 1;
    bool mEnded = false;  // past the largest: mNext is not advanced beyond it
    RowProbe mProbe;
    TablePlan mScan;
    bool mScanning = false;  // the cursor tells the next identifiers' outcome
    LostRange mLost;
    WalkedKey mWalked;
    bool mHavePending = false;  // the cursor is on row mPending, not yet handed out
    int64_t mPending = 0;
    bool mScanEnd = false;  // no row after mPending up to the largest
    int64_t mRowsSinceStart = 0;
    int mBackoff = 0;          // restarts that failed at once, in a row
    int64_t mProbeBudget = 0;  // identifiers to probe before the scan is tried again
    bool mOwnsTransaction = false;
    // The keys told where the cursor failed: identifiers before mKey hold no row, mKey
    // is probed, and the scan resumes after it (a failure costs one probe, however far
    // the next key lies).
    bool mHaveKey = false;
    bool mKeyNone = false;  // no key is left up to the largest
    int64_t mKey = 0;
    StmtPtr mKeyStmt;
    StmtPtr mBeforeStmt;  // the last key up to a given one
    std::atomic<bool> mOutOfOrder{false};
};

// One ordered scan, for tables without row identifiers. A failed read ends it: the
// scan cannot step over an unreadable page.
class ScanSource : public RowSource {
  public:
    ScanSource(SQLiteDatabase& input, const std::string& table);
    RowRead Next(RowBuffer& into) override;
    const std::string& InsertSQL() const override { return mPlan.insert; }

  private:
    SQLiteDatabase& mInput;
    TablePlan mPlan;
    bool mReady = false;
    bool mDone = false;
    int64_t mStep = 0;
};

// Writes rows into one table of the output through one prepared INSERT, binding each
// value as it was read. Belongs to the thread that writes the output.
class RowWriter {
  public:
    explicit RowWriter(SQLiteDatabase& output) : mOutput(output) {}
    // Inserts one row of `count` values; false with the output's error set when the
    // output rejects it (or the INSERT cannot be prepared).
    bool Write(const std::string& insertSql, const RowBuffer& rows, size_t first, size_t count);

  private:
    SQLiteDatabase& mOutput;
    std::string mSql;
    StmtPtr mStmt;
};

}  // namespace rowmender

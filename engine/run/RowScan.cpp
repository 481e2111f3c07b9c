// ScanningProbeSource: probing's outcome at the speed of one ordered scan.
//
// Why the outcome is probing's: while the cursor steps from row A to the next row B
// without an error, every page a probe of an identifier between them would read (the
// interior pages above A's and B's leaves, and those leaves) has just been read, so
// each such probe would find no row. Where the cursor fails, identifiers are probed one
// by one from the first one not yet handed out, so every failure is the one probing
// meets, counted for the same identifier.
#include <sqlite3.h>

#include <algorithm>

#include "run/DBModule.h"
#include "run/RowSource.h"

namespace rowmender {
namespace {

// Identifiers probed after a failed scan before the scan is tried again: doubles with
// every restart that fails at once, so a long damaged stretch costs few restarts.
constexpr int kMaxBackoff = 16;

}  // namespace

ScanningProbeSource::ScanningProbeSource(SQLiteDatabase& input, std::string table, int64_t largest)
    : mInput(input), mTable(std::move(table)), mLargest(largest), mProbe(input, mTable) {}

ScanningProbeSource::~ScanningProbeSource() {
    mScan.stmt.reset();
    if (mOwnsTransaction && mInput.Handle() && !sqlite3_get_autocommit(mInput.Handle()))
        sqlite3_exec(mInput.Handle(), "COMMIT;", nullptr, nullptr, nullptr);
}

const std::string& ScanningProbeSource::InsertSQL() const {
    return mScan.insert.empty() ? mProbe.InsertSQL() : mScan.insert;
}

void ScanningProbeSource::StartScan(int64_t from) {
    mScanning = false;
    mHavePending = false;
    mScanEnd = false;
    mRowsSinceStart = 0;
    sqlite3* h = mInput.Handle();
    if (!h)
        return;
    if (!mScan.stmt) {
        // The first column is the cursor's key; the rest is what a probe reads.
        const RowidNames rowid = FindRowidNames(mInput, mTable);
        const std::string unheld =
            rowid.unheld.empty() ? "" : rowid.unheld + " AS " + rowid.unheld + ", ";
        const std::string sql = "SELECT rowid, " + unheld + "* FROM " + SQLiteEscape(mTable) +
                                " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid;";
        const int64_t code = mInput.ErrorCode();
        std::string message = mInput.ErrorMessage();
        const bool ok = mScan.Prepare(mInput, mTable, sql, 1);
        mInput.SetResult(code, std::move(message));  // the scan's own trouble is not the read's
        if (!ok) {
            mProbeBudget = INT64_MAX;  // this table is probed only
            return;
        }
    }
    if (sqlite3_get_autocommit(h) &&
        sqlite3_exec(h, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK)
        mOwnsTransaction = true;
    sqlite3_stmt* s = mScan.stmt.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, from);
    sqlite3_bind_int64(s, 2, mLargest);
    mScanning = true;
}

void ScanningProbeSource::StepScan() {
    const int rc = sqlite3_step(mScan.stmt.get());
    if (rc == SQLITE_ROW) {
        const int64_t rowid = sqlite3_column_int64(mScan.stmt.get(), 0);
        if (rowid >= mNext && rowid <= mLargest) {
            mPending = rowid;
            mHavePending = true;
            ++mRowsSinceStart;
            return;
        }
        // Out of order: the tree is damaged in a way the cursor does not notice. Its
        // word is no longer good for this table; probing alone decides from here.
        sqlite3_reset(mScan.stmt.get());
        mScanning = false;
        mProbeBudget = INT64_MAX;
        return;
    }
    if (rc == SQLITE_DONE) {
        mScanEnd = true;
        return;
    }
    // The cursor cannot go on: probe from the first identifier not yet handed out.
    sqlite3_reset(mScan.stmt.get());
    mScanning = false;
    mBackoff = mRowsSinceStart == 0 ? std::min(mBackoff + 1, kMaxBackoff) : 0;
    mProbeBudget = int64_t{1} << mBackoff;
}

void ScanningProbeSource::MoveAfter(int64_t last) {
    if (last >= mLargest)
        mEnded = true;
    else
        mNext = last + 1;
}

RowRead ScanningProbeSource::Next(RowBuffer& into) {
    if (mEnded || mNext > mLargest)
        return {RowRead::End, mNext};
    if (mNext == 1 && !mScanning && mProbeBudget == 0)
        StartScan(1);
    const int64_t j = mNext;
    if (mScanning && !mHavePending && !mScanEnd)
        StepScan();
    if (mScanning) {
        if (mHavePending && mPending == j) {
            mScan.Capture(into);
            mHavePending = false;
            mInput.SetResult(SQLITE_OK);
            MoveAfter(j);
            return {RowRead::Row, j};
        }
        // The identifiers before the cursor's row (or up to the largest) hold no row.
        const int64_t last = mScanEnd ? mLargest : mPending - 1;
        MoveAfter(last);
        mInput.SetResult(SQLITE_OK);
        return {RowRead::Absent, j, last - j + 1};
    }
    MoveAfter(j);
    const int64_t r = mProbe.Read(j, into);
    int64_t lostTo = 0;
    if (r == kRowFailed && mLost && mLost(j, lostTo) && lostTo > j) {
        // The pages of these identifiers cannot be read: each probe would fail as this
        // one did. The scan resumes after them.
        const int64_t last = std::min(lostTo, mLargest);
        MoveAfter(last);
        if (!mEnded && mProbeBudget != INT64_MAX)
            StartScan(mNext);
        return {RowRead::Failed, j, last - j + 1};
    }
    if (r != kRowFailed && mProbeBudget != INT64_MAX && --mProbeBudget <= 0 && !mEnded)
        StartScan(mNext);
    if (r == kRowBuilt)
        return {RowRead::Row, j};
    return {r == kRowAbsent ? RowRead::Absent : RowRead::Failed, j};
}

}  // namespace rowmender

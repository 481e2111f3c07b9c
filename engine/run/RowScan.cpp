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
// Restarts that failed at once, in a row, after which a range the page walk cannot read
// either is passed over (about 500 identifiers probed one by one first).
constexpr int kSkipAfter = 8;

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
        // A key past the next identifier says that none lies in between; a seek that
        // finds one there says the cursor met a key out of its place (a damaged cell
        // SQLite reads without noticing), and the row under that key is not the key's.
        if (rowid >= mNext && rowid <= mLargest && (rowid == mNext || !SeekFinds(rowid - 1))) {
            mPending = rowid;
            mHavePending = true;
            ++mRowsSinceStart;
            return;
        }
        // Out of order: the tree is damaged in a way the cursor does not notice. What
        // the keys say around here is no longer good: probing, and the page walk's
        // keys, decide until the cursor is tried again past this point.
        mOutOfOrder.store(true, std::memory_order_relaxed);
        CursorLost(false);
        return;
    }
    if (rc == SQLITE_DONE) {
        // The cursor ends at the first key past the largest, wherever it stands: a key
        // out of its place ends it early. A seek from the largest down tells whether rows
        // remain (one from the next identifier up would land on the same leaf).
        if (SeekFinds(mLargest)) {
            mOutOfOrder.store(true, std::memory_order_relaxed);
            CursorLost(false);
            return;
        }
        mScanEnd = true;
        return;
    }
    CursorLost(true);
}

sqlite3_stmt* ScanningProbeSource::KeyQuery(StmtPtr& slot, const char* clause) {
    sqlite3* h = mInput.Handle();
    if (!h)
        return nullptr;
    if (!slot) {
        const std::string sql = "SELECT rowid FROM " + SQLiteEscape(mTable) + clause;
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return nullptr;
        }
        slot.reset(raw);
    }
    return slot.get();
}

bool ScanningProbeSource::SeekFinds(int64_t last) {
    sqlite3_stmt* s = KeyQuery(mBeforeStmt, " WHERE rowid <= ?1 ORDER BY rowid DESC LIMIT 1;");
    if (!s)
        return false;
    sqlite3_bind_int64(s, 1, last);
    const bool passed = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) >= mNext;
    sqlite3_reset(s);
    return passed;
}

void ScanningProbeSource::CursorLost(bool keysTrusted) {
    // Probe from the first identifier not yet handed out. When the keys still read, the
    // identifiers up to the next key hold no row (the tree above them was just read
    // without an error), and only that key is probed.
    sqlite3_reset(mScan.stmt.get());
    mScanning = false;
    int64_t key = 0;
    bool none = false;
    if ((keysTrusted && NextKey(mNext, key, none)) ||
        (mWalked && mWalked(mNext, key, none) && (none || (key >= mNext && key <= mLargest)))) {
        mBackoff = 0;
        mProbeBudget = 0;
        mHaveKey = true;
        mKeyNone = none;
        mKey = key;
        return;
    }
    mBackoff = mRowsSinceStart == 0 ? std::min(mBackoff + 1, kMaxBackoff) : 0;
    int64_t last = 0;
    if (mBackoff >= kSkipAfter && mLost && mLost(mNext, last) && last >= mNext) {
        // Long past the point where SQLite stopped, in a range whose pages the page
        // walk cannot read either: its identifiers are not probed one by one (the deep
        // scan reports that range lost). The scan resumes after it.
        mBackoff = 0;
        mHaveKey = true;
        mKeyNone = last >= mLargest;
        mKey = mKeyNone ? 0 : last + 1;
        return;
    }
    mProbeBudget = int64_t{1} << mBackoff;
}

void ScanningProbeSource::MoveAfter(int64_t last) {
    if (last >= mLargest)
        mEnded = true;
    else
        mNext = last + 1;
}

bool ScanningProbeSource::NextKey(int64_t from, int64_t& key, bool& none) {
    sqlite3_stmt* s = KeyQuery(mKeyStmt, " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid LIMIT 1;");
    if (!s)
        return false;
    sqlite3_bind_int64(s, 1, from);
    sqlite3_bind_int64(s, 2, mLargest);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        key = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    none = rc == SQLITE_DONE;
    return rc == SQLITE_DONE || (rc == SQLITE_ROW && key >= from && key <= mLargest);
}

RowRead ScanningProbeSource::Next(RowBuffer& into) {
    if (mEnded || mNext > mLargest)
        return {RowRead::End, mNext};
    if (mHaveKey && !mScanning) {
        const int64_t j = mNext;
        if (mKeyNone) {  // no key left: no row up to the largest
            mHaveKey = false;
            MoveAfter(mLargest);
            mInput.SetResult(SQLITE_OK);
            return {RowRead::Absent, j, mLargest - j + 1};
        }
        if (j < mKey) {  // no row before the key
            MoveAfter(mKey - 1);
            mInput.SetResult(SQLITE_OK);
            return {RowRead::Absent, j, mKey - j};
        }
        mHaveKey = false;
        MoveAfter(j);
        const int64_t r = mProbe.Read(j, into);
        if (!mEnded)
            StartScan(mNext);
        if (r == kRowBuilt)
            return {RowRead::Row, j};
        return {r == kRowAbsent ? RowRead::Absent : RowRead::Failed, j};
    }
    if (mNext == 1 && !mScanning && mProbeBudget == 0)
        StartScan(1);
    const int64_t j = mNext;
    if (mScanning && !mHavePending && !mScanEnd) {
        StepScan();
        if (mHaveKey && !mScanning)  // the cursor failed, and the next key is known
            return Next(into);
    }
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

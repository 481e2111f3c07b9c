#include "run/FastCopy.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "run/DBModule.h"
#include "salvage/TableWriter.h"
#include "session/FileLayer.h"
#include "session/Text.h"

namespace rowmender {
namespace {

using pages::PrepareOn;

// The input's name in the output session while the tables are copied.
constexpr const char* kSchema = "rowmender_input";
// Called by the select for every row it reads: hands the step out, and ends the
// statement where the row path's outcome would differ. Direct use only: no trigger,
// view or constraint of the output can call it.
constexpr const char* kFunction = "rowmender_copy_step";
// How often (in steps of SQLite's machine) the statement asks whether to stop: a few
// thousand times a second on a slow machine, a relaxed load each.
constexpr int kStepsPerStopCheck = 10000;

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The first column of the first row of `sql`, as text; empty when there is none.
std::string FirstText(sqlite3* db, const std::string& sql) {
    StmtPtr stmt = PrepareOn(db, sql);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW)
        return {};
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

}  // namespace

std::unique_ptr<FastCopy> FastCopy::Attach(SQLiteDatabase& input, SQLiteDatabase& output) {
    sqlite3* in = input.Handle();
    sqlite3* out = output.Handle();
    if (!in || !out || !sqlite3_get_autocommit(out))
        return nullptr;
    CodecInfo codec;
    if ((GetCodecInfo(in, codec) && codec.keyed) || (GetCodecInfo(out, codec) && codec.keyed))
        return nullptr;
    if (FirstText(in, "PRAGMA encoding;") != "UTF-8")
        return nullptr;
    const std::string uri = input.AttachableUri();
    if (uri.empty())
        return nullptr;
    sqlite3_stmt* raw = nullptr;
    const std::string attach = std::string("ATTACH ?1 AS ") + kSchema + ";";
    if (sqlite3_prepare_v2(out, attach.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    StmtPtr stmt(raw);
    sqlite3_bind_text(stmt.get(), 1, uri.c_str(), static_cast<int>(uri.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt.get());
    stmt.reset();
    output.SetResult(0, {});
    if (rc != SQLITE_DONE)
        return nullptr;
    std::unique_ptr<FastCopy> copy(new FastCopy(input, output));
    // A reader's locks, taken and given back per transaction: the main database alone
    // keeps its exclusive lock; the attached input was never read in that mode.
    if (FirstText(out, std::string("PRAGMA ") + kSchema + ".locking_mode;") != "normal" ||
        sqlite3_db_readonly(out, kSchema) != 1 ||
        sqlite3_create_function_v2(out, kFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, copy.get(),
                                   StepFunction, nullptr, nullptr, nullptr) != SQLITE_OK)
        return nullptr;  // the destructor detaches it again
    return copy;
}

FastCopy::~FastCopy() {
    sqlite3* out = mOut.Handle();
    if (!out)
        return;
    sqlite3_create_function_v2(out, kFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                               nullptr, nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(out))
        Exec(out, (std::string("DETACH ") + kSchema + ";").c_str());
    mOut.SetResult(0, {});
}

std::string FastCopy::Statement(const std::string& table, bool scan) const {
    const ListedTable* listed = ListedWithColumns(mIn, table);
    if (!listed)
        return {};
    const RowidNames rowid = FindRowidNames(mIn, table);
    mIn.SetResult(0, {});
    // The row path's columns: the unheld rowid first, then every column but the
    // generated ones, which the select computes (as the row path's does) but the
    // output computes anew.
    std::string names, values, generated;
    if (!rowid.unheld.empty()) {
        names = QuoteIdentifier(rowid.unheld);
        values = "s." + rowid.unheld;
    }
    for (const TableColumn& column : listed->columns) {
        const std::string quoted = QuoteIdentifier(column.name);
        if (column.hidden == 2 || column.hidden == 3) {
            generated += ", s." + quoted;
            continue;
        }
        if (column.hidden != 0)
            return {};
        names += (names.empty() ? "" : ",") + quoted;
        values += (values.empty() ? "" : ",") + ("s." + quoted);
    }
    if (names.empty())
        return {};
    const std::string head = "INSERT INTO main." + QuoteIdentifier(table) + " (" + names +
                             ") SELECT " + values + " FROM " + kSchema + "." +
                             QuoteIdentifier(table) + " AS s WHERE ";
    if (scan)  // ScanSource's one scan
        return head + kFunction + "(NULL" + generated + ");";
    // ScanningProbeSource's cursor: the same bounds, the same order.
    return head + "s.rowid BETWEEN 1 AND ?1 AND " + kFunction + "(s.rowid" + generated +
           ") ORDER BY s.rowid;";
}

FastCopy::Outcome FastCopy::Copy(const std::string& table, int64_t largest, bool scan,
                                 const Step& step, const std::function<void()>& started) {
    sqlite3* out = mOut.Handle();
    if (!out || sqlite3_get_autocommit(out))
        return Outcome::NotTaken;
    const std::string sql = Statement(table, scan);
    if (sql.empty())
        return Outcome::NotTaken;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(out, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        mOut.SetResult(0, {});
        return Outcome::NotTaken;
    }
    StmtPtr stmt(raw);
    if (!scan)
        sqlite3_bind_int64(stmt.get(), 1, largest);
    mStep = &step;
    mScan = scan;
    mLargest = largest;
    mLast = 0;
    mStopped = false;
    mFailure = nullptr;
    if (started)
        started();
    const Outcome outcome = Run(stmt.get());
    mStep = nullptr;
    if (mFailure)
        std::rethrow_exception(std::exchange(mFailure, nullptr));
    return outcome;
}

FastCopy::Outcome FastCopy::Transfer(const std::string& table, const std::string& createSql,
                                     int64_t largest, int64_t exactRows, int64_t& rows,
                                     const std::function<void()>& started) {
    rows = 0;
    sqlite3* out = mOut.Handle();
    if (!out || sqlite3_get_autocommit(out) || largest < 1 || !TransferFits(table, createSql))
        return Outcome::NotTaken;
    // The rowids must be those the row path reads, and kept: where no column holds them
    // SQLite numbers the rows from 1.
    const std::string quoted = QuoteIdentifier(table);
    // Each in a query of its own: SQLite seeks one end of the tree for a lone min() or
    // max(), but reads the whole table for the two together.
    StmtPtr bounds = PrepareOn(mIn.Handle(), "SELECT (SELECT min(rowid) FROM " + quoted +
                                                 "), (SELECT max(rowid) FROM " + quoted + ");");
    const bool read = bounds && sqlite3_step(bounds.get()) == SQLITE_ROW &&
                      sqlite3_column_type(bounds.get(), 0) == SQLITE_INTEGER;
    const int64_t first = read ? sqlite3_column_int64(bounds.get(), 0) : 0;
    const int64_t last = read ? sqlite3_column_int64(bounds.get(), 1) : 0;
    bounds.reset();
    mIn.SetResult(0, {});
    const bool held = FindRowidNames(mIn, table).unheld.empty();
    mIn.SetResult(0, {});
    if (!read || first < 1 || last > largest || (!held && first != 1))
        return Outcome::NotTaken;
    if (!held && exactRows < 0) {
        // Counted by SQLite (its leaves' cell counts, no record read).
        StmtPtr count = PrepareOn(mIn.Handle(), "SELECT count(*) FROM " + quoted + ";");
        if (count && sqlite3_step(count.get()) == SQLITE_ROW)
            exactRows = sqlite3_column_int64(count.get(), 0);
        count.reset();
        mIn.SetResult(0, {});
    }
    if (!held && last != exactRows)
        return Outcome::NotTaken;
    StmtPtr stmt = PrepareOn(
        out, "INSERT INTO main." + quoted + " SELECT * FROM " + kSchema + "." + quoted + ";");
    if (!stmt) {
        mOut.SetResult(0, {});
        return Outcome::NotTaken;
    }
    mStep = nullptr;
    mStopped = false;
    mFailure = nullptr;
    if (started)
        started();
    const Outcome outcome = Run(stmt.get());
    if (outcome == Outcome::Copied)
        rows = sqlite3_changes64(out);
    return outcome;
}

bool FastCopy::TransferFits(const std::string& table, const std::string& createSql) const {
    // A CHECK constraint would not be checked (any mention of the word rules it out).
    std::string upper = createSql;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("CHECK") != std::string::npos)
        return false;
    StmtPtr index = PrepareOn(
        mOut.Handle(),
        "SELECT 1 FROM main.sqlite_schema WHERE type = 'index' AND tbl_name = ?1 LIMIT 1;");
    if (!index)
        return false;
    sqlite3_bind_text(index.get(), 1, table.c_str(), static_cast<int>(table.size()),
                      SQLITE_TRANSIENT);
    const bool none = sqlite3_step(index.get()) == SQLITE_DONE;
    index.reset();
    mOut.SetResult(0, {});
    return none;
}

int FastCopy::Progress(void* self) {
    auto* copy = static_cast<FastCopy*>(self);
    if (!copy->mStopRequested())
        return 0;
    copy->mStopped = true;
    return 1;  // SQLite ends the statement (interrupted)
}

FastCopy::Outcome FastCopy::Run(sqlite3_stmt* stmt) {
    sqlite3* db = mOut.Handle();
    if (mStopRequested)
        sqlite3_progress_handler(db, kStepsPerStopCheck, Progress, this);
    const int rc = sqlite3_step(stmt);
    if (mStopRequested)
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
    bool done = rc == SQLITE_DONE && !mStopped;
    if (done && mStep && !mScan && mLast < mLargest) {
        // The identifiers after the last row hold none, as the row path's cursor tells.
        try {
            mStopped = !(*mStep)({RowRead::Absent, mLast + 1, mLargest - mLast});
        } catch (...) {
            mFailure = std::current_exception();
        }
        done = !mStopped && !mFailure;
    }
    sqlite3_reset(stmt);
    mOut.SetResult(0, {});
    if (done)
        return Outcome::Copied;
    // Neither a savepoint nor the statement's own rollback is enough: after a read of
    // the attached input reported it corrupt, SQLite refuses every later write of the
    // transaction as "malformed". And after an I/O error SQLite has rolled the whole
    // transaction back itself.
    sqlite3* out = mOut.Handle();
    if (!sqlite3_get_autocommit(out))
        sqlite3_exec(out, "ROLLBACK;", nullptr, nullptr, nullptr);
    mOut.SetResult(0, {});
    return mStopped ? Outcome::Stopped : Outcome::RolledBack;
}

void FastCopy::StepFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    auto* self = static_cast<FastCopy*>(sqlite3_user_data(context));
    bool go = false;
    if (self->mStep && argc >= 1 && !self->mFailure) {
        try {
            go = self->OnRow(argv[0]);
        } catch (...) {
            self->mFailure = std::current_exception();
        }
    }
    if (!go) {
        sqlite3_result_error(context, "the copy in one statement ends here", -1);
        return;
    }
    sqlite3_result_int(context, 1);
}

bool FastCopy::OnRow(sqlite3_value* key) {
    auto hand = [this](const RowRead& read) {
        mStopped = !(*mStep)(read);
        return !mStopped;
    };
    if (mScan) {
        if (mLast == INT64_MAX)
            return false;
        ++mLast;
        return hand({RowRead::Row, mLast});
    }
    // A key out of order or out of bounds: the row path's cursor stops trusting the
    // tree there and probes.
    if (sqlite3_value_type(key) != SQLITE_INTEGER)
        return false;
    const int64_t id = sqlite3_value_int64(key);
    if (id <= mLast || id > mLargest)
        return false;
    if (id - mLast > 1 && !hand({RowRead::Absent, mLast + 1, id - mLast - 1}))
        return false;
    mLast = id;
    return hand({RowRead::Row, id});
}

}  // namespace rowmender

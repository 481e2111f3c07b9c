// The search for deleted rows (DeepScan::FindDeletedRows, see Merge.h): the cells
// DeletedCells.h finds, judged against the live tables and named on evidence.
//
// Judging a cell:
// - its table: the tree its page belongs to, when the record fits that table (high; a
//   rebuilt record medium); else the one table whose shape fits it (medium); else none,
//   with the tables that fit as candidates;
// - a copy of a live row (the table holds its rowid with the same values; a rebuilt
//   record whose rowid is lost: a live cell with the same bytes, DeletedCells.h) is not
//   listed; a cell whose table holds its rowid
//   with other values is an older version of that row;
// - a row found again (a WAL frame and the free block the delete left) is listed once:
//   older versions and free pages are read before the free space of live leaves, and
//   rebuilt records (without rowid) last, so the whole copy, with its rowid, comes first.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "format/DeletedCells.h"
#include "salvage/Merge.h"
#include "salvage/TableWriter.h"

namespace rowmender::pages {
namespace {

constexpr size_t kCandidateNames = 8;

// FNV-1a over the values, numbers compared as numbers (a REAL column holds integral
// values as integers on disk; SQLite reads them back as REAL).
class Digest {
  public:
    void Bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i)
            h_ = (h_ ^ b[i]) * 1099511628211ull;
    }
    void Tag(char t) { Bytes(&t, 1); }
    void Integer(int64_t v) {
        Tag('i');
        Bytes(&v, sizeof v);
    }
    void Real(double d) {
        if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<int64_t>(d)) == d)
            return Integer(static_cast<int64_t>(d));
        Tag('r');
        Bytes(&d, sizeof d);
    }
    void Add(const pages::Value& v) {
        switch (v.type) {
            case ValueType::kNull:
                return Tag('n');
            case ValueType::kInteger:
                return Integer(v.integer);
            case ValueType::kReal:
                return Real(v.real);
            case ValueType::kText:
                Tag('t');
                return Bytes(v.Text().data(), v.Text().size());
            case ValueType::kBlob:
                Tag('b');
                return Bytes(v.bytes.data(), v.bytes.size());
        }
    }
    uint64_t Result() const { return h_; }

  private:
    uint64_t h_ = 14695981039346656037ull;
};

// The classes each record field may hold: Fits() asked of one field at a time (it judges
// each field on its own), so that a row is fitted without building its words.
std::vector<uint8_t> FieldClasses(const TableShape& shape) {
    std::vector<uint8_t> masks;
    for (size_t i = 0; i < shape.stored.size(); ++i) {
        std::vector<uint8_t> fields(i + 1, 0);
        for (size_t j = 0; j < i; ++j)
            fields[j] = shape.IsRowidField(j) ? kClassNull : 0;
        uint8_t allowed = 0;
        for (uint8_t c : {kClassNull, kClassInteger, kClassReal, kClassText, kClassBlob}) {
            fields[i] = c;
            if (Fits(shape, fields))
                allowed |= c;
        }
        masks.push_back(allowed);
    }
    return masks;
}

bool FitsMasks(const std::vector<uint8_t>& masks, const std::vector<Value>& values) {
    if (values.size() > masks.size())
        return false;
    for (size_t i = 0; i < values.size(); ++i)
        if ((ClassOfValue(values[i].type) & ~masks[i]) != 0)
            return false;
    return true;
}

RecordHint HintOf(const TableShape& shape) {
    RecordHint hint;
    hint.fields = shape.stored.size();
    const std::vector<uint8_t> masks = FieldClasses(shape);
    for (size_t i = 0; i < shape.stored.size(); ++i) {
        if (shape.IsRowidField(i))
            hint.rowidField = hint.rowidField < 0 ? static_cast<int>(i) : hint.rowidField;
        uint8_t allowed = masks[i];
        // A rebuilt record is believed only with the values its columns commonly hold:
        // numbers in numeric columns, text in text columns (a column without type: any).
        const Affinity a = shape.Field(i).affinity;
        if (a == Affinity::kInteger || a == Affinity::kNumeric || a == Affinity::kReal)
            allowed &= kClassNull | kClassInteger | kClassReal;
        else if (a == Affinity::kText)
            allowed &= kClassNull | kClassText;
        hint.allowed.push_back(allowed);
        hint.preferred.push_back(a == Affinity::kInteger || a == Affinity::kNumeric ? kClassInteger
                                 : a == Affinity::kReal                             ? kClassReal
                                 : a == Affinity::kText                             ? kClassText
                                                                                    : 0);
    }
    return hint;
}

// The live rows of one table of the output, as the search asks about them.
class LiveTable {
  public:
    LiveTable(sqlite3* out, const std::string& name, const TableShape& shape)
        : out_(out), name_(name), shape_(shape) {}

    enum class Has { kNone, kSame, kOther };
    Has Rowid(int64_t rowid, const std::vector<Value>& values) {
        if (!byRowid_ && !tried_) {
            tried_ = true;
            byRowid_ = PrepareOn(out_, "SELECT " + Columns() + " FROM " + QuoteIdentifier(name_) +
                                           " WHERE " + shape_.rowidName + " = ?1;");
        }
        if (!byRowid_)
            return Has::kNone;
        sqlite3_stmt* s = byRowid_.get();
        sqlite3_bind_int64(s, 1, rowid);
        Has has = Has::kNone;
        if (sqlite3_step(s) == SQLITE_ROW) {
            has = Has::kSame;
            for (size_t i = 0; i < values.size() && i < shape_.stored.size(); ++i)
                if (!shape_.IsRowidField(i) && !SameValue(values[i], s, static_cast<int>(i)))
                    has = Has::kOther;
        }
        sqlite3_reset(s);
        return has;
    }

  private:
    std::string Columns() const {
        std::string cols;
        for (size_t i = 0; i < shape_.stored.size(); ++i)
            cols += (i ? ", " : "") + QuoteIdentifier(shape_.Field(i).name);
        return cols.empty() ? "1" : cols;
    }

    sqlite3* out_;
    std::string name_;
    const TableShape& shape_;
    bool tried_ = false;
    StmtPtr byRowid_;
};

// Judges each cell and writes it; counts what became of it.
class DeletedJudge {
  public:
    DeletedJudge(sqlite3* out, const std::vector<KnownTable>& tables, const DeletedRequest& request,
                 DeletedResult& result)
        : tables_(tables), request_(request), result_(result) {
        for (const KnownTable& t : tables) {
            live_.emplace_back(out, t.name, t.shape);
            masks_.push_back(FieldClasses(t.shape));
        }
    }

    bool Visit(const DeletedCell& cell) {
        const int owner = cell.owner;  // the table whose tree holds the page
        std::vector<int> fitting;
        for (size_t t = 0; t < tables_.size(); ++t)
            if (cell.hint == static_cast<int>(t) || FitsMasks(masks_[t], cell.values))
                fitting.push_back(static_cast<int>(t));
        const auto fits = [&](int t) {
            return std::find(fitting.begin(), fitting.end(), t) != fitting.end();
        };
        int target = -1;
        Confidence confidence = Confidence::kNone;
        if (owner >= 0 && fits(owner)) {
            target = owner;
            confidence = cell.hint >= 0 ? Confidence::kMedium : Confidence::kHigh;
        } else if (fitting.size() == 1) {
            target = fitting.front();
            confidence = Confidence::kMedium;
        }
        // A copy of a live row is no deleted row; another row under its rowid is an
        // older version of it.
        bool older = cell.source == DeletedSource::kOlderVersion;
        const std::vector<int> judged = target >= 0 ? std::vector<int>{target} : fitting;
        for (int t : judged) {
            LiveTable& live = live_[static_cast<size_t>(t)];
            if (cell.hasRowid) {
                const LiveTable::Has has = live.Rowid(cell.rowid, cell.values);
                if (has == LiveTable::Has::kSame)
                    return ++result_.staleCopies, true;
                older = older || (has == LiveTable::Has::kOther && t == target);
            }
        }
        if (Repeated(cell, target))
            return ++result_.repeats, true;
        SideTables::DeletedRow row;
        if (target >= 0)
            row.table = tables_[static_cast<size_t>(target)].name;
        row.confidence = ConfidenceName(confidence);
        row.source = DeletedSourceName(older ? DeletedSource::kOlderVersion : cell.source);
        row.page = cell.page;
        row.offset = cell.offset;
        row.hasRowid = cell.hasRowid;
        row.rowid = cell.rowid;
        row.partial = cell.partial;
        row.note = cell.note;
        if (target < 0)
            for (size_t i = 0; i < fitting.size() && i < kCandidateNames; ++i)
                row.candidates += (i ? ", " : "") + tables_[static_cast<size_t>(fitting[i])].name;
        if (target < 0 && fitting.size() > kCandidateNames)
            row.candidates += " and " + std::to_string(fitting.size() - kCandidateNames) + " more";
        row.values = &cell.values;
        if (!request_.side->AddDeleted(row))
            return ++result_.failures, true;
        result_.partial += cell.partial ? 1 : 0;
        Count(row.table, row.source);
        return true;
    }

  private:
    // Whether the same row was listed already (same table, rowid and values; a row whose
    // rowid is lost: the same values as any row listed).
    bool Repeated(const DeletedCell& cell, int target) {
        Digest values;
        for (const Value& v : cell.values)
            values.Add(v);
        Digest whole = values;
        whole.Integer(target);
        whole.Integer(cell.hasRowid ? cell.rowid : 0);
        if (!cell.hasRowid)
            return seenValues_.count(values.Result()) > 0 || !seen_.insert(whole.Result()).second;
        seenValues_.insert(values.Result());
        return !seen_.insert(whole.Result()).second;
    }

    void Count(const std::string& table, const std::string& source) {
        for (DeletedResult::Count& c : result_.counts)
            if (c.table == table && c.source == source)
                return ++c.rows, void();
        result_.counts.push_back({table, source, 1});
    }

    const std::vector<KnownTable>& tables_;
    const DeletedRequest& request_;
    DeletedResult& result_;
    std::vector<LiveTable> live_;
    std::vector<std::vector<uint8_t>> masks_;  // per table: FieldClasses()
    std::unordered_set<uint64_t> seen_, seenValues_;
};

// The cells found, handed from the thread that reads the pages to the one that judges
// them, in batches, in order; at most kQueuedBatches wait. Either side may end it.
class CellQueue {
  public:
    static constexpr size_t kBatch = 256;
    static constexpr size_t kQueuedBatches = 8;

    // The reader's side: false once the judge has ended the queue.
    bool Push(DeletedCell& cell) {
        filling_.push_back(std::move(cell));
        return filling_.size() < kBatch || Hand();
    }
    // The reader is done (or failed): what it filled goes out, then the end.
    void Close() {
        Hand();
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    // The judge's side: false at the end.
    bool Pop(std::vector<DeletedCell>& batch) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !batches_.empty() || closed_; });
        if (batches_.empty())
            return false;
        batch = std::move(batches_.front());
        batches_.pop_front();
        room_.notify_all();
        return true;
    }
    void Cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        room_.notify_all();
    }
    bool Cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

  private:
    bool Hand() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return batches_.size() < kQueuedBatches || cancelled_; });
        if (cancelled_)
            return false;
        if (!filling_.empty()) {
            batches_.push_back(std::move(filling_));
            filling_.clear();
            ready_.notify_all();
        }
        return true;
    }

    std::vector<DeletedCell> filling_;  // the reader's own
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<DeletedCell>> batches_;
    bool closed_ = false, cancelled_ = false;
};

}  // namespace

void DeepScan::ReadDeletedCells(const std::vector<KnownTable>& tables,
                                const std::function<bool()>& stop, const DeletedVisitor& visit,
                                uint64_t& copies) {
    std::vector<RecordHint> hints;
    for (const KnownTable& t : tables)
        hints.push_back(HintOf(t.shape));
    // Which tree each table leaf belongs to.
    std::unordered_map<uint32_t, int> owner;
    std::unordered_set<uint32_t> seen;
    std::vector<std::pair<uint32_t, int>> leaves;
    for (size_t t = 0; t < tables.size(); ++t)
        for (uint32_t page : TableTreeLeaves(*source_, tables[t].root, seen)) {
            owner.emplace(page, static_cast<int>(t));
            leaves.emplace_back(page, static_cast<int>(t));
        }
    std::sort(leaves.begin(), leaves.end());
    const auto ownerOf = [&](uint32_t page) {
        const auto it = owner.find(page);
        return it == owner.end() ? -1 : it->second;
    };
    Scan* scan = scan_.get();
    DeletedCellReader reader(*source_, std::move(hints), [scan](uint32_t page) {
        return scan->RoleOf(page) == PageKind::kFreelistLeaf;
    });
    // Older versions first: whole copies, with their rowids.
    for (const PageSource::OlderImage& older : source_->OlderImages()) {
        if (stop() ||
            !reader.ReadOlderImage(source_->FetchOlder(older), ownerOf(older.page), visit))
            return;
    }
    for (uint32_t page = source_->NextPageWithData(0); page != 0;
         page = source_->NextPageWithData(page)) {
        const PageKind role = scan_->RoleOf(page);
        if (role != PageKind::kFreelistTrunk && role != PageKind::kFreelistLeaf)
            continue;
        if (stop() || !reader.ReadFreePage(page, role == PageKind::kFreelistTrunk, visit))
            return;
    }
    for (const auto& [page, table] : leaves) {
        if (stop() || !reader.ReadLeafSpace(source_->Fetch(page), table, visit))
            return;
    }
    reader.FlushRebuilt(visit);
    copies = reader.CopiesOfLiveCells();
}

DeletedResult DeepScan::FindDeletedRows(SQLiteDatabase& output, const DeletedRequest& request) {
    DeletedResult result;
    if (!request.side)
        return result;
    result.ran = true;
    // The rowid tables whose shape is known: the places a deleted row can be named for.
    std::vector<KnownTable> tables;
    for (KnownTable& t : KnownTables())
        if (!t.isIndex && !t.withoutRowid && t.hasShape)
            tables.push_back(std::move(t));
    const auto stopRequested = [&request] {
        return request.stopRequested && request.stopRequested();
    };
    // The pages are read on a second thread (the reader touches nothing but the pages)
    // while this one judges the cells against the output and writes them, in the order
    // they were read. The reader asks before each page whether to go on.
    CellQueue queue;
    uint64_t copies = 0;
    std::atomic<bool> readerStopped{false};
    std::exception_ptr failure;
    std::thread reading([&] {
        try {
            ReadDeletedCells(
                tables,
                [&] {
                    if (stopRequested())
                        readerStopped = true;
                    return readerStopped || queue.Cancelled();
                },
                [&](DeletedCell& cell) { return queue.Push(cell); }, copies);
        } catch (...) {
            failure = std::current_exception();
        }
        queue.Close();
    });
    struct Joined {
        std::thread& thread;
        CellQueue& queue;
        ~Joined() {
            queue.Cancel();
            if (thread.joinable())
                thread.join();
        }
    } joined{reading, queue};
    DeletedJudge judge(output.Handle(), tables, request, result);
    std::vector<DeletedCell> batch;
    while (!result.stopped && queue.Pop(batch))
        for (const DeletedCell& cell : batch) {
            if ((result.stopped = stopRequested()))
                break;
            judge.Visit(cell);
        }
    queue.Cancel();
    reading.join();
    reading = std::thread();
    if (failure)
        std::rethrow_exception(failure);
    // A stop the reader saw before a page ends the search as one seen here would.
    result.stopped = result.stopped || readerStopped;
    result.staleCopies += copies;
    return result;
}

}  // namespace rowmender::pages

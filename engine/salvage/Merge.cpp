#include "salvage/Merge.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "salvage/TableWriter.h"

namespace rowmender::pages {
namespace {

// A byte reader over one of the input session's open files (not owned).
class SessionFileReader : public ByteReader {
    static constexpr size_t kHeaderBytes = 100;

  public:
    explicit SessionFileReader(sqlite3_file* file) : file_(file) {}
    ReadStatus ReadAt(int64_t offset, void* buffer, size_t length) override {
        const int rc = file_->pMethods->xRead(file_, buffer, static_cast<int>(length), offset);
        if (rc == SQLITE_OK && offset == 0 && length > 1 && length <= kHeaderBytes &&
            std::all_of(static_cast<const char*>(buffer), static_cast<const char*>(buffer) + length,
                        [](char c) { return c == 0; })) {
            // The file layer reads an input's unreadable header as zeros, for SQLite's
            // open: the same bytes read from the second on tell whether they were read.
            char rest[kHeaderBytes];
            const int again = file_->pMethods->xRead(file_, rest, static_cast<int>(length - 1), 1);
            if (again != SQLITE_OK && again != SQLITE_IOERR_SHORT_READ)
                return ReadStatus::kIoError;
        }
        if (rc == SQLITE_OK)
            return ReadStatus::kOk;
        return rc == SQLITE_IOERR_SHORT_READ ? ReadStatus::kShort : ReadStatus::kIoError;
    }
    int64_t Size() override {
        sqlite3_int64 size = 0;
        return file_->pMethods->xFileSize(file_, &size) == SQLITE_OK ? size : -1;
    }

  private:
    sqlite3_file* file_;
};

}  // namespace

std::unique_ptr<DeepScan> DeepScan::Open(SQLiteDatabase& input, std::string* error) {
    sqlite3* db = input.Handle();
    sqlite3_file* main = nullptr;
    if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK ||
        !main || !main->pMethods) {
        if (error)
            *error = "the input is not open";
        return nullptr;
    }
    std::unique_ptr<ByteReader> wal;
    sqlite3_file* journal = nullptr;
    // In WAL mode this is the open -wal, whose committed frames SQLite itself reads.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK &&
        journal && journal->pMethods) {
        auto reader = std::make_unique<SessionFileReader>(journal);
        unsigned char magic[4] = {};
        if (reader->ReadAt(0, magic, 4) == ReadStatus::kOk && magic[0] == 0x37 &&
            magic[1] == 0x7f && magic[2] == 0x06 && (magic[3] & 0xfe) == 0x82)
            wal = std::move(reader);
    }
    auto scan = std::unique_ptr<DeepScan>(new DeepScan());
    std::string why;
    // The header's page size is believed only when pages agree with it: a header whose
    // page-size field alone is wrong would put every page at the wrong offset.
    SessionFileReader reader(main);
    scan->header_ = ProbeHeader(reader);
    if (scan->header_.verdict != HeaderProbe::Verdict::kAssumed)
        scan->source_ = PageSource::Open(std::make_unique<SessionFileReader>(main), std::move(wal),
                                         nullptr, {}, &why);
    if (!scan->source_) {
        // The header is unreadable or wrong: tell the page size and the rest from the
        // pages. A file with no SQLite structure stays closed.
        if (scan->header_.Usable())
            scan->source_ = PageSource::Open(std::make_unique<SessionFileReader>(main), nullptr,
                                             nullptr, scan->header_.Options(), &why);
        else
            why = scan->header_.message;
    }
    if (scan->source_ && scan->header_.verdict != HeaderProbe::Verdict::kAssumed)
        scan->header_.assumptions.clear();
    if (!scan->source_) {
        if (error)
            *error = why;
        return nullptr;
    }
    scan->scan_ = std::make_unique<Scan>(*scan->source_);
    return scan;
}

DeepScan::~DeepScan() = default;

namespace {

sqlite3_file* MainFileOf(SQLiteDatabase& input) {
    sqlite3_file* main = nullptr;
    if (!input.Handle() ||
        sqlite3_file_control(input.Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &main) !=
            SQLITE_OK ||
        !main || !main->pMethods)
        return nullptr;
    return main;
}

}  // namespace

HeaderProbe DeepScan::ProbeInput(SQLiteDatabase& input) {
    sqlite3_file* main = MainFileOf(input);
    if (!main)
        return {};
    SessionFileReader reader(main);
    return ProbeHeader(reader);
}

FileKind DeepScan::ClassifyInput(SQLiteDatabase& input) {
    sqlite3_file* main = MainFileOf(input);
    if (!main) {
        FileKind unread;
        unread.kind = FileKind::Kind::kUnreadable;
        return unread;
    }
    SessionFileReader reader(main);
    return ClassifyFile(reader);
}

int64_t DeepScan::RootPage(SQLiteDatabase& input, const std::string& table) {
    // The schema table has no index on names: it is read once, not once per table.
    if (!rootsRead_) {
        rootsRead_ = true;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(input.Handle(),
                               "SELECT name, rootpage FROM sqlite_master WHERE type='table';", -1,
                               &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                if (name)
                    roots_.emplace_back(name, sqlite3_column_int64(s, 1));
            }
        sqlite3_finalize(s);
        std::stable_sort(roots_.begin(), roots_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        roots_.erase(std::unique(roots_.begin(), roots_.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     roots_.end());
        roots_.shrink_to_fit();
    }
    const auto it = std::lower_bound(
        roots_.begin(), roots_.end(), table,
        [](const auto& entry, const std::string& name) { return entry.first < name; });
    if (it != roots_.end() && it->first == table && it->second > 0)
        return it->second;
    const RecoveredObject* o = Schema().Find(table);
    return o && o->type == "table" ? o->rootPage : 0;
}

std::vector<Hole> DeepScan::LostRanges(SQLiteDatabase& input, const std::string& table) {
    std::vector<Hole> lost;
    const int64_t root = RootPage(input, table);
    if (root <= 0 || root > UINT32_MAX)
        return lost;
    Scan own(*source_);
    TreeReport report = own.WalkTable(static_cast<uint32_t>(root), [](const Row&) { return true; });
    for (Hole& h : report.holes)
        if (h.cause == HoleCause::kUnreadable || h.cause == HoleCause::kPartlyUnreadable ||
            h.cause == HoleCause::kCutOff || h.cause == HoleCause::kOutOfRange)
            lost.push_back(std::move(h));
    return lost;
}

RowEstimate DeepScan::EstimateRows(SQLiteDatabase& input, const std::string& table) {
    const int64_t root = RootPage(input, table);
    if (root <= 0 || root > UINT32_MAX)
        return {};
    return pages::EstimateRows(*source_, static_cast<uint32_t>(root));
}

namespace {

// Whether an index's statement ends in a WHERE clause (a partial index): the word
// outside quotes. Unsure statements count as partial: they are no evidence then.
bool PartialIndex(const std::string& sql) {
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote) {
            quote = c == quote ? 0 : quote;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            quote = c == '[' ? ']' : c;
            continue;
        }
        const bool start =
            i == 0 || !(isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
        if (start && strncasecmp(sql.c_str() + i, "where", 5) == 0 &&
            (i + 5 == sql.size() ||
             !(isalnum(static_cast<unsigned char>(sql[i + 5])) || sql[i + 5] == '_')))
            return true;
    }
    return quote != 0;
}

bool InRanges(int64_t rowid, const std::vector<Hole>& ranges) {
    for (const Hole& h : ranges)
        if ((!h.hasLow || rowid > h.low) && (!h.hasHigh || rowid <= h.high))
            return true;
    return false;
}

}  // namespace

DeepScan::IndexEvidence DeepScan::RowidsInIndexes(const std::string& table,
                                                  const std::vector<Hole>& ranges) {
    IndexEvidence evidence;
    for (const RecoveredObject& o : Schema().objects) {
        if (o.type != "index" || strcasecmp(o.tableName.c_str(), table.c_str()) != 0 ||
            o.rootPage == 0)
            continue;
        Scan own(*source_);
        const TreeReport report = own.WalkIndex(o.rootPage, [&](const Row& row) {
            // An entry ends in the rowid of the row it indexes.
            if (row.intact && !row.values.empty() &&
                row.values.back().type == ValueType::kInteger &&
                InRanges(row.values.back().integer, ranges))
                evidence.rowids.push_back(row.values.back().integer);
            return true;
        });
        if (!evidence.complete && report.holes.empty() && report.droppedCells == 0 &&
            report.damagedRows == 0 && (!o.hasSql || !PartialIndex(o.sql))) {
            evidence.complete = true;
            evidence.index = o.name;
        }
    }
    std::sort(evidence.rowids.begin(), evidence.rowids.end());
    evidence.rowids.erase(std::unique(evidence.rowids.begin(), evidence.rowids.end()),
                          evidence.rowids.end());
    return evidence;
}

bool DeepScan::NextRowid(SQLiteDatabase& input, const std::string& table, int64_t from,
                         int64_t& rowid, bool& none) {
    const int64_t root = RootPage(input, table);
    if (root <= 0 || root > UINT32_MAX)
        return false;
    Scan own(*source_);
    bool found = false;
    // Down one path to `from`: a table with many damaged spots asks once for each.
    const TreeReport report =
        own.WalkTableFrom(static_cast<uint32_t>(root), from, [&](const Row& row) {
            if (row.rowid < from)
                return true;
            rowid = row.rowid;
            found = true;
            return false;
        });
    // Holes met before the row (or anywhere, when none was found) may hide rows in
    // between: nothing is told then.
    for (const Hole& h : report.holes)
        if ((!h.hasHigh || h.high >= from) && (!found || !h.hasLow || h.low < rowid))
            return false;
    none = !found;
    return true;
}

const RecoveredSchema& DeepScan::Schema() {
    if (!schemaRead_) {
        schemaRead_ = true;
        schema_ = RecoverSchema(*scan_, *source_, false);
        if (donorGiven_)
            donor_ = AdoptDonor(*source_, *scan_, schema_, donorRecords_);
    }
    return schema_;
}

MergeResult DeepScan::MergeTable(SQLiteDatabase& input, SQLiteDatabase& output,
                                 const MergeRequest& request) {
    MergeResult result;
    TableShape shape;
    LeafVouches vouches;
    Walk(input, output.Handle(), request, nullptr, 0, shape, result, vouches);
    if (result.scanned) {
        TableMerger merger(output.Handle(), request.table, shape, request, result);
        CheckDamagedLeaves(merger, result, vouches);
        KeepKeyless(merger, request, result);
    }
    return result;
}

MergeAhead DeepScan::WalkAhead(SQLiteDatabase& input, const MergeRequest& request,
                               size_t maxDeferred) {
    MergeAhead ahead;
    Schema();  // read once for all walks: its pages' roles stay
    ahead.rolesBefore = scan_->SaveRoles();
    walkedBeforeAhead_ = walked_;
    ahead.complete = Walk(input, nullptr, request, &ahead.deferred, maxDeferred, ahead.shape,
                          ahead.result, ahead.vouches);
    return ahead;
}

void DeepScan::DropAhead(MergeAhead&& ahead) {
    scan_->RestoreRoles(std::move(ahead.rolesBefore));
    walked_ = std::move(walkedBeforeAhead_);
    walkedBeforeAhead_.clear();
}

MergeResult DeepScan::FinishAhead(SQLiteDatabase& output, MergeAhead&& ahead,
                                  const MergeRequest& request) {
    MergeResult result = std::move(ahead.result);
    TableMerger merger(output.Handle(), request.table, ahead.shape, request, result);
    for (const Row& row : ahead.deferred)
        PlaceRow(merger, ahead.shape, request, result, row, ahead.vouches);
    CheckDamagedLeaves(merger, result, ahead.vouches);
    KeepKeyless(merger, request, result);
    return result;
}

namespace {

std::string KeylessReason(const Row& row) {
    return "read from damaged page " + std::to_string(row.page) + " under rowid " +
           std::to_string(row.rowid) + ", which is out of place there";
}

}  // namespace

void DeepScan::KeepKeyless(TableMerger& merger, const MergeRequest& request, MergeResult& result) {
    // A record whose key is out of place on its page: its values may be whole, its rowid
    // is no proof of where it belongs. Kept aside without one, unless the table holds it
    // under that key as it is (a key repeated on the page, SQLite's row the same).
    for (const Row& row : result.keyless) {
        if (!request.side || merger.HoldsSame(row))
            continue;
        if (request.side->AddAside(row, false, KeylessReason(row), request.table)) {
            ++result.keptAside;
            ++result.keylessAside;
        }
    }
    result.keyless.clear();
    result.keyless.shrink_to_fit();
}

void DeepScan::PlaceRow(TableMerger& merger, const TableShape& shape, const MergeRequest& request,
                        MergeResult& result, const Row& row, LeafVouches& vouches) {
    const TableMerger::Outcome outcome = merger.Place(row);
    if (row.fromDamagedPage && outcome != TableMerger::Outcome::kDeferred) {
        if (!shape.withoutRowid)
            vouches[row.page][row.rowid] = outcome == TableMerger::Outcome::kMisfit;
        // In the output, whoever wrote it.
        if (outcome == TableMerger::Outcome::kAdded || outcome == TableMerger::Outcome::kPresent ||
            outcome == TableMerger::Outcome::kDisagreed)
            ++result.fromDamagedPages;
    }
    if (outcome == TableMerger::Outcome::kDamaged && request.side &&
        request.side->AddAside(row, !shape.withoutRowid, SideReasonText(DamageReasonOf(row)),
                               request.table))
        ++result.keptAside;
    // A row read cell by cell from a damaged page that its table cannot hold.
    if (outcome == TableMerger::Outcome::kMisfit && request.side &&
        request.side->AddAside(row, !shape.withoutRowid,
                               "read from a damaged page, its values do not fit its table",
                               request.table))
        ++result.keptAside;
    // A row the table refuses is kept with the output's reason, as orphan rows are.
    if (outcome == TableMerger::Outcome::kRejected && request.side)
        request.side->AddAside(row, !shape.withoutRowid,
                               "refused by its table: " + merger.LastError(), request.table);
}

bool DeepScan::Walk(SQLiteDatabase& input, sqlite3* out, const MergeRequest& request,
                    std::vector<Row>* defer, size_t maxDeferred, TableShape& shape,
                    MergeResult& result, LeafVouches& vouches) {
    std::string error;
    if (!ParseCreateTable(request.createSql, request.table, shape, error)) {
        result.notScanned = "its stored statement is refused: " + error;
        return true;
    }
    const int64_t root = RootPage(input, request.table);
    if (root <= 0 || root > UINT32_MAX) {
        result.notScanned = "its root page cannot be found";
        return true;
    }
    Schema();  // before the first walk: page 1's tree is read first
    result.scanned = true;
    TableMerger merger(out, request.table, shape, request, result);
    merger.DeferRowsNeedingOutput(defer);
    bool complete = true;
    MergeResult::Transfer& transfer = result.transfer;
    bool vouching = request.vouchTransfer && StoresRecordsAsTheyAre(shape);
    const auto visit = [&](const Row& row) {
        if (request.stopRequested && request.stopRequested()) {
            result.stopped = true;
            complete = false;
            return false;
        }
        if (vouching) {
            vouching = row.intact && !row.fromDamagedPage &&
                       (transfer.rows == 0 || row.rowid > transfer.lastRowid) &&
                       StoresAsDecoded(shape, row.values);
            if (vouching && transfer.rows++ == 0)
                transfer.firstRowid = row.rowid;
            else if (vouching && row.rowid - 1 != transfer.lastRowid)  // rowid > lastRowid
                transfer.consecutive = false;
            transfer.lastRowid = row.rowid;
        }
        PlaceRow(merger, shape, request, result, row, vouches);
        // Too many rows wait for the output: this walk is given up.
        complete = !defer || defer->size() <= maxDeferred;
        return complete;
    };
    const auto page = static_cast<uint32_t>(root);
    TreeReport report =
        shape.withoutRowid ? scan_->WalkIndex(page, visit) : scan_->WalkTable(page, visit);
    result.droppedCells = report.droppedCells;
    transfer.vouched = vouching && complete && !report.stopped && report.holes.empty() &&
                       report.damagedRows == 0 && report.droppedCells == 0 &&
                       report.salvagedPages == 0 && report.keyless.empty() &&
                       // SQLite numbers rows anew from 1 where no column holds the rowid.
                       (shape.HasRowidColumn() ||
                        (transfer.consecutive && (transfer.rows == 0 || transfer.firstRowid == 1)));
    result.keyless = std::move(report.keyless);
    walked_[page] = {report.holes, report.hasRowids, report.maxRowid, shape.withoutRowid};
    result.holes = std::move(report.holes);
    return complete;
}

bool DeepScan::DamagedLeaf(const Hole& hole) {
    if (hole.cause == HoleCause::kDamagedCells)
        return true;
    if (hole.cause != HoleCause::kNotTablePage && hole.cause != HoleCause::kKeysOutOfRange)
        return false;
    // A page that still says it is a table leaf, but failed the checks and kept no cell:
    // whatever SQLite read from it, the walk vouches for none of it.
    const PagePtr image = source_->Fetch(hole.page);
    const size_t at = hole.page == 1 ? 100 : 0;
    return image && image->HasData() && image->bytes.size() > at &&
           image->Readable(static_cast<uint32_t>(at), static_cast<uint32_t>(at + 1)) &&
           image->bytes[at] == 0x0d;
}

void DeepScan::CheckDamagedLeaves(TableMerger& merger, const MergeResult& result,
                                  const LeafVouches& vouches) {
    static const std::unordered_map<int64_t, bool> kNone;
    for (const Hole& hole : result.holes) {
        if (!DamagedLeaf(hole))
            continue;
        const auto it = vouches.find(hole.page);
        merger.CheckDamagedLeaf(hole, it == vouches.end() ? kNone : it->second);
    }
}

MergeResult DeepScan::KeepTableAside(SQLiteDatabase& input, const MergeRequest& request,
                                     const std::string& reason) {
    MergeResult result;
    const int64_t root = RootPage(input, request.table);
    if (!request.side || root <= 0 || root > UINT32_MAX)
        return result;  // no tree of its own (a virtual table): nothing to keep
    const auto page = static_cast<uint32_t>(root);
    Schema();  // before the walk: page 1's tree is read first
    for (const RecoveredObject& o : schema_.objects)
        if (o.rootPage == page && strcasecmp(o.name.c_str(), request.table.c_str()) != 0) {
            result.notScanned = "its root page is that of " + o.type + " " + o.name;
            return result;
        }
    if (walked_.count(page)) {
        result.notScanned = "its pages were read for another table";
        return result;
    }
    // Without a usable statement the tree tells what it is: a table's, or the index of
    // a table without rowids.
    const bool index = IsIndexPage(scan_->Classify(page));
    result.scanned = true;
    const auto visit = [&](const Row& row) {
        ++(row.intact ? result.found : result.damaged);
        const std::string why = row.intact ? reason : SideReasonText(DamageReasonOf(row));
        if (request.side->AddAside(row, !index, why, request.table))
            ++result.keptAside;
        else
            ++result.rejected;
        return true;
    };
    TreeReport report = index ? scan_->WalkIndex(page, visit) : scan_->WalkTable(page, visit);
    for (const Row& row : report.keyless)
        if (request.side->AddAside(row, false, KeylessReason(row), request.table))
            ++result.keptAside;
    result.droppedCells = report.droppedCells;
    walked_[page] = {report.holes, report.hasRowids, report.maxRowid, index};
    result.holes = std::move(report.holes);
    return result;
}

}  // namespace rowmender::pages

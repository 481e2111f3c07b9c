// The deep scan's merge: the rows a page-level walk of a table's b-tree finds, written
// into the output where SQLite's own reading could not bring them.
//
// Contract:
// - A DeepScan reads the input through the input session's own open files (the file
//   layer under it: decryption, the I/O-error mapping, the private working copy of an
//   input with sidecars, and its WAL frames), and never writes them.
// - MergeTable() walks the table's tree from its root page. Every intact row the walk
//   finds is certain; it is written into the output table only where the output has
//   no row with its rowid (or primary key): a row SQLite read wins. A row both have
//   with other values is kept as SQLite read it and counted as a disagreement. Rows
//   the walk finds damaged are never written into the table: they are counted (and
//   written into the side table when the request gives one); so are rows the output
//   refuses, with the output's reason. Deleted content (free pages, free blocks) is
//   never brought back.
// - Rows SQLite read from a leaf the walk judged damaged (read cell by cell, or a leaf
//   that failed the checks and gave no cell) are checked on their own, in the rowid
//   range the parent gives that leaf: a row stays only when the walk read its cell
//   whole from that page and its values fit the table (`fromDamagedPages` counts it);
//   one whose cell the walk kept aside as not fitting is taken out; any other is taken
//   out and kept in the side table with its reason (`unvouched`). Tables without
//   rowids are not checked this way.
// - Open() reads the file's header; when it is unreadable or wrong, the page size and
//   the rest are told from the pages (HeaderProbe.h) and the assumptions are kept for
//   the log. A file with no SQLite structure (or read with a wrong key) cannot be opened.
// - The schema is what page 1's tree holds, completed from schema records found on the
//   pages when that tree is damaged (SchemaRecovery.h), and then, when a donor was
//   given, from the donor's definitions the pages confirm (Donor.h).
// - PlaceOrphans() runs after the last MergeTable(): table pages no tree reached are
//   placed into their own tables on evidence only (Orphans.h); rows that cannot be
//   placed with confidence go to the side table, rows of a table whose definition is
//   gone to a table of their own (SideTables.h). KeepTableAside() puts the rows of a
//   table the output could not create into the side table.
// - FindDeletedRows() runs only when asked (after PlaceOrphans()): deleted rows go to
//   `deleted_rows`, never to the live tables; without it no free space is read.
// - Values are bound exactly as decoded (integers, REAL bits, text and blob bytes);
//   an INTEGER PRIMARY KEY column gets the rowid; generated columns are left out;
//   columns past the end of a short record (added later by ALTER TABLE) take their
//   defaults; a table without an INTEGER PRIMARY KEY gets its rowid written too.
// - The table's shape comes from its stored CREATE statement, parsed by SQLite in a
//   private in-memory database (never run anywhere else), not from the input's schema.
// - Nothing here throws on database or file failures; std::bad_alloc may pass.
//
// Thread ownership: a DeepScan belongs to the thread that runs the recovery and uses
// the input session between tables (never while another thread reads it). WalkAhead may
// run on a second thread while the first writes the output, provided nothing else uses
// the DeepScan or the input session until it has returned. FindDeletedRows reads the
// pages on a thread of its own while the calling thread writes the output; that thread
// has ended when it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/DeletedCells.h"
#include "format/FileKind.h"
#include "format/HeaderProbe.h"
#include "format/RowEstimate.h"
#include "format/Scan.h"
#include "salvage/Donor.h"
#include "salvage/Orphans.h"
#include "salvage/SchemaRecovery.h"
#include "salvage/SideTables.h"
#include "salvage/TableShape.h"
#include "session/SQLiteDatabase.h"

struct sqlite3;

namespace rowmender::pages {

class TableMerger;

// What the merge of one table came to.
struct MergeResult {
    bool scanned = false;           // the walk ran (a root page and a usable shape were found)
    std::string notScanned;         // why not, when it did not
    uint64_t found = 0;             // intact rows the walk found
    uint64_t alreadyCopied = 0;     // of those, in the range SQLite's copy read cleanly
    uint64_t added = 0;             // of those, written because the output lacked them
    uint64_t fromDamagedPages = 0;  // rows the output keeps from damaged leaves (any reader)
    uint64_t unvouched = 0;         // rows SQLite read from a damaged leaf that its cells do not
                                    // vouch for: taken out (kept aside when the request has a side)
    uint64_t disagreed = 0;         // present in both with other values: SQLite's kept
    uint64_t outOfBounds = 0;       // beyond a largest rowid the user typed: not written
    uint64_t misfits = 0;           // records with more fields than the table has columns, and rows
                                    // from a damaged page whose values it cannot hold
    uint64_t rejected = 0;          // refused by the output (constraints)
    uint64_t damaged = 0;           // rows the walk found damaged: never written into the table
    uint64_t keptAside = 0;         // of those, written into the side table
    uint64_t withdrawn = 0;         // of those, rows SQLite's copy had written: taken out
    uint64_t droppedCells = 0;      // cells on unreadable bytes
    // Whole records of damaged leaves whose keys are out of place (TreeReport::keyless),
    // and how many of them went to the side table (those the table holds as they are
    // do not).
    std::vector<Row> keyless;
    uint64_t keylessAside = 0;
    std::vector<Hole> holes;
    bool stopped = false;  // the request's stopRequested ended the walk
    // When the request asks (vouchTransfer): whether the walk vouches that copying the
    // table's records raw gives what inserting their values row by row gives. It does
    // when the table stores records as they are (StoresRecordsAsTheyAre), the walk went
    // through the whole tree without a hole, a damaged page or a dropped cell, and every
    // row it read was whole, in rising rowid order, with one value per stored column,
    // each stored as decoded (StoresAsDecoded); where no column holds the rowid, the
    // rowids run from 1 without a gap (SQLite's transfer numbers such rows anew).
    struct Transfer {
        bool vouched = false;
        uint64_t rows = 0;
        int64_t firstRowid = 0, lastRowid = 0;
        bool consecutive = true;  // the rowids run firstRowid, firstRowid + 1, ... lastRowid
    } transfer;
};

struct MergeRequest {
    std::string table;
    std::string createSql;   // the stored CREATE TABLE statement
    int64_t upperBound = 0;  // a largest rowid the user typed (0: none)
    // Rowids (or, for a table without them, all rows) that SQLite's own copy already
    // read without a single failure: rows the walk finds there are in the output
    // already and are only counted.
    bool copiedCleanly = false;
    int64_t cleanFrom = 1, cleanTo = 0;
    // One log line (without its line end) about a disagreement or a rejected row.
    std::function<void(const std::string&)> line;
    // Where damaged and refused rows go (none: they are only counted).
    SideTables* side = nullptr;
    // Asked before each row the walk finds (on the walking thread): true ends the walk
    // there, incomplete (`stopped` in the result); what was written stays.
    std::function<bool()> stopRequested;
    // Whether the result is to say if the walk vouches for a raw copy (MergeResult's
    // `transfer`).
    bool vouchTransfer = false;
};

// The rows a walk read from leaves it judged damaged, by page: rowid -> whether the
// walk kept its own copy aside (its values do not fit the table).
using LeafVouches = std::unordered_map<uint32_t, std::unordered_map<int64_t, bool>>;

// The first half of a table's merge (DeepScan::WalkAhead): the walk, with what it found,
// and the rows that wait for the output.
struct MergeAhead {
    bool complete = false;  // false: given up (too many rows wait); MergeTable instead
    MergeResult result;
    TableShape shape;
    std::vector<Row> deferred;
    LeafVouches vouches;
    Scan::Roles rolesBefore;  // the pages' roles before the walk, for DropAhead
};

struct OrphanRequest {
    SideTables* side = nullptr;  // required
    // Whether the output holds `table` to take rows, and the largest rowid typed for it
    // (0: none).
    std::function<bool(const std::string& table, int64_t& upperBound)> accepts;
    std::function<void(const std::string&)> line;
    // Asked before each row: true ends the placement there (what was written stays).
    std::function<bool()> stopRequested;
};

struct OrphanResult {
    bool ran = false;
    uint32_t orphanLeaves = 0;
    struct Placed {
        std::string table;
        uint64_t rows[4] = {};  // by Confidence (kNone unused)
    };
    std::vector<Placed> placed;  // tables that took rows
    uint64_t aside = 0;          // rows written into the side table
    uint64_t ownTables = 0;      // rows written into tables of their own
    uint64_t outOfBounds = 0;    // past a largest rowid typed for their table
    uint64_t droppedCells = 0;   // cells on unreadable bytes
    uint64_t failures = 0;       // rows the output refused everywhere
};

struct DeletedRequest {
    SideTables* side = nullptr;  // required: where the rows go (SideTables::AddDeleted)
    // Asked before each page: true ends the search there (what was written stays).
    std::function<bool()> stopRequested;
};

struct DeletedResult {
    bool ran = false;
    struct Count {
        std::string table;   // empty: no table could be named
        std::string source;  // DeletedSourceName()
        uint64_t rows = 0;
    };
    std::vector<Count> counts;  // in first-seen order
    uint64_t staleCopies = 0;   // copies of live rows: not listed
    uint64_t repeats = 0;       // a row found again elsewhere: listed once
    uint64_t partial = 0;       // of the rows listed, partial ones
    uint64_t failures = 0;      // rows the output refused
    bool stopped = false;
};

class DeepScan {
  public:
    // Null (with `error` set) when the input's pages cannot be read at all.
    static std::unique_ptr<DeepScan> Open(SQLiteDatabase& input, std::string* error = nullptr);
    ~DeepScan();

    MergeResult MergeTable(SQLiteDatabase& input, SQLiteDatabase& output,
                           const MergeRequest& request);
    // MergeTable in two halves, so that the walk can run while another thread writes the
    // output (SQLite's copy of the table, for a request that assumes it clean). WalkAhead
    // walks without the output, on a thread that may read the input then; the rows whose
    // placing needs the output (damaged ones, those outside the clean range) wait, up to
    // `maxDeferred` of them. FinishAhead then places those, in the walk's order, on the
    // output's thread, with the same request: the result, the output and the log lines
    // are MergeTable's. An incomplete walk is not finished: MergeTable runs instead.
    MergeAhead WalkAhead(SQLiteDatabase& input, const MergeRequest& request, size_t maxDeferred);
    MergeResult FinishAhead(SQLiteDatabase& output, MergeAhead&& ahead,
                            const MergeRequest& request);
    // A walk made ahead and not finished (the copy did not stand, or it is incomplete):
    // its findings are forgotten, so that MergeTable walks the table as the first walk.
    void DropAhead(MergeAhead&& ahead);

    // The rows of a table the output could not create (its statement was refused or
    // failed): every row its tree holds goes to the request's side table, intact ones
    // with `reason`, damaged ones with their damage, the table named as candidate.
    // Not done (`scanned` false) when the table has no tree of its own (a virtual
    // table: nothing to keep), or (`notScanned` says so) when its root is also another
    // object's: the rows are that object's.
    MergeResult KeepTableAside(SQLiteDatabase& input, const MergeRequest& request,
                               const std::string& reason);

    // After the last table: the orphan pages.
    OrphanResult PlaceOrphans(SQLiteDatabase& output, const OrphanRequest& request);
    // The rowid ranges of the table whose pages cannot be read (unreadable, cut off),
    // from a walk of its tree of its own (the merge's walk is not affected). Logs
    // nothing; callable from the thread that reads the input.
    std::vector<Hole> LostRanges(SQLiteDatabase& input, const std::string& table);
    // About how many rows the table's tree holds (RowEstimate.h), from its upper levels
    // and a sample of its leaves; `known` false when the table has no tree to read. Same
    // thread as LostRanges.
    RowEstimate EstimateRows(SQLiteDatabase& input, const std::string& table);
    // What the table's indexes say of the rowids in `ranges` ((low, high] each; open ends
    // allowed), from a walk of each index tree of its own: every rowid an index entry
    // names there (sorted, unique), and whether some index that lists every row of the
    // table (not partial) was read without a hole. Same thread as LostRanges.
    struct IndexEvidence {
        std::vector<int64_t> rowids;
        bool complete = false;
        std::string index;  // the index that was read whole, when one was
    };
    IndexEvidence RowidsInIndexes(const std::string& table, const std::vector<Hole>& ranges);
    // The first rowid from `from` on that a walk of the table's tree finds (a damaged
    // row counts: its key was read), when the walk met no hole on the way there; `none`:
    // no row from `from` on and no hole. False when a hole lies in between, or the tree
    // cannot be walked. Stops at the row found; same thread as LostRanges.
    bool NextRowid(SQLiteDatabase& input, const std::string& table, int64_t from, int64_t& rowid,
                   bool& none);
    // The cells on table pages no tree of the schema reaches (walks every tree the
    // schema names: use a DeepScan that merges nothing afterwards).
    uint64_t OrphanCells();

    // After the last table, on request only: deleted rows still on the pages (free
    // blocks and unallocated space of table leaves, free pages, page versions SQLite
    // does not show), written into `deleted_rows` through the request's side tables.
    // A copy of a row the output holds (same table, rowid and values) is not listed; an
    // older version of one (same rowid, other values) is, as "older version". The table
    // is named on evidence (DeletedRows.cpp): the leaf's own tree when the record fits
    // it, else the one table that fits; otherwise none, its candidates listed. The live
    // tables are not touched.
    DeletedResult FindDeletedRows(SQLiteDatabase& output, const DeletedRequest& request);

    PageSource& Source() { return *source_; }

    // The header could not be used: what was assumed (one line each), else empty.
    const std::vector<std::string>& HeaderAssumptions() const { return header_.assumptions; }
    const std::string& HeaderProblem() const { return header_.message; }

    // The schema the pages hold (table statements parsed on demand), for when SQLite
    // cannot read the schema itself. The first call walks page 1's tree.
    const RecoveredSchema& Schema();
    // The schema records of a donor file (Donor.h), used by Schema() where the file's own
    // schema is damaged. Before the first Schema() call.
    void UseDonor(std::vector<SchemaEntry> records) {
        donorGiven_ = true;
        donorRecords_ = std::move(records);
    }
    // What the donor came to, once Schema() ran with one.
    const DonorReport& Donor() const { return donor_; }

    // The header probe of the input's main file, through its session.
    static HeaderProbe ProbeInput(SQLiteDatabase& input);
    // The kind of the input's main file, told from its first bytes as they are on disk
    // (before any key is applied), through its session.
    static FileKind ClassifyInput(SQLiteDatabase& input);

  private:
    DeepScan() = default;
    // Every rowid table the schema names, with what its walk found (trees not merged
    // yet are walked now).
    std::vector<KnownTable> KnownTables();
    struct Walked {
        std::vector<Hole> holes;
        bool hasRows = false;
        int64_t maxRowid = 0;
        bool index = false;  // a WITHOUT ROWID table's tree
    };
    // The table's root page: from the input's schema through SQLite, else from the
    // schema rows the page walk finds.
    int64_t RootPage(SQLiteDatabase& input, const std::string& table);
    // MergeTable's walk, into `result`; with `defer`, rows needing the output wait there
    // (`out` unused). False when more than `maxDeferred` rows came to wait.
    bool Walk(SQLiteDatabase& input, sqlite3* out, const MergeRequest& request,
              std::vector<Row>* defer, size_t maxDeferred, TableShape& shape, MergeResult& result,
              LeafVouches& vouches);
    // One row the walk found, placed; a damaged or refused one kept aside. A row from a
    // damaged leaf is noted in `vouches` once placed.
    static void PlaceRow(TableMerger& merger, const TableShape& shape, const MergeRequest& request,
                         MergeResult& result, const Row& row, LeafVouches& vouches);
    // After the walk's rows are placed: SQLite's rows in the ranges of the leaves the
    // walk judged damaged, checked against what those leaves vouch for.
    void KeepKeyless(TableMerger& merger, const MergeRequest& request, MergeResult& result);
    void CheckDamagedLeaves(TableMerger& merger, const MergeResult& result,
                            const LeafVouches& vouches);
    // Whether the walk judged `hole`'s page a damaged leaf of a table tree.
    bool DamagedLeaf(const Hole& hole);
    // FindDeletedRows' reading of the pages (its own thread): every deleted cell found,
    // in the order the search lists them, to `visit` (false ends the reading); `stop` is
    // asked before each page. `copies`: rebuilt records found equal to a live cell.
    void ReadDeletedCells(const std::vector<KnownTable>& tables, const std::function<bool()>& stop,
                          const DeletedVisitor& visit, uint64_t& copies);

    std::unique_ptr<PageSource> source_;
    std::unique_ptr<Scan> scan_;
    HeaderProbe header_;
    bool rootsRead_ = false;
    // The input's tables as SQLite reads them, sorted by name (the first record of a
    // name): one array, not a node per table.
    std::vector<std::pair<std::string, int64_t>> roots_;
    bool schemaRead_ = false;
    RecoveredSchema schema_;
    bool donorGiven_ = false;
    std::vector<SchemaEntry> donorRecords_;
    DonorReport donor_;
    std::map<uint32_t, Walked> walked_;             // by root page: the trees merged so far
    std::map<uint32_t, Walked> walkedBeforeAhead_;  // walked_ before WalkAhead
};

}  // namespace rowmender::pages

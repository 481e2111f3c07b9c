// The oracle's half before the run: what a healthy fixture holds and where, and which
// pages a case's damage touched (Oracle.h).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "DamageParts.h"
#include "Oracle.h"
#include "OracleSql.h"

namespace rowmender::fuzz {
namespace fs = std::filesystem;
namespace {

constexpr size_t kWalHeader = 32;
constexpr size_t kFrameHeader = 24;

// One b-tree page of a table as dbstat names it.
struct StatPage {
    uint32_t page = 0;
    bool leaf = false;
    int cells = 0;
};

struct TableShape {
    std::vector<int> keyColumns;  // the primary key's columns, in key order (tables without rowid)
    int columns = 0;
};

TableShape Shape(const Db& db, const std::string& table) {
    TableShape shape;
    Stmt info(db, "SELECT cid, pk FROM pragma_table_info(?1) ORDER BY cid");
    info.Bind(1, table);
    std::vector<std::pair<sqlite3_int64, int>> pk;  // key position, column
    while (info.Step()) {
        shape.columns++;
        if (info.Int(1) > 0)
            pk.emplace_back(info.Int(1), static_cast<int>(info.Int(0)));
    }
    std::sort(pk.begin(), pk.end());
    for (const auto& [position, column] : pk)
        shape.keyColumns.push_back(column);
    return shape;
}

bool HasRowid(const Db& db, const std::string& table) {
    return Stmt(db, "SELECT rowid FROM " + Quoted(table) + " LIMIT 0").Ok();
}

// The table's rows in the order of its b-tree (a full scan walks the tree in key order).
std::vector<TruthRow> ReadRows(const Db& db, const std::string& table, bool withoutRowid) {
    std::vector<TruthRow> rows;
    const std::string from = " FROM " + Quoted(table) + " NOT INDEXED";
    const TableShape shape = Shape(db, table);
    Stmt rows_(db, (withoutRowid ? "SELECT *" : "SELECT rowid, *") + from);
    const int first = withoutRowid ? 0 : 1;
    while (rows_.Step()) {
        TruthRow row;
        for (int c = first; c < rows_.Columns(); ++c)
            row.values.push_back(ValueText(rows_.Get(), c));
        if (!withoutRowid) {
            row.key = ValueText(rows_.Get(), 0);
        } else {
            for (const int column : shape.keyColumns)
                row.key +=
                    (row.key.empty() ? "" : "\x1f") + row.values[static_cast<size_t>(column)];
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string Hex3(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%.3x", n);
    return text;
}

// Gives each row the page of its cell and its overflow pages, walking the table's pages
// in key order as dbstat names them ("/" the root, "/00a/" its child 10, "/00a/003+000001"
// the second overflow page of cell 3 of that child). False when the cells do not line up.
bool PlaceRows(const Db& db, TruthTable& table) {
    std::map<std::string, StatPage> pages;
    std::map<std::string, std::vector<uint32_t>> overflow;  // page path + cell -> pages
    Stmt stat(db, "SELECT path, pageno, pagetype, ncell FROM dbstat WHERE name = ?1");
    stat.Bind(1, table.name);
    while (stat.Step()) {
        const std::string path = stat.Text(0), type = stat.Text(2);
        const auto page = static_cast<uint32_t>(stat.Int(1));
        if (type == "overflow") {
            overflow[path.substr(0, path.find('+'))].push_back(page);  // in chain order
        } else {
            pages[path] = {page, type == "leaf", static_cast<int>(stat.Int(3))};
            if (type != "leaf")
                table.interior.insert(page);
        }
    }
    size_t next = 0;
    bool fits = true;
    const std::function<void(const std::string&, int)> walk = [&](const std::string& path,
                                                                  int depth) {
        const auto it = pages.find(path);
        if (it == pages.end() || depth > 40) {
            fits = false;
            return;
        }
        const StatPage& p = it->second;
        const auto place = [&](int cell) {
            if (next >= table.rows.size()) {
                fits = false;
                return;
            }
            std::vector<uint32_t>& where = table.rows[next++].pages;
            where = {p.page};
            const auto chain = overflow.find(path + Hex3(cell));
            if (chain != overflow.end())
                where.insert(where.end(), chain->second.begin(), chain->second.end());
        };
        for (int cell = 0; cell < p.cells && fits; ++cell) {
            if (!p.leaf)
                walk(path + Hex3(cell) + "/", depth + 1);
            if (p.leaf || table.withoutRowid)
                place(cell);
        }
        if (!p.leaf && fits)
            walk(path + Hex3(p.cells) + "/", depth + 1);
    };
    if (!table.rows.empty() || !pages.empty())
        walk("/", 0);
    if (fits && next == table.rows.size())
        return true;
    for (TruthRow& row : table.rows)
        row.pages.clear();
    return false;
}

void WriteInputs(const fs::path& folder, const DatabaseFiles& files, bool logs) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    WriteFile((folder / "db.sqlite").string(), files.main);
    if (logs && !files.wal.empty())
        WriteFile((folder / "db.sqlite-wal").string(), files.wal);
    if (logs && !files.journal.empty())
        WriteFile((folder / "db.sqlite-journal").string(), files.journal);
}

// The keys the main file alone holds: rows the log deletes, or that it has not committed.
void AddKeysWithoutLog(const fs::path& folder, const DatabaseFiles& files, Truth& truth) {
    WriteInputs(folder, files, false);
    Db db("file:" + (folder / "db.sqlite").string() + "?immutable=1",
          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    for (TruthTable& table : truth.tables)
        for (const TruthRow& row : ReadRows(db, table.name, table.withoutRowid))
            table.knownKeys.insert(row.key);
}

// The pages the frames of a -wal name, read with the page size given.
std::vector<std::pair<uint32_t, uint32_t>> WalFrames(const Bytes& wal, uint32_t pageSize) {
    std::vector<std::pair<uint32_t, uint32_t>> frames;  // page, commit size
    for (size_t at = kWalHeader; at + kFrameHeader + pageSize <= wal.size();
         at += kFrameHeader + pageSize)
        frames.emplace_back(Get32(wal, at), Get32(wal, at + 4));
    return frames;
}

// The pages the records of a -journal name: segments of a header sector and records.
std::vector<uint32_t> JournalPages(const Bytes& j, uint32_t pageSize) {
    std::vector<uint32_t> pages;
    const uint32_t sector = Get32(j, 20);
    const size_t step = sector >= 32 && sector <= 65536 ? sector : 512;
    const size_t record = pageSize + 8;
    for (size_t h = 0; h + 28 <= j.size() && Get32(j, h) == 0xd9d505f9;) {
        const uint32_t count = Get32(j, h + 8);
        const size_t at = h + step;
        const size_t whole = j.size() > at ? (j.size() - at) / record : 0;
        const size_t n = count == 0 || count == 0xFFFFFFFF ? whole : std::min<size_t>(count, whole);
        for (size_t k = 0; k < n; ++k)
            pages.push_back(Get32(j, at + k * record));
        if (n == 0)
            break;
        h = (at + n * record + step - 1) / step * step;
    }
    return pages;
}

}  // namespace

bool RecordTruth(const std::string& folder, const DatabaseFiles& files, Truth& truth) {
    truth = {};
    if (!sqlite3_compileoption_used("ENABLE_DBSTAT_VTAB")) {
        truth.why = "the linked SQLite has no dbstat table";
        return false;
    }
    const fs::path root = folder;
    WriteInputs(root / "with-log", files, true);
    {
        // Read and write: a hot journal is rolled back as SQLite would.
        Db db((root / "with-log" / "db.sqlite").string(), SQLITE_OPEN_READWRITE);
        Stmt names(db,
                   "SELECT name FROM sqlite_schema WHERE type = 'table'"
                   " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
        if (!names.Ok()) {
            truth.why = "cannot read the fixture's schema";
            return false;
        }
        while (names.Step()) {
            TruthTable table;
            table.name = names.Text(0);
            table.withoutRowid = !HasRowid(db, table.name);
            table.rows = ReadRows(db, table.name, table.withoutRowid);
            for (const TruthRow& row : table.rows)
                table.knownKeys.insert(row.key);
            PlaceRows(db, table);
            truth.tables.push_back(std::move(table));
        }
        Stmt count(db, "PRAGMA page_count");
        truth.pageCount = count.Step() ? static_cast<uint32_t>(count.Int(0)) : 0;
    }
    if (!files.wal.empty() || !files.journal.empty())
        AddKeysWithoutLog(root / "main-only", files, truth);
    for (const auto& [page, commit] : WalFrames(files.wal, files.pageSize))
        truth.logPages.insert(page);
    for (const uint32_t page : JournalPages(files.journal, files.pageSize))
        truth.logPages.insert(page);
    std::error_code ec;
    fs::remove_all(root, ec);
    truth.usable = true;
    return true;
}

namespace {

void TouchFrom(Touched& t, uint64_t first, uint64_t last) {
    for (uint64_t page = first; page <= last; ++page)
        t.pages.insert(static_cast<uint32_t>(page));
}

void Unjudgeable(Touched& t, const std::string& why) {
    if (t.judgeable)
        t.why = why;
    t.judgeable = false;
}

// The pages of the freelist's trunk chain in `main` (bounded by the page count).
std::set<uint32_t> FreelistTrunks(const Bytes& main, uint32_t pageSize) {
    std::set<uint32_t> trunks;
    const size_t pages = main.size() / pageSize;
    for (uint32_t t = Get32(main, 32); t != 0 && t <= pages && trunks.insert(t).second;)
        t = Get32(main, (t - 1) * size_t{pageSize});
    return trunks;
}

// The header field at `at` when its change reaches pages that cannot be told.
const char* DoubtfulField(size_t at) {
    if (at >= 16 && at < 18)
        return "page size";
    if (at >= 18 && at < 20)
        return "format version";
    if (at == 20)
        return "reserved bytes";
    if (at >= 21 && at < 24)
        return "payload fraction";
    if (at >= 32 && at < 40)
        return "freelist";
    if (at >= 44 && at < 48)
        return "schema format";
    if (at >= 56 && at < 60)
        return "text encoding";
    return nullptr;
}

// What changed bytes of the file header put in doubt beyond page 1.
void TouchHeader(Touched& t, const Truth& truth, const Bytes& before, const Bytes& after,
                 uint32_t pageSize) {
    for (size_t at = 0; at < 100; ++at) {
        if (at < after.size() && after[at] == before[at])
            continue;
        if (at >= after.size())
            return;  // cut off in the header: page 1 is touched, the rest by the size
        if (const char* field = DoubtfulField(at)) {
            Unjudgeable(t, std::string("header ") + field + " changed");
        } else if (at >= 28 && at < 32) {
            const uint32_t claimed = Get32(after, 28);
            if (claimed > 0 && claimed < truth.pageCount)
                TouchFrom(t, claimed + 1, truth.pageCount);
        } else if ((at >= 52 && at < 56) && Get32(before, 52) == 0 && Get32(after, 52) != 0) {
            // Pages the header now claims for pointer maps.
            const uint32_t usable = pageSize - before[20];
            for (uint64_t page = 2; page <= truth.pageCount; page += usable / 5 + 1)
                t.pages.insert(static_cast<uint32_t>(page));
        }
    }
}

void TouchWal(Touched& t, const Truth& truth, const DatabaseFiles& original,
              const DatabaseFiles& damaged) {
    if (damaged.wal == original.wal)
        return;
    if (Get32(damaged.wal, 8) != Get32(original.wal, 8) && damaged.wal.size() >= 12)
        return Unjudgeable(t, "-wal page size changed");
    t.pages.insert(truth.logPages.begin(), truth.logPages.end());
    for (const auto& [page, commit] : WalFrames(damaged.wal, original.pageSize)) {
        t.pages.insert(page);
        if (commit > 0 && commit < truth.pageCount)
            TouchFrom(t, commit + 1, truth.pageCount);
    }
}

void TouchJournal(Touched& t, const Truth& truth, const DatabaseFiles& original,
                  const DatabaseFiles& damaged) {
    if (damaged.journal == original.journal)
        return;
    const Bytes& j = damaged.journal;
    if (j.size() >= 28 && (Get32(j, 20) != Get32(original.journal, 20) ||
                           Get32(j, 24) != Get32(original.journal, 24)))
        return Unjudgeable(t, "-journal sector or page size changed");
    t.pages.insert(truth.logPages.begin(), truth.logPages.end());
    for (const uint32_t page : JournalPages(j, original.pageSize))
        t.pages.insert(page);
    const uint32_t claimed = Get32(j, 16);
    if (j.size() >= 20 && claimed < truth.pageCount)
        TouchFrom(t, claimed + 1, truth.pageCount);
}

}  // namespace

Touched Touch(const Truth& truth, const DatabaseFiles& original, const DatabaseFiles& damaged) {
    Touched t;
    if (!truth.usable) {
        Unjudgeable(t, truth.why);
        return t;
    }
    const size_t size = original.pageSize;
    const Bytes& before = original.main;
    const Bytes& after = damaged.main;
    const std::set<uint32_t> trunks = FreelistTrunks(before, original.pageSize);
    // Pages past the main file's end (a -wal's alone) are judged by the log's changes.
    const uint64_t pages = (before.size() + size - 1) / size;
    for (uint64_t page = 1; page <= pages; ++page) {
        const size_t begin = (page - 1) * size, end = page * size;
        const bool same = end <= after.size() && end <= before.size() &&
                          std::equal(before.begin() + static_cast<std::ptrdiff_t>(begin),
                                     before.begin() + static_cast<std::ptrdiff_t>(end),
                                     after.begin() + static_cast<std::ptrdiff_t>(begin));
        if (same)
            continue;
        t.pages.insert(static_cast<uint32_t>(page));
        if (trunks.count(static_cast<uint32_t>(page)) && end <= after.size())
            Unjudgeable(t, "a freelist trunk page changed (page " + std::to_string(page) + ")");
    }
    if (before.size() >= 100)
        TouchHeader(t, truth, before, after, original.pageSize);
    TouchWal(t, truth, original, damaged);
    TouchJournal(t, truth, original, damaged);
    return t;
}

}  // namespace rowmender::fuzz

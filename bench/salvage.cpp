// Salvage benchmark: how many rows come back, exactly and in their own table, from
// damaged copies of one mid-size database, one copy per kind of damage, side by side
// with the sqlite3 shell's dump pipeline (`sqlite3 IN .dump | sqlite3 OUT`).
//
//   rowmender-salvage-bench WORK_DIR
//   rowmender-salvage-bench --hostile WORK_DIR   (hostile kinds: time against the healthy base)
//   rowmender-salvage-bench --deleted WORK_DIR   (the search for deleted rows: time with/without)
//
// Rowmender runs in this process (the same engine as rowmender-cli), so that unreadable
// sectors can be served by a fault-injecting VFS. The shell cannot be given unreadable
// sectors; it gets what a disk image made with a rescue tool holds instead: the
// unreadable bytes as zeros.
//
// A few kinds start from a variant of the base (made once each, next to it): a second
// table of exactly people's shape, auto-vacuum, 300 extra small tables so that the
// schema table spans many pages and page 1 is an interior page of it, or a ledger on
// pages of 64 KB (bit rot over the whole file; its first 4 KB zeroed, which leaves the
// schema's statements further down page 1).
//
// One kind is recovered with a donor of table definitions (`--schema-from`): the base's
// empty database, made from its schema statements.
//
// For every kind it prints the share of the original rows that came back with every
// value exact in their own table, and the number of wrong rows: rows in a table under a
// key the original does not have there, or with other values. For rowmender also:
// `wrong table`, those wrong rows that are, key and values, a row of another table of
// the original (a row placed in the wrong table); and `aside`, the rows of the output's
// `lost_and_found*` and `recovered_*` tables (rows kept without a table to put them in).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FaultVfs.h"
#include "run/RecoveryRun.h"
#include "run/Steps.h"
#include "salvage/Merge.h"

namespace fs = std::filesystem;
using namespace rowmender;
using rowmender::testing::FaultVfs;

namespace {

constexpr int kPageSize = 4096;

// One connection over the default VFS (never the fault VFS), closed when it goes. A
// database that cannot be opened answers every query with no rows. Threads: used by
// the one thread that made it.
class Db {
  public:
    explicit Db(const std::string& path, int flags = SQLITE_OPEN_READONLY) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, "unix") != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Every row as its columns in text (NULL as "NULL"); none when the query fails.
    std::vector<std::vector<std::string>> Query(const std::string& sql) const {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* s = nullptr;
        if (db_ && sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                auto& row = rows.emplace_back();
                for (int i = 0; i < sqlite3_column_count(s); ++i) {
                    const auto* t = sqlite3_column_text(s, i);
                    row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
            }
        }
        sqlite3_finalize(s);
        return rows;
    }

    // The error message, empty when every statement ran.
    std::string Exec(const std::string& sql) const {
        char* err = nullptr;
        if (!db_)
            return "cannot open the database";
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK)
            return {};
        std::string message = err ? err : "?";
        sqlite3_free(err);
        return message;
    }

  private:
    sqlite3* db_ = nullptr;
};

void Exec(const std::string& path, const std::string& sql) {
    const std::string err = Db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).Exec(sql);
    if (!err.empty()) {
        std::fprintf(stderr, "salvage: %s: %s\n", path.c_str(), err.c_str());
        std::exit(1);
    }
}

// A table of the benchmark database: its key expression (rowid, or the primary key
// WITHOUT ROWID), every column quoted into one text, and its rows (key → values).
struct Table {
    std::string key, values;
    std::map<std::string, std::string> rows;
};
using Rows = std::map<std::string, Table>;  // by table name

std::string Quoted(const std::vector<std::vector<std::string>>& columns) {
    std::string list;
    for (const auto& c : columns)
        list += (list.empty() ? "quote(\"" : "||','||quote(\"") + c[0] + "\")";
    return list;
}

// The tables of `db` (not SQLite's own), without rows.
Rows Shapes(const Db& db) {
    Rows shapes;
    for (const auto& t : db.Query("SELECT name, wr FROM pragma_table_list WHERE schema='main'"
                                  " AND type='table' AND name NOT GLOB 'sqlite_*';")) {
        const std::string info = "SELECT name FROM pragma_table_info('" + t[0] + "')";
        shapes[t[0]] = {
            t[1] == "1" ? Quoted(db.Query(info + " WHERE pk > 0 ORDER BY pk;")) : "rowid",
            Quoted(db.Query(info + " ORDER BY cid;")),
            {}};
    }
    return shapes;
}

// The rows of every table of the database at `path`, or of the tables of `like` (read
// with their expressions: a table missing there has no rows).
Rows Contents(const std::string& path, const Rows* like = nullptr) {
    const Db db(path);
    Rows rows;
    if (like)
        for (const auto& [name, t] : *like)
            rows[name] = {t.key, t.values, {}};
    else
        rows = Shapes(db);
    for (auto& [name, t] : rows)
        for (const auto& r :
             db.Query("SELECT " + t.key + ", " + t.values + " FROM \"" + name + "\";"))
            t.rows[r[0]] = r[1];
    return rows;
}

// What a base database holds besides the five tables everyone has.
struct BaseOptions {
    const char* file;
    const char* label;
    bool autoVacuum;  // PRAGMA auto_vacuum=FULL before any table
    bool archive;     // people_archive: people's declaration, other rows of its size
    int extraTables;  // extra_NNN tables of 3 rows each
    int pageSize;
    bool ledger;  // instead of the five tables: a ledger and its accounts
};
enum Base { kPlain, kSameShapes, kAutoVacuum, kManySchemaPages, kLedger };
const BaseOptions kBases[] = {
    {"salvage-base.sqlite", "base database", false, false, 0, kPageSize, false},
    {"salvage-base-same-shapes.sqlite", "same shapes (people_archive)", false, true, 0, kPageSize,
     false},
    {"salvage-base-auto-vacuum.sqlite", "auto_vacuum=FULL", true, false, 0, kPageSize, false},
    {"salvage-base-many-tables.sqlite", "300 extra tables", false, false, 300, kPageSize, false},
    {"salvage-base-ledger.sqlite", "ledger, 64 KB pages", false, false, 0, 65536, true},
};

// A ledger of 30,000 small entries and the 400 accounts they name, on pages of 64 KB.
void MakeLedger(const std::string& path) {
    Exec(path,
         "PRAGMA page_size=65536; PRAGMA journal_mode=DELETE; BEGIN;"
         "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL, opened INTEGER);"
         "CREATE TABLE ledger(id INTEGER PRIMARY KEY, ts INTEGER, account INTEGER,"
         " amount REAL, memo TEXT);"
         "CREATE INDEX ledger_account ON ledger(account);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400)"
         " INSERT INTO accounts SELECT i, 'account ' || i, 1600000000 + i * 86400 FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000)"
         " INSERT INTO ledger SELECT i, 1700000000 + i * 37, 1 + i % 400,"
         " (i % 1000) * 1.25 - 300, 'entry ' || i FROM n;"
         "COMMIT;");
}

void MakeBase(const std::string& path, const BaseOptions& o) {
    fs::remove(path);
    if (o.ledger)
        return MakeLedger(path);
    std::string sql = o.autoVacuum ? "PRAGMA auto_vacuum=FULL;" : "";
    sql +=
        "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; BEGIN;"
        "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, age INT, score REAL);"
        "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body TEXT);"
        "CREATE TABLE events(ts INTEGER, kind TEXT, amount REAL);"
        "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;"
        "CREATE TABLE tags(id INTEGER PRIMARY KEY AUTOINCREMENT, tag TEXT UNIQUE);"
        "CREATE INDEX events_ts ON events(ts);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<9000)"
        " INSERT INTO people SELECT i, 'person ' || i, 18 + i % 70, i / 7.0 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1500)"
        " INSERT INTO notes SELECT i, 'note ' || i,"
        " CASE WHEN i % 10 = 0 THEN printf('%.*c', 6000 + i, 'x') ELSE 'short ' || i END"
        " FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6000)"
        " INSERT INTO events SELECT 1700000000 + i * 13, 'kind ' || (i % 17), i * 0.25"
        " FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2500)"
        " INSERT INTO kv SELECT printf('key%06d', i * 7), randomblob(8 + i % 40) FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000)"
        " INSERT INTO tags(tag) SELECT 'tag ' || i FROM n;";
    if (o.archive)
        // Rowids of its own, so that a row of people put here is not stopped by a key
        // the table already holds.
        sql +=
            "CREATE TABLE people_archive(id INTEGER PRIMARY KEY, name TEXT, age INT,"
            " score REAL);"
            "WITH RECURSIVE n(i) AS (SELECT 20001 UNION ALL SELECT i+1 FROM n WHERE i<26000)"
            " INSERT INTO people_archive SELECT i, 'former ' || i, 20 + i % 60, i / 9.0 FROM n;";
    for (int i = 1; i <= o.extraTables; ++i) {
        const std::string t = "extra_" + std::to_string(1000 + i).substr(1);
        sql += "CREATE TABLE " + t + "(id INTEGER PRIMARY KEY, label TEXT, n INT);";
        for (int r = 1; r <= 3; ++r)
            sql += "INSERT INTO " + t + " VALUES(" + std::to_string(r) + ", '" + t + " row " +
                   std::to_string(r) + "', " + std::to_string(i * 10 + r) + ");";
    }
    Exec(path, sql + "COMMIT;");
    if (o.extraTables > 0 &&
        Db(path).Query("SELECT 1 FROM dbstat WHERE pageno=1 AND pagetype='internal';").empty()) {
        std::fprintf(stderr, "salvage: page 1 of %s is not an interior page\n", path.c_str());
        std::exit(1);
    }
}

std::vector<int64_t> Pages(const std::string& path, const std::string& where) {
    std::vector<int64_t> pages;
    for (const auto& r :
         Db(path).Query("SELECT pageno FROM dbstat WHERE " + where + " ORDER BY pageno;"))
        pages.push_back(std::stoll(r[0]));
    return pages;
}

void Overwrite(const std::string& path, int64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Garbage(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xff);
    return s;
}

std::string Middle(const std::vector<int64_t>& v) {
    return v.empty() ? std::string() : std::to_string(v[v.size() / 2]);
}

// One kind of damage: makes `copy` (and for the shell `image`) from the healthy `base`
// (one of kBases), and returns the rows that count as the truth. `unreadable` gets
// pages the fault VFS must refuse to read. `schemaLost`: the damage destroys the only
// copy of the schema.
struct Kind {
    const char* name;
    Base base;
    bool schemaLost;
    std::function<Rows(const std::string& base, const std::string& copy,
                       std::vector<int64_t>& unreadable)>
        make;
    bool withDonor = false;  // rowmender gets the base's empty database as a donor
};

// The application's empty database of `base`: its schema statements, in their order,
// on pages of its size (so that every table gets the root page it has in the base).
void MakeEmptyDonor(const std::string& base, const std::string& donor) {
    fs::remove(donor);
    const Db db(base);
    std::string sql = "PRAGMA page_size=" + db.Query("PRAGMA page_size;")[0][0] + ";";
    for (const auto& row : db.Query("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND"
                                    " name NOT LIKE 'sqlite_%' ORDER BY rowid;"))
        sql += row[0] + ";";
    Exec(donor, sql);
}

Rows CopyAndDamage(const std::string& base, const std::string& copy,
                   const std::function<void(const std::string&)>& damage) {
    fs::copy_file(base, copy, fs::copy_options::overwrite_existing);
    const Rows truth = Contents(base);
    damage(copy);
    return truth;
}

Rows GarbagePage(const std::string& base, const std::string& copy, const std::string& where,
                 int64_t from = 0) {
    return CopyAndDamage(base, copy, [&](const std::string& c) {
        const std::string page = Middle(Pages(base, where));
        const int64_t n = std::stoll(page);
        Overwrite(c, (n - 1) * kPageSize + from, Garbage(static_cast<size_t>(kPageSize - from), 7));
    });
}

Rows Unreadable(const std::string& base, const std::string& copy, const std::string& where,
                std::vector<int64_t>& unreadable, bool last = false) {
    const auto pages = Pages(base, where);
    unreadable.push_back(last ? pages.back() : pages[pages.size() / 2]);
    return CopyAndDamage(base, copy, [](const std::string&) {});
}

// Bit rot: each byte of the file has one bit flipped with probability `rate`.
void BitRot(const std::string& path, double rate, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution hit(rate);
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    io.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    for (char& ch : bytes)
        if (hit(rng))
            ch = static_cast<char>(ch ^ (1 << (rng() % 8)));
    io.seekp(0);
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"garbage leaf", kPlain, false,
         [](auto& b, auto& c, auto&) {
             return GarbagePage(b, c, "name='people' AND pagetype='leaf'");
         }},
        {"garbage interior", kPlain, false,
         [](auto& b, auto& c, auto&) {
             return GarbagePage(b, c, "name='people' AND pagetype='internal'");
         }},
        {"garbage interior, same shapes", kSameShapes, false,
         [](auto& b, auto& c, auto&) {
             return GarbagePage(b, c, "name='people' AND pagetype='internal'");
         }},
        {"garbage interior, without rowid", kPlain, false,
         [](auto& b, auto& c, auto&) {
             return GarbagePage(b, c, "name='kv' AND pagetype='internal'");
         }},
        {"auto-vacuum interior", kAutoVacuum, false,
         [](auto& b, auto& c, auto&) {
             return GarbagePage(b, c, "name='people' AND pagetype='internal'");
         }},
        {"garbage overflow", kPlain, false,
         [](auto& b, auto& c, auto&) {
             return GarbagePage(b, c, "name='notes' AND pagetype='overflow'");
         }},
        {"zeroed header", kPlain, false,
         [](auto& b, auto& c, auto&) {
             return CopyAndDamage(b, c, [](auto& f) { Overwrite(f, 0, std::string(100, '\0')); });
         }},
        {"garbage schema page", kPlain, true,
         [](auto& b, auto& c, auto&) { return GarbagePage(b, c, "pageno=1", 100); }},
        {"zeroed page 1", kPlain, true,
         [](auto& b, auto& c, auto&) {
             return CopyAndDamage(b, c,
                                  [](auto& f) { Overwrite(f, 0, std::string(kPageSize, '\0')); });
         }},
        {"zeroed first 4 KB with a donor", kPlain, true,
         [](auto& b, auto& c, auto&) {
             return CopyAndDamage(b, c, [](auto& f) { Overwrite(f, 0, std::string(4096, '\0')); });
         },
         true},
        {"schema on many pages", kManySchemaPages, false,
         [](auto& b, auto& c, auto&) { return GarbagePage(b, c, "pageno=1", 100); }},
        {"truncated", kPlain, false,
         [](auto& b, auto& c, auto&) {
             return CopyAndDamage(b, c, [](auto& f) {
                 const auto size = fs::file_size(f);
                 fs::resize_file(f, size * 6 / 10 / kPageSize * kPageSize);
             });
         }},
        {"unreadable leaf", kPlain, false,
         [](auto& b, auto& c, auto& u) {
             return Unreadable(b, c, "name='people' AND pagetype='leaf'", u);
         }},
        {"unreadable interior", kPlain, false,
         [](auto& b, auto& c, auto& u) {
             return Unreadable(b, c, "name='people' AND pagetype='internal'", u);
         }},
        {"unreadable rightmost", kPlain, false,
         [](auto& b, auto& c, auto& u) {
             return Unreadable(b, c, "name='events' AND pagetype='leaf'", u, true);
         }},
        {"unreadable schema", kPlain, true,
         [](auto& b, auto& c, auto& u) { return Unreadable(b, c, "pageno=1", u); }},
        {"unreadable schema with a donor", kPlain, true,
         [](auto& b, auto& c, auto& u) { return Unreadable(b, c, "pageno=1", u); }, true},
        {"garbage schema page with a donor", kPlain, true,
         [](auto& b, auto& c, auto&) { return GarbagePage(b, c, "pageno=1", 100); }, true},
        {"flipped bits", kPlain, false,
         [](auto& b, auto& c, auto&) {
             return CopyAndDamage(b, c, [](auto& f) {
                 std::mt19937_64 rng(11);
                 const auto size = static_cast<int64_t>(fs::file_size(f));
                 std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
                 for (int i = 0; i < 24; ++i) {
                     const auto at =
                         static_cast<int64_t>(rng() % static_cast<uint64_t>(size - 100)) + 100;
                     char ch = 0;
                     io.seekg(at);
                     io.read(&ch, 1);
                     ch = static_cast<char>(ch ^ (1 << (rng() % 8)));
                     io.seekp(at);
                     io.write(&ch, 1);
                 }
             });
         }},
        {"bit rot 1e-4 (64 KB pages)", kLedger, false,
         [](auto& b, auto& c, auto&) {
             return CopyAndDamage(b, c, [](auto& f) { BitRot(f, 1e-4, 5); });
         }},
        {"zeroed first 4 KB", kLedger, false,
         [](auto& b, auto& c, auto&) {
             return CopyAndDamage(b, c, [](auto& f) { Overwrite(f, 0, std::string(4096, '\0')); });
         }},
        {"hot journal", kPlain, false,
         [](auto& b, auto& c, auto&) {
             // A crash in the middle of a big change: the truth is the state before it.
             fs::copy_file(b, c, fs::copy_options::overwrite_existing);
             const Rows truth = Contents(b);
             sqlite3* db = nullptr;
             sqlite3_open_v2(c.c_str(), &db, SQLITE_OPEN_READWRITE, "unix");
             sqlite3_exec(db,
                          "PRAGMA cache_size=8; BEGIN; UPDATE people SET name = 'changed';"
                          "DELETE FROM events WHERE rowid % 3 = 0;",
                          nullptr, nullptr, nullptr);
             fs::copy_file(c, c + ".crash", fs::copy_options::overwrite_existing);
             fs::copy_file(c + "-journal", c + ".crash-journal",
                           fs::copy_options::overwrite_existing);
             sqlite3_close(db);  // rolls back; the copies keep the crashed state
             fs::rename(c + ".crash", c);
             fs::rename(c + ".crash-journal", c + "-journal");
             return truth;
         }},
        {"deleted rows", kPlain, false,
         [](auto& b, auto& c, auto&) {
             fs::copy_file(b, c, fs::copy_options::overwrite_existing);
             Exec(c, "DELETE FROM people WHERE id % 4 = 0; DELETE FROM notes WHERE id > 1000;");
             return Contents(c);
         }},
    };
    return kinds;
}

class QuietView : public RecoveryView {
  public:
    void SetLogText(const std::string&) override {}
    void SetErrorIndicatorVisible(bool) override {}
    void SetErrorLabelText(const std::string&) override {}
    void ScheduleThreadFinished() override {}
    void SetUpProgress(bool) override {}
    void ShowMessage(const std::string&) override {}
    void SetNextStepEnabled(bool) override {}
    void QuitApplication() override {}
};

void RunRowmender(const std::string& in, const std::string& out, bool readAhead = true,
                  const std::string& donor = {}, bool deleted = false) {
    RecoverySession session;
    session.lookForDeleted = deleted;
    if (!readAhead)
        session.readAheadFrom = INT64_MAX;
    QuietView view;
    session.f1 = in;
    session.f2 = out;
    session.donor.file = donor;
    if (!SanityCheckStep1(session, view, ""))
        return;
    PlainTablesList list;
    if (!SetUpTablesListBox(session, list, view))
        return;
    SanityCheckStep2(list);
    SetUpPreRecover(session, list);
    DoRecover(session, view);
}

void RunDump(const std::string& in, const std::string& out) {
    const std::string cmd =
        "sqlite3 '" + in + "' .dump 2>/dev/null | sqlite3 '" + out + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == -1)
        std::fprintf(stderr, "salvage: cannot run the sqlite3 shell\n");
}

struct Score {
    int64_t exact = 0, total = 0, wrong = 0, wrongTable = 0, aside = 0;

    Score& operator+=(const Score& o) {
        exact += o.exact, total += o.total, wrong += o.wrong;
        wrongTable += o.wrongTable, aside += o.aside;
        return *this;
    }
};

// Rows of the output's tables for rows kept aside: lost_and_found and recovered_<n>.
int64_t Aside(const std::string& out) {
    const Db db(out);
    int64_t n = 0;
    for (const auto& t : db.Query("SELECT name FROM sqlite_schema WHERE type='table' AND"
                                  " (name GLOB 'lost_and_found*' OR name GLOB 'recovered_*');"))
        for (const auto& c : db.Query("SELECT count(*) FROM \"" + t[0] + "\";"))
            n += std::stoll(c[0]);
    return n;
}

Score Compare(const Rows& truth, const std::string& out) {
    // Every row of the truth, key and values, whichever its table.
    std::set<std::string> anywhere;
    for (const auto& [table, t] : truth)
        for (const auto& [key, values] : t.rows)
            anywhere.insert(key + '\x1f' + values);

    Score score;
    const Rows got = fs::exists(out) ? Contents(out, &truth) : Rows{};
    for (const auto& [table, t] : truth) {
        score.total += static_cast<int64_t>(t.rows.size());
        const auto it = got.find(table);
        if (it == got.end())
            continue;
        for (const auto& [key, values] : it->second.rows) {
            const auto want = t.rows.find(key);
            if (want != t.rows.end() && want->second == values) {
                ++score.exact;
                continue;
            }
            ++score.wrong;
            if (anywhere.contains(key + '\x1f' + values))
                ++score.wrongTable;  // not this table's row (that would be exact): another's
        }
    }
    score.aside = fs::exists(out) ? Aside(out) : 0;
    return score;
}

double Share(const Score& s) {
    return s.total ? 100.0 * static_cast<double>(s.exact) / static_cast<double>(s.total) : 0.0;
}

}  // namespace

// The deep scan alone over every table of a healthy database: walk and decode every
// row, write nothing. Prints the rows and seconds (for the speed and memory figures).
int WalkOnly(const std::string& path) {
    SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
    if (!db.Connect())
        return 1;
    const auto start = std::chrono::steady_clock::now();
    auto scan = pages::DeepScan::Open(db);
    if (!scan)
        return 1;
    pages::Scan walker(scan->Source());
    uint64_t rows = 0;
    for (const auto& e : walker.ReadSchema().entries) {
        if (e.type != "table" || e.rootPage <= 0)
            continue;
        const bool withoutRowid = e.sql.find("WITHOUT ROWID") != std::string::npos;
        const auto count = [&](const pages::Row&) {
            ++rows;
            return true;
        };
        if (withoutRowid)
            walker.WalkIndex(static_cast<uint32_t>(e.rootPage), count);
        else
            walker.WalkTable(static_cast<uint32_t>(e.rootPage), count);
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("deep scan: %llu rows in %.2f s\n", static_cast<unsigned long long>(rows), s);
    return 0;
}

// The whole run with and without the read-ahead thread, alternately, three times each:
// the best of each and their ratio.
int ReadAheadOnly(const std::string& path, const fs::path& dir) {
    const std::string out = (dir / "read-ahead-out.sqlite").string();
    double best[2] = {1e300, 1e300};
    for (int i = 0; i < 6; ++i) {
        const bool on = i % 2 == 0;
        fs::remove(out);
        const auto start = std::chrono::steady_clock::now();
        RunRowmender(path, out, on);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best[on ? 0 : 1] = std::min(best[on ? 0 : 1], s);
    }
    fs::remove(out);
    std::printf("read-ahead: with %.2f s, without %.2f s, with / without %.2f\n", best[0], best[1],
                best[0] / best[1]);
    return 0;
}

// Hostile kinds: damage that once made the work grow with what the file's bytes claim
// rather than with the file. Each runs on its healthy base and on the damaged copy, in
// this process; a damaged file should cost at most about twice its healthy original.
struct HostileKind {
    const char* name;
    int tables;    // small tables of 2 rows each in the base; 0: the benchmark's base
    int pageSize;  // of that base
    std::function<void(const std::string& base, const std::string& copy)> damage;
};

void Read(const std::string& path, int64_t offset, std::string& bytes) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(offset);
    f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void MakeSmallTables(const std::string& path, int tables, int pageSize) {
    fs::remove(path);
    std::string sql = "PRAGMA page_size=" + std::to_string(pageSize) + "; BEGIN;";
    for (int t = 0; t < tables; ++t) {
        const std::string n = std::to_string(t);
        sql += "CREATE TABLE t" + n + "(a INTEGER PRIMARY KEY, b TEXT, c" + std::to_string(t % 7) +
               " INT); INSERT INTO t" + n + " VALUES (1, 'one of " + n + "', " + n +
               "), (2, 'two of " + n + "', " + n + ");";
    }
    Exec(path, sql + "COMMIT;");
}

const std::vector<HostileKind>& HostileKinds() {
    static const auto garbage = [](uint32_t seed) {
        return [seed](const std::string& base, const std::string& copy) {
            std::mt19937 rng(seed);
            const auto pages = static_cast<uint32_t>(fs::file_size(base) / 512);
            for (int i = 0; i < 4; ++i) {
                const auto page = static_cast<int64_t>(2 + rng() % (pages - 2));
                const auto at = static_cast<int64_t>(rng() % 480);
                Overwrite(copy, page * 512 + at, Garbage(8, static_cast<uint32_t>(rng())));
            }
        };
    };
    static const std::vector<HostileKind> kinds = {
        {"1,500 tables, garbage bytes", 1500, 512, garbage(1)},
        {"1,500 tables, garbage bytes 2", 1500, 512, garbage(2)},
        {"1,500 tables, pages swapped", 1500, 512,
         [](const std::string&, const std::string& copy) {
             std::string a(512, '\0'), b(512, '\0');
             Read(copy, 700 * 512, a);
             Read(copy, 1200 * 512, b);
             Overwrite(copy, 700 * 512, b);
             Overwrite(copy, 1200 * 512, a);
         }},
        {"1,500 tables, zeroed header", 1500, 512,
         [](const std::string&, const std::string& copy) {
             Overwrite(copy, 0, std::string(100, '\0'));
         }},
        {"3,000 tables, schema zeroed", 3000, 1024,
         [](const std::string& base, const std::string& copy) {
             for (int64_t p : Pages(base, "name='sqlite_schema'"))
                 Overwrite(copy, (p - 1) * 1024, std::string(1024, '\0'));
         }},
        {"page count claim 2^31-2", 0, kPageSize,
         [](const std::string&, const std::string& copy) {
             std::string counter(4, '\0');
             Read(copy, 24, counter);
             Overwrite(copy, 28, std::string("\x7f\xff\xff\xfe", 4));
             Overwrite(copy, 92, counter);
         }},
        {"page size field 65536", 0, kPageSize,
         [](const std::string&, const std::string& copy) {
             Overwrite(copy, 16, std::string("\x00\x01", 2));
         }},
    };
    return kinds;
}

double TimedRun(const std::string& in, const std::string& out) {
    fs::remove(out);
    const auto start = std::chrono::steady_clock::now();
    RunRowmender(in, out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Hostile(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string benchBase = (dir / kBases[kPlain].file).string();
    MakeBase(benchBase, kBases[kPlain]);
    std::printf("%-32s %10s %10s %8s\n", "hostile kind", "healthy s", "damaged s", "ratio");
    double worst = 0;
    for (const HostileKind& kind : HostileKinds()) {
        std::string base = benchBase;
        if (kind.tables > 0) {
            base = (dir / ("hostile-" + std::to_string(kind.tables) + "-" +
                           std::to_string(kind.pageSize) + ".sqlite"))
                       .string();
            if (!fs::exists(base))
                MakeSmallTables(base, kind.tables, kind.pageSize);
        }
        const std::string copy = (dir / "hostile-damaged.sqlite").string();
        fs::copy_file(base, copy, fs::copy_options::overwrite_existing);
        kind.damage(base, copy);
        const std::string out = (dir / "hostile-out.sqlite").string();
        const double healthy = TimedRun(base, out);
        const double damaged = TimedRun(copy, out);
        const double ratio = damaged / std::max(healthy, 0.001);
        worst = std::max(worst, ratio);
        std::printf("%-32s %10.2f %10.2f %8.2f\n", kind.name, healthy, damaged, ratio);
    }
    std::printf("worst damaged / healthy: %.2f\n", worst);
    return 0;
}

// Deleted rows: 300,000 messages of which one chat (1%), then a tenth and one chat, were
// deleted (secure_delete off), recovered with and without the search; the best of three
// runs each.
int Deleted(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string base = (dir / "deleted-base.sqlite").string();
    const std::string out = (dir / "deleted-out.sqlite").string();
    const std::pair<const char*, const char*> kinds[] = {
        {"one chat of 97 deleted", "DELETE FROM messages WHERE chat = 5;"},
        {"a tenth and one chat deleted",
         "DELETE FROM messages WHERE id % 10 = 0; DELETE FROM messages WHERE chat = 5;"},
    };
    for (const auto& [name, remove] : kinds) {
        fs::remove(base);
        Exec(base,
             "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; PRAGMA secure_delete=0; BEGIN;"
             "CREATE TABLE messages(id INTEGER PRIMARY KEY, chat INTEGER, sender TEXT,"
             " ts INTEGER, body TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300000)"
             " INSERT INTO messages SELECT i, i % 97, 'sender ' || (i % 41), 1700000000 + i * 7,"
             " 'message number ' || i || ' ' || substr('lorem ipsum dolor sit amet', 1 + i % 20)"
             " FROM n; COMMIT;" +
                 std::string(remove));
        double best[2] = {1e9, 1e9};
        for (int round = 0; round < 3; ++round)
            for (int with = 0; with < 2; ++with) {
                fs::remove(out);
                const auto start = std::chrono::steady_clock::now();
                RunRowmender(base, out, true, {}, with == 1);
                best[with] =
                    std::min(best[with],
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                                 .count());
            }
        long long found = 0;
        sqlite3* db = nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_open_v2(out.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT count(*) FROM deleted_rows;", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            found = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        std::printf(
            "deleted rows, %s: without %.2f s, with %.2f s, ratio %.2f (target at most "
            "1.5); %lld rows in deleted_rows\n",
            name, best[0], best[1], best[1] / std::max(best[0], 0.001), found);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--walk")
        return WalkOnly(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--read-ahead")
        return ReadAheadOnly(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--hostile")
        return Hostile(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--deleted")
        return Deleted(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: rowmender-salvage-bench WORK_DIR | --walk DATABASE | --read-ahead "
                     "DATABASE WORK_DIR | --hostile WORK_DIR | --deleted WORK_DIR\n");
        return 64;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    std::vector<std::string> bases;
    for (const BaseOptions& o : kBases) {
        const std::string path = (dir / o.file).string();
        MakeBase(path, o);
        int64_t rows = 0;
        const Rows all = Contents(path);
        for (const auto& [name, t] : all)
            rows += static_cast<int64_t>(t.rows.size());
        std::printf(
            "%-28s %6lld rows in %3zu tables, %4lld pages of %d bytes\n", o.label,
            static_cast<long long>(rows), all.size(),
            static_cast<long long>(fs::file_size(path) / static_cast<uintmax_t>(o.pageSize)),
            o.pageSize);
        bases.push_back(path);
    }
    std::printf("\n%-30s %13s %7s %12s %7s %10s %7s\n", "damage", "rowmender (%)", "wrong",
                "wrong table", "aside", "dump (%)", "wrong");
    const auto print = [&](const char* name, const Score& a, const Score& b) {
        std::printf("%-30s %13.1f %7lld %12lld %7lld %10.1f %7lld\n", name, Share(a),
                    static_cast<long long>(a.wrong), static_cast<long long>(a.wrongTable),
                    static_cast<long long>(a.aside), Share(b), static_cast<long long>(b.wrong));
    };

    Score ours, theirs, oursKept, theirsKept, oursDonor, theirsDonor;
    bool neverFewer = true;
    for (const Kind& kind : Kinds()) {
        const std::string copy = (dir / "damaged.sqlite").string();
        for (const char* s : {"", "-journal", "-wal", "-shm"})
            fs::remove(copy + s);
        std::vector<int64_t> unreadable;
        const Rows truth = kind.make(bases[kind.base], copy, unreadable);

        // The shell's copy: the same file and sidecars, unreadable pages as zeros.
        const std::string image = (dir / "image.sqlite").string();
        for (const char* s : {"", "-journal", "-wal", "-shm"}) {
            fs::remove(image + s);
            if (fs::exists(copy + s))
                fs::copy_file(copy + s, image + s);
        }
        for (int64_t page : unreadable)
            Overwrite(image, (page - 1) * kPageSize, std::string(kPageSize, '\0'));

        const std::string outUs = (dir / "out-rowmender.sqlite").string();
        const std::string outDump = (dir / "out-dump.sqlite").string();
        fs::remove(outUs);
        fs::remove(outDump);
        FaultVfs::Install();
        for (int64_t page : unreadable)
            FaultVfs::FailPage("damaged.sqlite", page, kPageSize, FaultVfs::kEio);
        std::string donor;
        if (kind.withDonor) {
            donor = (dir / "donor.sqlite").string();
            MakeEmptyDonor(bases[kind.base], donor);
        }
        RunRowmender(copy, outUs, true, donor);
        FaultVfs::Uninstall();
        RunDump(image, outDump);

        const Score a = Compare(truth, outUs);
        const Score b = Compare(truth, outDump);
        print(kind.name, a, b);
        ours += a, theirs += b;
        if (!kind.schemaLost)
            oursKept += a, theirsKept += b;
        // Where the schema is gone, a user with a donor gives it.
        if (!kind.schemaLost || kind.withDonor)
            oursDonor += a, theirsDonor += b;
        neverFewer = neverFewer && a.exact >= b.exact;
    }
    print("overall", ours, theirs);
    print("overall, schema kept", oursKept, theirsKept);
    print("overall, with a donor", oursDonor, theirsDonor);
    std::printf(
        "  (schema kept: without the kinds that destroy the only copy of the schema;\n"
        "   with a donor: those kinds only as recovered with the application's empty\n"
        "   database as a donor)\n");
    std::printf("\nnever fewer rows than the dump pipeline: %s\n", neverFewer ? "yes" : "no");
    std::printf("no row in a wrong table: %s\n", ours.wrongTable == 0 ? "yes" : "no");
    return 0;
}

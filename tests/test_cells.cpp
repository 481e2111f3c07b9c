// Leaves read cell by cell: a leaf whose header or cell pointers are damaged keeps the
// rows its cells still hold, never a row it does not hold (a deleted one, a key out of
// its range, a value other than the one stored), and the schema's records are found on
// page 1 by their bytes when its pointers are gone. Damaged files are made here from
// files SQLite wrote; the rows are compared with SQLite's own reading of the original.
#include <QtTest>

#include <map>
#include <random>
#include <set>

#include "Fixtures.h"
#include "format/CellSalvage.h"
#include "format/Format.h"
#include "format/HeaderProbe.h"
#include "format/PageSource.h"
#include "format/Scan.h"
#include "run/RecoveryRun.h"
#include "salvage/SchemaRecovery.h"
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::pages;
using namespace rowmender::testing;

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", path.c_str());
    const QByteArray b = f.readAll();
    return Bytes(b.begin(), b.end());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", path.c_str());
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

// What SQLite reads: rowid (or key) → the row's values quoted, one text.
std::map<std::string, std::string> RowsOf(const std::string& path, const std::string& table,
                                          const std::string& key, const std::string& values) {
    std::map<std::string, std::string> rows;
    for (const std::string& r :
         Query(path, "SELECT " + key + ", " + values + " FROM \"" + table + "\";")) {
        const size_t bar = r.find('|');
        rows[r.substr(0, bar)] = r.substr(bar + 1);
    }
    return rows;
}

// A row as the walk passed it, in the quoted form SQLite's quote() gives integers and
// texts (the only classes these fixtures store).
std::string Quoted(const Row& row) {
    std::string out;
    for (const Value& v : row.values) {
        if (!out.empty())
            out += '|';
        if (v.type == ValueType::kInteger)
            out += std::to_string(v.integer);
        else if (v.type == ValueType::kText)
            out += "'" + v.Text() + "'";
        else
            out += v.type == ValueType::kNull ? "NULL" : "?";
    }
    return out;
}

// One damage to one leaf: `page` is the leaf's bytes (page 1's header not in it).
struct LeafDamage {
    const char* name;
    bool index;  // the leaf of a WITHOUT ROWID table
    std::function<void(uint8_t* page, uint32_t pageSize)> damage;
    int lostAtMost;  // of the leaf's cells
    bool deletes;    // rows deleted from the leaf before the damage
};

void Flip(uint8_t* p, uint8_t mask) {
    *p = static_cast<uint8_t>(*p ^ mask);
}

// Adds `by` to the two-byte rowid varint of cell `cell` (after a one-byte payload size).
void MoveRowid(uint8_t* p, uint32_t cell, int64_t by) {
    uint8_t* at = p + Get16(p + 8 + 2 * cell) + 1;
    const int64_t rowid = (int64_t{at[0] & 0x7f} << 7 | at[1]) + by;
    at[0] = static_cast<uint8_t>(0x80 | (rowid >> 7));
    at[1] = static_cast<uint8_t>(rowid & 0x7f);
}

const std::vector<LeafDamage>& LeafDamages() {
    static const std::vector<LeafDamage> cases = {
        {"three pointers flipped", false,
         [](uint8_t* p, uint32_t) {
             for (uint32_t i : {3u, 17u, 30u})
                 Flip(p + 8 + 2 * i, 0x0a);
         },
         0, false},
        {"two pointers swapped to one cell", false,
         [](uint8_t* p, uint32_t) {
             p[8 + 2 * 5] = p[8 + 2 * 6];
             p[8 + 2 * 5 + 1] = p[8 + 2 * 6 + 1];
         },
         0, false},
        {"cell count garbage", false, [](uint8_t* p, uint32_t) { p[3] = 0xf7, p[4] = 0x13; }, 0,
         false},
        {"cell count garbage, rows deleted", false,
         [](uint8_t* p, uint32_t) { p[3] = 0xf7, p[4] = 0x13; }, 0, true},
        {"pointers zeroed, rows deleted", false,
         [](uint8_t* p, uint32_t) {
             const uint32_t count = Get16(p + 3);
             std::fill(p + 8, p + 8 + 2 * count, uint8_t{0});
         },
         0, true},
        {"content start garbage", false, [](uint8_t* p, uint32_t) { p[5] = 0, p[6] = 3; }, 0,
         false},
        {"one rowid pushed out of the range", false,
         [](uint8_t* p, uint32_t) {
             // The rowid varint follows the payload size (one byte in this fixture).
             const uint32_t cell = Get16(p + 8 + 2 * 10);
             Flip(p + cell + 1, 0x40);
         },
         1, false},
        // A key moved into the table's range, ahead of its neighbours: SQLite's cursor
        // passes over the rows between without a failure.
        {"one rowid moved far ahead", false, [](uint8_t* p, uint32_t) { MoveRowid(p, 10, 1400); },
         1, false},
        // Its key is now a neighbour's: the two cells cannot be told apart.
        {"one rowid moved ahead on its leaf", false,
         [](uint8_t* p, uint32_t) { MoveRowid(p, 10, 5); }, 2, false},
        {"one payload size flipped", false,
         [](uint8_t* p, uint32_t) { Flip(p + Get16(p + 8 + 2 * 12), 0x10); }, 1, false},
        {"index leaf, three pointers flipped", true,
         [](uint8_t* p, uint32_t) {
             for (uint32_t i : {2u, 9u, 21u})
                 Flip(p + 8 + 2 * i, 0x06);
         },
         0, false},
        {"index leaf, cell count garbage", true,
         [](uint8_t* p, uint32_t) { p[3] = 0xff, p[4] = 0x01; }, 0, false},
    };
    return cases;
}

// A page that passes the page checks with one cell whose record does not add up: SQLite
// reads a row of garbage from it.
const LeafDamage& GarbledRecord() {
    static const LeafDamage c = {"one text's length shortened", false,
                                 [](uint8_t* p, uint32_t) {
                                     // Payload size (one byte here), rowid varint, then the
                                     // record's header: its size, the rowid column's NULL, the
                                     // text's serial type.
                                     uint32_t at = Get16(p + 8 + 2 * 20) + 1;
                                     while (p[at] & 0x80)
                                         ++at;
                                     p[at + 3] = static_cast<uint8_t>(p[at + 3] - 2);
                                 },
                                 1, false};
    return c;
}

// The same in a table without rowids: the value's size shortened (SQLite still finds the
// row by its key, and reads a wrong value).
const LeafDamage& GarbledValueRecord() {
    static const LeafDamage c = {
        "one value's size shortened, without rowid", true,
        [](uint8_t* p, uint32_t) {
            // Payload size (one byte here), then the record's
            // header: its size, the key's type, the value's.
            const uint32_t at = Get16(p + 8 + 2 * 20) + 1;
            p[at + 2] = p[at + 2] == 1 ? uint8_t{8} : static_cast<uint8_t>(p[at + 2] - 1);
        },
        1, false};
    return c;
}

// The file opened as the run opens it: with what the pages tell when its header is gone.
std::unique_ptr<PageSource> Open(const std::string& path) {
    std::string error;
    auto reader = VfsFileReader::Open(path, EnsureFileLayer(),
                                      VfsFileReader::FileKind::kMainDatabase, &error);
    if (!reader)
        qFatal("cannot open %s: %s", path.c_str(), error.c_str());
    const HeaderProbe probe = ProbeHeader(*reader);
    auto src = PageSource::OpenPath(path, EnsureFileLayer(), probe.Options(), &error);
    if (!src)
        qFatal("cannot open %s: %s", path.c_str(), error.c_str());
    return src;
}

uint32_t RootOf(const std::string& path, const std::string& name) {
    return static_cast<uint32_t>(
        std::stoul(QueryOne(path, "SELECT rootpage FROM sqlite_schema WHERE name='" + name + "'")));
}

// A ledger of small entries with an integer key.
void MakeLedger(const std::string& path, int pageSize, int rows) {
    Exec(path, "PRAGMA page_size=" + std::to_string(pageSize) +
                   "; CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                   "CREATE TABLE ledger(id INTEGER PRIMARY KEY, ts INTEGER, account INTEGER,"
                   " amount INTEGER, memo TEXT);"
                   "CREATE INDEX ledger_account ON ledger(account);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50)"
                   " INSERT INTO accounts SELECT i, 'account ' || i FROM n;"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                   std::to_string(rows) +
                   ") INSERT INTO ledger SELECT i, 1700000000 + i * 37, 1 + i % 50,"
                   " (i % 1000) * 125 - 30000, 'entry ' || i FROM n;");
}

// Each byte of the file gets one bit flipped with probability `rate`.
void BitRot(const std::string& path, double rate, unsigned seed) {
    Bytes bytes = ReadFile(path);
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution hit(rate);
    for (uint8_t& b : bytes)
        if (hit(rng))
            b = static_cast<uint8_t>(b ^ (1u << (rng() % 8)));
    WriteFile(path, bytes);
}

// A table (or WITHOUT ROWID table) of 3,000 rows on 1 KB pages, one leaf of it damaged
// by `c`: the leaf, the rows SQLite read before the damage (after the deletes), and the
// keys the leaf held.
struct DamagedLeaf {
    int64_t page = 0;
    std::map<std::string, std::string> original;
    std::set<std::string> onLeaf;
};

DamagedLeaf MakeDamagedLeaf(const std::string& path, const LeafDamage& c) {
    const std::string table = c.index ? "w" : "t";
    Exec(path,
         "PRAGMA page_size=1024; PRAGMA secure_delete=OFF;"
         "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INT);"
         "CREATE TABLE w(k TEXT PRIMARY KEY, v INT) WITHOUT ROWID;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
         " INSERT INTO t SELECT i, printf('row %d', i), i * 7 FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
         " INSERT INTO w SELECT printf('key %05d', i), i FROM n;");
    const auto leaves = LeafPages(path, table);
    const Leaf victim = leaves[leaves.size() / 2];
    // The leaf's keys: the rows SQLite lists on it.
    const std::string key = c.index ? "k" : "id";
    const std::string values = c.index ? "quote(k)||'|'||quote(v)" : "quote(a)||'|'||quote(b)";
    std::set<std::string> deleted;
    DamagedLeaf out;
    out.page = victim.page;
    std::set<std::string>& onLeaf = out.onLeaf;
    auto& original = out.original;
    original = RowsOf(path, table, key, values);
    Bytes bytes = ReadFile(path);
    const uint32_t pageSize = 1024;
    uint8_t* leaf = bytes.data() + static_cast<size_t>(victim.page - 1) * pageSize;
    // The leaf's own keys, read from its cells before the damage.
    {
        auto src = Open(path);
        Scan scan(*src);
        const auto visit = [&](const Row& r) {
            if (r.page == static_cast<uint32_t>(victim.page))
                onLeaf.insert(c.index ? r.values[0].Text() : std::to_string(r.rowid));
            return true;
        };
        c.index ? scan.WalkIndex(RootOf(path, table), visit)
                : scan.WalkTable(RootOf(path, table), visit);
    }
    if (static_cast<int64_t>(onLeaf.size()) != victim.cells)
        qFatal("the walk and SQLite disagree on the cells of page %lld",
               static_cast<long long>(victim.page));
    if (c.deletes) {
        // Every third row of the leaf, so its cells leave free blocks and a gap.
        int i = 0;
        std::string list;
        for (const std::string& k : onLeaf)
            if (i++ % 3 == 1) {
                deleted.insert(k);
                list += (list.empty() ? "" : ",") + k;
            }
        Exec(path, "PRAGMA secure_delete=OFF; DELETE FROM t WHERE id IN (" + list + ");");
        for (const std::string& k : deleted)
            onLeaf.erase(k), original.erase(k);
        bytes = ReadFile(path);
        leaf = bytes.data() + static_cast<size_t>(victim.page - 1) * pageSize;
    }
    c.damage(leaf, pageSize);
    WriteFile(path, bytes);
    return out;
}

}  // namespace

class TestCells : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Tagged(const char* suffix) const {
        return dir
            .filePath(QString(QTest::currentTestFunction()) + "-" +
                      QString(QTest::currentDataTag()).replace(' ', '_').replace(',', "") + suffix)
            .toStdString();
    }

  private slots:
    // One leaf of a table of three levels damaged: its rows come back from its cells,
    // exactly as stored, marked as read from a damaged page; deleted rows stay deleted.
    void damagedLeafKeepsItsCells_data() {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < LeafDamages().size(); ++i)
            QTest::newRow(LeafDamages()[i].name) << static_cast<int>(i);
    }
    void damagedLeafKeepsItsCells() {
        QFETCH(int, index);
        const LeafDamage& c = LeafDamages()[static_cast<size_t>(index)];
        const auto path = Tagged(".db");
        const std::string table = c.index ? "w" : "t";
        const DamagedLeaf made = MakeDamagedLeaf(path, c);
        const auto& original = made.original;
        const auto& onLeaf = made.onLeaf;
        const Leaf victim{made.page, 0};

        auto src = Open(path);
        Scan scan(*src);
        std::map<std::string, std::string> got;
        bool wrongFlag = false;
        const auto visit = [&](const Row& r) {
            const std::string k = c.index ? r.values[0].Text() : std::to_string(r.rowid);
            std::string v = Quoted(r);
            if (!c.index)
                v = v.substr(v.find('|') + 1);  // the rowid column is stored as NULL
            got[k] = v;
            wrongFlag = wrongFlag || !r.intact ||
                        r.fromDamagedPage != (r.page == static_cast<uint32_t>(victim.page));
            return true;
        };
        const TreeReport report = c.index ? scan.WalkIndex(RootOf(path, table), visit)
                                          : scan.WalkTable(RootOf(path, table), visit);
        QVERIFY2(!wrongFlag, "a row is not intact, or marked against the page it came from");
        QCOMPARE(report.salvagedPages, 1u);
        int lost = 0;
        for (const auto& [k, v] : original) {
            const auto it = got.find(k);
            if (it == got.end()) {
                QVERIFY2(onLeaf.count(k), k.c_str());  // only the damaged leaf's rows are lost
                ++lost;
                continue;
            }
            QCOMPARE(it->second, v);
        }
        for (const auto& [k, v] : got)
            QVERIFY2(original.count(k), ("a row that is no row of the table: " + k).c_str());
        QVERIFY2(lost <= c.lostAtMost, qPrintable(QString("%1 rows lost").arg(lost)));
        // Where something is missing or unsure, the page is a hole over its range.
        const bool holed =
            std::any_of(report.holes.begin(), report.holes.end(), [&](const Hole& h) {
                return h.cause == HoleCause::kDamagedCells &&
                       h.page == static_cast<uint32_t>(victim.page);
            });
        QVERIFY(holed || (lost == 0 && report.salvageDropped == 0));
        if (lost > 0)
            QVERIFY(holed);
    }

    // The whole run over each damaged leaf of a rowid table: every row the table keeps is
    // one of the original rows, exactly; a row SQLite read from the leaf that the leaf's
    // cells do not vouch for is kept aside with its reason, never left in the table; and
    // the loss report counts the rows that came from the damaged page.
    void rowsFromDamagedLeafAreCheckedOnTheirOwn_data() {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < LeafDamages().size(); ++i)
            if (!LeafDamages()[i].index)
                QTest::newRow(LeafDamages()[i].name) << static_cast<int>(i);
        QTest::newRow(GarbledRecord().name) << -1;
        QTest::newRow(GarbledValueRecord().name) << -2;
    }
    void rowsFromDamagedLeafAreCheckedOnTheirOwn() {
        QFETCH(int, index);
        const LeafDamage& c = index == -1   ? GarbledRecord()
                              : index == -2 ? GarbledValueRecord()
                                            : LeafDamages()[static_cast<size_t>(index)];
        const std::string table = c.index ? "w" : "t";
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        const DamagedLeaf made = MakeDamagedLeaf(in, c);
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        QVERIFY(RunJob(s, v).ran);
        const auto got = c.index ? RowsOf(out, "w", "k", "quote(k)||'|'||quote(v)")
                                 : RowsOf(out, "t", "id", "quote(a)||'|'||quote(b)");
        size_t fromLeaf = 0;
        for (const auto& [id, row] : got) {
            const auto want = made.original.find(id);
            QVERIFY2(want != made.original.end() && want->second == row,
                     qPrintable(QString::fromStdString("row " + id + " is " + row + "; the log:\n" +
                                                       v.log)));
            fromLeaf += made.onLeaf.count(id);
        }
        // Every row is back but the damaged cells' and those kept aside: none is lost to
        // what SQLite said of the keys around the damage.
        const size_t keptAside =
            QueryOne(out, "SELECT count(*) FROM sqlite_master WHERE name='lost_and_found';") == "0"
                ? 0
                : std::stoul(QueryOne(out, "SELECT count(*) FROM lost_and_found;"));
        // A record whose key alone is damaged is kept aside whole, without a rowid.
        if (!c.index && std::string(c.name).find("rowid") != std::string::npos) {
            std::set<std::string> aside;
            if (keptAside > 0)
                for (const std::string& r :
                     Query(out,
                           "SELECT quote(c1)||'|'||quote(c2) FROM lost_and_found WHERE "
                           "row_id IS NULL AND reason LIKE '%out of place there';"))
                    aside.insert(r);
            for (const auto& [id, row] : made.original)
                QVERIFY2(got.count(id) || aside.count(row), ("row " + id + " is gone").c_str());
        }
        QVERIFY2(made.original.size() - got.size() <= static_cast<size_t>(c.lostAtMost) + keptAside,
                 qPrintable(QString("%1 of %2 rows back, %3 aside; the log:\n%4")
                                .arg(got.size())
                                .arg(made.original.size())
                                .arg(keptAside)
                                .arg(QString::fromStdString(v.log))));
        const TableReport* t = nullptr;
        for (const TableReport& r : s.report)
            t = r.name == table ? &r : t;
        QVERIFY(t);
        // Rows kept from a leaf read cell by cell are counted as such, and only those (the
        // garbled record's page passes the page checks: only its one cell is damaged).
        QCOMPARE(t->fromDamagedPages, static_cast<int64_t>(index < 0 ? 0 : fromLeaf));
        if (t->unvouched > 0) {
            const std::string why =
                "read by SQLite from damaged page " + std::to_string(made.page) + ",";
            int64_t aside = 0;
            for (const auto& [cell, reason] :
                 RowsOf(out, "lost_and_found", "page||'.'||cell||'.'||rowid", "reason"))
                aside += reason.rfind(why, 0) == 0 ? 1 : 0;
            QCOMPARE(aside, t->unvouched);
        }
        qInfo("%lld rows from the damaged page, %lld taken out", static_cast<long long>(fromLeaf),
              static_cast<long long>(t->unvouched));
    }

    // Bit rot over a file of 64 KB pages: the whole run brings back nearly every row,
    // and no row whose bytes it could not vouch for takes a wrong key or a wrong shape.
    void bitRotLeavesNearlyEveryRow_data() {
        QTest::addColumn<unsigned>("seed");
        for (unsigned seed : {1u, 2u, 3u})
            QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
    }
    void bitRotLeavesNearlyEveryRow() {
        QFETCH(unsigned, seed);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        MakeLedger(in, 65536, 4000);
        const std::string values =
            "quote(ts)||'|'||quote(account)||'|'||quote(amount)||'|'||"
            "quote(memo)";
        const std::string shape =
            "typeof(ts)||typeof(account)||typeof(amount)||typeof(memo)||"
            "length(memo)";
        const auto original = RowsOf(in, "ledger", "id", values);
        const auto originalShape = RowsOf(in, "ledger", "id", shape);
        BitRot(in, 1e-4, seed);

        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        QVERIFY(RunJob(s, v).ran);
        const auto got = RowsOf(out, "ledger", "id", values);
        const auto gotShape = RowsOf(out, "ledger", "id", shape);
        size_t exact = 0;
        for (const auto& [id, row] : got) {
            const auto want = original.find(id);
            QVERIFY2(want != original.end(),
                     ("a row under a key the table never had: " + id + ": " + row).c_str());
            if (want->second == row) {
                ++exact;
                continue;
            }
            // A flip inside a value that still decodes: same classes, same text length.
            QVERIFY2(gotShape.at(id) == originalShape.at(id),
                     ("row " + id + " is " + row + ", was " + want->second).c_str());
        }
        QVERIFY2(exact >= original.size() * 97 / 100,
                 qPrintable(QString("%1 of %2 rows exact; the log:\n%3")
                                .arg(exact)
                                .arg(original.size())
                                .arg(QString::fromStdString(v.log))));
    }

    // Page 1's cell pointers gone, the schema's records still further down the page:
    // every table comes back under its own name with its rows.
    void schemaRecordsFoundByTheirBytes_data() {
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<int>("from");  // the damaged bytes of page 1
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("garbage");  // else zeros
        QTest::newRow("first 4 KB zeroed, 8 KB pages") << 8192 << 0 << 4096 << false;
        QTest::newRow("first 4 KB zeroed, 64 KB pages") << 65536 << 0 << 4096 << false;
        QTest::newRow("page 1's pointers garbage, header kept") << 16384 << 100 << 2000 << true;
    }
    void schemaRecordsFoundByTheirBytes() {
        QFETCH(int, pageSize);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, garbage);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        MakeLedger(in, pageSize, 3000);
        const auto ledger = RowsOf(in, "ledger", "id", "quote(memo)||quote(amount)");
        const auto accounts = RowsOf(in, "accounts", "id", "quote(name)");
        std::map<std::string, uint32_t> roots;
        for (const char* name : {"accounts", "ledger", "ledger_account"})
            roots[name] = RootOf(in, name);
        WriteBytes(in, from, garbage ? Garbage(to - from, 3) : QByteArray(to - from, '\0'));

        {
            auto src = Open(in);
            Scan scan(*src);
            const RecoveredSchema schema = RecoverSchema(scan, *src);
            QVERIFY(!schema.treeWhole);
            std::string problems;
            for (const std::string& line : schema.problems)
                problems += line + "\n";
            for (const auto& [name, root] : roots) {
                const RecoveredObject* o = schema.Find(name);
                QVERIFY2(o, (name + " not found; the search:\n" + problems).c_str());
                QCOMPARE(o->rootPage, root);
            }
        }
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        QVERIFY(RunJob(s, v).ran);
        QCOMPARE(RowsOf(out, "ledger", "id", "quote(memo)||quote(amount)"), ledger);
        QCOMPARE(RowsOf(out, "accounts", "id", "quote(name)"), accounts);
        QCOMPARE(Query(out, "SELECT count(*) FROM sqlite_schema WHERE name GLOB 'recovered_*';"),
                 Strings{"0"});
        QCOMPARE(Query(out, "SELECT name FROM sqlite_schema WHERE name='ledger_account';"),
                 Strings{"ledger_account"});
    }

    // A damaged child pointer that reaches another leaf of the tree, itself damaged:
    // the leaf is not read for the wrong parent's range (its keys lie outside it), so
    // its own parent still reads it cell by cell; only the leaf no pointer reaches is
    // lost, and no row lands under another's range.
    void wrongChildIsLeftToItsOwnParent() {
        const auto path = Tagged(".db");
        Exec(path,
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
             " INSERT INTO t SELECT i, printf('row %d', i), i * 7 FROM n;");
        const auto original = RowsOf(path, "t", "id", "quote(a)||'|'||quote(b)");
        const auto leaves = LeafPages(path, "t");
        const Leaf lost = leaves[10], damaged = leaves[40];
        const uint32_t root = RootOf(path, "t");
        BtreePage parent;
        {
            auto src = Open(path);
            QVERIFY(ParseBtreePage(src->Fetch(root), src->UsableSize(), parent));
            QCOMPARE(parent.kind, PageKind::kTableInterior);  // the leaves' one parent
        }
        Bytes bytes = ReadFile(path);
        auto at = [&](int64_t page) { return bytes.data() + (page - 1) * 1024; };
        for (const CellInfo& c : parent.cells)
            if (c.child == static_cast<uint32_t>(lost.page)) {
                uint8_t* child = at(root) + c.offset;
                for (int k = 0; k < 4; ++k)
                    child[k] = static_cast<uint8_t>(damaged.page >> (24 - 8 * k));
            }
        for (uint32_t i : {2u, 7u})
            Flip(at(damaged.page) + 8 + 2 * i, 0x0a);
        WriteFile(path, bytes);

        auto src = Open(path);
        Scan scan(*src);
        std::map<std::string, std::string> got;
        const TreeReport report = scan.WalkTable(root, [&](const Row& r) {
            std::string v = Quoted(r);
            got[std::to_string(r.rowid)] = v.substr(v.find('|') + 1);
            return true;
        });
        QCOMPARE(static_cast<int64_t>(got.size()), 3000 - lost.cells);
        for (const auto& [k, v] : got)
            QCOMPARE(v, original.at(k));
        QCOMPARE(report.salvagedPages, 1u);
        QVERIFY(std::any_of(report.holes.begin(), report.holes.end(), [&](const Hole& h) {
            return h.page == static_cast<uint32_t>(damaged.page) &&
                   h.cause == HoleCause::kNotTablePage;
        }));
    }

    // The carving's work is bounded by the page: pages full of bytes that look like
    // tiny cells, or like one record header after another, are read to their end.
    void carvingIsBoundedByThePage_data() {
        QTest::addColumn<int>("fill");
        QTest::newRow("tiny cells everywhere") << 0;
        QTest::newRow("NULL serial types everywhere") << 1;
        QTest::newRow("random bytes") << 2;
    }
    void carvingIsBoundedByThePage() {
        QFETCH(int, fill);
        auto image = std::make_shared<PageImage>();
        image->number = 2;
        image->status = PageStatus::kOk;
        image->bytes.assign(65536, 0);
        std::mt19937 rng(9);
        for (size_t i = 8; i < image->bytes.size(); ++i) {
            if (fill == 0)
                image->bytes[i] =
                    std::array<uint8_t, 4>{2, static_cast<uint8_t>(i % 100), 2, 8}[i % 4];
            else if (fill == 1)
                image->bytes[i] = i % 256 == 0 ? 0x83 : 0;
            else
                image->bytes[i] = static_cast<uint8_t>(rng());
        }
        image->bytes[0] = 13;                            // a table leaf
        image->bytes[3] = 0xff, image->bytes[4] = 0xff;  // cell count
        image->bytes[5] = 0, image->bytes[6] = 0;        // content from 65536
        SalvagedLeaf leaf;
        QVERIFY(SalvageLeaf(image, 65536, PageKind::kTableLeaf, KeyRange{}, leaf));
        uint64_t work = 0;
        size_t carved = 0;
        CarveCells(*image, 65536, PageKind::kTableLeaf, 8, 65536, {}, work,
                   kCarveWorkPerByte * 65536, [&](const CellInfo&, const auto&) {
                       ++carved;
                       return true;
                   });
        QVERIFY(work <= kCarveWorkPerByte * 65536 + 65536);
        QVERIFY(carved <= 65536 / 4);
        // Every cell comes out once: no two kept cells share a byte.
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        for (const auto& c : leaf.cells)
            spans.emplace_back(c.info.offset, c.info.offset + c.info.size);
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i)
            QVERIFY(spans[i].first >= spans[i - 1].second);
    }
};

QTEST_GUILESS_MAIN(TestCells)
#include "test_cells.moc"

// Files whose header, schema pages or interior pages are gone: the page size comes from
// the pages, the schema from records found on them, and rows cut off from their tree
// reach their own table only on evidence (else no table). Files with no SQLite
// structure are refused.
#include <sqlite3.h>

#include <QtTest>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "FaultVfs.h"
#include "Fixtures.h"
#include "format/Format.h"
#include "format/HeaderProbe.h"
#include "format/PageSource.h"
#include "salvage/Orphans.h"
#include "salvage/SchemaRecovery.h"
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::pages;
using namespace rowmender::testing;

namespace {

std::string Show(const Value& v) {
    switch (v.type) {
        case ValueType::kNull:
            return "NULL";
        case ValueType::kInteger:
            return std::to_string(v.integer);
        case ValueType::kReal:
            return QString::number(v.real, 'g', 17).toStdString() + "r";
        case ValueType::kText:
            return "'" + v.Text() + "'";
        case ValueType::kBlob:
            return "X'" + QByteArray::fromStdString(v.bytes).toHex().toStdString() + "'";
    }
    return "?";
}

std::string Render(const Row& r) {
    std::string out = std::to_string(r.rowid);
    for (const Value& v : r.values)
        out += "|" + Show(v);
    return out;
}

using TableRows = std::map<std::string, std::map<int64_t, std::string>>;

struct SideRow {
    std::string table;  // the group's suggested table, or empty
    std::string row;
    SideReason reason;
    std::set<std::string> candidates;
};

// One deep scan of a file as the run would do it: probe, schema, walks, orphans.
struct Recovery {
    HeaderProbe probe;
    std::unique_ptr<PageSource> source;
    std::unique_ptr<Scan> scan;
    RecoveredSchema schema;
    std::vector<KnownTable> tables;
    TableRows tree;  // rows the walks reached, per rowid table
    OrphanPlan plan;
    TableRows placed;  // orphan rows placed in a table
    std::map<std::string, std::set<Confidence>> confidences;
    std::vector<SideRow> side;
};

std::unique_ptr<ByteReader> Reader(const std::string& path, const std::string& key = {}) {
    auto r = VfsFileReader::Open(path, EnsureFileLayer(), VfsFileReader::FileKind::kMainDatabase);
    if (!r)
        qFatal("cannot open %s", path.c_str());
    if (!key.empty() && !r->SendPragma("key", key))
        qFatal("the file layer takes no key");
    return r;
}

std::unique_ptr<Recovery> Recover(const std::string& path) {
    auto r = std::make_unique<Recovery>();
    r->probe = ProbeHeader(*Reader(path));
    if (!r->probe.Usable())
        return r;
    std::string error;
    r->source = PageSource::OpenPath(path, EnsureFileLayer(), r->probe.Options(), &error);
    if (!r->source)
        qFatal("cannot open %s: %s", path.c_str(), error.c_str());
    r->scan = std::make_unique<Scan>(*r->source);
    r->schema = RecoverSchema(*r->scan, *r->source);
    r->tables = WalkSchemaTrees(*r->scan, r->schema, [&](const RecoveredObject& o, const Row& row) {
        if (o.type == "table" && !(o.parsed && o.shape.withoutRowid) && row.intact)
            r->tree[o.name][row.rowid] = Render(row);
        return true;
    });
    r->plan = PlanOrphans(*r->scan, *r->source, r->tables, r->schema.recordPages);
    auto taken = [&](int t, int64_t rowid) {
        const std::string& name = r->tables[static_cast<size_t>(t)].name;
        for (const TableRows* rows : {&r->tree, &r->placed})
            if (const auto it = rows->find(name); it != rows->end() && it->second.count(rowid))
                return true;
        return false;
    };
    ReadOrphanRows(
        *r->scan, r->plan, r->tables,
        [&](const PlacedRow& p) {
            if (p.target >= 0) {
                const std::string& name = r->tables[static_cast<size_t>(p.target)].name;
                r->placed[name][p.row.rowid] = Render(p.row);
                r->confidences[name].insert(p.confidence);
                return true;
            }
            SideRow s{p.reason == SideReason::kNoFittingTable ? p.group.suggestedTable : "",
                      Render(p.row),
                      p.reason,
                      {}};
            for (int c : p.group.candidates)
                s.candidates.insert(r->tables[static_cast<size_t>(c)].name);
            r->side.push_back(std::move(s));
            return true;
        },
        taken);
    return r;
}

std::vector<int64_t> MidInteriorPages(const std::string& path, const std::string& table) {
    std::vector<int64_t> out;
    for (const std::string& p : Query(path, "SELECT pageno FROM dbstat WHERE name='" + table +
                                                "' AND pagetype='internal' AND path<>'/' "
                                                "ORDER BY path"))
        out.push_back(std::stoll(p));
    return out;
}

std::string Describe(const TableShape& s) {
    static const char kAffinity[] = {'B', 'T', 'N', 'I', 'R'};
    std::string out;
    for (const ColumnShape& c : s.columns) {
        out += (out.empty() ? "" : " ") + c.name + ":" + kAffinity[static_cast<int>(c.affinity)];
        out += c.notNull ? "!" : "";
        out += c.generated == Generated::kVirtual  ? "~v"
               : c.generated == Generated::kStored ? "~s"
                                                   : "";
    }
    out += " rowid=" + std::to_string(s.rowidColumn) + " stored=";
    for (size_t i = 0; i < s.stored.size(); ++i)
        out += (i ? "," : "") + std::to_string(s.stored[i]);
    out += s.strict ? " strict" : "";
    out += s.withoutRowid ? " wr" : "";
    out += s.internal ? " internal" : "";
    return out;
}

}  // namespace

class TestOrphans : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

  private slots:
    void createTableStatementsAreParsedInPrivate_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shape");  // empty: refused
        QTest::newRow("rowid column, generated columns")
            << "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL, c AS (upper(b)) STORED,"
               " d AS (b || 'x'))"
            << "t"
            << "a:I b:T! c:B~s d:B~v rowid=0 stored=0,1,2";
        QTest::newRow("INTEGER PRIMARY KEY DESC is no rowid column")
            << "CREATE TABLE t(a INTEGER PRIMARY KEY DESC, b)"
            << "t"
            << "a:I b:B rowid=-1 stored=0,1";
        QTest::newRow("WITHOUT ROWID: the key first")
            << "CREATE TABLE t(k TEXT, v, PRIMARY KEY(v, k)) WITHOUT ROWID"
            << "t"
            << "k:T! v:B! rowid=-1 stored=1,0 wr";
        QTest::newRow("STRICT") << "CREATE TABLE t(a INT, b REAL, c ANY) STRICT"
                                << "t"
                                << "a:I b:R c:N rowid=-1 stored=0,1,2 strict";
        QTest::newRow("affinity by type name, quoted name")
            << "CREATE TABLE \"odd name\"(x VARCHAR(10), y DOUBLE, z DECIMAL(4,2), w)"
            << "ODD NAME"
            << "x:T y:R z:N w:B rowid=-1 stored=0,1,2,3";
        QTest::newRow("another program's collation and function")
            << "CREATE TABLE t(a TEXT COLLATE app_order, b AS (app_fn(a)) STORED,"
               " CHECK (app_check(a)))"
            << "t"
            << "a:T b:B~s rowid=-1 stored=0,1";
        QTest::newRow("AUTOINCREMENT") << "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"
                                       << "t"
                                       << "id:I v:B rowid=0 stored=0,1";
        QTest::newRow("a table SQLite keeps") << "CREATE TABLE sqlite_sequence(name,seq)"
                                              << "sqlite_sequence"
                                              << "name:B seq:B rowid=-1 stored=0,1 internal";
        QTest::newRow("two statements") << "CREATE TABLE t(a); DROP TABLE t"
                                        << "t"
                                        << "";
        QTest::newRow("attach after it") << "CREATE TABLE t(a); ATTACH 'x.db' AS x"
                                         << "t"
                                         << "";
        QTest::newRow("table from a query") << "CREATE TABLE t AS SELECT 1 AS a"
                                            << "t"
                                            << "";
        QTest::newRow("another table's name") << "CREATE TABLE u(a)"
                                              << "t"
                                              << "";
        QTest::newRow("a view") << "CREATE VIEW t AS SELECT 1"
                                << "t"
                                << "";
        QTest::newRow("cut off") << "CREATE TABLE t(a, b"
                                 << "t"
                                 << "";
    }
    void createTableStatementsAreParsedInPrivate() {
        QFETCH(QString, sql);
        QFETCH(QString, name);
        QFETCH(QString, shape);
        const QString before = QDir::currentPath();
        QDir::setCurrent(dir.path());
        TableShape parsed;
        std::string error;
        const bool ok = ParseCreateTable(sql.toStdString(), name.toStdString(), parsed, error);
        QDir::setCurrent(before);
        QVERIFY2(ok == !shape.isEmpty(), error.c_str());
        if (ok)
            QCOMPARE(QString::fromStdString(Describe(parsed)), shape);
        else
            QVERIFY(!error.empty());
        QVERIFY(!QFileInfo::exists(dir.filePath("x.db")));
    }

    void recordsFitTheirTable_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("fields");  // per field: n, i, r, t, b
        QTest::addColumn<bool>("fits");
        const QString plain =
            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
            "price REAL, extra)";
        const QString strict =
            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, price REAL, n INT) STRICT";
        QTest::newRow("a whole row") << plain << "n t r b" << true;
        QTest::newRow("REAL column holds an integer on disk") << plain << "n t i t" << true;
        QTest::newRow("shorter: before ADD COLUMN") << plain << "n t" << true;
        QTest::newRow("more fields than columns") << plain << "n t r b i" << false;
        QTest::newRow("rowid column not NULL") << plain << "i t r b" << false;
        QTest::newRow("NULL in NOT NULL") << plain << "n n r b" << false;
        QTest::newRow("number in a TEXT column") << plain << "n i r b" << false;
        QTest::newRow("strict: exact types") << strict << "n t r i" << true;
        QTest::newRow("strict: REAL holds an integer") << strict << "n t i i" << true;
        QTest::newRow("strict: text in INT") << strict << "n t r t" << false;
        QTest::newRow("strict: blob in TEXT") << strict << "n b r i" << false;
    }
    void recordsFitTheirTable() {
        QFETCH(QString, sql);
        QFETCH(QString, fields);
        QFETCH(bool, fits);
        TableShape shape;
        std::string error;
        QVERIFY2(ParseCreateTable(sql.toStdString(), "t", shape, error), error.c_str());
        std::vector<uint8_t> classes;
        for (const QString& f : fields.split(' '))
            classes.push_back(f == "n"   ? kClassNull
                              : f == "i" ? kClassInteger
                              : f == "r" ? kClassReal
                              : f == "t" ? kClassText
                                         : kClassBlob);
        std::string why;
        QCOMPARE(Fits(shape, classes, &why), fits);
        QCOMPARE(why.empty(), fits);
    }

    // Interior pages of two tables destroyed: the leaves below them are orphans.
    void orphanLeavesArePlacedOnEvidence_data() {
        QTest::addColumn<bool>("sameShape");
        QTest::addColumn<bool>("autoVacuum");
        QTest::addColumn<int>("confidence");  // -1: none placed
        QTest::newRow("different shapes: high") << false << false << int(Confidence::kHigh);
        QTest::newRow("same shape: nothing guessed") << true << false << -1;
        QTest::newRow("same shape, auto-vacuum: the pointer map")
            << true << true << int(Confidence::kCertain);
    }
    void orphanLeavesArePlacedOnEvidence() {
        QFETCH(bool, sameShape);
        QFETCH(bool, autoVacuum);
        QFETCH(int, confidence);
        const auto path = Path(QString("two-%1-%2.db").arg(sameShape).arg(autoVacuum));
        const std::string rows =
            " WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<3000) ";
        std::string sql = std::string("PRAGMA page_size=512; PRAGMA auto_vacuum=") +
                          (autoVacuum ? "FULL;" : "NONE;");
        if (sameShape)
            sql +=
                "CREATE TABLE a(name TEXT, qty INTEGER); CREATE TABLE b(name TEXT, qty INTEGER);" +
                rows + "INSERT INTO a SELECT printf('a%d', i), i FROM c;" + rows +
                "INSERT INTO b SELECT printf('b%d', i), -i FROM c;" + rows +
                "INSERT INTO a SELECT printf('a%d', i), i FROM c;";
        else
            sql +=
                "CREATE TABLE a(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);"
                "CREATE TABLE b(code TEXT, price REAL, note TEXT, extra BLOB);" +
                rows + "INSERT INTO a(name, qty) SELECT printf('item %d', i), i * 3 FROM c;" +
                rows +
                "INSERT INTO b SELECT printf('P%05d', i), i * 0.25, CASE WHEN i % 5 = 0 "
                "THEN NULL ELSE 'note' END, zeroblob(i % 7) FROM c;"
                "ALTER TABLE b ADD COLUMN added INTEGER DEFAULT 7;" +
                rows + "INSERT INTO a(name, qty) SELECT printf('more %d', i), i FROM c;" + rows +
                "INSERT INTO b SELECT printf('Q%05d', i), i * 0.5, 'later', x'00', i FROM c;";
        Exec(path, sql);
        const auto healthy = Recover(path);
        QCOMPARE(healthy->tree.size(), size_t{2});
        QVERIFY(healthy->plan.groups.empty());
        for (const char* table : {"a", "b"}) {
            const auto victims = MidInteriorPages(path, table);
            QVERIFY2(victims.size() >= 2, "the table needs three levels");
            WriteBytes(path, (victims[1] - 1) * 512, Garbage(512, 5));
        }

        const auto r = Recover(path);
        QCOMPARE(r->probe.verdict, HeaderProbe::Verdict::kHeaderValid);
        QVERIFY(r->schema.treeWhole);
        QVERIFY(r->plan.orphanLeaves > 10);
        for (const char* table : {"a", "b"}) {
            const auto& want = healthy->tree.at(table);
            const auto& got = r->tree[table];
            QVERIFY(got.size() < want.size());  // the walk alone loses rows
            for (const auto& [rowid, row] : got)
                QCOMPARE(row, want.at(rowid));
            // Placed rows are this table's own, never another's.
            for (const auto& [rowid, row] : r->placed[table]) {
                QVERIFY(!got.count(rowid));
                QCOMPARE(row, want.at(rowid));
            }
            if (confidence < 0) {
                QVERIFY(r->placed[table].empty());
                continue;
            }
            QCOMPARE(got.size() + r->placed[table].size(), want.size());  // every row is back
            QCOMPARE(r->confidences[table], std::set<Confidence>{Confidence(confidence)});
        }
        if (confidence >= 0) {
            QVERIFY(r->side.empty());
            return;
        }
        // Nothing guessed, nothing dropped: every lost row is in the side table, with
        // both tables as candidates.
        std::set<std::string> lost;
        for (const char* table : {"a", "b"})
            for (const auto& [rowid, row] : healthy->tree.at(table))
                if (!r->tree[table].count(rowid))
                    lost.insert(std::string(table) + ":" + row);
        std::set<std::string> side;
        for (const SideRow& s : r->side) {
            QCOMPARE(s.reason, SideReason::kSeveralFittingTables);
            QCOMPARE(s.candidates, (std::set<std::string>{"a", "b"}));
            side.insert(s.row);
        }
        QCOMPARE(r->side.size(), lost.size());
        for (const std::string& l : lost)
            QVERIFY(side.count(l.substr(2)));
        for (const OrphanGroup& g : r->plan.groups) {
            QCOMPARE(g.target, -1);
            QVERIFY(QString::fromStdString(g.evidence).contains("not placed by guess"));
        }
    }

    // A page taken off the freelist that no tree uses, holding a copy of a leaf of "t":
    // with its rowids taken it is placed at medium confidence and nothing is written;
    // moved above the table's largest rowid it is placed at high confidence.
    void leakedPageIsPlacedOnlyWhereRowidsAreFree_data() {
        QTest::addColumn<int>("shift");
        QTest::addColumn<int>("confidence");
        QTest::newRow("a copy: rowids taken") << 0 << int(Confidence::kMedium);
        QTest::newRow("above the largest rowid") << 10000 << int(Confidence::kHigh);
    }
    void leakedPageIsPlacedOnlyWhereRowidsAreFree() {
        QFETCH(int, shift);
        QFETCH(int, confidence);
        const auto path = Path(QString("leaked-%1.db").arg(shift));
        Exec(path,
             "PRAGMA page_size=1024; PRAGMA secure_delete=OFF;"
             "CREATE TABLE t(name TEXT NOT NULL, qty INTEGER);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<2000)"
             " INSERT INTO t SELECT printf('name %d', i), i FROM c;"
             "CREATE TABLE other(id INTEGER PRIMARY KEY, v TEXT);"
             "INSERT INTO other(v) VALUES ('a'), ('b');"
             "CREATE TABLE gone(x);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500)"
             " INSERT INTO gone SELECT hex(zeroblob(60)) FROM c; DROP TABLE gone;");
        const auto healthy = Recover(path);
        const uint32_t trunk = healthy->source->Header().firstFreelistTrunk;
        const PagePtr trunkPage = healthy->source->Fetch(trunk);
        const uint32_t leaves = Get32(trunkPage->bytes.data() + 4);
        QVERIFY(leaves > 1);
        const uint32_t leaked = Get32(trunkPage->bytes.data() + 8 + 4 * (leaves - 1));
        // A leaf of "t" whose rowids take two bytes each, copied with rowids moved.
        const auto tLeaves = LeafPages(path, "t");
        const auto leaf = static_cast<uint32_t>(tLeaves[tLeaves.size() / 2].page);
        const PagePtr source = healthy->source->Fetch(leaf);
        BtreePage parsed;
        QVERIFY(ParseBtreePage(source, 1024, parsed));
        QByteArray copy(reinterpret_cast<const char*>(source->bytes.data()), 1024);
        std::set<int64_t> rowids;
        for (const CellInfo& c : parsed.cells) {
            uint64_t size = 0;
            const uint8_t* at = source->bytes.data() + c.offset;
            const int n = GetVarint(at, at + 9, size);
            const int64_t moved = c.rowid + shift;
            QVERIFY(c.rowid >= 128 && moved < 16384);  // two-byte varints both
            copy[static_cast<int>(c.offset) + n] = static_cast<char>(0x80 | (moved >> 7));
            copy[static_cast<int>(c.offset) + n + 1] = static_cast<char>(moved & 0x7f);
            rowids.insert(moved);
        }
        WriteBytes(path, (int64_t{trunk} - 1) * 1024 + 4,
                   QByteArray::fromStdString(std::string({0, 0, 0, char(leaves - 1)})));
        WriteBytes(path, 36,
                   QByteArray::fromStdString(
                       std::string({0, 0, 0, char(healthy->source->Header().freelistPages - 1)})));
        WriteBytes(path, (int64_t{leaked} - 1) * 1024, copy);

        const auto r = Recover(path);
        QVERIFY(r->scan->Freelist().problems.empty());
        QCOMPARE(r->tree, healthy->tree);
        QCOMPARE(r->plan.groups.size(), size_t{1});
        const OrphanGroup& g = r->plan.groups.front();
        QCOMPARE(g.leaves, std::vector<uint32_t>{leaked});
        QCOMPARE(g.candidates.size(), size_t{1});
        QCOMPARE(r->tables.at(static_cast<size_t>(g.target)).name, std::string("t"));
        QCOMPARE(int(g.confidence), confidence);
        if (shift == 0) {
            QVERIFY(r->placed.empty());  // nothing overwritten
            QCOMPARE(r->side.size(), rowids.size());
            for (const SideRow& s : r->side)
                QCOMPARE(s.reason, SideReason::kRowidTaken);
            return;
        }
        QVERIFY(r->side.empty());
        QCOMPARE(r->placed["t"].size(), rowids.size());
        for (const auto& [rowid, row] : r->placed["t"]) {
            QVERIFY(rowids.count(rowid));
            const std::string& was = healthy->tree["t"].at(rowid - shift);
            QCOMPARE(row.substr(row.find('|')), was.substr(was.find('|')));
        }
    }

    void schemaComesBackFromThePages_data() {
        QTest::addColumn<int>("damage");
        QTest::newRow("header zeroed") << 0;
        QTest::newRow("page 1 zeroed") << 1;
        QTest::newRow("page 1 overwritten with garbage") << 2;
        QTest::newRow("page 1 unreadable") << 3;
        QTest::newRow("a schema leaf overwritten with garbage") << 4;
    }
    void schemaComesBackFromThePages() {
        QFETCH(int, damage);
        const QString name = QString("catalog-%1.db").arg(damage);
        const auto path = Path(name);
        std::string sql =
            "PRAGMA page_size=1024; PRAGMA secure_delete=OFF;"
            "CREATE TABLE doomed(x);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300)"
            " INSERT INTO doomed SELECT printf('doomed-row-%d %s', i, hex(zeroblob(20))) FROM c;";
        for (int i = 0; i < 20; ++i) {
            const std::string t = "shelf_" + std::to_string(i);
            sql += "CREATE TABLE " + t +
                   " (id INTEGER PRIMARY KEY, label TEXT NOT NULL, amount REAL,"
                   " note TEXT COLLATE NOCASE, tag TEXT DEFAULT 'plain' CHECK (length(tag) < 40));"
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<30)"
                   " INSERT INTO " +
                   t + "(label, amount, note) SELECT printf('" + t +
                   " label %d', i), i / 4.0, CASE WHEN i % 3 THEN 'n' END FROM c;";
            if (i == 10)
                sql +=
                    "CREATE TABLE wide (c1 INTEGER, c2 INTEGER, c3 INTEGER, c4 INTEGER,"
                    " c5 INTEGER, c6 INTEGER, c7 INTEGER, c8 INTEGER, c9 INTEGER);"
                    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<200)"
                    " INSERT INTO wide SELECT i, i+1, i+2, i+3, i+4, i+5, i+6, i+7, i*1000 FROM c;";
        }
        sql +=
            "CREATE TABLE strict_one (k INTEGER PRIMARY KEY, v TEXT NOT NULL, n INT) STRICT;"
            "INSERT INTO strict_one(v, n) VALUES ('one', 1), ('two', 2);"
            "CREATE TABLE keyed (code TEXT PRIMARY KEY, qty INTEGER) WITHOUT ROWID;"
            "INSERT INTO keyed VALUES ('k1', 1), ('k2', 2);"
            "CREATE TABLE counted (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT,"
            " twice AS (length(v) * 2) VIRTUAL, kept AS (upper(v)) STORED);"
            "INSERT INTO counted(v) VALUES ('x'), ('yy');"
            "CREATE INDEX shelf_0_label ON shelf_0(label);"
            "CREATE VIEW shelf_labels AS SELECT label FROM shelf_0;"
            "CREATE TRIGGER shelf_1_stamp AFTER INSERT ON shelf_1 BEGIN SELECT 1; END;"
            "DROP TABLE doomed;";
        Exec(path, sql);
        const auto healthy = Recover(path);
        QVERIFY(healthy->schema.treeWhole);
        QVERIFY(healthy->source->Header().freelistPages > 5);
        const uint32_t schemaRoot = 1;
        QVERIFY2(std::stoi(QueryOne(path,
                                    "SELECT count(*) FROM dbstat WHERE name="
                                    "'sqlite_schema' AND pagetype='leaf'")) >= 3,
                 "the schema needs several leaves");
        const uint32_t wideRoot = healthy->schema.Find("wide")->rootPage;

        // Where each schema record lies.
        std::map<std::string, uint32_t> recordPage;
        Scan(*healthy->source).WalkTable(1, [&](const Row& row) {
            recordPage[row.values.at(1).Text()] = row.page;
            return true;
        });
        std::set<std::string> lostObjects;
        switch (damage) {
            case 0:
                WriteBytes(path, 0, QByteArray(100, '\0'));
                break;
            case 1:
                WriteBytes(path, 0, QByteArray(1024, '\0'));
                break;
            case 2:
                WriteBytes(path, 0, Garbage(1024, 9));
                break;
            case 3:
                FaultVfs::Install();
                FaultVfs::FailPage(name.toStdString(), schemaRoot, 1024, FaultVfs::kEio);
                break;
            case 4: {
                const uint32_t page = recordPage.at("wide");
                QVERIFY(page > 1);
                for (const auto& [object, at] : recordPage)
                    if (at == page)
                        lostObjects.insert(object);
                WriteBytes(path, (int64_t{page} - 1) * 1024, Garbage(1024, 4));
                break;
            }
        }
        const auto r = Recover(path);
        if (damage == 3) {
            QVERIFY(FaultVfs::FailuresServed() > 0);
            FaultVfs::Uninstall();
        }

        // The header: assumed from the pages when it is gone.
        const HeaderProbe& probe = r->probe;
        if (damage == 4) {
            QCOMPARE(probe.verdict, HeaderProbe::Verdict::kHeaderValid);
        } else {
            QCOMPARE(probe.verdict, HeaderProbe::Verdict::kAssumed);
            QVERIFY(!probe.assumptions.empty());
            QCOMPARE(probe.pageSize, 1024u);
            QCOMPARE(probe.reservedBytes, 0u);
            QCOMPARE(probe.encoding, TextEncoding::kUtf8);
            QCOMPARE(probe.pageCount, healthy->source->PageCount());
            QCOMPARE(probe.largestRootPage, 0u);
            QCOMPARE(probe.firstFreelistTrunk, healthy->source->Header().firstFreelistTrunk);
            QCOMPARE(probe.freelistPages, healthy->source->Header().freelistPages);
            QVERIFY(r->scan->Freelist().problems.empty());
        }

        // The schema: every object but those whose records were destroyed, as it was.
        QCOMPARE(r->schema.treeWhole, damage == 0);
        QCOMPARE(r->schema.objects.size() + lostObjects.size(), healthy->schema.objects.size());
        for (const RecoveredObject& want : healthy->schema.objects) {
            const RecoveredObject* got = r->schema.Find(want.name);
            QCOMPARE(got == nullptr, lostObjects.count(want.name) > 0);
            if (!got)
                continue;
            QCOMPARE(got->type, want.type);
            QCOMPARE(got->sql, want.sql);
            QCOMPARE(got->rootPage, want.rootPage);
            QCOMPARE(got->parsed, want.parsed);
            QCOMPARE(Describe(got->shape), Describe(want.shape));
            QCOMPARE(got->source, damage == 1 || damage == 2 || damage == 3
                                      ? SchemaSource::kOrphanPage
                                      : SchemaSource::kTree);
        }
        QVERIFY(lostObjects.count("wide") == (damage == 4));
        QVERIFY(r->schema.Find("doomed") == nullptr);

        // Every table found has all its rows.
        for (const auto& [table, rows] : healthy->tree) {
            if (lostObjects.count(table))
                continue;
            QCOMPARE(r->tree[table], rows);
        }

        // Nothing deleted comes back, nothing is placed by guess.
        for (const SideRow& s : r->side)
            QVERIFY2(s.row.find("doomed-row") == std::string::npos, s.row.c_str());
        QVERIFY(r->placed.empty());
        if (damage != 4) {
            QVERIFY(r->plan.groups.empty());
            return;
        }
        // The tables whose records are gone: "wide" fits no known table and comes back
        // whole in a table of its own; the others fit several, and go to none.
        std::set<std::string> lostRows, wideRows;
        for (const std::string& t : lostObjects)
            for (const auto& [rowid, row] : healthy->tree[t])
                (t == "wide" ? wideRows : lostRows).insert(row);
        std::set<std::string> recoveredWide, elsewhere;
        for (const SideRow& s : r->side) {
            if (s.table == "recovered_" + std::to_string(wideRoot)) {
                recoveredWide.insert(s.row);
                continue;
            }
            QVERIFY2(s.table.empty() ? s.reason == SideReason::kSeveralFittingTables
                                     : s.reason == SideReason::kNoFittingTable,
                     (s.table + " " + SideReasonText(s.reason) + " " + s.row).c_str());
            elsewhere.insert(s.row);
        }
        QVERIFY(!wideRows.empty());
        QCOMPARE(recoveredWide, wideRows);
        QCOMPARE(elsewhere, lostRows);
    }

    // The header zeroed: what the pages say matches what it said.
    void headerIsToldFromThePages_data() {
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<int>("reserve");
        QTest::addColumn<bool>("autoVacuum");
        QTest::newRow("512, UTF-8") << 512 << "UTF-8" << 0 << false;
        QTest::newRow("4096, UTF-16le, reserved bytes") << 4096 << "UTF-16le" << 32 << false;
        QTest::newRow("65536, UTF-16be") << 65536 << "UTF-16be" << 0 << false;
        QTest::newRow("1024, auto-vacuum, reserved bytes") << 1024 << "UTF-8" << 12 << true;
        QTest::newRow("4096, the header names 1024") << 4096 << "UTF-8" << 0 << false;
    }
    void headerIsToldFromThePages() {
        QFETCH(int, pageSize);
        QFETCH(QString, encoding);
        QFETCH(int, reserve);
        QFETCH(bool, autoVacuum);
        const auto path = Path(QString("header-%1.db").arg(QTest::currentDataTag()));
        sqlite3* db = nullptr;
        QCOMPARE(
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
            SQLITE_OK);
        const std::string setup = "PRAGMA page_size=" + std::to_string(pageSize) +
                                  "; PRAGMA auto_vacuum=" + (autoVacuum ? "FULL" : "NONE") +
                                  "; PRAGMA encoding='" + encoding.toStdString() + "';";
        QCOMPARE(sqlite3_exec(db, setup.c_str(), 0, 0, 0), SQLITE_OK);
        if (reserve)
            QCOMPARE(sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve),
                     SQLITE_OK);
        QCOMPARE(sqlite3_exec(
                     db,
                     "PRAGMA secure_delete=OFF; CREATE TABLE t(a, b); CREATE TABLE gone(x);"
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<3000)"
                     " INSERT INTO t SELECT i, printf('row %d ünï', i) FROM c;"
                     "CREATE INDEX t_b ON t(b);"
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<900)"
                     " INSERT INTO gone SELECT printf('gone %d %s', i, hex(zeroblob(100))) FROM c;"
                     "DROP TABLE gone;",
                     0, 0, 0),
                 SQLITE_OK);
        sqlite3_close(db);
        const auto healthy = Recover(path);
        const DatabaseHeader& want = healthy->source->Header();
        if (!autoVacuum)
            QVERIFY(want.freelistPages > 1);
        const bool wrongSize = QString(QTest::currentDataTag()).contains("names");
        if (wrongSize)
            WriteBytes(path, 16, QByteArray("\x04\x00", 2));
        else
            WriteBytes(path, 0, QByteArray(100, '\0'));

        const auto r = Recover(path);
        const HeaderProbe& probe = r->probe;
        QCOMPARE(probe.verdict, HeaderProbe::Verdict::kAssumed);
        QCOMPARE(QString::fromStdString(probe.message).contains("1024 bytes"), wrongSize);
        QCOMPARE(probe.pageSize, want.pageSize);
        QCOMPARE(probe.reservedBytes, uint32_t{want.reservedBytes});
        QCOMPARE(probe.encoding, want.encoding);
        QCOMPARE(probe.pageCount, healthy->source->PageCount());
        QCOMPARE(probe.largestRootPage != 0, autoVacuum);
        if (autoVacuum)
            QCOMPARE(probe.largestRootPage, want.largestRootPage);
        QCOMPARE(probe.firstFreelistTrunk, want.firstFreelistTrunk);
        QCOMPARE(probe.freelistPages, want.freelistPages);
        QVERIFY(r->schema.treeWhole);
        QCOMPARE(r->tree, healthy->tree);
        QVERIFY(r->plan.groups.empty());
    }

    void filesWithoutSqliteStructureAreRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("usable");
        QTest::newRow("random bytes") << "random" << false;
        QTest::newRow("a JPEG") << "jpeg" << false;
        QTest::newRow("a text file") << "text" << false;
        QTest::newRow("encrypted, read without a key") << "nokey" << false;
        QTest::newRow("encrypted, wrong key") << "wrongkey" << false;
        QTest::newRow("encrypted, right key") << "rightkey" << true;
    }
    void filesWithoutSqliteStructureAreRefused() {
        QFETCH(QString, kind);
        QFETCH(bool, usable);
        const auto path = Path("refused-" + kind + ".db");
        std::string key;
        if (kind == "random") {
            WriteBytes(path, 0, Garbage(256 * 1024, 1));
        } else if (kind == "jpeg") {
            static const char kJfif[] =
                "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01";
            QByteArray jpeg(kJfif, sizeof kJfif - 1);
            jpeg += Garbage(128 * 1024, 2);
            jpeg += QByteArray("\xff\xd9", 2);
            WriteBytes(path, 0, jpeg);
        } else if (kind == "text") {
            QByteArray text;
            while (text.size() < 100000)
                text += "CREATE TABLE is not what this says; it is a plain text file.\n";
            WriteBytes(path, 0, text);
        } else {
            QProcess peer;
            peer.start("sqlcipher", {QString::fromStdString(path)});
            peer.write(
                "PRAGMA key='secret'; CREATE TABLE t(a, b);"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<2000)"
                " INSERT INTO t SELECT i, printf('row %d', i) FROM c;");
            peer.closeWriteChannel();
            QVERIFY(peer.waitForFinished(60000));
            QCOMPARE(peer.exitCode(), 0);
            key = kind == "wrongkey" ? "not the secret" : kind == "rightkey" ? "secret" : "";
        }
        const HeaderProbe probe = ProbeHeader(*Reader(path, key));
        QCOMPARE(probe.Usable(), usable);
        if (usable) {
            QCOMPARE(probe.verdict, HeaderProbe::Verdict::kHeaderValid);
            return;
        }
        QCOMPARE(probe.message, std::string(kNoSqliteStructure));
        QCOMPARE(probe.pageSize, 0u);
    }

    // Random damage, page 1 and whole pages included, through every step: it must end,
    // and whatever reaches a table is intact and fits it. Fixed seeds; run it under the
    // sanitizers for memory errors.
    void randomDamageNeverCrashes() {
        const auto path = Path("fuzz.db");
        Exec(path,
             "PRAGMA page_size=512; PRAGMA auto_vacuum=FULL;"
             "CREATE TABLE a(x INTEGER PRIMARY KEY, y TEXT, z);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<150)"
             " INSERT INTO a SELECT i, printf('text %d', i), CASE WHEN i % 10 = 0 THEN"
             " CAST(printf('%.*c', 1500 + i, 'b') AS BLOB) ELSE i * 0.5 END FROM c;"
             "CREATE INDEX a_y ON a(y);"
             "CREATE TABLE b(p REAL NOT NULL, q BLOB, r INT) STRICT;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<150)"
             " INSERT INTO b SELECT i / 3.0, x'00', i FROM c;"
             "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<60)"
             " INSERT INTO w SELECT printf('k%03d', i), i FROM c;"
             "CREATE VIEW v AS SELECT * FROM a; DELETE FROM a WHERE x % 7 = 0;");
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray original = f.readAll();
        std::mt19937 rng(20240612);
        uint64_t placed = 0, side = 0, usable = 0;
        for (int round = 0; round < 200; ++round) {
            QByteArray bytes = original;
            const int pages = static_cast<int>(bytes.size() / 512);
            const int spots = 1 + static_cast<int>(rng() % 8);
            for (int k = 0; k < spots; ++k) {
                const int at = static_cast<int>(rng() % static_cast<unsigned>(bytes.size()));
                const int len = k % 4 == 0 ? 512 : 1 + static_cast<int>(rng() % 16);
                for (int b = 0; b < len && at + b < bytes.size(); ++b)
                    bytes[at + b] = static_cast<char>(rng());
            }
            if (round % 3 == 0)
                bytes.replace(0, 512, QByteArray(512, round % 2 ? '\0' : '\x55'));
            if (round % 11 == 10)
                bytes.truncate(512 * (1 + static_cast<int>(rng() % static_cast<unsigned>(pages))));
            auto reader =
                std::make_unique<MemoryReader>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            const HeaderProbe probe = ProbeHeader(*reader);
            if (!probe.Usable())
                continue;
            ++usable;
            auto src = PageSource::Open(std::move(reader), nullptr, nullptr, probe.Options(16));
            QVERIFY(src);
            Scan scan(*src);
            const RecoveredSchema schema = RecoverSchema(scan, *src);
            const auto tables = WalkSchemaTrees(scan, schema);
            const OrphanPlan plan = PlanOrphans(scan, *src, tables, schema.recordPages);
            std::vector<uint8_t> classes;
            ReadOrphanRows(scan, plan, tables, [&](const PlacedRow& p) {
                if (p.target < 0) {
                    ++side;
                    return true;
                }
                const KnownTable& t = tables.at(static_cast<size_t>(p.target));
                classes.clear();
                for (const Value& v : p.row.values)
                    classes.push_back(v.type == ValueType::kNull      ? kClassNull
                                      : v.type == ValueType::kInteger ? kClassInteger
                                      : v.type == ValueType::kReal    ? kClassReal
                                      : v.type == ValueType::kText    ? kClassText
                                                                      : kClassBlob);
                if (!p.row.intact || (t.hasShape && !Fits(t.shape, classes)))
                    qFatal("round %d: a row placed in a table it cannot belong to", round);
                ++placed;
                return true;
            });
        }
        QVERIFY(usable > 100);
        QVERIFY(placed + side > 0);
    }
};

QTEST_GUILESS_MAIN(TestOrphans)
#include "test_orphans.moc"

// Whole runs over damaged files made here: the rows of every output table are compared
// with the healthy original's, rows that cannot be placed are looked for where they
// should be (the side table), and the loss report is read from the log and its JSON.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <set>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "Fixtures.h"
#include "Peers.h"
#include "run/RecoveryRun.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

using Strings = std::vector<std::string>;

// Rows of a rowid table as "rowid|value|...", in rowid order.
Strings RowsOf(const std::string& path, const std::string& table) {
    return Query(path, "SELECT rowid, * FROM \"" + table + "\" ORDER BY rowid;");
}

// Every user table of the file with its rows (WITHOUT ROWID ones in key order).
std::map<std::string, Strings> Contents(const std::string& path) {
    std::map<std::string, Strings> out;
    for (const std::string& t :
         Query(path,
               "SELECT name, sql LIKE '%WITHOUT ROWID' FROM sqlite_master WHERE type='table'"
               " AND name NOT LIKE 'sqlite_%';")) {
        const std::string name = t.substr(0, t.find('|'));
        out[name] = t.back() == '1' ? Query(path, "SELECT * FROM \"" + name + "\" ORDER BY 1;")
                                    : RowsOf(path, name);
    }
    return out;
}

// One whole job, run the way the front ends run it.
struct Salvage {
    RecoverySession s;
    RecordingView v;
    bool ran = false;
    bool inputUntouched = false;
    QJsonObject report;  // the loss report's JSON, once the run ended
};

std::unique_ptr<Salvage> RunAll(const std::string& in, const std::string& out,
                                const std::string& key = {}) {
    auto r = std::make_unique<Salvage>();
    r->s.f1 = in;
    r->s.f2 = out;
    const auto before = DigestsWithSidecars(QString::fromStdString(in));
    r->ran = RunJob(r->s, r->v, key).ran;
    r->inputUntouched = DigestsWithSidecars(QString::fromStdString(in)) == before;
    if (r->ran)
        r->report =
            QJsonDocument::fromJson(QByteArray::fromStdString(LossReportJson(r->s))).object();
    return r;
}

// The loss report's line of `name`, without its line end; empty when there is none.
std::string ReportLine(const std::string& log, const std::string& name) {
    const size_t report = log.find("\nLoss report:\n");
    const size_t at = report == std::string::npos ? report : log.find("\n  " + name + ": ", report);
    if (at == std::string::npos)
        return {};
    return log.substr(at + 1, log.find('\n', at + 1) - at - 1);
}

QJsonObject TableJson(const QJsonObject& report, const QString& name) {
    for (const QJsonValue t : report["tables"].toArray())
        if (t["name"].toString() == name)
            return t.toObject();
    return {};
}

QJsonObject Confidences(qint64 certain, qint64 high, qint64 medium) {
    return {{"certain", certain}, {"high", high}, {"medium", medium}};
}

}  // namespace

class TestSalvage : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }
    std::string Tagged(const char* suffix) const {
        return Path(QString(QTest::currentTestFunction()) + "-" +
                    QString(QTest::currentDataTag()).replace(' ', '_').replace(',', "") + suffix);
    }

  private slots:
    // Without a usable header SQLite reads nothing; the pages tell the page size and the
    // rest, the schema comes from the pages, and every row of every table comes back.
    void everyRowBackWithoutTheHeader_data() {
        QTest::addColumn<bool>("zeroed");
        QTest::newRow("header zeroed") << true;
        QTest::newRow("header garbage") << false;
    }
    void everyRowBackWithoutTheHeader() {
        QFETCH(bool, zeroed);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in,
             "PRAGMA page_size=1024;"
             "CREATE TABLE a(id INTEGER PRIMARY KEY, name TEXT, n INT);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<2000)"
             " INSERT INTO a SELECT i, printf('name %d', i), i * 3 FROM c;"
             "CREATE INDEX a_name ON a(name);"
             "CREATE TABLE b(x REAL, y BLOB);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500)"
             " INSERT INTO b SELECT i / 7.0, CAST(printf('blob %d', i) AS BLOB) FROM c;"
             "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300)"
             " INSERT INTO w SELECT printf('key %04d', i), i FROM c;");
        const auto healthy = Contents(in);
        const int64_t pages = std::stoll(QueryOne(in, "PRAGMA page_count;"));
        WriteBytes(in, 0, zeroed ? QByteArray(100, '\0') : Garbage(100, 1));

        const auto r = RunAll(in, out);
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        QVERIFY(r->s.headerFromPages);
        QCOMPARE(Contents(out), healthy);  // every table, every row, nothing else
        const std::string& log = r->v.log;
        QVERIFY2(log.find("WARNING: The database header (the file's first 100 bytes) cannot be "
                          "used: the database header is damaged. The pages were read with what "
                          "they tell:\n"
                          "  page size 1024 bytes (") != std::string::npos,
                 log.c_str());
        QVERIFY(log.find("\n  no reserved bytes at the end of each page\n  text encoding UTF-8") !=
                std::string::npos);
        QVERIFY(log.find("\n  " + std::to_string(pages) + " pages (from the file's size)\n") !=
                std::string::npos);
        QCOMPARE(ReportLine(log, "a"),
                 std::string("  a: 2000 rows written (2000 by the deep scan)"));
        QVERIFY(r->report["side_table"].isNull());
        QCOMPARE(r->report["tables_without_definition"].toArray().size(), 0);
    }

    // An interior page of table a destroyed: the leaves below it are reached by no tree.
    // They go back into a only on evidence (the pointer map: certain; the only table
    // they fit, in a's lost range: high; of two tables they fit, the only one that lost
    // rows there: high); else every row is kept aside, none guessed: here when a twin
    // table b of the same shape and layout lost the same rowids too.
    void leavesOfADestroyedInteriorPage_data() {
        QTest::addColumn<bool>("sameShape");
        QTest::addColumn<bool>("twin");  // b: a's layout, the same interior page destroyed
        QTest::addColumn<bool>("autoVacuum");
        // The input's own object named lost_and_found ("table", "view"; empty: none).
        QTest::addColumn<QString>("userObject");
        QTest::addColumn<bool>("indexed");        // an index on name in each table
        QTest::addColumn<QString>("confidence");  // empty: not placed
        QTest::addColumn<QString>("side");        // the side table, empty: none
        QTest::newRow("two shapes: high") << false << false << false << "" << false << "high"
                                          << "";
        QTest::newRow("two shapes, auto-vacuum: certain")
            << false << false << true << "" << false << "certain"
            << "";
        QTest::newRow("one shape: only a lost those rowids")
            << true << false << false << "" << false << "high"
            << "";
        QTest::newRow("one shape, auto-vacuum: certain")
            << true << false << true << "" << false << "certain"
            << "";
        QTest::newRow("twins that lost the same rowids: kept aside")
            << true << true << false << "" << false << ""
            << "lost_and_found";
        QTest::newRow("twins, a table named lost_and_found")
            << true << true << false << "table" << false << ""
            << "lost_and_found_1";
        // Not one of the tables to recover: only the input's schema knows the name.
        QTest::newRow("twins, a view named lost_and_found")
            << true << true << false << "view" << false << ""
            << "lost_and_found_1";
        QTest::newRow("twins that lost the same rowids, indexed: certain by the index")
            << true << true << false << "" << true << "certain"
            << "";
    }
    void leavesOfADestroyedInteriorPage() {
        QFETCH(bool, sameShape);
        QFETCH(bool, twin);
        QFETCH(bool, autoVacuum);
        QFETCH(QString, userObject);
        QFETCH(bool, indexed);
        QFETCH(QString, confidence);
        QFETCH(QString, side);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        std::string sql = std::string("PRAGMA page_size=1024; PRAGMA auto_vacuum=") +
                          (autoVacuum ? "FULL;" : "NONE;") +
                          "CREATE TABLE a(id INTEGER PRIMARY KEY, name TEXT, n INT);"
                          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE "
                          "i<5000) INSERT INTO a SELECT i, printf('a %06d %.*c', i, 60, 'x'),"
                          " i * 3 FROM c;";
        sql += twin        ? "CREATE TABLE b(id INTEGER PRIMARY KEY, name TEXT, n INT);"
                             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE "
                             "i<5000) INSERT INTO b SELECT i, printf('b %06d %.*c', i, 60, 'x'),"
                             " i * 3 FROM c;"
               : sameShape ? "CREATE TABLE b(id INTEGER PRIMARY KEY, name TEXT, n INT);"
                             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE "
                             "i<300) INSERT INTO b SELECT i, printf('b %d', i), i FROM c;"
                           : "CREATE TABLE b(x REAL, y BLOB);"
                             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE "
                             "i<300) INSERT INTO b SELECT i / 7.0, CAST(printf('b %d', i) AS BLOB)"
                             " FROM c;";
        if (userObject == "table")  // a's rows do not fit it: text is no INT in a STRICT table
            sql +=
                "CREATE TABLE lost_and_found(k INTEGER PRIMARY KEY, code INT NOT NULL,"
                " at INT NOT NULL) STRICT; INSERT INTO lost_and_found VALUES (1, 10, 100),"
                " (2, 20, 200), (3, 30, 300);";
        if (userObject == "view")
            sql += "CREATE VIEW lost_and_found AS SELECT 7 AS k;";
        if (indexed)
            sql += "CREATE INDEX a_name ON a(name); CREATE INDEX b_name ON b(name);";
        Exec(in, sql);
        const auto healthy = Contents(in);
        // A page in the middle of a table's tree: the number of rows on the leaves below it.
        const auto destroyMiddle = [&](const std::string& table) -> int64_t {
            const Strings middle =
                Query(in, "SELECT pageno, path FROM dbstat WHERE name='" + table +
                              "' AND pagetype='internal' AND length(path)=5 "
                              "ORDER BY path;");
            if (middle.size() < 3)
                return 0;  // the tree needs three levels
            const std::string victim = middle[middle.size() / 2];
            const std::string below = victim.substr(victim.find('|') + 1);
            const int64_t rows = std::stoll(QueryOne(in,
                                                     "SELECT sum(ncell) FROM dbstat WHERE "
                                                     "name='" +
                                                         table +
                                                         "' AND pagetype='leaf' AND path "
                                                         "LIKE '" +
                                                         below + "%';"));
            WriteBytes(in, (std::stoll(victim) - 1) * 1024, Garbage(1024, 2));
            return rows;
        };
        const int64_t lost = destroyMiddle("a");
        QVERIFY(lost > 100);
        const int64_t lostB = twin ? destroyMiddle("b") : 0;
        QVERIFY(!twin || lostB == lost);

        const auto r = RunAll(in, out);
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        const std::string& log = r->v.log;
        const std::string total = std::to_string(healthy.at("a").size());
        // Nothing reaches b that is not b's, nor the input's own lost_and_found.
        if (twin && !indexed)
            QCOMPARE(int64_t(RowsOf(out, "b").size()), int64_t(healthy.at("b").size()) - lostB);
        else
            QCOMPARE(RowsOf(out, "b"), healthy.at("b"));
        if (userObject == "table")
            QCOMPARE(RowsOf(out, "lost_and_found"), healthy.at("lost_and_found"));
        if (userObject == "view")
            QCOMPARE(QueryOne(out,
                              "SELECT type || ' ' || (SELECT k FROM lost_and_found) FROM "
                              "sqlite_master WHERE name = 'lost_and_found';"),
                     std::string("view 7"));
        const QJsonObject a = TableJson(r->report, "a");
        QCOMPARE(a["rows_from_orphan_pages"].toObject(),
                 Confidences(confidence == "certain" ? qint64(lost) : 0,
                             confidence == "high" ? qint64(lost) : 0, 0));

        if (!confidence.isEmpty()) {
            QCOMPARE(RowsOf(out, "a"), healthy.at("a"));
            QVERIFY(r->s.sideTable.empty());
            QVERIFY(r->report["side_table"].isNull());
            QCOMPARE(QueryOne(out,
                              "SELECT count(*) FROM sqlite_master WHERE name LIKE "
                              "'lost_and_found%' OR name LIKE 'recovered_%';"),
                     std::string("0"));
            const std::string line = ReportLine(log, "a");
            QVERIFY2(line.rfind("  a: " + total + " rows written (", 0) == 0, line.c_str());
            QVERIFY2(line.find("; from pages no tree reached: " + std::to_string(lost) + " " +
                               confidence.toStdString() + " confidence") != std::string::npos,
                     line.c_str());
            // Every row of the walk's hole came back: none of it is lost.
            QVERIFY2(line.find(" lost: ") == std::string::npos && a["lost"].toArray().isEmpty(),
                     line.c_str());
            // The JSON counts the deep scan's rows as the log does.
            const size_t by = line.find(" rows written (") + 15;
            QCOMPARE(a["rows_from_deep_scan"].toInteger(), std::stoll(line.substr(by)));
            return;
        }
        // Nothing guessed: a keeps only rows of its own, and its other rows are all in the
        // side table, with both tables named as candidates.
        const std::string name = side.toStdString();
        QCOMPARE(r->s.sideTable, name);
        QCOMPARE(Query(out, "SELECT DISTINCT reason, candidates FROM " + name + ";"),
                 Strings{"several fitting tables|a, b"});
        Strings got = RowsOf(out, "a");
        QCOMPARE(int64_t(got.size()), int64_t(healthy.at("a").size()) - lost);
        const Strings aside = Query(out, "SELECT row_id, row_id, c1, c2 FROM " + name +
                                             " WHERE c1 LIKE 'a %' ORDER BY row_id;");
        QCOMPARE(int64_t(aside.size()), lost);
        got.insert(got.end(), aside.begin(), aside.end());
        std::sort(got.begin(), got.end(), [](const std::string& x, const std::string& y) {
            return std::stoll(x) < std::stoll(y);
        });
        QCOMPARE(got, healthy.at("a"));
        const QJsonObject sideJson = r->report["side_table"].toObject();
        QCOMPARE(sideJson["name"].toString(), side);
        QCOMPARE(sideJson["rows_by_reason"].toObject(),
                 QJsonObject({{"several fitting tables", qint64(lost + lostB)}}));
        QCOMPARE(ReportLine(log, name), "  " + name + ": " + std::to_string(lost + lostB) +
                                            " rows that could not be placed (several fitting "
                                            "tables: " +
                                            std::to_string(lost + lostB) + ")");
        // The range the walk lost says where its rows are.
        // (b's rows with the same rowids are there too, and are counted: both fit.)
        QVERIFY2(ReportLine(log, "a").find("; " + std::to_string(lost + lostB) +
                                           " rows with these rowids kept in " + name) !=
                     std::string::npos,
                 ReportLine(log, "a").c_str());
        QVERIFY(r->v.messages.back().find("kept in the table " + name +
                                          " with where they were found and why.") !=
                std::string::npos);
    }

    // Index-b-tree pages no tree reached: the pages below a destroyed interior page of a
    // table without rowids go back into it (its walk lost pages, only it fits), interior
    // cells included (they are rows too); only the destroyed page's own rows are lost.
    // Those of an ordinary index are its entries, rebuilt with the index, not kept aside.
    void leavesOfAnIndexTree_data() {
        QTest::addColumn<QStringList>("victims");  // trees whose middle interior page goes
        QTest::newRow("a table without rowids") << QStringList{"w"};
        QTest::newRow("and an index") << QStringList{"w", "t_name"};
    }
    void leavesOfAnIndexTree() {
        QFETCH(QStringList, victims);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in,
             "PRAGMA page_size=1024;"
             // The index's entries (a text, an integer) cannot be rows of w: its key is
             // an integer, strictly.
             "CREATE TABLE w(k INT PRIMARY KEY, n INT NOT NULL, note TEXT) STRICT, WITHOUT ROWID;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<6000)"
             " INSERT INTO w SELECT i * 1000003, i, printf('w %06d %.*c', i, 60, 'w') FROM c;"
             "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<6000)"
             " INSERT INTO t SELECT i, printf('name %06d %.*c', i, 60, 't') FROM c;"
             "CREATE INDEX t_name ON t(name);");
        const auto healthy = Contents(in);
        int64_t lost = 0;  // rows on the destroyed page of w
        for (const QString& victim : victims) {
            const Strings middle =
                Query(in, "SELECT pageno, path FROM dbstat WHERE name='" + victim.toStdString() +
                              "' AND pagetype='internal' AND length(path)=5 ORDER BY path;");
            QVERIFY2(middle.size() >= 3, "the tree needs three levels");
            const std::string page = middle[middle.size() / 2];
            if (victim == "w")
                lost = std::stoll(QueryOne(in, "SELECT ncell FROM dbstat WHERE pageno=" +
                                                   std::to_string(std::stoll(page))));
            WriteBytes(in, (std::stoll(page) - 1) * 1024, Garbage(1024, 3));
        }

        const auto r = RunAll(in, out);
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        const std::string& log = r->v.log;
        auto got = Contents(out);
        QVERIFY(lost > 0);
        QCOMPARE(int64_t(got.at("w").size()), int64_t(healthy.at("w").size()) - lost);
        const std::set<std::string> want(healthy.at("w").begin(), healthy.at("w").end());
        for (const std::string& row : got.at("w"))
            QVERIFY2(want.count(row), row.c_str());
        got["w"] = healthy.at("w");
        QCOMPARE(got, healthy);  // t whole, and no other table
        QVERIFY(r->s.sideTable.empty());
        QCOMPARE(QueryOne(out, "PRAGMA integrity_check;"), std::string("ok"));
        const QJsonObject w = TableJson(r->report, "w");
        QVERIFY(w["rows_from_orphan_pages"].toObject()["high"].toInteger() > 100);
        QVERIFY2(
            log.find("only \"w\" fits its cells, and its walk lost pages") != std::string::npos,
            log.c_str());
        if (victims.contains("t_name"))
            QVERIFY2(log.find("as an index's entries do (index \"t_name\" lost pages), and "
                              "no table without rowids that fits them lost pages: not read") !=
                         std::string::npos,
                     log.c_str());
    }

    // A leaf read cell by cell (its cell count is garbage) holds a cell whose record
    // decodes whole but cannot be a row of its STRICT table: that row is kept aside with
    // its reason, and every other row of the leaf goes back into the table.
    void damagedPageRowThatDoesNotFitIsKeptAside() {
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, n INT NOT NULL)"
             " STRICT; WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE"
             " i<3000) INSERT INTO t SELECT i, 1000 + i FROM c;");
        const auto healthy = Contents(in);
        const auto leaves = LeafPages(in, "t");
        const int64_t page = leaves[leaves.size() / 2].page;
        QFile f(QString::fromStdString(in));
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek((page - 1) * 1024));
        QByteArray leaf = f.read(1024);
        // The first cell: payload size 5, a rowid of two bytes, then the record (NULL,
        // a 2-byte integer) becomes (NULL, a 2-byte text) of the same length.
        const int cell = (uint8_t(leaf[8]) << 8) | uint8_t(leaf[9]);
        QCOMPARE(int(leaf[cell]), 5);
        const int rowid = ((uint8_t(leaf[cell + 1]) & 0x7f) << 7) | uint8_t(leaf[cell + 2]);
        QCOMPARE(QByteArray(leaf.constData() + cell + 3, 3), QByteArray("\x03\x00\x02", 3));
        leaf.replace(cell + 3, 5, QByteArray("\x03\x00\x11hi", 5));
        leaf[3] = char(0xff), leaf[4] = char(0xff);  // a cell count no page can hold
        QVERIFY(f.seek((page - 1) * 1024));
        QCOMPARE(f.write(leaf), qint64(1024));
        f.close();

        const auto r = RunAll(in, out);
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        Strings want = healthy.at("t");
        want.erase(std::remove_if(want.begin(), want.end(),
                                  [&](const std::string& row) { return std::stoll(row) == rowid; }),
                   want.end());
        QCOMPARE(RowsOf(out, "t"), want);
        // The leaf's other rows came back cell by cell, and the report counts them.
        QCOMPARE(TableJson(r->report, "t")["rows_from_damaged_pages"].toInteger(),
                 leaves[leaves.size() / 2].cells - 1);
        QCOMPARE(Query(out, "SELECT row_id, reason, c1 FROM " + r->s.sideTable + ";"),
                 Strings{std::to_string(rowid) +
                         "|read from a damaged page, its values do not fit its table|hi"});
    }

    // The same in a table without rowids: SQLite reads the value whose chain ends on a
    // page that links on without a complaint; the row is found by its key and leaves the
    // table.
    void brokenOverflowChainLeavesATableWithoutRowid() {
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in,
             "PRAGMA page_size=1024;"
             "CREATE TABLE w(k TEXT PRIMARY KEY, body TEXT, n INT) WITHOUT ROWID;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<200)"
             " INSERT INTO w SELECT printf('k%03d', i), CASE WHEN i = 77 THEN"
             " printf('%.*c', 6000, 'q') ELSE printf('body %d', i) END, i FROM c;");
        const Strings healthy = Query(in, "SELECT k, body, n FROM w ORDER BY k;");
        const Strings chain = Query(in,
                                    "SELECT pageno FROM dbstat WHERE name='w' AND "
                                    "pagetype='overflow' ORDER BY path;");
        QVERIFY(chain.size() >= 4);
        QByteArray garbage = Garbage(1024, 3);
        garbage[0] = '\x7f';  // the next page's number lies past the end of the file
        WriteBytes(in, (std::stoll(chain.back()) - 1) * 1024, garbage);

        const auto r = RunAll(in, out);
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        Strings want = healthy;
        want.erase(want.begin() + 76);
        QCOMPARE(Query(out, "SELECT k, body, n FROM w ORDER BY k;"), want);
        QCOMPARE(Query(out, "SELECT reason, candidates, c0 FROM lost_and_found;"),
                 Strings{"broken overflow chain|w|k077"});
    }

    // A value whose overflow chain is broken is never passed off as intact: its row
    // stays out of its table and is kept aside, with its table and rowid.
    void brokenOverflowChainIsKeptAside_data() {
        QTest::addColumn<int>("which");  // the overflow page overwritten: first, middle, last
        QTest::newRow("first overflow page") << 0;
        QTest::newRow("middle overflow page") << 1;
        // SQLite reads the value without a complaint: only the page's link to a next page,
        // where the chain should end, tells that its bytes are not the value's.
        QTest::newRow("last overflow page") << 2;
    }
    void brokenOverflowChainIsKeptAside() {
        QFETCH(int, which);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in,
             "PRAGMA page_size=1024;"
             "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, n INT);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<200)"
             " INSERT INTO t SELECT i, CASE WHEN i = 77 THEN printf('%.*c', 6000, 'q')"
             " ELSE printf('body %d', i) END, i FROM c;"
             "CREATE TABLE u(v); INSERT INTO u VALUES ('u1'), ('u2');");
        const auto healthy = Contents(in);
        const Strings chain = Query(in,
                                    "SELECT pageno FROM dbstat WHERE name='t' AND "
                                    "pagetype='overflow' ORDER BY path;");
        QVERIFY(chain.size() >= 4);
        const int64_t page = std::stoll(which == 0   ? chain.front()
                                        : which == 1 ? chain[chain.size() / 2]
                                                     : chain.back());
        QByteArray garbage = Garbage(1024, 3);
        garbage[0] = '\x7f';  // the next page's number lies past the end of the file
        WriteBytes(in, (page - 1) * 1024, garbage);

        const auto r = RunAll(in, out);
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        Strings want = healthy.at("t");
        want.erase(want.begin() + 76);
        // SQLite reads the row of the last case without an error; the walk finds its chain
        // broken, and the row leaves the table.
        QCOMPARE(RowsOf(out, "t"), want);
        QCOMPARE(RowsOf(out, "u"), healthy.at("u"));
        QCOMPARE(r->s.sideTable, std::string("lost_and_found"));
        QCOMPARE(Query(out, "SELECT reason, candidates, row_id, c0 FROM lost_and_found;"),
                 Strings{"broken overflow chain|t|77|NULL"});
        // Only the values read whole are kept: with the chain broken before its end, the
        // rowid column's place holder, not the text nor the number stored after it.
        if (which < 2)
            QCOMPARE(QueryOne(out, "SELECT count(*) FROM pragma_table_info('lost_and_found');"),
                     std::string("6"));
        const QJsonObject t = TableJson(r->report, "t");
        QCOMPARE(t["damaged_rows"].toInt(), 1);
        QCOMPARE(t["damaged_rows_kept_aside"].toInt(), 1);
        QCOMPARE(r->report["side_table"].toObject(),
                 QJsonObject({{"name", "lost_and_found"},
                              {"rows_by_reason", QJsonObject{{"broken overflow chain", 1}}}}));
        const std::string line = ReportLine(r->v.log, "t");
        QVERIFY2(line.rfind("  t: 199 rows written", 0) == 0 &&
                     line.find("; 1 damaged rows not written") != std::string::npos,
                 line.c_str());
        QCOMPARE(ReportLine(r->v.log, "lost_and_found"),
                 std::string("  lost_and_found: 1 rows that could not be placed (broken "
                             "overflow chain: 1)"));
    }

    // Files with no SQLite structure, and a wrong key, are refused as before: no output.
    void refusedFilesLeaveNoOutput_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        const QString encrypted =
            "Database file in.db seems encrypted.\n\nPlease provide a valid encryption key.";
        QTest::newRow("JPEG-like bytes")
            << "jpeg"
            << "Unable to open database file in.db.\n\nThis does not look like an SQLite "
               "database: it is a JPEG image.";
        QTest::newRow("random bytes") << "random" << encrypted;
        QTest::newRow("encrypted, wrong key")
            << "wrongkey"
            << "Password for database file in.db is wrong.\n\nPlease provide a valid "
               "encryption key.";
    }
    void refusedFilesLeaveNoOutput() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QTemporaryDir folder;
        const std::string in = folder.filePath("in.db").toStdString();
        std::string key;
        if (kind == "jpeg") {
            WriteBytes(in, 0, QByteArray("\xff\xd8\xff\xe0", 4) + Garbage(64 * 1024, 4));
        } else if (kind == "random") {
            WriteBytes(in, 0, Garbage(64 * 1024, 5));
        } else {
            const Peer peer = Peer::Sqlcipher3({});
            if (!peer.Valid())
                QSKIP(qPrintable(peer.WhyNot()));
            peer.Run(QString::fromStdString(in),
                     "PRAGMA key='secret'; CREATE TABLE t(a, b);"
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500)"
                     " INSERT INTO t SELECT i, printf('row %d', i) FROM c;");
            QVERIFY(QFileInfo(QString::fromStdString(in)).size() > 4096);
            key = "not the secret";
        }
        const auto r = RunAll(in, folder.filePath("out.db").toStdString(), key);
        QVERIFY(!r->ran);
        QVERIFY(r->inputUntouched);
        QCOMPARE(r->v.messages.size(), size_t(1));
        QVERIFY2(QString::fromStdString(r->v.messages[0]).startsWith(message),
                 r->v.messages[0].c_str());
        QCOMPARE(Listing(folder.path()), QStringList{"in.db"});
        QVERIFY(r->v.log.empty());
    }

    // An encrypted file whose page 1 is damaged, with the right key: the other pages
    // decrypt, and their rows come back, into a table of their own (the only copy of the
    // table's definition was on page 1).
    void keyedFileWithPageOneDamaged() {
        const Peer peer = Peer::Sqlcipher3({});
        if (!peer.Valid())
            QSKIP(qPrintable(peer.WhyNot()));
        QTemporaryDir folder;
        const std::string in = folder.filePath("in.db").toStdString();
        peer.Run(QString::fromStdString(in),
                 "PRAGMA key='secret'; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500)"
                 " INSERT INTO t SELECT i, printf('row %d', i) FROM c;");
        WriteBytes(in, 200, Garbage(400, 7));
        const std::string out = folder.filePath("out.db").toStdString();
        const auto r = RunAll(in, out, "secret");
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        QVERIFY(r->v.messages[0].find("is damaged; the key is right.") != std::string::npos);
        QCOMPARE(r->report["tables_without_definition"].toArray().size(), 1);
        const QString table =
            r->report["tables_without_definition"].toArray()[0].toObject()["name"].toString();
        QVERIFY(table.startsWith("recovered_"));
        // The output is keyed as the input is: read it with the key.
        const QString got = peer.Run(QString::fromStdString(out),
                                     "PRAGMA key='secret'; SELECT count(*), sum(c1 = 'row ' "
                                     "|| row_id) FROM " +
                                         table + ";");
        QVERIFY2(got.contains("500|500"), qPrintable(got));
    }

    // Page 1 is only the top of the schema's tree when the schema spans several pages:
    // with it overwritten past the header, SQLite cannot read the schema, and every
    // table is listed from the schema records on the other pages. Page 1 held no record
    // and no row, so nothing is lost: every table comes back with every row.
    void schemaTopPageDestroyed() {
        const auto in = Path("catalog.db"), out = Path("catalog-out.db");
        std::string sql = "PRAGMA page_size=1024;";
        for (int i = 0; i < 60; ++i) {
            const std::string t = "shelf_" + std::to_string(i);
            sql += "CREATE TABLE " + t +
                   " (id INTEGER PRIMARY KEY, label TEXT NOT NULL DEFAULT 'an unnamed shelf',"
                   " amount REAL CHECK (amount >= 0), note TEXT COLLATE NOCASE,"
                   " tag TEXT DEFAULT 'plain' CHECK (length(tag) < 40), stamp INTEGER);"
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<5)"
                   " INSERT INTO " +
                   t + "(label, amount, note, stamp) SELECT printf('" + t +
                   " label %d', i), i / 4.0, CASE WHEN i % 2 THEN 'n' END, i * 1000 FROM c;";
        }
        Exec(in, sql);
        QCOMPARE(QueryOne(in, "SELECT pagetype FROM dbstat WHERE pageno=1;"),
                 std::string("internal"));
        const auto healthy = Contents(in);
        QCOMPARE(healthy.size(), size_t(60));
        WriteBytes(in, 100, Garbage(1024 - 100, 6));

        const auto r = RunAll(in, out);
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        QVERIFY(r->s.schemaFromPages);
        QVERIFY(!r->s.headerFromPages);
        QVERIFY(r->v.log.find("WARNING: SQLite cannot read the schema; the tables were found on "
                              "the file's pages.\n") != std::string::npos);
        QCOMPARE(Contents(out), healthy);
        for (const auto& [table, rows] : healthy)
            QCOMPARE(ReportLine(r->v.log, table).rfind("  " + table + ": 5 rows written", 0),
                     size_t(0));
        QVERIFY(r->report["side_table"].isNull());
        QCOMPARE(r->report["tables_without_definition"].toArray().size(), 0);
    }

    // Schema records crafted so that SQLite refuses the schema: the records read from
    // the pages run on the output only as the object their record names, and rows of a
    // table whose statement is refused are kept aside, never lost. Table t is healthy
    // throughout and arrives whole; nothing else is created.
    void craftedSchemaRecordsCreateOnlyWhatTheyName_data() {
        QTest::addColumn<QString>("craft");    // run with writable_schema on
        QTest::addColumn<QString>("refused");  // the error line, without "ERROR: "
        QTest::addColumn<QString>("aside");    // the table whose 5 rows are kept aside, if any
        QTest::addColumn<bool>("fromPages");   // SQLite refuses the schema
        QTest::newRow("view record holding CREATE TABLE AS")
            << "INSERT INTO sqlite_master VALUES ('view', 'v', 'v', 0, 'CREATE TABLE stolen AS "
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000000) "
               "SELECT i FROM n');"
            << "Unable to create view v: refused: the statement creates table stolen (a view "
               "record creates view v and nothing else)"
            << "" << true;
        QTest::newRow("endless recursive query in a table record")
            << "UPDATE sqlite_master SET sql = 'CREATE TABLE spare AS WITH RECURSIVE n(i) AS "
               "(SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT i FROM n' WHERE name = 'spare';"
            << "Unable to create table spare: refused: the statement fills its table from a "
               "query (AS SELECT), which is never run"
            << "spare" << true;
        // "a_spare" comes before t: a trigger made of it would fire on t's rows.
        QTest::newRow("trigger in a table record")
            << "UPDATE sqlite_master SET name = 'a_spare', tbl_name = 'a_spare', sql = 'CREATE "
               "TRIGGER a_spare AFTER INSERT ON t BEGIN DELETE FROM t WHERE id % 3 = 0; "
               "UPDATE t SET v = ''TAMPERED'' WHERE id % 3 = 1; END' WHERE name = 'spare';"
            << "Unable to create table a_spare: not a CREATE TABLE statement"
            << "a_spare" << true;
        // SQLite reads the first statement only: it lists the table, and the run refuses it.
        QTest::newRow("statement after a table's")
            << "UPDATE sqlite_master SET sql = sql || '; ATTACH ''elsewhere.db'' AS x' WHERE "
               "name = 'spare';"
            << "Unable to create table spare: more than one statement"
            << "spare" << false;
    }
    void craftedSchemaRecordsCreateOnlyWhatTheyName() {
        QFETCH(QString, craft);
        QFETCH(QString, refused);
        QFETCH(QString, aside);
        QFETCH(bool, fromPages);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<30)"
             " INSERT INTO t SELECT i, printf('row %d', i) FROM c;"
             "CREATE TABLE spare(x INTEGER, y TEXT);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<5)"
             " INSERT INTO spare SELECT i * 10, printf('spare %d', i) FROM c;");
        const Strings rowsOfT = RowsOf(in, "t");
        Exec(in, "PRAGMA writable_schema=ON;" + craft.toStdString());

        // The run must end: a watchdog ends the test process if it does not.
        std::atomic<bool> ended{false};
        std::thread watchdog([&ended] {
            for (int i = 0; i < 600 && !ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!ended)
                qFatal("the run did not end within 60 seconds");
        });
        const auto r = RunAll(in, out);
        ended = true;
        watchdog.join();
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        QCOMPARE(r->s.schemaFromPages, fromPages);
        const std::string& log = r->v.log;
        QVERIFY2(log.find("\nERROR: " + refused.toStdString() + "\n") != std::string::npos,
                 log.c_str());
        QVERIFY(!QFileInfo::exists(dir.filePath("elsewhere.db")));
        QCOMPARE(RowsOf(out, "t"), rowsOfT);
        QVERIFY(!QFileInfo::exists("elsewhere.db"));
        const std::string objects = QueryOne(out,
                                             "SELECT group_concat(type || ' ' || name, ', ') "
                                             "FROM (SELECT * FROM sqlite_master ORDER BY name);");
        if (aside.isEmpty()) {
            QCOMPARE(objects, std::string("table spare, table t"));
            QCOMPARE(RowsOf(out, "spare").size(), size_t(5));
            QVERIFY(r->report["side_table"].isNull());
            return;
        }
        QCOMPARE(objects, std::string("table lost_and_found, table t"));
        // The refused table's rows, as they were, with where they came from.
        Strings kept;
        for (int i = 1; i <= 5; ++i)
            kept.push_back("its table could not be created|" + aside.toStdString() + "|" +
                           std::to_string(i) + "|" + std::to_string(i * 10) + "|spare " +
                           std::to_string(i));
        QCOMPARE(Query(out,
                       "SELECT reason, candidates, row_id, c0, c1 FROM lost_and_found "
                       "ORDER BY row_id;"),
                 kept);
        QCOMPARE(ReportLine(log, aside.toStdString()),
                 "  " + aside.toStdString() + ": not recovered; 5 rows kept in lost_and_found");
        const QJsonObject table = TableJson(r->report, aside);
        QCOMPARE(table["recovered"].toBool(true), false);
        QCOMPARE(table["rows_kept_aside"].toInt(), 5);
        QCOMPARE(r->report["side_table"].toObject()["rows_by_reason"].toObject(),
                 QJsonObject({{"its table could not be created", 5}}));
    }

    // The rows of a table whose definition is gone go to recovered_<page>; when an
    // object of the input already has that name, whatever its kind and letter case,
    // they go under a free name, and the report names it.
    void recoveredTableNameIsNeverTaken_data() {
        QTest::addColumn<QString>("clash");  // creates the object named %1
        QTest::addColumn<QString>("type");
        QTest::newRow("table without rowids")
            << "CREATE TABLE \"%1\"(k TEXT PRIMARY KEY, n INTEGER) WITHOUT ROWID;"
               "INSERT INTO \"%1\" VALUES ('kept', 1);"
            << "table";
        QTest::newRow("table") << "CREATE TABLE \"%1\"(k TEXT); INSERT INTO \"%1\" VALUES ('kept');"
                               << "table";
        QTest::newRow("view") << "CREATE VIEW \"%1\" AS SELECT v FROM t;"
                              << "view";
        QTest::newRow("index") << "CREATE INDEX \"%1\" ON t(v);"
                               << "index";
        QTest::newRow("trigger") << "CREATE TRIGGER \"%1\" AFTER DELETE ON t BEGIN SELECT 1; END;"
                                 << "trigger";
    }
    void recoveredTableNameIsNeverTaken() {
        QFETCH(QString, clash);
        QFETCH(QString, type);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
             "INSERT INTO t VALUES (1, 'one'), (2, 'two');"
             "CREATE TABLE gone(a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300)"
             " INSERT INTO gone SELECT i, i * 2, i * 3, i * 4, i * 5 FROM c;");
        const std::string root = QueryOne(in,
                                          "SELECT rootpage FROM sqlite_master WHERE "
                                          "name = 'gone';");
        const Strings gone = Query(in, "SELECT rowid, * FROM gone ORDER BY rowid;");
        QVERIFY(std::stoi(QueryOne(in, "SELECT count(*) FROM dbstat WHERE name = 'gone';")) > 2);
        // The name as the orphan search suggests it, in other letters.
        const std::string taken = "Recovered_" + root;
        Exec(in, clash.arg(QString::fromStdString(taken)).toStdString());
        // gone's definition is lost, and a refused record makes SQLite refuse the schema.
        Exec(in,
             "PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE name = 'gone';"
             "INSERT INTO sqlite_master VALUES ('view', 'odd', 'odd', 0, 'CREATE TABLE odd AS "
             "SELECT 1');");

        const auto r = RunAll(in, out);
        QVERIFY(r->ran);
        QVERIFY(r->inputUntouched);
        QVERIFY(r->s.schemaFromPages);
        const std::string own = "recovered_" + root + "_2";
        QCOMPARE(
            Query(out, "SELECT row_id, c0, c1, c2, c3, c4 FROM \"" + own + "\" ORDER BY row_id;"),
            gone);
        QCOMPARE(QueryOne(out, "SELECT type FROM sqlite_master WHERE name = '" + taken + "';"),
                 type.toStdString());
        if (type == "table")
            QCOMPARE(QueryOne(out, "SELECT k FROM \"" + taken + "\";"), std::string("kept"));
        const QJsonArray tables = r->report["tables_without_definition"].toArray();
        QCOMPARE(tables.size(), 1);
        QCOMPARE(tables[0].toObject()["name"].toString(), QString::fromStdString(own));
        QCOMPARE(tables[0].toObject()["rows_written"].toInt(), 300);
        QCOMPARE(ReportLine(r->v.log, own),
                 "  " + own +
                     ": 300 rows of a table whose definition is gone (generic columns "
                     "c0, c1, ...)");
        QVERIFY(r->v.log.find("could not be written") == std::string::npos);
    }
};

QTEST_GUILESS_MAIN(TestSalvage)
#include "test_salvage.moc"

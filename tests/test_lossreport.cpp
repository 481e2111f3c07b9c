// The loss report against the original rows: what it calls lost, and what it does not.
#include <QtTest>

#include "Fixtures.h"
#include "run/RecoveryRun.h"

using namespace rowmender;
using namespace rowmender::testing;

class TestLossReport : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }

  private slots:
    // A range the walk could not read is "lost" only where rows are known to be missing:
    // rows from pages no tree reached may fill it, an index names the rowids that were
    // there, and rowids that never had a row are no loss. The closing message says
    // "lost" only when rows are known lost.
    void lostRangesTellTheTruth_data() {
        QTest::addColumn<bool>("sparse");   // rowids 3, 6, 9, ... instead of 1, 2, 3, ...
        QTest::addColumn<bool>("indexed");  // an index on v
        QTest::addColumn<bool>("leaf");     // a leaf zeroed, else an interior page
        QTest::addColumn<QString>("verdict");
        QTest::newRow("interior page gone, rows back") << false << false << false << "whole";
        QTest::newRow("interior page gone, sparse rows back") << true << false << false << "unsure";
        QTest::newRow("interior page gone, sparse rows back, an index names them")
            << true << true << false << "whole";
        QTest::newRow("leaf gone") << false << false << true << "lost";
        QTest::newRow("leaf gone, sparse rows, an index names them")
            << true << true << true << "lost";
    }
    void lostRangesTellTheTruth() {
        QFETCH(bool, sparse);
        QFETCH(bool, indexed);
        QFETCH(bool, leaf);
        QFETCH(QString, verdict);
        const std::string tag = QString(QTest::currentDataTag()).replace(' ', '_').toStdString();
        const auto in = Path(tag + ".db"), out = Path(tag + "-out.db");
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000)"
             " INSERT INTO t SELECT i * " +
                 std::string(sparse ? "3" : "1") + ", printf('row %06d', i) FROM n;" +
                 (indexed ? "CREATE INDEX tv ON t(v);" : ""));
        const std::vector<std::string> pages =
            Query(in, std::string("SELECT pageno FROM dbstat WHERE name='t' AND pagetype='") +
                          (leaf ? "leaf" : "internal") + "' AND path <> '/' ORDER BY pageno;");
        QVERIFY(!pages.empty());
        const int64_t victim = std::stoll(pages[pages.size() / 2]);
        {
            QFile f(QString::fromStdString(in));
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek((victim - 1) * 1024));
            f.write(QByteArray(1024, leaf ? '\0' : 'Z'));
        }
        const QByteArray before = Digest(QString::fromStdString(in));
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        QVERIFY(RunJob(s, v).ran);
        QCOMPARE(Digest(QString::fromStdString(in)), before);
        const TableReport* t = nullptr;
        for (const TableReport& r : s.report)
            t = r.name == "t" ? &r : t;
        QVERIFY(t);
        const std::string& closing = v.messages.back();
        const std::string report = v.log.substr(v.log.rfind("Loss report"));
        if (verdict == "whole") {
            QCOMPARE(QueryOne(out, "SELECT count(*) FROM t;"), std::string("20000"));
            QVERIFY2(t->lost.empty() && !t->rowsKnownLost, report.c_str());
            QVERIFY2(closing.find("lost") == std::string::npos, closing.c_str());
        } else if (verdict == "unsure") {
            QVERIFY2(!t->rowsKnownLost && !t->lost.empty(), report.c_str());
            QVERIFY2(t->lost[0].find("may be incomplete") != std::string::npos, t->lost[0].c_str());
            QVERIFY2(closing.find("no row is known to be lost") != std::string::npos,
                     closing.c_str());
        } else {
            QVERIFY2(t->rowsKnownLost, report.c_str());
            QVERIFY2(closing.find("lost or damaged") != std::string::npos, closing.c_str());
            if (indexed)
                QVERIFY2(
                    t->lost[0].find(std::to_string(20000 - std::stoll(QueryOne(
                                                               out, "SELECT count(*) FROM t;"))) +
                                    " rows its indexes name lost") != std::string::npos,
                    t->lost[0].c_str());
        }
    }

    // A table without rowids has no ranges to count: a page the walk refuses while
    // SQLite read the table without a failure loses nothing known ("may be incomplete");
    // a page whose bytes are gone (zeroed: SQLite fails on it too) has lost its rows.
    void tablesWithoutRowidsTellTheTruth_data() {
        QTest::addColumn<bool>("zeroed");  // the leaf zeroed, else one cell pointer zeroed
        QTest::newRow("a cell pointer zeroed, rows back") << false;
        QTest::newRow("a leaf zeroed") << true;
    }
    void tablesWithoutRowidsTellTheTruth() {
        QFETCH(bool, zeroed);
        const std::string tag = zeroed ? "w-zeroed" : "w-pointer";
        const auto in = Path(tag + ".db"), out = Path(tag + "-out.db");
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE w(k TEXT PRIMARY KEY, v INT) WITHOUT ROWID;"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
             " INSERT INTO w SELECT printf('key %05d', i), i FROM n;");
        const std::vector<std::string> leaves = Query(
            in, "SELECT pageno FROM dbstat WHERE name='w' AND pagetype='leaf' ORDER BY path;");
        const int64_t victim = std::stoll(leaves[leaves.size() / 2]);
        {
            QFile f(QString::fromStdString(in));
            QVERIFY(f.open(QIODevice::ReadWrite));
            // The leaf whole, or its third cell pointer (the header is 8 bytes).
            QVERIFY(f.seek((victim - 1) * 1024 + (zeroed ? 0 : 8 + 2 * 2)));
            f.write(QByteArray(zeroed ? 1024 : 2, '\0'));
        }
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        QVERIFY(RunJob(s, v).ran);
        const TableReport* t = nullptr;
        for (const TableReport& r : s.report)
            t = r.name == "w" ? &r : t;
        QVERIFY(t);
        const std::string report = v.log.substr(v.log.rfind("Loss report"));
        const std::string& closing = v.messages.back();
        QVERIFY2(!t->lost.empty(), report.c_str());
        if (zeroed) {
            QVERIFY2(t->rowsKnownLost, report.c_str());
            QVERIFY2(closing.find("lost or damaged") != std::string::npos, closing.c_str());
            return;
        }
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM w;"), std::string("3000"));
        QVERIFY2(!t->rowsKnownLost && t->lost[0].find("may be incomplete") != std::string::npos,
                 report.c_str());
        QVERIFY2(closing.find("no row is known to be lost") != std::string::npos, closing.c_str());
    }
};

QTEST_GUILESS_MAIN(TestLossReport)
#include "test_lossreport.moc"

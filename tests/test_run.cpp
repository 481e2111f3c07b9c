// The recovery run on real files: log, error counting, aborts, transactions, threads.
#include <sqlite3.h>

#include <QRegularExpression>
#include <QtTest>

#include <thread>

#include "FaultVfs.h"
#include "Fixtures.h"
#include "run/DBModule.h"
#include "run/RecoveryRun.h"
#include "run/Steps.h"
#include "session/OutputClaim.h"
#include "session/Text.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

std::string Rows(int n, int pageSize = 1024) {
    return "PRAGMA page_size=" + std::to_string(pageSize) +
           "; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
           std::to_string(n) + ") INSERT INTO t SELECT i, printf('row %06d', i) FROM n;";
}

// The leaf of table t that holds row identifier `id` (identifiers 1..N, no gaps),
// and the first and last identifiers stored on it.
struct LeafSpan {
    int64_t page, first, last;
};
LeafSpan LeafHolding(const std::string& path, const std::string& table, int64_t id) {
    int64_t first = 1;
    for (const Leaf& leaf : LeafPages(path, table)) {
        if (id < first + leaf.cells)
            return {leaf.page, first, first + leaf.cells - 1};
        first += leaf.cells;
    }
    qFatal("no leaf holds %lld", static_cast<long long>(id));
}

QString Normalised(const std::string& log) {
    QString s = QString::fromStdString(log);
    s.replace(QRegularExpression("\\d*\\.\\d\\d seconds"), "T seconds");
    return s;
}

}  // namespace

class TestRun : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }

    // Step 1 on `in` and `out`, then the run over `list` (the caller's tables list).
    void RunList(RecoverySession& s, RecordingView& v, const std::string& in,
                 const std::string& out, const PlainTablesList& list) {
        s.f1 = in;
        s.f2 = out;
        const auto before = DigestsWithSidecars(QString::fromStdString(in));
        QVERIFY(SanityCheckStep1(s, v, ""));
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        if (v.finishScheduled)
            ThreadFinished(s, v);
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(in)), before);
        QVERIFY(!s.db1->IsConnected());
        QVERIFY(!s.db2->IsConnected());
    }

    PlainTablesList ListOf(const std::string& in) {
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("scratch.db");
        PlainTablesList list;
        if (!SanityCheckStep1(s, v, "") || !SetUpTablesListBox(s, list, v))
            qFatal("analysis failed");
        return list;
    }

  private slots:
    void cleanRunLogsEveryStep() {
        const auto in = Path("clean.db");
        Exec(in,
             "CREATE TABLE a(id INTEGER PRIMARY KEY, v); INSERT INTO a VALUES (1,'x'),(2,'y');"
             "CREATE TABLE b(v); INSERT INTO b VALUES ('only');");
        RecoverySession s;
        RecordingView v;
        RunList(s, v, in, Path("clean-out.db"), ListOf(in));
        const QString expected =
            "Database recovering started...\n\n"
            "Recovering table: a\nMaximum rowid value: 2\n"
            "Table declaration: CREATE TABLE a(id INTEGER PRIMARY KEY, v)\n"
            "Deep scan of table a...\n"
            "Table recovered in T seconds.\n\n\n"
            "Recovering table: b\nMaximum rowid value: 1\nTable declaration: CREATE TABLE b(v)\n"
            "Deep scan of table b...\n"
            "Table recovered in T seconds.\n\n\n"
            "\nLoss report:\n  a: 2 rows written\n  b: 1 rows written\n"
            "\nDatabase recovering finished in T seconds.\n";
        QCOMPARE(Normalised(v.log), expected);
        QCOMPARE(v.finishScheduled, 1);
        QCOMPARE(s.errorCount, 0);
        QVERIFY(!v.errorIndicatorVisible);
        QCOMPARE(v.messages.size(), size_t(1));
        QVERIFY(
            QString::fromStdString(v.messages[0]).startsWith("Database recovering completed in "));
        QVERIFY(v.nextEnabled);
        QCOMPARE(QueryOne(Path("clean-out.db"), "SELECT group_concat(v) FROM a;"),
                 std::string("x,y"));
    }

    // The run hands its view only what is new in the log. A view that keeps the whole
    // text (the default) starts it over for the next run; the command line prints it as
    // it comes. Each ends with the log of its own run, and nothing more.
    void everyViewHasItsRunsWholeLog() {
        const auto in = Path("log.db");
        Exec(in, Rows(30) + "CREATE TABLE u(v); INSERT INTO u VALUES ('only');");
        RecoverySession first, second;
        RecordingView v;
        RunList(first, v, in, Path("log-first-out.db"), ListOf(in));
        const QString once = Normalised(v.log);
        QVERIFY2(once.startsWith("Database recovering started...\n") &&
                     once.endsWith("\nDatabase recovering finished in T seconds.\n"),
                 qPrintable(once));
        QVERIFY(once.contains("  t: 30 rows written\n  u: 1 rows written\n"));
        RunList(second, v, in, Path("log-second-out.db"), ListOf(in));
        QCOMPARE(Normalised(v.log), once);
        const CliResult cli =
            RunCli({QString::fromStdString(in), QString::fromStdString(Path("log-cli-out.db"))});
        QCOMPARE(cli.code, 0);
        QCOMPARE(Normalised(cli.out.toStdString()), once);
    }

    void largestIdentifierIsReadAsTyped_data() {
        QTest::addColumn<QString>("cell");
        QTest::addColumn<qint64>("value");
        QTest::newRow("decimal") << "1200" << qint64(1200);
        QTest::newRow("fraction truncated") << "12.9" << qint64(12);
        QTest::newRow("negative") << "-5" << qint64(-5);
        QTest::newRow("zero") << "0" << qint64(100000);
        QTest::newRow("not a number") << "abc" << qint64(100000);
        QTest::newRow("N/A") << "N/A" << qint64(100000);
        QTest::newRow("leading number") << "75 rows" << qint64(75);
    }
    void largestIdentifierIsReadAsTyped() {
        QFETCH(QString, cell);
        QFETCH(qint64, value);
        PlainTablesList list;
        list.AddRow("t", cell.toStdString(), "CREATE TABLE t(v)");
        SanityCheckStep2(list);
        RecoverySession s;
        SetUpPreRecover(s, list);
        QCOMPARE(s.count, 0);
        QCOMPARE(s.rvalues.at(0), value);
    }

    void negativeLargestCreatesTableWithoutProbing() {
        const auto in = Path("neg.db");
        Exec(in, "CREATE TABLE t(v); INSERT INTO t VALUES (1);");
        PlainTablesList list;
        list.AddRow("t", "-5", "CREATE TABLE t(v)");
        RecoverySession s;
        RecordingView v;
        RunList(s, v, in, Path("neg-out.db"), list);
        QVERIFY(v.log.find("Maximum rowid value: -5\n") != std::string::npos);
        QVERIFY(v.log.find("Table recovered in ") != std::string::npos);
        QCOMPARE(QueryOne(Path("neg-out.db"), "SELECT count(*) FROM t;"), std::string("0"));
    }

    void progressLinesEvery12000() {
        const auto in = Path("progress.db");
        Exec(in, Rows(30000));
        Exec(in,
             "CREATE TABLE u(v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
             "WHERE i<12000) "
             "INSERT INTO u SELECT i FROM n;");
        // The identifier 24000 cannot be read: its line is left out, the rest of its leaf too.
        const LeafSpan bad = LeafHolding(in, "t", 24000);
        FaultVfs::Install();
        FaultVfs::FailPage("progress.db", bad.page, 1024, FaultVfs::kEio);
        RecoverySession s;
        RecordingView v;
        RunList(s, v, in, Path("progress-out.db"), ListOf(in));
        FaultVfs::Uninstall();
        // Lines count rows read against the rows the table's pages hold (those of the
        // unreadable leaf cannot be counted); a table of 12000 rows gives none.
        const int64_t lost = bad.last - bad.first + 1;
        const QString log = QString::fromStdString(v.log);
        const QString of = "/" + QString::number(30000 - lost) + " records\n";
        QCOMPARE(log.count("Recovered 12000" + of), 1);
        QCOMPARE(log.count("Recovered 24000" + of), 1);
        QCOMPARE(log.count("Recovered "), 2);
        QCOMPARE(log.count("/12000 records"), 0);
        QCOMPARE(s.errorCount, lost + 1);  // each identifier, and the page in the deep scan
        QCOMPARE(QueryOne(Path("progress-out.db"), "SELECT count(*) FROM t;"),
                 std::to_string(30000 - lost));
        QCOMPARE(QueryOne(Path("progress-out.db"), "SELECT count(*) FROM u;"),
                 std::string("12000"));
    }

    // Small tables are read and written on one thread, large ones (4096 identifiers
    // and more) read ahead on a second: both must give the same outcome.
    void unreadablePageCostsOnlyItsRows_data() {
        QTest::addColumn<int>("rc");
        QTest::addColumn<int>("rows");
        QTest::newRow("EIO") << FaultVfs::kEio << 2000;
        QTest::newRow("other I/O error") << FaultVfs::kOtherIoError << 2000;
        QTest::newRow("EIO, read ahead") << FaultVfs::kEio << 9000;
    }
    void unreadablePageCostsOnlyItsRows() {
        QFETCH(int, rc);
        QFETCH(int, rows);
        const auto in = Path("eio.db");
        QFile::remove(QString::fromStdString(in));
        Exec(in, Rows(rows));
        const LeafSpan bad = LeafHolding(in, "t", 1000);
        FaultVfs::Install();
        FaultVfs::FailPage("eio.db", bad.page, 1024, rc);
        RecoverySession s;
        RecordingView v;
        const auto out = Path("eio-out.db");
        RunList(s, v, in, out, ListOf(in));
        FaultVfs::Uninstall();
        const int64_t lost = bad.last - bad.first + 1;
        QVERIFY(lost > 1);
        // Each identifier that failed, and the page as the deep scan found it.
        QCOMPARE(s.errorCount, lost + 1);
        QVERIFY(!s.DBIsUnrecoverable);
        QVERIFY(v.errorIndicatorVisible);
        QCOMPARE(v.errorLabel, "Errors: " + std::to_string(lost + 1));
        const std::string rowids =
            "rowids " + std::to_string(bad.first) + " to " + std::to_string(bad.last);
        const std::string page = "page " + std::to_string(bad.page) + " unreadable";
        const std::string range = rowids + " lost: " + page;
        // The walk says what it could not read; the loss report, what is lost.
        QVERIFY2(v.log.find("Deep scan: " + rowids + " could not all be read: " + page + ".\n") !=
                     std::string::npos,
                 v.log.c_str());
        QVERIFY(v.log.find("  t: " + std::to_string(rows - lost) + " rows written; " + range +
                           "\n") != std::string::npos);
        QCOMPARE(v.messages.back(),
                 "Database recovering completed with " + std::to_string(lost + 1) + " errors.\n\n" +
                     std::to_string(rows - lost) +
                     " rows were recovered. Rows of 1 table are lost or damaged: the loss report "
                     "at the end of the log says which.\n\nThe recovered database is " +
                     out + ".");
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM t;"), std::to_string(rows - lost));
        QCOMPARE(
            QueryOne(out, "SELECT count(*) FROM t WHERE id BETWEEN " + std::to_string(bad.first) +
                              " AND " + std::to_string(bad.last) + ";"),
            std::string("0"));
        QCOMPARE(QueryOne(out, "SELECT v FROM t WHERE id = 2000;"), std::string("row 002000"));
        QCOMPARE(QueryOne(out, "SELECT max(id) FROM t;"), std::to_string(rows));
    }

    // A table whose largest identifier is huge (2^40 here; 2^62 happens) is not stepped
    // through identifier by identifier: gaps between rows pass as one, and identifiers on
    // pages the walk found unreadable fail as one range, each of them counted. Without
    // that, the run would go on for days. The largest identifier SQLite allows (2^63 - 1)
    // ends the table like any other.
    void hugeIdentifiersAreNotSteppedThrough_data() {
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<qint64>("huge");
        QTest::newRow("healthy") << false << qint64(int64_t{1} << 40);
        QTest::newRow("last leaf unreadable") << true << qint64(int64_t{1} << 40);
        QTest::newRow("healthy, largest identifier") << false << qint64(INT64_MAX);
        QTest::newRow("last leaf unreadable, largest identifier") << true << qint64(INT64_MAX);
    }
    void hugeIdentifiersAreNotSteppedThrough() {
        QFETCH(bool, damaged);
        QFETCH(qint64, huge);
        const int64_t kHuge = huge;
        const auto in = Path("huge.db");
        QFile::remove(QString::fromStdString(in));
        Exec(in, Rows(3000) + "INSERT INTO t VALUES (" + std::to_string(kHuge) + ", 'far');");
        const auto leaves = LeafPages(in, "t");
        const int64_t lastLeafRows = leaves.back().cells;
        const PlainTablesList list = ListOf(in);  // the largest as the healthy file gives it
        FaultVfs::Install();
        if (damaged)
            FaultVfs::FailPage("huge.db", leaves.back().page, 1024, FaultVfs::kEio);
        RecoverySession s;
        RecordingView v;
        const auto out = Path("huge-out.db");
        RunList(s, v, in, out, list);
        FaultVfs::Uninstall();
        QVERIFY(!s.DBIsUnrecoverable);
        // Progress counts rows, not identifiers: 3001 rows give no progress line, however
        // far apart their identifiers lie.
        QVERIFY2(v.log.find("Recovered ") == std::string::npos, v.log.c_str());
        if (!damaged) {
            QCOMPARE(s.errorCount, 0);
            QCOMPARE(QueryOne(out, "SELECT count(*), max(id) FROM t;"),
                     "3001|" + std::to_string(kHuge));
            return;
        }
        // Every identifier from the first on the lost leaf to the largest failed.
        const int64_t firstLost = 3000 - (lastLeafRows - 1) + 1;
        QCOMPARE(QueryOne(out, "SELECT count(*), max(id) FROM t;"),
                 std::to_string(firstLost - 1) + "|" + std::to_string(firstLost - 1));
        QVERIFY2(s.errorCount >= kHuge - firstLost + 1, std::to_string(s.errorCount).c_str());
        QVERIFY(v.log.find("rowids from " + std::to_string(firstLost) + " on lost: page " +
                           std::to_string(leaves.back().page) + " unreadable") !=
                std::string::npos);
    }

    // Two tables that each lose nearly 2^63 identifiers: the error count stops at the
    // largest it can hold, and never wraps round to a count that reads as no error.
    void errorCountDoesNotWrapRound() {
        const auto in = Path("twohuge.db");
        QFile::remove(QString::fromStdString(in));
        const std::string top = std::to_string(INT64_MAX);
        Exec(in, Rows(3000) + "INSERT INTO t VALUES (" + top +
                     ", 'far'); CREATE TABLE u(id INTEGER PRIMARY KEY, v TEXT);"
                     "INSERT INTO u SELECT * FROM t;");
        const PlainTablesList list = ListOf(in);
        FaultVfs::Install();
        for (const char* table : {"t", "u"})
            FaultVfs::FailPage("twohuge.db", LeafPages(in, table).back().page, 1024,
                               FaultVfs::kEio);
        RecoverySession s;
        RecordingView v;
        RunList(s, v, in, Path("twohuge-out.db"), list);
        FaultVfs::Uninstall();
        QVERIFY(!s.DBIsUnrecoverable);
        QCOMPARE(s.errorCount, INT64_MAX);
        QCOMPARE(v.errorLabel, "Errors: " + top);
        QVERIFY(ClosingMessage(s).rfind("Database recovering completed with " + top + " errors.",
                                        0) == 0);
    }

    // A page SQLite calls corrupt no longer ends the run: SQLite's reading of that table
    // stops there, and the deep scan brings back every row on the other pages.
    void corruptPageCostsOnlyItsRows_data() {
        QTest::addColumn<int>("rows");
        QTest::newRow("one thread") << 2000;
        QTest::newRow("read ahead") << 9000;
    }
    void corruptPageCostsOnlyItsRows() {
        QFETCH(int, rows);
        const auto in = Path("corrupt.db");
        QFile::remove(QString::fromStdString(in));
        Exec(in, Rows(rows) + "CREATE TABLE z(v); INSERT INTO z VALUES (1);");
        const LeafSpan bad = LeafHolding(in, "t", 1500);
        WriteBytes(in, (bad.page - 1) * 1024, QByteArray(16, '\x7f'));  // not a b-tree page
        RecoverySession s;
        RecordingView v;
        const auto out = Path("corrupt-out.db");
        RunList(s, v, in, out, ListOf(in));
        QVERIFY(!s.DBIsUnrecoverable);
        const int64_t lost = bad.last - bad.first + 1;
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM t;"), std::to_string(rows - lost));
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM t WHERE v <> printf('row %06d', id);"),
                 std::string("0"));
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM z;"), std::string("1"));
        QVERIFY(v.log.find("ERROR: Reading table t stopped: the database disk image is "
                           "malformed.\n") != std::string::npos);
        QVERIFY(v.log.find("Deep scan: " + std::to_string(rows - bad.first + 1 - lost) +
                           " rows added.\n") != std::string::npos);
        QVERIFY(v.log.find("lost: page " + std::to_string(bad.page) + " not a valid table page") !=
                std::string::npos);
        QCOMPARE(s.errorCount, 2);  // SQLite's stop, and the page in the deep scan
    }

    // A row the deep scan finds that the table refuses (here a CHECK the data breaks) is
    // not dropped: it is kept in the side table with SQLite's reason, and counted.
    void rowsTheTableRefusesAreKeptAside() {
        const auto in = Path("refuse.db");
        Exec(in, Rows(2000) +
                     "UPDATE t SET v = 'bad' WHERE id = 1800; PRAGMA writable_schema=ON;"
                     "UPDATE sqlite_master SET sql = 'CREATE TABLE t(id INTEGER PRIMARY KEY, "
                     "v TEXT CHECK (v <> ''bad''))' WHERE name = 't';");
        const LeafSpan bad = LeafHolding(in, "t", 1000);
        QVERIFY(bad.last < 1800);
        WriteBytes(in, (bad.page - 1) * 1024, QByteArray(16, '\x7f'));  // SQLite stops there
        RecoverySession s;
        RecordingView v;
        const auto out = Path("refuse-out.db");
        RunList(s, v, in, out, ListOf(in));
        QVERIFY(!s.DBIsUnrecoverable);
        QVERIFY2(v.log.find("ERROR: Unable to write row 1800 of table t found by the deep scan: "
                            "CHECK constraint failed") != std::string::npos,
                 v.log.c_str());
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM t WHERE id = 1800;"), std::string("0"));
        QCOMPARE(
            QueryOne(out, "SELECT reason, candidates, row_id, c1 FROM lost_and_found;"),
            std::string("refused by its table: CHECK constraint failed: v <> 'bad'|t|1800|bad"));
        QCOMPARE(s.sideTable, std::string("lost_and_found"));
        QVERIFY(v.log.find("  lost_and_found: 1 rows that could not be placed (refused by its "
                           "table: CHECK constraint failed: v <> 'bad': 1)\n") !=
                std::string::npos);
    }

    // Rows found on pages no tree reached are written as the copy writes rows: foreign
    // keys are not enforced, so a row whose parent row is gone still reaches its table.
    void orphanRowsAreNotRefusedForMissingParents() {
        const auto in = Path("orphan-fk.db");
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE p(id INTEGER PRIMARY KEY);"
             "INSERT INTO p VALUES (1);"
             "CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id), v TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500)"
             "INSERT INTO c SELECT i, CASE WHEN i % 2 THEN 1 ELSE 999 END, printf('%040d', i) "
             "FROM n;");
        const int64_t root =
            std::stoll(QueryOne(in, "SELECT rootpage FROM sqlite_master WHERE name='c';"));
        QVERIFY(LeafPages(in, "c").size() > 2);
        WriteBytes(in, (root - 1) * 1024, QByteArray(16, '\x7f'));  // the leaves are orphans
        RecoverySession s;
        RecordingView v;
        const auto out = Path("orphan-fk-out.db");
        RunList(s, v, in, out, ListOf(in));
        QVERIFY(!s.DBIsUnrecoverable);
        QCOMPARE(QueryOne(out, "SELECT count(*), sum(pid = 999) FROM c;"), std::string("500|250"));
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM sqlite_master WHERE name = 'lost_and_found';"),
                 std::string("0"));
        QVERIFY2(v.log.find("  c: 500 rows written (500 by the deep scan); from pages no tree "
                            "reached: 500 high confidence") != std::string::npos,
                 v.log.c_str());
    }

    // Page 1 cannot be read at all: the run says the header is unreadable (not damaged),
    // and every row of the other pages comes back into a table of its own.
    void unreadableFirstPageIsSaidUnreadable() {
        const auto in = Path("page1.db");
        Exec(in, Rows(300));
        FaultVfs::Install();
        FaultVfs::FailPage("page1.db", 1, 1024, FaultVfs::kEio);
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("page1-out.db");
        const JobResult r = RunJob(s, v);
        FaultVfs::Uninstall();
        QVERIFY(r.ran);
        QVERIFY(s.headerFromPages);
        QVERIFY2(v.log.find("WARNING: The database header (the file's first 100 bytes) cannot be "
                            "used: the database header is unreadable. The pages were read with "
                            "what they tell:\n") != std::string::npos,
                 v.log.c_str());
        int64_t rows = 0;
        for (const auto& [table, n] : s.ownTables)
            rows += n;
        QCOMPARE(rows, int64_t(300));
    }

    // Rows found on pages no tree reached past the largest rowid typed for their table
    // are not written, and the log says how many, as it does for the table's own walk.
    void orphanRowsPastATypedLargestAreCounted() {
        const auto in = Path("orphan-bound.db");
        Exec(in, Rows(500));
        const int64_t root =
            std::stoll(QueryOne(in, "SELECT rootpage FROM sqlite_master WHERE name='t';"));
        WriteBytes(in, (root - 1) * 1024, QByteArray(16, '\x7f'));  // the leaves are orphans
        PlainTablesList list = ListOf(in);
        list.SetCell(0, 1, "300");
        RecoverySession s;
        RecordingView v;
        const auto out = Path("orphan-bound-out.db");
        RunList(s, v, in, out, list);
        QCOMPARE(QueryOne(out, "SELECT count(*), max(id) FROM t;"), std::string("300|300"));
        QVERIFY2(v.log.find("Deep scan: 200 rows found on pages no tree reached past the largest "
                            "rowid typed for their table not written.\n") != std::string::npos,
                 v.log.c_str());
    }

    // Without a usable header SQLite reads no table: a table the deep scan cannot read
    // either (here its root page is gone from its record) is said and counted, never
    // left empty in silence.
    void tableNeitherCanReadIsCounted() {
        const auto in = Path("noroot.db");
        Exec(in, Rows(100) +
                     "CREATE TABLE u(v); INSERT INTO u VALUES (1); PRAGMA writable_schema=ON;"
                     "UPDATE sqlite_master SET rootpage = 0 WHERE name = 'u';");
        WriteBytes(in, 0, QByteArray(100, '\0'));
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("noroot-out.db");
        QVERIFY(RunJob(s, v).ran);
        QVERIFY(s.headerFromPages);
        QCOMPARE(QueryOne(s.f2, "SELECT count(*) FROM t;"), std::string("100"));
        QVERIFY2(v.log.find("Deep scan: not possible for table u: its root page cannot be "
                            "found.\n") != std::string::npos,
                 v.log.c_str());
        QCOMPARE(s.errorCount, 2);  // u, and its row kept in a table of its own
    }

    // A table whose name is also a column of SQLite's own table-information functions
    // ("name", "type", "arg", "schema"), or begins like SQLite's own tables without being
    // one, is read by the deep scan like any other.
    void deepScanReadsTablesWhateverTheirName_data() {
        QTest::addColumn<QString>("table");
        for (const char* name : {"plain", "name", "type", "arg", "schema", "sqlite3data"})
            QTest::newRow(name) << QString(name);
    }
    void deepScanReadsTablesWhateverTheirName() {
        QFETCH(QString, table);
        const std::string name = table.toStdString();
        const auto in = Path("named.db");
        QFile::remove(QString::fromStdString(in));
        Exec(in, Rows(2000) + "ALTER TABLE t RENAME TO \"" + name + "\";");
        const LeafSpan bad = LeafHolding(in, name, 1000);
        WriteBytes(in, (bad.page - 1) * 1024, QByteArray(16, '\x7f'));  // SQLite stops there
        RecoverySession s;
        RecordingView v;
        const auto out = Path("named-out.db");
        RunList(s, v, in, out, ListOf(in));
        QVERIFY2(v.log.find("Deep scan: " + std::to_string(2000 - bad.last) + " rows added.\n") !=
                     std::string::npos,
                 v.log.c_str());
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM \"" + name + "\";"),
                 std::to_string(2000 - (bad.last - bad.first + 1)));
    }

    // A file cut off after a page: SQLite refuses even its schema (root pages lie past
    // the end), so the tables are listed from the pages, and every row before the cut
    // comes back exactly, with the loss named.
    void cutOffFileGivesBackEveryRowBeforeTheCut() {
        const auto in = Path("cut.db");
        Exec(in, Rows(3000) + "CREATE TABLE late(v); INSERT INTO late VALUES ('after');");
        const auto leaves = LeafPages(in, "t");
        const int64_t keep = leaves[leaves.size() / 2].page;
        QFile::resize(QString::fromStdString(in), keep * 1024);
        int64_t before = 0;
        for (const Leaf& leaf : leaves)
            before += leaf.page <= keep ? leaf.cells : 0;
        RecoverySession s;
        RecordingView v;
        const auto out = Path("cut-out.db");
        s.f1 = in;
        s.f2 = out;
        const JobResult r = RunJob(s, v);
        QVERIFY(r.ran);
        QVERIFY(!s.DBIsUnrecoverable);
        QVERIFY(s.schemaFromPages);
        QVERIFY(v.log.find("WARNING: SQLite cannot read the schema; the tables were found on the "
                           "file's pages.\n") != std::string::npos);
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM t;"), std::to_string(before));
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM t WHERE v <> printf('row %06d', id);"),
                 std::string("0"));
        QVERIFY(v.log.find("lost: file cut off after page " + std::to_string(keep)) !=
                std::string::npos);
    }

    // When nothing at all can be salvaged, the output is deleted as before.
    void nothingSalvagedDeletesOutput() {
        const auto in = Path("hopeless.db");
        Exec(in, "PRAGMA page_size=1024; CREATE TABLE t(v); INSERT INTO t VALUES (1),(2);");
        const int64_t root =
            std::stoll(QueryOne(in, "SELECT rootpage FROM sqlite_master WHERE name='t';"));
        WriteBytes(in, (root - 1) * 1024, QByteArray(16, '\x7f'));
        RecoverySession s;
        RecordingView v;
        const auto out = Path("hopeless-out.db");
        RunList(s, v, in, out, ListOf(in));
        QVERIFY(s.DBIsUnrecoverable);
        QVERIFY(!QFile::exists(QString::fromStdString(out)));
        QVERIFY(QString::fromStdString(v.log).endsWith(
            "Nothing could be salvaged: no row of any table could be read.\n\n"
            "Database recovering aborted.\n"));
        QVERIFY(
            QString::fromStdString(v.messages.back())
                .startsWith("Database is severely corrupted and cannot be recovered.\n\n"
                            "The recovery process has been interrupted.\n\n"
                            "Try to use the .recover option in the official SQLite cli. More at "));
    }

    void corruptOutputAbortsAtCreate() {
        const auto in = Path("create.db");
        Exec(in, "CREATE TABLE t(v); INSERT INTO t VALUES (1);");
        const auto out = Path("create-out.db");
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        QVERIFY(SanityCheckStep1(s, v, ""));
        // Replace the new output (written under its temporary name until the run ends)
        // with one whose schema page is damaged.
        const std::string part = OutputClaim::PartFileOf(out);
        s.db2->Close();
        Exec(part, "CREATE TABLE x(a); CREATE TABLE y(b);");
        WriteBytes(part, 100, QByteArray(8, '\x7f'));
        QVERIFY(s.db2->Connect());
        PlainTablesList list;
        list.AddRow("t", "1", "CREATE TABLE t(v)");
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        ThreadFinished(s, v);
        QVERIFY(s.DBIsUnrecoverable);
        QVERIFY(!QFile::exists(QString::fromStdString(out)));
        QVERIFY(!QFile::exists(QString::fromStdString(part)));
    }

    void rejectedRowsAreLoggedAndCounted() {
        const auto in = Path("reject.db");
        Exec(in,
             "CREATE TABLE t(v); INSERT INTO t(rowid, v) VALUES (1,'x'),(2,'x'),(3,'y'),(9,'z');");
        PlainTablesList list;
        list.AddRow("t", "12", "CREATE TABLE t(v UNIQUE)");  // the output refuses the duplicate
        RecoverySession s;
        RecordingView v;
        const auto out = Path("reject-out.db");
        RunList(s, v, in, out, list);
        QCOMPARE(s.errorCount, 1);  // gaps and identifiers past the end count nothing
        QVERIFY2(v.log.find(
                     "ERROR: Unable to write row 2 of table t: UNIQUE constraint failed: t.v\n") !=
                     std::string::npos,
                 v.log.c_str());
        QCOMPARE(QueryOne(out, "SELECT group_concat(v) FROM t;"), std::string("x,y,z"));
    }

    void failedTablesAreCountedAndTheNextCommits() {
        const auto in = Path("skip.db");
        Exec(in, "CREATE TABLE c(v); INSERT INTO c VALUES (1),(2);");
        PlainTablesList list;
        list.AddRow("a", "1", "CREATE TABLE a(");  // does not execute
        list.AddRow("b", "1", "CREATE TABLE b(");
        list.AddRow("e", "1", "");  // no stored statement
        list.AddRow("c", "2", "CREATE TABLE c(v)");
        RecoverySession s;
        RecordingView v;
        const auto out = Path("skip-out.db");
        RunList(s, v, in, out, list);
        QCOMPARE(s.errorCount, 3);
        QVERIFY(v.log.find("ERROR: Unable to retrieve CREATE TABLE sql statement for table e\n") !=
                std::string::npos);
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM c;"), std::string("2"));
        QVERIFY(v.messages.back().rfind("Database recovering completed with 3 errors.\n\n", 0) ==
                0);
    }

    // A crafted file whose stored CREATE text carries more statements: none of it runs;
    // the table counts as an error, nothing else is touched, and its row is kept aside
    // (the side table counts as one more error).
    void storedStatementRunsAsOneStatement() {
        const auto in = Path("inject.db");
        const auto victim = Path("victim.db");
        const std::string tail = "; ATTACH '" + victim + "' AS p; CREATE TABLE p.z(a)";
        Exec(in,
             "CREATE TABLE t(a); INSERT INTO t VALUES (1); CREATE TABLE ok(b);"
             "INSERT INTO ok VALUES (2); PRAGMA writable_schema=ON;"
             "UPDATE sqlite_master SET sql = sql || " +
                 SQLiteEscape(tail) + " WHERE name='t';");
        QCOMPARE(QueryOne(in, "PRAGMA integrity_check;"), std::string("ok"));
        RecoverySession s;
        RecordingView v;
        const auto out = Path("inject-out.db");
        RunList(s, v, in, out, ListOf(in));
        QVERIFY(!QFileInfo::exists(QString::fromStdString(victim)));
        QCOMPARE(s.errorCount, 2);
        QVERIFY(v.log.find("ERROR: Unable to create table t: more than one statement") !=
                std::string::npos);
        QCOMPARE(QueryOne(out,
                          "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                          "ORDER BY name);"),
                 std::string("lost_and_found,ok"));
        QCOMPARE(QueryOne(out, "SELECT b FROM ok;"), std::string("2"));
        QCOMPARE(QueryOne(out, "SELECT reason, candidates, row_id, c0 FROM lost_and_found;"),
                 std::string("its table could not be created|t|1|1"));
        QVERIFY(v.log.find("\n  t: not recovered; 1 rows kept in lost_and_found\n") !=
                std::string::npos);
    }

    void tablesWithoutRowidAreScanned() {
        const auto in = Path("wr.db");
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
             "INSERT INTO w SELECT printf('key%05d', i), i FROM n;");
        RecoverySession s;
        RecordingView v;
        const auto out = Path("wr-out.db");
        RunList(s, v, in, out, ListOf(in));
        QCOMPARE(s.errorCount, 0);
        QCOMPARE(Query(out, "SELECT k, v FROM w;"), Query(in, "SELECT k, v FROM w;"));

        // An unreadable leaf ends the scan there: one error, the rows before it kept.
        const auto leaves = LeafPages(in, "w");
        QVERIFY(leaves.size() > 4);
        FaultVfs::Install();
        FaultVfs::FailPage("wr.db", leaves[3].page, 1024, FaultVfs::kEio);
        RecoverySession s2;
        RecordingView v2;
        RunList(s2, v2, in, Path("wr-out2.db"), ListOf(in));
        FaultVfs::Uninstall();
        // SQLite's scan ends at the unreadable leaf (one error); the deep scan brings back
        // every row of the other leaves and reports the leaf (one more).
        QCOMPARE(s2.errorCount, 2);
        const auto got = Query(Path("wr-out2.db"), "SELECT k, v FROM w ORDER BY k;");
        const auto all = Query(in, "SELECT k, v FROM w ORDER BY k;");
        QCOMPARE(int64_t(got.size()), int64_t(all.size()) - leaves[3].cells);
        QVERIFY(std::includes(all.begin(), all.end(), got.begin(), got.end()));
    }

    // A disk that fills up at a table's commit: the table is reported lost, never as
    // recovered, and the run goes on with the next table.
    void fullDiskAtCommitIsNotReportedAsRecovered() {
        const auto in = Path("full.db");
        Exec(in,
             "CREATE TABLE a(v); INSERT INTO a VALUES (1),(2); CREATE TABLE b(v);"
             "INSERT INTO b VALUES (3);");
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("full-out.db");
        const PlainTablesList list = ListOf(in);
        FaultVfs::Install();  // before the output opens: its file is the fault VFS's
        // The run writes the output under its temporary name.
        FaultVfs::FailWrites("full-out.db.rowmender-part", SQLITE_FULL);
        QVERIFY(SanityCheckStep1(s, v, ""));
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        FaultVfs::Uninstall();
        const QString log = QString::fromStdString(v.log);
        QCOMPARE(log.count("ERROR: Unable to commit table "), 2);
        QVERIFY(
            log.contains("ERROR: Unable to commit table a: database or disk is full\n"
                         "Table not recovered: its rows could not be saved.\n"));
        QVERIFY(!log.contains("Table recovered in"));
        QCOMPARE(s.errorCount, 2);
        QVERIFY(ClosingMessage(s).rfind("Database recovering completed with 2 errors.\n\n", 0) ==
                0);
        QVERIFY(log.contains("  a: not recovered\n  b: not recovered\n"));
    }

    // Whatever the run's thread throws while a table is read ahead (here: memory runs
    // out in the progress report) leaves the run as an exception, never as
    // std::terminate: the reading thread is stopped and joined on the way out.
    void exceptionDuringReadAheadLeavesTheRun() {
        const auto in = Path("throw.db");
        Exec(in, Rows(20000));
        struct ThrowingView : RecordingView {
            void ReportProgress(const TableProgress& p) override {
                if (p.rowsRead >= 8192)
                    throw std::bad_alloc();
            }
        } v;
        RecoverySession s;
        s.f1 = in;
        s.f2 = Path("throw-out.db");
        QVERIFY(SanityCheckStep1(s, v, ""));
        SetUpPreRecover(s, ListOf(in));
        bool thrown = false;
        std::thread worker([&] {
            try {
                DoRecover(s, v);
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
        });
        worker.join();
        QVERIFY(thrown);
        s.db1->Close();
        s.db2->Close();
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(in)).size(), 4);
    }

    void stopRequestEndsRunOnWorkerThread() {
        const auto in = Path("stop.db");
        Exec(in, Rows(20000));
        Exec(in, "CREATE TABLE a(v); INSERT INTO a VALUES (1),(2);");
        struct StoppingView : RecordingView {
            RecoverySession* session = nullptr;
            void ReportProgress(const TableProgress& p) override {
                if (p.table == "t" && p.rowsRead >= 4096)
                    session->stopRequested = true;
            }
        } v;
        // A stopped run is never saved: neither the tables committed before the stop
        // nor the unfinished file are left, and a file already at the output's name (a
        // recovery made earlier) stays as it was.
        QTemporaryDir folder;
        RecoverySession s;
        v.session = &s;
        s.f1 = in;
        s.f2 = folder.filePath("stop-out.db").toStdString();
        Exec(s.f2, "CREATE TABLE earlier(v); INSERT INTO earlier VALUES (1);");
        const QByteArray before = Digest(QString::fromStdString(s.f2));
        QVERIFY(SanityCheckStep1(s, v, ""));
        SetUpPreRecover(s, ListOf(in));
        std::thread worker([&] { DoRecover(s, v); });
        worker.join();
        QVERIFY(s.stopped);
        QCOMPARE(v.finishScheduled, 0);
        QVERIFY(!s.db1->IsConnected());
        QVERIFY(!s.db2->IsConnected());
        QVERIFY(v.log.find("Recovering table: a") != std::string::npos);  // committed before t
        QVERIFY(v.log.ends_with("Database recovering stopped: no output was saved.\n"));
        QCOMPARE(Listing(folder.path()), QStringList{"stop-out.db"});
        QCOMPARE(Digest(QString::fromStdString(s.f2)), before);
    }

    // A stop asked for while the rows of pages no tree reached are written ends the run
    // at the next row, not after the last group (one table each: thousands of them).
    void stopRequestEndsOrphanPlacement() {
        const auto in = Path("orphan-stop.db");
        Exec(in, Rows(500));
        const int64_t root =
            std::stoll(QueryOne(in, "SELECT rootpage FROM sqlite_master WHERE name='t';"));
        WriteBytes(in, (root - 1) * 1024, QByteArray(16, '\x7f'));  // the leaves are orphans
        RecoverySession s;
        StopOnLogView v(s, "table pages no tree reached");
        s.f1 = in;
        s.f2 = Path("orphan-stop-out.db");
        const PlainTablesList list = ListOf(in);
        QVERIFY(SanityCheckStep1(s, v, ""));
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        QVERIFY(s.stopped);
        QVERIFY(!s.db2->IsConnected());
        QVERIFY(!QFile::exists(QString::fromStdString(s.f2)));
        QVERIFY(!QFile::exists(QString::fromStdString(OutputClaim::PartFileOf(s.f2))));
    }

    void durationsUseTheMask_data() {
        QTest::addColumn<bool>("decimalComma");
        QTest::newRow("C locale") << false;
        QTest::newRow("decimal-comma locale") << true;
    }
    void durationsUseTheMask() {
        QFETCH(bool, decimalComma);
        std::unique_ptr<CommaLocale> locale;
        if (decimalComma) {
            locale = std::make_unique<CommaLocale>();
            if (!locale->Active())
                QSKIP(qPrintable(locale->WhyNot()));
        }
        QCOMPARE(LeadingNumber("2.5e4"), int64_t(25000));
        QCOMPARE(LeadingNumber("-12.9 rows"), int64_t(-12));
        QCOMPARE(LeadingNumber("1e400"), std::numeric_limits<int64_t>::max());
        QCOMPARE(LeadingNumber("1e-400"), int64_t(0));
        QCOMPARE(FormatDuration(0.5), std::string(".50"));
        QCOMPARE(FormatDuration(0.004), std::string(".00"));
        QCOMPARE(FormatDuration(12.345), std::string("12.35"));
        QCOMPARE(FormatDuration(1234567.0), std::string("1234567.00"));
    }
};

QTEST_GUILESS_MAIN(TestRun)
#include "test_run.moc"

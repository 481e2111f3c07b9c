// SQLite's copy of healthy tables in one statement against the row path: whole runs over
// healthy and damaged inputs, each run twice, compared output row for output row, report
// for report, log for log.
#include <sqlite3.h>

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

#include "FaultVfs.h"
#include "Fixtures.h"
#include "run/FastCopy.h"
#include "run/RecoveryRun.h"
#include "run/Steps.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

// Tables of every kind the copy in one statement takes: an INTEGER PRIMARY KEY with
// gaps wider than 64 progress lines, odd text, REALs and blobs; a table whose rowid no
// column holds (with rowids below 1, which probing never reaches: the deep scan adds
// them); one with more such rows than the deep scan's walk during the copy keeps for
// later; WITHOUT ROWID; a generated column.
const char* kTables =
    "PRAGMA page_size=1024;"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, r REAL, b BLOB);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000)"
    " INSERT INTO t SELECT i, CASE i % 5 WHEN 0 THEN CAST(X'61006200FF' AS TEXT)"
    " ELSE printf('row %06d', i) END, i / 7.0, randomblob(i % 9) FROM n WHERE i % 7 <> 0;"
    "INSERT INTO t VALUES (2000000, 'far', 1e308, NULL), (900000000, 'farther', -0.0, x'00');"
    "CREATE TABLE u(v, w);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6000)"
    " INSERT INTO u SELECT 'u' || i, i * 3 FROM n;"
    "DELETE FROM u WHERE rowid % 13 = 0;"
    "INSERT INTO u(rowid, v, w) VALUES (-5, 'negative', 1), (0, 'zero', 2);"
    "CREATE TABLE neg(v);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000)"
    " INSERT INTO neg(rowid, v) SELECT -i, i FROM n;"
    "INSERT INTO neg(rowid, v) VALUES (4200, 'positive');"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000)"
    " INSERT INTO w SELECT printf('key %05d', i), i FROM n;"
    "CREATE TABLE g(id INTEGER PRIMARY KEY, j TEXT, x AS (j || '!'), y INTEGER AS (id * 2) "
    "STORED);"
    "INSERT INTO g(id, j) VALUES (1, 'a'), (5, 'b'), (6, NULL);";

// The rows of every table of a database, each as its values' types and bytes, sorted.
std::vector<std::string> Rows(const std::string& path) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        qFatal("cannot open %s", path.c_str());
    std::vector<std::string> tables;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", -1,
                       &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    for (const std::string& table : tables) {
        const std::string quoted = "\"" + table + "\"";
        if (sqlite3_prepare_v2(db, ("SELECT _rowid_, * FROM " + quoted).c_str(), -1, &s, nullptr) !=
            SQLITE_OK)
            sqlite3_prepare_v2(db, ("SELECT * FROM " + quoted).c_str(), -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row = table;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const int type = sqlite3_column_type(s, i);
                const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
                row += " " + std::to_string(type) + ":" +
                       QByteArray(p, sqlite3_column_bytes(s, i)).toHex().toStdString();
            }
            rows.push_back(row);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    std::sort(rows.begin(), rows.end());
    return rows;
}

QString Normalised(const std::string& text) {
    QString s = QString::fromStdString(text);
    s.replace(QRegularExpression("\\d*\\.\\d\\d seconds"), "T seconds");
    return s;
}

// What the output session was asked to run: copies in one statement, and rollbacks.
struct Trace {
    int copies = 0;
    int transfers = 0;  // of those, SQLite's transfer of raw records
    int takenBack = 0;
};
int TraceStatement(unsigned, void* context, void*, void* text) {
    auto* trace = static_cast<Trace*>(context);
    const std::string sql = static_cast<const char*>(text);
    if (sql.starts_with("INSERT INTO main.") && sql.find(" SELECT ") != std::string::npos)
        ++trace->copies;
    if (sql.starts_with("INSERT INTO main.") && sql.find(" SELECT * FROM ") != std::string::npos)
        ++trace->transfers;
    if (sql.starts_with("ROLLBACK"))
        ++trace->takenBack;
    return 0;
}

struct Outcome {
    std::vector<std::string> rows;
    std::vector<std::string> report;
    int64_t errors = 0;
    QString log;
    QStringList messages;
    Trace trace;
};

}  // namespace

class TestFastCopy : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }

    // The whole job on `in`, the way the front ends run it, with or without the copy in
    // one statement. The input and its sidecars must come out unchanged.
    Outcome Recover(const std::string& in, const std::string& out, bool fast, int64_t clamp) {
        Outcome o;
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        const auto before = DigestsWithSidecars(QString::fromStdString(in));
        PlainTablesList list;
        if (!SanityCheckStep1(s, v, "") || !SetUpTablesListBox(s, list, v))
            qFatal("the job did not reach the run");
        SanityCheckStep2(list);
        for (int i = 0; clamp >= 0 && i < list.RowCount(); ++i)
            if (std::stoll("0" + list.Cell(i, 1)) > clamp)
                list.SetCell(i, 1, std::to_string(clamp));
        sqlite3_trace_v2(s.db2->Handle(), SQLITE_TRACE_STMT, TraceStatement, &o.trace);
        s.fastCopy = fast;
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        if (v.finishScheduled)
            ThreadFinished(s, v);
        if (DigestsWithSidecars(QString::fromStdString(in)) != before)
            qFatal("the input changed");
        o.rows = Rows(out);
        for (const TableReport& r : s.report) {
            std::string line =
                r.name + " written " + std::to_string(r.written) + " deep " +
                std::to_string(r.fromDeepScan) + " damaged " + std::to_string(r.damagedRows) +
                " scanned " + std::to_string(r.deepScanned) + " failed " +
                std::to_string(r.failed) + " orphans " + std::to_string(r.fromOrphans) + " aside " +
                std::to_string(r.keptAside) + "/" + std::to_string(r.rowsAside);
            for (const std::string& lost : r.lost)
                line += " lost: " + lost;
            o.report.push_back(line);
        }
        o.errors = s.errorCount;
        o.log = Normalised(v.log);
        // The closing message names the output: each way writes its own.
        for (const std::string& m : v.messages)
            o.messages << Normalised(m).replace(QString::fromStdString(out), "OUTPUT");
        return o;
    }

  private slots:
    // Both paths give the same output rows, the same report, the same error count and
    // the same log, whether the tables are healthy (then SQLite copies every table in
    // one statement) or damaged (then the copy is taken back where it failed).
    // A stop is seen inside the one statement also where no row hands out a step that
    // ends it: SQLite asks the stop check as it works, the statement ends as for a stop
    // and the table's transaction goes back whole.
    void stopEndsTheStatementBetweenRows() {
        const std::string in = Path("stop-in.db");
        Exec(in, kTables);
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("stop-out.db");
        QVERIFY(SanityCheckStep1(s, v, ""));
        std::unique_ptr<FastCopy> copy = FastCopy::Attach(*s.db1, *s.db2);
        QVERIFY(copy);
        int asked = 0;
        copy->SetStopCheck([&asked] { return ++asked > 1; });
        s.db2->ExecuteScript(
            "BEGIN; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, r REAL, b BLOB);");
        QVERIFY(!s.db2->Error());
        int64_t rows = 0;
        const FastCopy::Step step = [&rows](const RowRead& read) {
            rows += read.kind == RowRead::Row ? 1 : 0;
            return true;  // never ends the copy itself
        };
        QCOMPARE(copy->Copy("t", 30000, false, step), FastCopy::Outcome::Stopped);
        QCOMPARE(asked, 2);
        QVERIFY2(rows < 25000, qPrintable(QString::number(rows)));  // ended well before the end
        QVERIFY(sqlite3_get_autocommit(s.db2->Handle()));           // rolled back
        // Without a stop, the same statement copies every row.
        copy->SetStopCheck([] { return false; });
        s.db2->ExecuteScript(
            "BEGIN; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, r REAL, b BLOB);");
        rows = 0;
        QCOMPARE(copy->Copy("t", 30000, false, step), FastCopy::Outcome::Copied);
        QCOMPARE(std::to_string(rows), QueryOne(in, "SELECT count(*) FROM t WHERE id <= 30000;"));
        s.db2->ExecuteScript("COMMIT;");
    }

    // A transfer renumbers the rows of a table whose rowid no column holds: it is tried
    // only where the rowids are 1 to the count of rows, counted by SQLite when the
    // caller does not know it; nor where rowids lie outside 1 to the largest, nor on a
    // table with a CHECK constraint.
    void transferIsTriedOnlyWhereRowidsStay_data() {
        QTest::addColumn<QString>("table");
        QTest::addColumn<qint64>("largest");
        QTest::addColumn<qint64>("known");  // the count the caller knows, -1: none
        QTest::addColumn<bool>("tried");
        QTest::newRow("rowids 1 to n, counted") << "p" << qint64(5000) << qint64(-1) << true;
        QTest::newRow("rowids 1 to n, known") << "p" << qint64(5000) << qint64(5000) << true;
        QTest::newRow("a wrong count known") << "p" << qint64(5000) << qint64(4999) << false;
        QTest::newRow("a gap, counted") << "gap" << qint64(5001) << qint64(-1) << false;
        QTest::newRow("rows past the largest") << "t" << qint64(30000) << qint64(-1) << false;
        QTest::newRow("INTEGER PRIMARY KEY") << "t" << qint64(900000000) << qint64(-1) << true;
        QTest::newRow("CHECK constraint") << "c" << qint64(5000) << qint64(-1) << false;
    }
    void transferIsTriedOnlyWhereRowidsStay() {
        QFETCH(QString, table);
        QFETCH(qint64, largest);
        QFETCH(qint64, known);
        QFETCH(bool, tried);
        const std::string in = Path("transfer-in.db");
        if (!QFile::exists(QString::fromStdString(in)))
            Exec(in, std::string(kTables) +
                         "CREATE TABLE p(v, w); CREATE TABLE gap(v, w);"
                         "CREATE TABLE c(v, w CHECK (w > 0));"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                         "i<5000) INSERT INTO p SELECT 'p' || i, i FROM n;"
                         "INSERT INTO gap SELECT * FROM p; INSERT INTO gap VALUES ('last', 0);"
                         "DELETE FROM gap WHERE rowid = 17; INSERT INTO c SELECT * FROM p;");
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        static int runs = 0;
        s.f2 = Path("transfer-out-" + std::to_string(++runs) + ".db");
        QVERIFY(SanityCheckStep1(s, v, ""));
        std::unique_ptr<FastCopy> copy = FastCopy::Attach(*s.db1, *s.db2);
        QVERIFY(copy);
        const std::string name = table.toStdString();
        s.db2->ExecuteScript("BEGIN;");
        s.db2->SQLExecute(QueryOne(in, "SELECT sql FROM sqlite_master WHERE name='" + name + "';"));
        QVERIFY(!s.db2->Error());
        int64_t rows = -1;
        const FastCopy::Outcome outcome = copy->Transfer(
            name, QueryOne(in, "SELECT sql FROM sqlite_master WHERE name='" + name + "';"), largest,
            known, rows, {});
        QCOMPARE(outcome, tried ? FastCopy::Outcome::Copied : FastCopy::Outcome::NotTaken);
        if (tried)
            QCOMPARE(std::to_string(rows), QueryOne(in, "SELECT count(*) FROM " + name + ";"));
        s.db2->ExecuteScript("ROLLBACK;");
    }

    void oneStatementGivesTheRowPathsOutcome_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<qint64>("clamp");
        QTest::addColumn<bool>("healthy");
        QTest::newRow("healthy") << "plain"
                                 << "none" << qint64(-1) << true;
        QTest::newRow("typed largest rowid below the table's") << "plain"
                                                               << "none" << qint64(15000) << true;
        QTest::newRow("healthy, rows only in the log") << "wal"
                                                       << "none" << qint64(-1) << true;
        QTest::newRow("healthy, a hot journal rolled back") << "journal"
                                                            << "none" << qint64(-1) << true;
        QTest::newRow("unreadable leaf (EIO)") << "plain"
                                               << "leaf t" << qint64(-1) << false;
        QTest::newRow("unreadable leaf, no INTEGER PRIMARY KEY") << "plain"
                                                                 << "leaf u" << qint64(-1) << false;
        QTest::newRow("unreadable interior page") << "plain"
                                                  << "interior t" << qint64(-1) << false;
        QTest::newRow("garbage leaf (corrupt)") << "plain"
                                                << "garbage t" << qint64(-1) << false;
        QTest::newRow("garbage leaf, WITHOUT ROWID") << "plain"
                                                     << "garbage w" << qint64(-1) << false;
        QTest::newRow("rows the output rejects or converts") << "edited"
                                                             << "none" << qint64(-1) << false;
        QTest::newRow("generated column that fails on a row") << "json"
                                                              << "none" << qint64(-1) << false;
        QTest::newRow("large tables, raw records kept or converted")
            << "large"
            << "none" << qint64(-1) << true;
    }
    void oneStatementGivesTheRowPathsOutcome() {
        QFETCH(QString, input);
        QFETCH(QString, damage);
        QFETCH(qint64, clamp);
        QFETCH(bool, healthy);
        static int cases = 0;
        const std::string file = "in-" + std::to_string(++cases) + ".db";
        const std::string in = Path(file);
        if (input == "plain") {
            Exec(in, kTables);
        } else if (input == "wal") {
            MakeWalInput(in, kTables,
                         "INSERT INTO t VALUES (40000, 'in the log', 1.5, x'01');"
                         "DELETE FROM u WHERE rowid < 100;");
        } else if (input == "journal") {
            MakeHotJournalInput(in, kTables,
                                "DELETE FROM t WHERE id < 20000; UPDATE u SET w = -w;");
        } else if (input == "edited") {
            // Stored rows the edited statements no longer allow: text in an INTEGER
            // column (converted), NULL under NOT NULL and a value its CHECK refuses
            // (rejected), NULL under NOT NULL ON CONFLICT IGNORE (skipped).
            Exec(in, std::string(kTables) +
                         "CREATE TABLE r(id INTEGER PRIMARY KEY, n TEXT, m);"
                         "INSERT INTO r VALUES (1, '12', 1), (2, '0x', NULL), (3, '7', 5),"
                         " (4, '8', 4);"
                         "CREATE TABLE q(id INTEGER PRIMARY KEY, v);"
                         "INSERT INTO q VALUES (1, 'a'), (2, NULL), (3, 'c');"
                         "PRAGMA writable_schema=ON;"
                         "UPDATE sqlite_master SET sql = 'CREATE TABLE r(id INTEGER PRIMARY "
                         "KEY, n INTEGER, m NOT NULL CHECK (m <> 5))' WHERE name = 'r';"
                         "UPDATE sqlite_master SET sql = 'CREATE TABLE q(id INTEGER PRIMARY "
                         "KEY, v NOT NULL ON CONFLICT IGNORE)' WHERE name = 'q';");
        } else if (input == "json") {
            // A virtual column is computed when read: the statement that adds it after
            // the rows (their records are the same) makes one row fail to read.
            Exec(in, std::string(kTables) +
                         "CREATE TABLE k(id INTEGER PRIMARY KEY, j TEXT);"
                         "INSERT INTO k(id, j) VALUES (1, '{\"a\":1}'), (2, 'not json'),"
                         " (3, '{\"a\":3}');"
                         "PRAGMA writable_schema=ON;"
                         "UPDATE sqlite_master SET sql = 'CREATE TABLE k(id INTEGER PRIMARY "
                         "KEY, j TEXT, a AS (json_extract(j, ''$.a'')))' WHERE name = 'k';");
        } else if (input == "large") {
            // Tables large enough for SQLite's transfer of raw records: one whose stored
            // values the edited statement would convert (text digits under INTEGER,
            // numbers under TEXT); one whose values stay as they are (a date under
            // DATETIME, a word, a fraction and a blob under INTEGER); one whose rowid no
            // column holds, numbered 1 to its count.
            Exec(in, std::string(kTables) +
                         "CREATE TABLE e(id INTEGER PRIMARY KEY, n TEXT, s);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                         "i<6000) INSERT INTO e SELECT i, CASE WHEN i = 4321 THEN '4321' ELSE "
                         "'n' || i END, i FROM n;"
                         "CREATE TABLE k(id INTEGER PRIMARY KEY, at DATETIME, q INTEGER, f REAL);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                         "i<6000) INSERT INTO k SELECT i, printf('2024-01-%02d 10:00', i % 28 + "
                         "1), CASE i % 3 WHEN 0 THEN 'word' WHEN 1 THEN i + 0.5 ELSE x'0102' "
                         "END, i FROM n;"
                         "CREATE TABLE p(v, w);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                         "i<5000) INSERT INTO p SELECT 'p' || i, i FROM n;"
                         "PRAGMA writable_schema=ON;"
                         "UPDATE sqlite_master SET sql = 'CREATE TABLE e(id INTEGER PRIMARY "
                         "KEY, n INTEGER, s TEXT)' WHERE name = 'e';");
        }
        FaultVfs::Install();
        const QStringList parts = damage.split(' ');
        if (parts[0] != "none") {
            const std::string table = parts[1].toStdString();
            const std::vector<Leaf> leaves = LeafPages(in, table);
            QVERIFY(leaves.size() > 8);
            if (parts[0] == "leaf")
                FaultVfs::FailPage(file, leaves[5].page, 1024,
                                   table == "t" ? FaultVfs::kEio : FaultVfs::kOtherIoError);
            if (parts[0] == "garbage")
                WriteBytes(in, (leaves[6].page - 1) * 1024 + 8, Garbage(60, 7));
            if (parts[0] == "interior") {
                const auto pages = Query(in, "SELECT pageno FROM dbstat WHERE name='" + table +
                                                 "' AND pagetype='internal' ORDER BY path;");
                QVERIFY(pages.size() > 1);
                FaultVfs::FailPage(file, std::stoll(pages[1]), 1024, FaultVfs::kEio);
            }
        }
        const Outcome rowPath = Recover(in, Path(file + "-rows"), false, clamp);
        const Outcome fast = Recover(in, Path(file + "-fast"), true, clamp);
        FaultVfs::Uninstall();

        QCOMPARE(rowPath.trace.copies, 0);
        QVERIFY(fast.trace.copies > 0);
        if (input == "large") {
            // t, e, k and p are transferred; e's transfer alone is taken back.
            QCOMPARE(fast.trace.transfers, 4);
            QCOMPARE(fast.trace.takenBack, 1);
            QVERIFY(!fast.log.contains("ERROR"));
        } else if (healthy) {
            QCOMPARE(fast.trace.takenBack, 0);
            QVERIFY(!fast.log.contains("ERROR"));
            // t's transfer stands, unless its rows reach past the largest rowid typed.
            QCOMPARE(fast.trace.transfers, clamp < 0 ? 1 : 0);
        } else {
            QVERIFY(rowPath.errors > 0);
        }
        QCOMPARE(fast.rows.size(), rowPath.rows.size());
        for (size_t i = 0; i < rowPath.rows.size(); ++i)
            if (fast.rows[i] != rowPath.rows[i])
                QFAIL(qPrintable(QString("row %1: one statement gave '%2', the row path '%3'")
                                     .arg(i)
                                     .arg(QString::fromStdString(fast.rows[i]).left(80),
                                          QString::fromStdString(rowPath.rows[i]).left(80))));
        QCOMPARE(fast.report, rowPath.report);
        QCOMPARE(fast.errors, rowPath.errors);
        QCOMPARE(fast.log, rowPath.log);
        QCOMPARE(fast.messages, rowPath.messages);
    }
};

QTEST_GUILESS_MAIN(TestFastCopy)
#include "test_fastcopy.moc"

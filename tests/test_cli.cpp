// rowmender-cli as a script sees it: exit codes, stdout, stderr.
#include <QProcess>
#include <QtTest>

#include "Fixtures.h"

using namespace rowmender::testing;

class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString Path(const QString& name) const { return dir.filePath(name); }

    static CliResult Cli(const QStringList& args) { return RunCli(args); }

  private slots:
    void initTestCase() {
        Exec(Path("good.db").toStdString(),
             "CREATE TABLE t(id INTEGER PRIMARY KEY, v); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10) "
             "INSERT INTO t SELECT i, 'v' || i FROM n;");
        // Rows the output refuses: the stored statement gained a CHECK the data breaks.
        Exec(Path("check.db").toStdString(),
             "CREATE TABLE t(v); INSERT INTO t VALUES ('ok'), ('bad'), ('bad');"
             "PRAGMA writable_schema=ON;"
             "UPDATE sqlite_master SET sql='CREATE TABLE t(v CHECK (v <> ''bad''))' WHERE "
             "name='t';");
        // A damaged leaf: reading it reports "corrupt".
        Exec(Path("corrupt.db").toStdString(),
             "PRAGMA page_size=1024; CREATE TABLE t(v); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
             "INSERT INTO t SELECT printf('%040d', i) FROM n;");
        const auto leaves = LeafPages(Path("corrupt.db").toStdString(), "t");
        WriteBytes(Path("corrupt.db").toStdString(), (leaves[5].page - 1) * 1024,
                   QByteArray(16, '\x7f'));
        // A damaged schema page behind an intact header.
        Exec(Path("schema.db").toStdString(), "PRAGMA page_size=1024; CREATE TABLE t(v);");
        WriteBytes(Path("schema.db").toStdString(), 100, QByteArray(8, '\x7f'));
        QFile empty(Path("empty.db"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        WriteBytes(Path("noise.db").toStdString(), 0, QByteArray(4096, '\x5a'));
        WriteBytes(Path("afile").toStdString(), 0, "x");
    }

    void exitCodesAndMessages_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("stderrHas");
        QTest::newRow("clean") << QStringList{"good.db", "out.db"} << 0
                               << "Database recovering completed in ";
        QTest::newRow("rows refused") << QStringList{"check.db", "out.db"} << 1
                                      << "Database recovering completed with 2 errors.";
        QTest::newRow("corrupt page") << QStringList{"corrupt.db", "out.db"} << 2
                                      << "Database is severely corrupted and cannot be recovered.";
        QTest::newRow("missing input") << QStringList{"missing.db", "out.db"} << 3
                                       << "Unable to open database file missing.db.";
        QTest::newRow("not a database")
            << QStringList{"noise.db", "out.db"} << 3 << "Database file noise.db seems encrypted.";
        QTest::newRow("wrong key") << QStringList{"--key", "secret", "noise.db", "out.db"} << 3
                                   << "Password for database file noise.db is wrong.";
        QTest::newRow("output not writable") << QStringList{"good.db", "afile/out.db"} << 3
                                             << "Unable to create database file out.db.";
        QTest::newRow("no tables")
            << QStringList{"empty.db", "out.db"} << 3 << "holds no tables to recover";
        QTest::newRow("schema unreadable")
            << QStringList{"schema.db", "out.db"} << 4 << "not able to retrieve tables.";
        QTest::newRow("unknown option")
            << QStringList{"--fast", "good.db", "out.db"} << 64 << "unknown option '--fast'";
        QTest::newRow("missing operand") << QStringList{"good.db"} << 64 << "missing operand";
        QTest::newRow("malformed max-rowid")
            << QStringList{"--max-rowid", "t=lots", "good.db", "out.db"} << 64
            << "malformed --max-rowid";
        QTest::newRow("max-rowid without table")
            << QStringList{"--max-rowid", "=5", "good.db", "out.db"} << 64
            << "malformed --max-rowid";
        QTest::newRow("max-rowid of unknown table")
            << QStringList{"--max-rowid", "nope=5", "good.db", "out.db"} << 64 << "names no table";
    }
    void exitCodesAndMessages() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, stderrHas);
        for (QString& a : args)
            if (a.endsWith(".db") || a.startsWith("afile"))
                a = Path(a);
        QFile::remove(Path("out.db"));
        const auto r = Cli(args);
        QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
        QCOMPARE(r.code, code);
        QVERIFY(!r.err.contains('\r'));  // no progress line when stderr is not a terminal
        if (code == 64)
            QVERIFY(r.err.contains("Usage: rowmender-cli"));
        if (code == 2)
            QVERIFY(!QFile::exists(Path("out.db")));
        if (code <= 1)
            QVERIFY(r.out.contains(
                QRegularExpression("\nDatabase recovering finished in \\d*\\.\\d\\d seconds.\n$")));
    }

    void maxRowIdOverridesTheEstimate() {
        const auto r = Cli({"--max-rowid", "t=3", Path("good.db"), Path("limited.db")});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith(
            "Database recovering started...\n\nRecovering table: t\nMaximum rowid value: 3\n"));
        QCOMPARE(QueryOne(Path("limited.db").toStdString(), "SELECT group_concat(v) FROM t;"),
                 std::string("v1,v2,v3"));
    }

    void helpAndVersion() {
        auto r = Cli({"--version"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QString("rowmender-cli 1.8.1\n"));
        r = Cli({"--help"});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith(
            "Usage: rowmender-cli [--key TEXT] [--max-rowid TABLE=N]... INPUT OUTPUT"));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"

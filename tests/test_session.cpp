// The database session: results, errors, and the promise that an input is only read.
#include <sqlite3.h>

#include <QtTest>

#include "Fixtures.h"
#include "SQLiteDatabase.h"

using namespace rowmender;
using namespace rowmender::testing;

class TestSession : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }

  private slots:
    void recordSetReadsValuesAsSQLiteConvertsThem() {
        const auto path = Path("values.db");
        Exec(path,
             "CREATE TABLE t(a, b); INSERT INTO t VALUES (12, '34 apples'), (NULL, 2.5), (x'41', "
             "7);");
        SQLiteDatabase db(path);
        QVERIFY(db.Connect());
        auto rs = db.SQLSelect("SELECT a, b FROM t ORDER BY rowid;");
        QVERIFY(rs);
        QCOMPARE(db.ErrorCode(), 0);
        QCOMPARE(rs->IdxField(1).IntegerValue(), 12);
        QCOMPARE(rs->IdxField(2).IntegerValue(), 34);  // leading integer of a text
        QCOMPARE(rs->Field("B").StringValue(), std::string("34 apples"));
        rs->MoveNext();
        QCOMPARE(rs->IdxField(1).IntegerValue(), 0);  // NULL
        QCOMPARE(rs->IdxField(1).StringValue(), std::string());
        QCOMPARE(rs->IdxField(2).StringValue(), std::string("2.5"));
        rs->MoveLast();
        QVERIFY(!rs->Eof());
        QCOMPARE(rs->IdxField(2).IntegerValue(), 7);
        rs->MoveNext();
        QVERIFY(rs->Eof());
        rs->MoveNext();  // past the end stays at the end, never reruns the query
        QVERIFY(rs->Eof());
    }

    void failuresShowInErrorCodeNeverAsExceptions() {
        const auto path = Path("errors.db");
        Exec(path, "CREATE TABLE t(a);");
        SQLiteDatabase db(path);
        QVERIFY(db.Connect());
        QVERIFY(!db.SQLSelect("SELECT * FROM missing;"));
        QVERIFY(db.Error());
        QCOMPARE(db.ErrorCode(), 1);
        QVERIFY(QString::fromStdString(db.ErrorMessage()).contains("no such table"));
        db.SQLExecute("INSERT INTO t VALUES (1);");
        QCOMPARE(db.ErrorCode(), 0);
        auto empty = db.SQLSelect("SELECT * FROM t WHERE a > 5;");
        QVERIFY(empty);
        QVERIFY(empty->Eof());

        auto prepared = db.Prepare("SELECT a FROM t;");
        QCOMPARE(db.ErrorCode(), 0);
        auto row = prepared->SelectSQL();
        QCOMPARE(row->ColumnCount(), 1);
        QCOMPARE(row->ColumnType(0), kTypeInt64);
        QCOMPARE(row->ColumnAt(0).Name, std::string("a"));

        auto bad = db.Prepare("SELECT nope FROM t;");
        QCOMPARE(db.ErrorCode(), 1);
        QVERIFY_THROWS_EXCEPTION(DatabaseException, bad->SelectSQL());

        SQLiteDatabase closed(path);
        closed.SQLExecute("SELECT 1;");
        QVERIFY(closed.Error());
    }

    void connectAndCreateReportFailures_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("create");
        QTest::newRow("missing input") << "missing.db" << false;
        QTest::newRow("folder as input") << "." << false;
        QTest::newRow("output below a file") << "plain.txt/out.db" << true;
        QTest::newRow("output in missing folder") << "nowhere/out.db" << true;
    }
    void connectAndCreateReportFailures() {
        QFETCH(QString, file);
        QFETCH(bool, create);
        QFile plain(dir.filePath("plain.txt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        SQLiteDatabase db(dir.filePath(file).toStdString(), OpenMode::ReadOnlySnapshot);
        QVERIFY(!(create ? db.CreateDatabaseFile() : db.Connect()));
        QVERIFY(db.Error());
        QVERIFY(!db.ErrorMessage().empty());
        QVERIFY(!db.IsConnected());
    }

    void connectSucceedsOnContentSQLiteCannotRead() {
        // Encrypted or damaged content only shows on the first query.
        const auto path = Path("noise.db");
        QByteArray noise(8192, '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<char>((i * 7919) % 251);
        WriteBytes(path, 0, noise);
        SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
        QVERIFY(db.Connect());
        QVERIFY(!db.SQLSelect("SELECT * FROM sqlite_master LIMIT 1;"));
        QCOMPARE(db.ErrorCode(), kResultNotADatabase);
    }

    void snapshotSeesCommittedWalDataAndChangesNothing() {
        const auto live = Path("live.db");
        const auto input = Path("wal.db");
        // Copy the files while a connection keeps the WAL un-checkpointed.
        Exec(live, "CREATE TABLE t(v); INSERT INTO t VALUES ('in main file');");
        Exec(live,
             "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
             "INSERT INTO t VALUES ('only in wal');");
        {
            sqlite3* hold = nullptr;
            sqlite3_open(live.c_str(), &hold);
            sqlite3_exec(hold, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('also wal');",
                         nullptr, nullptr, nullptr);
            QVERIFY(QFile::copy(QString::fromStdString(live), QString::fromStdString(input)));
            QVERIFY(QFile::copy(QString::fromStdString(live + "-wal"),
                                QString::fromStdString(input + "-wal")));
            sqlite3_close(hold);
        }
        const auto before = DigestsWithSidecars(QString::fromStdString(input));
        QVERIFY(!before[1].isEmpty());
        {
            SQLiteDatabase db(input, OpenMode::ReadOnlySnapshot);
            QVERIFY(db.Connect());
            auto rs = db.SQLSelect("SELECT count(*), max(v = 'also wal') FROM t;");
            QVERIFY(rs);
            QCOMPARE(rs->IdxField(1).IntegerValue(), 3);
            QCOMPARE(rs->IdxField(2).IntegerValue(), 1);  // committed in the WAL only
            db.Close();
        }
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(input)), before);
        QVERIFY(!QFile::exists(QString::fromStdString(input + "-shm")));
    }

    void snapshotRollsBackHotJournalPrivately() {
        const auto input = Path("hot.db");
        Exec(input, "CREATE TABLE t(v); INSERT INTO t VALUES ('committed');");
        // Make a hot journal: a writer that dies mid-transaction after spilling pages.
        const auto crashed = Path("crashed.db");
        QVERIFY(QFile::copy(QString::fromStdString(input), QString::fromStdString(crashed)));
        {
            sqlite3* w = nullptr;
            sqlite3_open(crashed.c_str(), &w);
            sqlite3_exec(
                w,
                "PRAGMA cache_size=1; BEGIN;"
                "INSERT INTO t SELECT randomblob(600) FROM "
                "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                "SELECT i FROM n);",
                nullptr, nullptr, nullptr);
            // Take the files as a crash would leave them, before any rollback.
            QFile::remove(QString::fromStdString(input));
            QVERIFY(QFile::copy(QString::fromStdString(crashed), QString::fromStdString(input)));
            QVERIFY(QFile::copy(QString::fromStdString(crashed + "-journal"),
                                QString::fromStdString(input + "-journal")));
            sqlite3_exec(w, "ROLLBACK;", nullptr, nullptr, nullptr);
            sqlite3_close(w);
        }
        const auto before = DigestsWithSidecars(QString::fromStdString(input));
        QVERIFY(!before[2].isEmpty());
        {
            SQLiteDatabase db(input, OpenMode::ReadOnlySnapshot);
            QVERIFY(db.Connect());
            auto rs = db.SQLSelect("SELECT count(*), min(v) FROM t;");
            QVERIFY2(rs, db.ErrorMessage().c_str());
            QCOMPARE(rs->IdxField(1).IntegerValue(), 1);
            QCOMPARE(rs->IdxField(2).StringValue(), std::string("committed"));
        }
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(input)), before);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"

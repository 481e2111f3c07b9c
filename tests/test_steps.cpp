// Leaving step 1 and step 2, and the analysis that fills the tables list.
#include <QtTest>

#include "FaultVfs.h"
#include "Fixtures.h"
#include "Steps.h"

using namespace rowmender;
using namespace rowmender::testing;

class TestSteps : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString Path(const QString& name) const { return dir.filePath(name); }

  private slots:
    void initTestCase() {
        Exec(Path("good.db").toStdString(), "CREATE TABLE t(v); INSERT INTO t VALUES (1);");
        QFile empty(Path("empty.db"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QByteArray noise(4096, '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<char>((i * 131 + 7) % 256);
        WriteBytes(Path("noise.db").toStdString(), 0, noise);
        QFile file(Path("afile"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
    }

    void step1Messages_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");  // empty: the check passes
        QTest::newRow("plain input") << "good.db"
                                     << "out.db"
                                     << ""
                                     << "";
        QTest::newRow("empty file is a database") << "empty.db"
                                                  << "out.db"
                                                  << ""
                                                  << "";
        QTest::newRow("missing input") << "missing.db"
                                       << "out.db"
                                       << ""
                                       << "Unable to open database file missing.db.\n\n";
        QTest::newRow("not a database") << "noise.db"
                                        << "out.db"
                                        << ""
                                        << "Database file noise.db seems encrypted.\n\n"
                                           "Please provide a valid encryption key.";
        QTest::newRow("key that reads nothing")
            << "noise.db"
            << "out.db"
            << "it's"
            << "Password for database file noise.db is wrong.\n\nPlease provide a valid encryption "
               "key.";
        QTest::newRow("output folder cannot be written")
            << "good.db"
            << "afile/out.db"
            << ""
            << "Unable to create database file out.db.\n\n";
        QTest::newRow("output is the input") << "good.db"
                                             << "good.db"
                                             << ""
                                             << "Unable to create database file good.db.\n\nThe "
                                                "output file must not be the input file.";
    }
    void step1Messages() {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, key);
        QFETCH(QString, message);
        const auto before = Digest(Path(input));
        RecoverySession s;
        RecordingView v;
        s.f1 = Path(input).toStdString();
        s.f2 = Path(output).toStdString();
        const bool ok = SanityCheckStep1(s, v, key.toStdString());
        QCOMPARE(ok, message.isEmpty());
        if (ok) {
            QVERIFY(v.messages.empty());
            QVERIFY(s.db1 && s.db1->IsConnected());
            QVERIFY(s.db2 && s.db2->IsConnected());
        } else {
            QCOMPARE(v.messages.size(), size_t(1));
            QVERIFY2(QString::fromStdString(v.messages[0]).startsWith(message),
                     v.messages[0].c_str());
            if (message.endsWith("\n\n"))  // the detail is SQLite's own text
                QVERIFY(v.messages[0].size() > size_t(message.size()));
        }
        QCOMPARE(Digest(Path(input)), before);
    }

    void step1ReplacesExistingOutputAndItsJournal() {
        const auto out = Path("old.db").toStdString();
        Exec(out, "CREATE TABLE stale(v); INSERT INTO stale VALUES (1);");
        WriteBytes(out + "-journal", 0, QByteArray(512, 'j'));
        RecoverySession s;
        RecordingView v;
        s.f1 = Path("good.db").toStdString();
        s.f2 = out;
        QVERIFY(SanityCheckStep1(s, v, ""));
        auto rs = s.db2->SQLSelect("SELECT count(*) FROM sqlite_master;");
        QVERIFY(rs);
        QCOMPARE(rs->IdxField(1).IntegerValue(), 0);
        QVERIFY(!QFile::exists(Path("old.db-journal")));
    }

    void keyStatementsQuoteTheKey() {
        QCOMPARE(KeyStatement("aes128:it's", false), std::string("PRAGMA key='aes128:it''s';"));
        QCOMPARE(KeyStatement("rc4:'; DROP TABLE t; --", true),
                 std::string("PRAGMA hexkey='rc4:''; DROP TABLE t; --';"));
    }

    void step2ReplacesNotAvailable() {
        PlainTablesList list;
        list.AddRow("a", "N/A", "");
        list.AddRow("b", "17", "");
        list.AddRow("c", "n/a", "");
        QVERIFY(SanityCheckStep2(list));
        QCOMPARE(list.Cell(0, 1), std::string("100000"));
        QCOMPARE(list.Cell(1, 1), std::string("17"));
        QCOMPARE(list.Cell(2, 1), std::string("n/a"));
    }

    void analysisFillsTheList() {
        const auto in = Path("analysis.db").toStdString();
        Exec(in,
             "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
             "INSERT INTO seq(v) VALUES (1),(2),(3); DELETE FROM seq WHERE id = 3;"
             "CREATE TABLE empty(v); CREATE VIEW vw AS SELECT 1;");
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("analysis-out.db").toStdString();
        QVERIFY(SanityCheckStep1(s, v, ""));
        PlainTablesList list;
        list.AddRow("left over", "1", "");
        QVERIFY(SetUpTablesListBox(s, list, v));
        QCOMPARE(list.RowCount(), 2);
        QCOMPARE(list.Cell(0, 0), std::string("empty"));
        QCOMPARE(list.Cell(0, 1), std::string("0"));
        QCOMPARE(list.Cell(0, 2), std::string("CREATE TABLE empty(v)"));
        QCOMPARE(list.Cell(1, 0), std::string("seq"));
        QCOMPARE(list.Cell(1, 1), std::string("3"));
        QVERIFY(v.nextEnabled);
        QVERIFY(v.messages.empty());
    }

    void analysisOfAnInputWithoutTables() {
        RecoverySession s;
        RecordingView v;
        v.nextEnabled = true;
        s.f1 = Path("empty.db").toStdString();
        s.f2 = Path("none-out.db").toStdString();
        QVERIFY(SanityCheckStep1(s, v, ""));
        PlainTablesList list;
        QVERIFY(SetUpTablesListBox(s, list, v));
        QCOMPARE(list.RowCount(), 0);
        QVERIFY(!v.nextEnabled);
        QVERIFY(v.messages.empty());
    }

    void missingEstimatesGiveOneNotice() {
        const auto in = Path("na.db").toStdString();
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE a(v); CREATE TABLE b(v); CREATE TABLE c(v);"
             "INSERT INTO a VALUES (1); INSERT INTO b VALUES (2); INSERT INTO c VALUES (3);");
        FaultVfs::Install();
        for (const char* t : {"a", "b"}) {
            const auto root = std::stoll(QueryOne(
                in, std::string("SELECT rootpage FROM sqlite_master WHERE name='") + t + "';"));
            FaultVfs::FailPage("na.db", root, 1024, FaultVfs::kEio);
        }
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("na-out.db").toStdString();
        QVERIFY(SanityCheckStep1(s, v, ""));
        PlainTablesList list;
        QVERIFY(SetUpTablesListBox(s, list, v));
        s.db1->Close();
        FaultVfs::Uninstall();
        QCOMPARE(list.Cell(0, 1), std::string("N/A"));
        QCOMPARE(list.Cell(1, 1), std::string("N/A"));
        QCOMPARE(list.Cell(2, 1), std::string("1"));
        QCOMPARE(v.messages.size(), size_t(1));
        QCOMPARE(v.messages[0],
                 std::string("Unable to retrieve MaxRowID columns for some tables.\n\n"
                             "You can manually set that values inside the list or a "
                             "default 100000 value will be used."));
    }

    void unreadableSchemaEndsTheProgram() {
        const auto in = Path("schema.db").toStdString();
        Exec(in, "PRAGMA page_size=1024; CREATE TABLE a(v);");
        FaultVfs::Install();
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("schema-out.db").toStdString();
        // Page 1 holds the schema; only its first 100 bytes (the header) still read.
        FaultVfs::FailReads("schema.db", 100, 924, FaultVfs::kEio);
        QVERIFY(SanityCheckStep1(s, v, ""));  // an I/O error is not "encrypted"
        PlainTablesList list;
        QVERIFY(!SetUpTablesListBox(s, list, v));
        s.db1->Close();
        FaultVfs::Uninstall();
        QVERIFY(v.quitRequested);
        QCOMPARE(v.messages.size(), size_t(1));
        QVERIFY(
            QString::fromStdString(v.messages[0])
                .startsWith("Database is severely corrupted and Rowmender is not able to retrieve "
                            "tables.\n\nThis is probably due to a failed write operation"));
    }
};

QTEST_GUILESS_MAIN(TestSteps)
#include "test_steps.moc"

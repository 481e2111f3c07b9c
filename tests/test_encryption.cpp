// Encrypted databases: files of a real peer (the sqlcipher shell) recovered with the
// key forms, outputs the peer opens, no plaintext on disk, damaged pages.
#include <QProcess>
#include <QtTest>

#include "Fixtures.h"

using namespace rowmender::testing;

class TestEncryption : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString legacyConf;
    QString Path(const QString& name) const { return dir.filePath(name); }

    // Runs the peer on `file` with `sql` on its standard input; returns its stdout.
    QString Peer(const QString& file, const QString& sql) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("OPENSSL_CONF", legacyConf);  // RC4 lives in OpenSSL's legacy provider
        p.setProcessEnvironment(env);
        p.start("sqlcipher", {file});
        p.write(sql.toUtf8());
        p.closeWriteChannel();
        if (!p.waitForFinished(60000))
            qFatal("sqlcipher did not finish");
        QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
        lines.removeIf([](const QString& l) { return l.contains("is deprecated"); });  // its notice
        return lines.join('\n').trimmed();
    }

    static CliResult Cli(const QStringList& args) { return RunCli(args); }

    static QString Rows(int n, const QString& marker) {
        return QString(
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) "
                   "INSERT INTO t SELECT i, '%2 ' || i FROM n;\n")
            .arg(n)
            .arg(marker);
    }

  private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("sqlcipher").isEmpty())
            QFAIL("the sqlcipher shell is missing (scripts/install-deps.sh installs it)");
        legacyConf = Path("legacy.cnf");
        QFile conf(legacyConf);
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(
            "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
            "default = on\nlegacy = on\n[on]\nactivate = 1\n");
    }

    void peerFilesAndOurOutputs_data() {
        QTest::addColumn<QString>("cipher");  // the peer's PRAGMA cipher, empty: its default
        QTest::addColumn<QString>("peerKey");
        QTest::addColumn<QString>("typedKey");
        QTest::addColumn<bool>("peerReadsOutput");
        QTest::newRow("aes-256 (peer default)") << ""
                                                << "secret"
                                                << "secret" << false;
        QTest::newRow("aes-128") << "aes-128-cbc"
                                 << "secret"
                                 << "secret" << true;
        QTest::newRow("rc4") << "rc4"
                             << "secret"
                             << "secret" << true;
        QTest::newRow("key with a quote") << "aes-128-cbc"
                                          << "it''s"
                                          << "it's" << true;
        QTest::newRow("hexadecimal form") << "aes-128-cbc"
                                          << "secret"
                                          << "736563726574" << false;
        QTest::newRow("raw key")
            << ""
            << "x''2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99''"
            << "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'" << false;
    }
    void peerFilesAndOurOutputs() {
        QFETCH(QString, cipher);
        QFETCH(QString, peerKey);
        QFETCH(QString, typedKey);
        QFETCH(bool, peerReadsOutput);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const QString in = Path(tag + ".db"), out = Path(tag + "-out.db"),
                      again = Path(tag + "-again.db");
        const QString setup =
            QString("PRAGMA key='%1';\n").arg(peerKey) +
            (cipher.isEmpty() ? "" : QString("PRAGMA cipher='%1';\n").arg(cipher));
        Peer(in, setup + Rows(300, "marker"));
        QCOMPARE(Peer(in, setup + "SELECT count(*) FROM t;"), QString("300"));

        auto r = Cli({"--key", typedKey, in, out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(!Digest(out).isEmpty());
        QVERIFY(!QFile::exists(out + "-journal"));
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(!bytes.contains("marker"));
        QVERIFY(!bytes.startsWith("SQLite format 3"));

        // The output is keyed with the typed key's plain form: the same typed key opens it.
        r = Cli({"--key", typedKey, out, again});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.contains("Maximum rowid value: 300\n"));
        if (peerReadsOutput) {
            const QString ourKey = QString("PRAGMA key='%1';\n").arg(peerKey) +
                                   QString("PRAGMA cipher='%1';\n").arg(cipher);
            QCOMPARE(Peer(out, ourKey + "SELECT count(*), max(v) FROM t;"),
                     QString("300|marker 99"));
        }
    }

    void keyMessages() {
        const QString in = Path("locked.db");
        Peer(in, "PRAGMA key='secret';\n" + Rows(10, "x"));
        auto r = Cli({in, Path("m1.db")});
        QCOMPARE(r.code, 3);
        QVERIFY(r.err.startsWith(
            "Database file locked.db seems encrypted.\n\nPlease provide a valid encryption key."));
        r = Cli({"--key", "guess", in, Path("m2.db")});
        QCOMPARE(r.code, 3);
        QVERIFY(r.err.startsWith("Password for database file locked.db is wrong."));
        // A key on a plain database opens nothing either.
        Exec(Path("plain.db").toStdString(), "CREATE TABLE t(v);");
        r = Cli({"--key", "secret", Path("plain.db"), Path("m3.db")});
        QCOMPARE(r.code, 3);
        QVERIFY(r.err.startsWith("Password for database file plain.db is wrong."));
    }

    void damagedPageCostsOnlyItsRows() {
        const QString in = Path("damaged.db");
        Peer(in, "PRAGMA key='secret';\n" + Rows(3000, "row"));
        QFile f(in);
        QVERIFY(f.open(QIODevice::ReadWrite));
        const qint64 pages = f.size() / 1024;
        QVERIFY(pages > 20);
        QVERIFY(f.seek((pages / 2) * 1024 + 100));
        f.write(QByteArray(64, '\x55'));
        f.close();
        const QString out = Path("damaged-out.db");
        const auto r = Cli({"--key", "secret", in, out});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains("Database recovering completed with "));
        const int lost = r.err.section("completed with ", 1).section(' ', 0, 0).toInt();
        QVERIFY(lost > 0 && lost < 100);
        const auto check = Cli({"--key", "secret", out, Path("damaged-check.db")});
        QCOMPARE(check.code, 0);
        QVERIFY(check.out.contains(QString("Maximum rowid value: %1\n").arg(3000)));
    }
};

QTEST_GUILESS_MAIN(TestEncryption)
#include "test_encryption.moc"

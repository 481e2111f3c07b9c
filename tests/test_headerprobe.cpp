// The header of a file told from its pages when it is zeroed or lies, and files with no
// SQLite structure refused.
#include <sqlite3.h>

#include <QtTest>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "DeepScanFixture.h"
#include "FaultVfs.h"
#include "Fixtures.h"
#include "format/FileKind.h"
#include "format/Format.h"
#include "format/HeaderProbe.h"
#include "format/PageSource.h"
#include "salvage/Orphans.h"
#include "salvage/SchemaRecovery.h"
#include "salvage/TableShape.h"
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::pages;
using namespace rowmender::testing;

// Data-driven tests of ProbeHeader and ClassifyFile, each row writing its own file into one
// temporary directory that lasts as long as the test object.
class TestHeaderProbe : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Row file names carry the data tag, so rows sharing the directory never reuse each other's
    // files.
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

  private slots:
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
        // The page size is 4096 here, but only the header's page-size field is overwritten below,
        // so the header names 1024 while every page is 4096 bytes.
        QTest::newRow("4096, the header names 1024") << 4096 << "UTF-8" << 0 << false;
    }
    void headerIsToldFromThePages() {
        QFETCH(int, pageSize);
        QFETCH(QString, encoding);
        QFETCH(int, reserve);
        QFETCH(bool, autoVacuum);
        const auto path = Path(QString("header-%1.db").arg(QTest::currentDataTag()));
        // 3000 rows with non-ASCII text make the encoding matter, and the index adds a second
        // tree; the 900 rows of gone each hold 200 hex characters (hex of 100 zero bytes), and
        // dropping that table leaves its pages on the freelist, so the freelist fields have
        // something to be told from.
        MakeDatabase(path, {pageSize, autoVacuum, encoding.toStdString(), reserve},
                     "PRAGMA secure_delete=OFF; CREATE TABLE t(a, b); CREATE TABLE gone(x);"
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<3000)"
                     " INSERT INTO t SELECT i, printf('row %d ünï', i) FROM c;"
                     "CREATE INDEX t_b ON t(b);"
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<900)"
                     " INSERT INTO gone SELECT printf('gone %d %s', i, hex(zeroblob(100))) FROM c;"
                     "DROP TABLE gone;");
        // The untouched file is recovered first, and its header and tree become the expected
        // values.
        const auto healthy = Recover(path);
        const DatabaseHeader& want = healthy->source->Header();
        // Without auto-vacuum the dropped table's pages must stay on the freelist; otherwise the
        // freelist comparisons below would pass trivially on zero.
        if (!autoVacuum)
            QVERIFY(want.freelistPages > 1);
        const bool wrongSize = QString(QTest::currentDataTag()).contains("names");
        // Offset 16 is the page-size field of the SQLite header; the other rows zero all 100
        // header bytes.
        if (wrongSize)
            WriteBytes(path, 16, QByteArray("\x04\x00", 2));
        else
            WriteBytes(path, 0, QByteArray(100, '\0'));

        const auto r = Recover(path);
        const HeaderProbe& probe = r->probe;
        QCOMPARE(probe.verdict, HeaderProbe::Verdict::kAssumed);
        // Only the lying-header row must mention the size the header named, so the message is
        // checked both ways.
        QCOMPARE(QString::fromStdString(probe.message).contains("1024 bytes"), wrongSize);
        QCOMPARE(probe.pageSize, want.pageSize);
        QCOMPARE(probe.reservedBytes, uint32_t{want.reservedBytes});
        QCOMPARE(probe.encoding, want.encoding);
        QCOMPARE(probe.pageCount, healthy->source->PageCount());
        // The largest-root-page field is nonzero only for auto-vacuum databases, so its value is
        // compared only in that row.
        QCOMPARE(probe.largestRootPage != 0, autoVacuum);
        if (autoVacuum)
            QCOMPARE(probe.largestRootPage, want.largestRootPage);
        QCOMPARE(probe.firstFreelistTrunk, want.firstFreelistTrunk);
        QCOMPARE(probe.freelistPages, want.freelistPages);
        QVERIFY(r->schema.treeWhole);
        // Recovering with the probed header must rebuild the same tree as the healthy file and
        // leave no groups to plan.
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
        // Only the right key must yield a usable probe; the other rows must be refused.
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
            // Subtracting one drops only the literal's terminating NUL, while the embedded NUL
            // bytes stay, because the length is given.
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
            // The SQL is fed to the sqlcipher shell on its standard input, and closing the write
            // channel ends that input so the shell can exit within the 60-second wait.
            peer.start("sqlcipher", {QString::fromStdString(path)});
            peer.write(
                "PRAGMA key='secret'; CREATE TABLE t(a, b);"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<2000)"
                " INSERT INTO t SELECT i, printf('row %d', i) FROM c;");
            peer.closeWriteChannel();
            QVERIFY(peer.waitForFinished(60000));
            QCOMPARE(peer.exitCode(), 0);
            // The nokey row leaves the key empty, so the encrypted file is read as if it were
            // plain.
            key = kind == "wrongkey" ? "not the secret" : kind == "rightkey" ? "secret" : "";
        }
        const HeaderProbe probe = ProbeHeader(*Reader(path, key));
        QCOMPARE(probe.Usable(), usable);
        if (usable) {
            QCOMPARE(probe.verdict, HeaderProbe::Verdict::kHeaderValid);
            return;
        }
        // A refused file must carry exactly the shared kNoSqliteStructure message and report no
        // page size.
        QCOMPARE(probe.message, std::string(kNoSqliteStructure));
        QCOMPARE(probe.pageSize, 0u);
    }

    // What a file SQLite cannot open is told from its first bytes: ciphertext (random-
    // looking bytes, also a real encrypted database) apart from files that are plainly
    // something else.
    void fileKindsAreToldApart_data() {
        QTest::addColumn<QByteArray>("bytes");  // "sqlcipher": a database the peer encrypted
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("description");
        using K = FileKind::Kind;
        QByteArray csv;
        while (csv.size() < 20000)
            csv += "1,\"Müller, Jürgen\",2024-01-05,12.50\r\n";
        QByteArray zeros(8192, '\0');
        // The length 16 keeps the literal's terminating NUL after its 15 characters, then 4080
        // bytes of garbage follow, making one 4096-byte block that starts like SQLite but whose
        // page holds no structure.
        const QByteArray sqlite = QByteArray("SQLite format 3", 16) + Garbage(4080, 7);
        QTest::newRow("0 bytes") << QByteArray() << int(K::kEmpty) << "it is empty";
        QTest::newRow("CSV, UTF-8") << csv << int(K::kText) << "it is a text file";
        QTest::newRow("UTF-16 text")
            << QByteArray("\xff\xfeh\0i\0", 6) << int(K::kText) << "it is a text file";
        QTest::newRow("PNG") << QByteArray("\x89PNG\r\n\x1a\n", 8) + Garbage(8192, 3)
                             << int(K::kKnownFormat) << "it is a PNG image";
        QTest::newRow("JPEG") << QByteArray("\xff\xd8\xff\xe0", 4) + Garbage(8192, 4)
                              << int(K::kKnownFormat) << "it is a JPEG image";
        QTest::newRow("PDF") << QByteArray("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n") + Garbage(8192, 5)
                             << int(K::kKnownFormat) << "it is a PDF document";
        QTest::newRow("ZIP") << QByteArray("PK\x03\x04\x14\0", 6) + Garbage(8192, 6)
                             << int(K::kKnownFormat) << "it is a ZIP archive";
        QTest::newRow("gzip") << QByteArray("\x1f\x8b\x08\0", 4) + Garbage(8192, 8)
                              << int(K::kKnownFormat) << "it is a gzip archive";
        QTest::newRow("ELF") << QByteArray("\177ELF\2\1\1", 7) + zeros << int(K::kKnownFormat)
                             << "it is an ELF program";
        QTest::newRow("WAL") << QByteArray("\x37\x7f\x06\x82\0\x2d\xe2\x18", 8) + zeros
                             << int(K::kKnownFormat) << "it is an SQLite write-ahead log";
        QTest::newRow("SQLite header")
            << sqlite << int(K::kSqliteHeader) << "it begins as one, but its pages cannot be read";
        // 8192 zero bytes look neither random nor like SQLite pages, so they fall to other data.
        QTest::newRow("zeros") << zeros << int(K::kOtherData)
                               << "it holds neither SQLite pages nor encrypted data";
        QTest::newRow("random, 64 KiB") << Garbage(64 * 1024, 9) << int(K::kCiphertext)
                                        << "its bytes look random, as an encrypted file's do";
        // Even 512 random bytes must be enough to be classed as ciphertext.
        QTest::newRow("random, 512 bytes") << Garbage(512, 10) << int(K::kCiphertext)
                                           << "its bytes look random, as an encrypted file's do";
        QTest::newRow("encrypted database") << QByteArray("sqlcipher") << int(K::kCiphertext)
                                            << "its bytes look random, as an encrypted file's do";
    }
    void fileKindsAreToldApart() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, kind);
        QFETCH(QString, description);
        const auto path = Path(QString("kind-%1.db").arg(QTest::currentDataTag()));
        // Removing an earlier file matters for the sqlcipher row: the shell would otherwise open
        // an existing file instead of creating a new database.
        QFile::remove(QString::fromStdString(path));
        if (bytes == "sqlcipher") {
            QProcess peer;
            peer.start("sqlcipher", {QString::fromStdString(path)});
            peer.write("PRAGMA key='secret'; CREATE TABLE t(a); INSERT INTO t VALUES (1);");
            peer.closeWriteChannel();
            QVERIFY(peer.waitForFinished(60000));
            QCOMPARE(peer.exitCode(), 0);
        } else {
            QFile file(QString::fromStdString(path));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // For the 0-byte row, write returns 0, and the file still exists, because opening it
            // WriteOnly creates it.
            QCOMPARE(file.write(bytes), bytes.size());
        }
        // Every row is classified without a key, so the real encrypted database must look like
        // ciphertext.
        const FileKind k = ClassifyFile(*Reader(path, ""));
        QCOMPARE(int(k.kind), kind);
        QCOMPARE(QString::fromStdString(k.Description()), description);
        // Only a file with an SQLite header and one that looks encrypted may be SQLite; every
        // other kind must be plainly not SQLite.
        QCOMPARE(k.PlainlyNotSqlite(), kind != int(FileKind::Kind::kSqliteHeader) &&
                                           kind != int(FileKind::Kind::kCiphertext));
    }
};

// Runs under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestHeaderProbe)
#include "test_headerprobe.moc"

// Encrypted databases as applications leave them, made by real peers (Debian's sqlcipher
// shell and a SQLCipher 4 shell): a WAL not yet checkpointed, a hot rollback journal, a
// last page cut short, a damaged page 1. The peer reading a copy of the same files says
// what a recovery must give.
#include <sqlite3.h>

#include <QtTest>

#include "Fixtures.h"
#include "Peers.h"
#include "run/Steps.h"
#include "session/FileLayer.h"
#include "session/KeyedFile.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

// Every row of the tables the cases make, as the peer prints them.
const QString kAllRows =
    "SELECT 't', id, v FROM t ORDER BY id;\n"
    "SELECT type, name, sql FROM sqlite_master ORDER BY name;\n"
    "SELECT 'w', x FROM w;\n"
    "PRAGMA user_version;\n";

// Bytes in memory standing in for a file.
class MemoryBytes : public WritableBytes {
  public:
    // The held bytes are the whole file: Size is their length, Write past the end grows them with
    // zeros and Truncate cuts or extends them, so hostileLogs can check the size and bytes that
    // result.
    explicit MemoryBytes(QByteArray bytes = {}) : data(std::move(bytes)) {}
    int Read(void* buffer, int amount, int64_t offset) override {
        // The whole buffer is zeroed first and only what lies inside the data is copied;
        // SQLITE_IOERR_SHORT_READ reports fewer than amount bytes. Example: with 8192 bytes held,
        // a 1024-byte read at 7680 copies 512 and leaves 512 zeros. An offset at or past the end
        // clamps a negative count to 0.
        std::memset(buffer, 0, static_cast<size_t>(amount));
        const int64_t have = std::max<int64_t>(0, std::min<int64_t>(amount, data.size() - offset));
        if (have > 0)
            std::memcpy(buffer, data.constData() + offset, static_cast<size_t>(have));
        return have == amount ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
    }
    int64_t Size() override { return data.size(); }
    int Write(const void* buffer, int amount, int64_t offset) override {
        // Growing first with zeros makes any gap between the old end and offset read as zeros.
        if (offset + amount > data.size())
            data.resize(offset + amount, '\0');
        std::memcpy(data.data() + offset, buffer, static_cast<size_t>(amount));
        return SQLITE_OK;
    }
    int Truncate(int64_t size) override {
        data.resize(size);
        return SQLITE_OK;
    }
    QByteArray data;
};

// Stores v big-endian, most significant byte first, at b[at] to b[at+3]; those bytes must already
// exist.
void Put32(QByteArray& b, int at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A WAL (big-endian checksums) of 1024-byte pages holding one frame per (page, commit).
QByteArray MakeWal(const std::vector<std::pair<uint32_t, uint32_t>>& frames) {
    // Header: magic, format version and page size at 0, 4 and 8, checkpoint sequence left 0 at 12,
    // two salts at 16 and 20, and a checksum of the first 24 bytes at 24 and 28.
    QByteArray wal(32, '\0');
    Put32(wal, 0, 0x377f0683);
    Put32(wal, 4, 3007000);
    Put32(wal, 8, 1024);
    Put32(wal, 16, 0x11111111);
    Put32(wal, 20, 0x22222222);
    // s is the running checksum: each call continues from where the last ended, so every frame's
    // checksum also covers the header and all earlier frames.
    uint32_t s[2] = {0, 0};
    auto sum = [&](const QByteArray& b, int from, int n) {
        for (int i = from; i < from + n; i += 8) {
            auto word = [&](int at) {
                return uint32_t{static_cast<unsigned char>(b[at])} << 24 |
                       uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
                       uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 |
                       uint32_t{static_cast<unsigned char>(b[at + 3])};
            };
            // Each 8-byte step adds two big-endian words, each sum feeding the other; n must be a
            // multiple of 8, as 24, 8 and 1024 are.
            s[0] += word(i) + s[1];
            s[1] += word(i + 4) + s[0];
        }
    };
    sum(wal, 0, 24);
    Put32(wal, 24, s[0]);
    Put32(wal, 28, s[1]);
    for (const auto& [pgno, commit] : frames) {
        const int at = static_cast<int>(wal.size());
        // Every byte of the frame's page is the low byte of pgno, so a page that took the frame
        // shows it anywhere: page 3 reads 3.
        wal.append(QByteArray(24, '\0') + QByteArray(1024, static_cast<char>(pgno)));
        // At 4 goes the database size in pages after a commit, 0 in a frame that commits nothing;
        // 8 and 12 repeat the header's salts.
        Put32(wal, at, pgno);
        Put32(wal, at + 4, commit);
        Put32(wal, at + 8, 0x11111111);
        Put32(wal, at + 12, 0x22222222);
        // The frame checksum covers its first 8 header bytes and its page, chained from the
        // previous checksum.
        sum(wal, at, 8);
        sum(wal, at + 24, 1024);
        Put32(wal, at + 16, s[0]);
        Put32(wal, at + 20, s[1]);
    }
    return wal;
}

// A hot journal of 1024-byte pages, 512-byte sectors, holding one record per page.
QByteArray MakeJournal(uint32_t records, uint32_t originalPages,
                       const std::vector<uint32_t>& pages) {
    // The header fills one 512-byte sector: record count at 8, nonce at 12, page count before the
    // transaction at 16, sector size at 20, page size at 24; records start at 512.
    QByteArray journal(512, '\0');
    const char magic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    journal.replace(0, 8, QByteArray(magic, 8));
    Put32(journal, 8, records);
    Put32(journal, 12, 7);  // the checksum's nonce
    Put32(journal, 16, originalPages);
    Put32(journal, 20, 512);
    Put32(journal, 24, 1024);
    for (const uint32_t pgno : pages) {
        // A record is the page number, the 1024-byte page filled with the low byte of pgno, then a
        // checksum.
        QByteArray record(4 + 1024 + 4, static_cast<char>(pgno));
        Put32(record, 0, pgno);
        // The nonce plus the page bytes at 824, 624, 424, 224 and 24, stepping back 200 while
        // above 0; all hold pgno, so page 3 gives 7 + 5 * 3 = 22.
        uint32_t sum = 7;
        for (int i = 1024 - 200; i > 0; i -= 200)
            sum += static_cast<unsigned char>(record[4 + i]);
        Put32(record, 4 + 1024, sum);
        journal.append(record);
    }
    return journal;
}

// Inserts ids from to to into an existing t, v being text, a space and the id: Rows(1, 2, "row")
// gives 'row 1' and 'row 2'.
QString Rows(int from, int to, const QString& text) {
    return QString(
               "WITH RECURSIVE n(i) AS (SELECT %1 UNION ALL SELECT i+1 FROM n WHERE i<%2) "
               "INSERT INTO t SELECT i, '%3 ' || i FROM n;\n")
        .arg(from)
        .arg(to)
        .arg(text);
}

}  // namespace

class TestEncryptionLogs : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // The OpenSSL configuration written in initTestCase, turning on the default and legacy
    // providers; PeerOf hands it to the SQLCipher 3 peer.
    QString legacyConf;
    QString Path(const QString& name) const { return dir.filePath(name); }

    // Any version other than 4 gives the SQLCipher 3 peer.
    Peer PeerOf(int version) const {
        return version == 4 ? Peer::Sqlcipher4() : Peer::Sqlcipher3(legacyConf);
    }
    // The peer for a data row, or a skip saying why there is none.
    bool Have(const Peer& peer) {
        // Warns instead of failing; each caller skips the data row when this returns false.
        if (peer.Valid())
            return true;
        qWarning("SQLCipher 4 peer unavailable: %s", qPrintable(peer.WhyNot()));
        return false;
    }

    // What the peer itself reads from the files at `input` (opened from a copy).
    QString PeerReads(const Peer& peer, const QString& input, const QString& tag) {
        // Stale copies are removed first so a sidecar from an earlier use of the tag is never read
        // with this case. The peer opens the copy, so whatever it does to a log or journal on
        // opening leaves `input` untouched, as logsLeftBehind checks by digest.
        const QString copy = Path(tag + "-expected.db");
        for (const QString suffix : {"", "-wal", "-journal"}) {
            QFile::remove(copy + suffix);
            if (QFile::exists(input + suffix))
                QFile::copy(input + suffix, copy + suffix);
        }
        return peer.Run(copy, "PRAGMA key='secret';\n" + kAllRows);
    }

    // Each case becomes two rows, for the SQLCipher 3 and 4 peers, tagged like "log: updates,
    // SQLCipher 3".
    static void AddPeerRows(const char* name, const QString& setup, const QString& crash) {
        for (const int version : {3, 4})
            QTest::newRow(qPrintable(QString("%1, SQLCipher %2").arg(name).arg(version)))
                << version << setup << crash;
    }

  private slots:
    void initTestCase() {
        legacyConf = Path("legacy.cnf");
        QFile conf(legacyConf);
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(
            "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
            "default = on\nlegacy = on\n[on]\nactivate = 1\n");
        // Closing flushes the configuration before the peer that reads it is checked.
        conf.close();
        if (!Peer::Sqlcipher3(legacyConf).Valid())
            QFAIL(qPrintable(Peer::Sqlcipher3(legacyConf).WhyNot()));
    }

    // A log or a journal left by a program that stopped: what the peer reads from the
    // same files is what comes back, no more, no less; the input stays as it was.
    void logsLeftBehind_data() {
        QTest::addColumn<int>("peer");
        QTest::addColumn<QString>("setup");  // committed before the program stops
        QTest::addColumn<QString>("crash");  // then, while it still holds the files
        // Automatic checkpoints are off so the crash's frames stay in the log; the closing
        // TRUNCATE checkpoint moves the 2000 rows into the main file and empties the log.
        const QString wal = "PRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n" +
                            QString("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\n") +
                            Rows(1, 2000, "row") + "PRAGMA wal_checkpoint(TRUNCATE);\n";
        AddPeerRows("log: updates", wal, "UPDATE t SET v = 'updated ' || id WHERE id % 5 = 0;");
        AddPeerRows("log: inserts", wal, Rows(2001, 2600, "inserted"));
        AddPeerRows("log: new table, page 1", wal,
                    "CREATE TABLE w(x);\nINSERT INTO w VALUES ('only in the log');");
        AddPeerRows("log: page 1 alone", wal, "PRAGMA user_version = 7;");
        AddPeerRows("log: only frames already checkpointed", wal,
                    "UPDATE t SET v = 'checkpointed' WHERE id = 3;\nPRAGMA wal_checkpoint;");
        // With a two-page cache the open update spills uncommitted frames into the log after the
        // committed delete; they must not be applied.
        AddPeerRows("log: uncommitted frames after commits", wal,
                    "DELETE FROM t WHERE id > 1900;\nPRAGMA cache_size = 2;\nBEGIN;\n"
                    "UPDATE t SET v = 'uncommitted';");
        const QString journal =
            "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\n" + Rows(1, 3000, "row");
        // A two-page cache makes the open transaction write changed pages into the main file,
        // leaving a hot journal with their old contents.
        AddPeerRows("journal: update spilled", journal,
                    "PRAGMA cache_size = 2;\nBEGIN;\nUPDATE t SET v = 'uncommitted';\n"
                    "DELETE FROM t WHERE id > 1000;");
        AddPeerRows("journal: file grown", journal,
                    "PRAGMA cache_size = 2;\nBEGIN;\n" + Rows(3001, 9000, "uncommitted"));
        AddPeerRows("journal: new table", journal,
                    "PRAGMA cache_size = 2;\nBEGIN;\nCREATE TABLE w(x);\n"
                    "INSERT INTO w SELECT v FROM t;\nUPDATE t SET v = 'uncommitted';");
    }
    void logsLeftBehind() {
        QFETCH(int, peer);
        QFETCH(QString, setup);
        QFETCH(QString, crash);
        const Peer shell = PeerOf(peer);
        if (!Have(shell))
            QSKIP(qPrintable("no SQLCipher 4 peer: " + shell.WhyNot()));
        const QString tag =
            QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_').remove(',').remove(':');
        const QString work = Path(tag + "-work.db"), in = Path(tag + ".db"),
                      out = Path(tag + "-out.db");
        // The files are copied to `in` while the peer still holds them, so `in` keeps its log or
        // journal, as the next line checks.
        shell.RunAndCopyOpen(work, "PRAGMA key='secret';\n" + setup + crash, in);
        QVERIFY(QFile::exists(in + "-wal") || QFile::exists(in + "-journal"));
        const QString expected = PeerReads(shell, in, tag);
        // Requiring row 1 keeps an empty or failed peer run from making the comparison pass.
        QVERIFY(expected.contains("t|1|"));
        const auto before = DigestsWithSidecars(in);

        const auto r = RunCli({"--key", "secret", in, out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(shell.Run(out, "PRAGMA key='secret';\n" + kAllRows), expected);
        QCOMPARE(DigestsWithSidecars(in), before);
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // "row 1" begins rows 1, 10, 100 and 1000 onward, so finding it would mean plaintext in
        // the output.
        QVERIFY(!f.readAll().contains("row 1"));  // no plaintext
    }

    // A file cut short by as little as one byte: its last page is damaged and costs only
    // its own rows; every other row arrives exact.
    void shortLastPage_data() {
        QTest::addColumn<int>("peer");
        QTest::addColumn<int>("cut");
        for (const int version : {3, 4})
            for (const int cut : {1, 100})
                QTest::newRow(
                    qPrintable(QString("SQLCipher %1, %2 bytes short").arg(version).arg(cut)))
                    << version << cut;
    }
    void shortLastPage() {
        QFETCH(int, peer);
        QFETCH(int, cut);
        const Peer shell = PeerOf(peer);
        if (!Have(shell))
            QSKIP(qPrintable("no SQLCipher 4 peer: " + shell.WhyNot()));
        const QString in = Path(QString("short-%1-%2.db").arg(peer).arg(cut));
        const QString out = Path(QString("short-%1-%2-out.db").arg(peer).arg(cut));
        shell.Run(in, "PRAGMA key='secret';\nCREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\n" +
                          Rows(1, 6000, "row"));
        QFile f(in);
        // Cutting 1 or 100 bytes leaves the last page incomplete, and the run must end with exit
        // code 1.
        QVERIFY(f.resize(f.size() - cut));
        const auto r = RunCli({"--key", "secret", in, out});
        QCOMPARE(r.code, 1);
        const QStringList got = shell
                                    .Run(out,
                                         "PRAGMA key='secret';\nSELECT count(*), max(id), "
                                         "sum(v <> 'row ' || id) FROM t;")
                                    .split('|');
        QCOMPARE(got.size(), 3);
        const int rows = got[0].toInt();
        // At least one row and fewer than 300 of the 6000 must be lost.
        QVERIFY2(rows > 6000 - 300 && rows < 6000, qPrintable(got.join('|')));
        // Count equal to max(id) means the kept ids are exactly 1 to count: 5960 rows with max
        // 5960 lost only 5961 to 6000.
        QCOMPARE(got[1].toInt(), rows);  // only the last page's rows, the highest, are lost
        // No kept row may differ from 'row ' and its id.
        QCOMPARE(got[2], QString("0"));
    }

    // One damaged byte in page 1: the right key is still known to be right, the message
    // says page 1 is damaged, and the other pages are read with the key (through the
    // session's own file, as the page reader reads them). A wrong key is still wrong.
    void damagedPage1_data() {
        QTest::addColumn<int>("peer");
        QTest::addColumn<QString>("where");
        for (const int version : {3, 4})
            for (const char* where : {"header", "table list", "IV", "HMAC"})
                QTest::newRow(qPrintable(QString("SQLCipher %1, %2").arg(version).arg(where)))
                    << version << QString(where);
    }
    void damagedPage1() {
        QFETCH(int, peer);
        QFETCH(QString, where);
        const Peer shell = PeerOf(peer);
        if (!Have(shell))
            QSKIP(qPrintable("no SQLCipher 4 peer: " + shell.WhyNot()));
        // The peers' page sizes and per-page reserves; the reserve at each page's end starts with
        // a 16-byte IV, then the HMAC.
        const int pageSize = peer == 4 ? 4096 : 1024, reserve = peer == 4 ? 80 : 48;
        const QString tag = QString("page1-%1-%2").arg(peer).arg(where).replace(' ', '_');
        const QString in = Path(tag + ".db");
        shell.Run(in, "PRAGMA key='secret';\nCREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\n" +
                          Rows(1, 2000, "row"));
        // The flipped byte: 20 in the header area, 40 before the reserve, 5 into the IV, 7 into
        // the HMAC. SQLCipher 4: 20, 3976, 4021, 4039; SQLCipher 3: 20, 936, 981, 999.
        const int offset = where == "header"       ? 20
                           : where == "table list" ? pageSize - reserve - 40
                           : where == "IV"         ? pageSize - reserve + 5
                                                   : pageSize - reserve + 16 + 7;
        QFile f(in);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(offset));
        char byte = 0;
        QVERIFY(f.getChar(&byte));
        QVERIFY(f.seek(offset));
        // XOR with 0x10 changes one bit; the file's size stays the same.
        QVERIFY(f.putChar(static_cast<char>(byte ^ 0x10)));
        f.close();

        const auto r = RunCli({"--key", "secret", in, Path(tag + "-out.db")});
        QVERIFY2(
            r.err.contains("Page 1 of database file " + tag + ".db is damaged; the key is right."),
            qPrintable(r.err));
        QVERIFY(!r.err.contains("is wrong"));
        // A key differing only in case is still wrong and leaves no output.
        const auto wrong = RunCli({"--key", "secreT", in, Path(tag + "-wrong.db")});
        QCOMPARE(wrong.code, 3);
        QVERIFY(wrong.err.startsWith("Password for database file " + tag + ".db is wrong."));
        QVERIFY(!QFile::exists(Path(tag + "-wrong.db")));

        // The session opens it; page 1 fails, every other page reads decrypted.
        RecoverySession session;
        session.f1 = in.toStdString();
        RecordingView view;
        QVERIFY(OpenInputStep1(session, view, "secret"));
        CodecInfo info;
        QVERIFY(GetCodecInfo(session.db1->Handle(), info));
        QVERIFY(info.page1Damaged);
        QCOMPARE(info.pageSize, pageSize);
        // SQLITE_FCNTL_FILE_POINTER yields the session's own open file, the one the page reader
        // reads through.
        sqlite3_file* file = nullptr;
        QCOMPARE(
            sqlite3_file_control(session.db1->Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file),
            SQLITE_OK);
        std::vector<unsigned char> page(static_cast<size_t>(pageSize));
        // Page 1 reads as an error, not as garbage.
        QCOMPARE(file->pMethods->xRead(file, page.data(), pageSize, 0), SQLITE_IOERR_READ);
        const int pages = static_cast<int>(QFileInfo(in).size() / pageSize);
        // Byte 0 of a decrypted table b-tree page is 13 (leaf) or 5 (interior); 0 is also
        // accepted. The failing page number is printed.
        for (int n = 2; n <= pages; ++n) {
            QCOMPARE(file->pMethods->xRead(file, page.data(), pageSize, int64_t{n - 1} * pageSize),
                     SQLITE_OK);
            QVERIFY2(page[0] == 13 || page[0] == 5 || page[0] == 0, qPrintable(QString::number(n)));
        }
    }

    // The page reader reads the input through the session's open file: pages that were
    // only in the log read decrypted there once the key has opened the input.
    void sessionFileHoldsTheLog() {
        const Peer shell = PeerOf(4);
        if (!Have(shell))
            QSKIP(qPrintable("no SQLCipher 4 peer: " + shell.WhyNot()));
        const QString in = Path("pointer.db");
        // After the TRUNCATE checkpoint, table w and its row exist only in the log.
        shell.RunAndCopyOpen(Path("pointer-work.db"),
                             "PRAGMA key='secret';\nPRAGMA journal_mode=WAL;\n"
                             "PRAGMA wal_autocheckpoint=0;\n"
                             "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\n" +
                                 Rows(1, 500, "row") + "PRAGMA wal_checkpoint(TRUNCATE);\n" +
                                 "CREATE TABLE w(x);\nINSERT INTO w VALUES ('only in the log');",
                             in);
        QVERIFY(QFileInfo(in + "-wal").size() > 0);
        RecoverySession session;
        session.f1 = in.toStdString();
        RecordingView view;
        QVERIFY(OpenInputStep1(session, view, "secret"));
        // The session's database sees w, so opening with the key took in the log.
        QCOMPARE(QueryCount(*session.db1, "SELECT count(*) FROM w;"), 1);
        sqlite3_file* file = nullptr;
        QCOMPARE(
            sqlite3_file_control(session.db1->Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file),
            SQLITE_OK);
        sqlite3_int64 size = 0;
        // One read of the whole size returns decrypted bytes, log pages included; the size must
        // fit in an int.
        QCOMPARE(file->pMethods->xFileSize(file, &size), SQLITE_OK);
        std::vector<char> bytes(static_cast<size_t>(size));
        QCOMPARE(file->pMethods->xRead(file, bytes.data(), static_cast<int>(size), 0), SQLITE_OK);
        QVERIFY(QByteArray(bytes.data(), static_cast<qsizetype>(size)).contains("only in the log"));
    }

    // Logs that SQLite never wrote (checksums right, sizes absurd, records cut off) are
    // applied only as far as they are consistent: no file of absurd size, nothing read
    // past the logs' ends.
    void hostileLogs_data() {
        QTest::addColumn<QByteArray>("wal");
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<int>("size");   // of the 8-page database afterwards
        QTest::addColumn<int>("page3");  // the byte page 3 then holds
        // Rows start from 8 zero pages of 1024 bytes; page3 is 3 only if a frame or record for
        // page 3 was applied. Example: {3, 0}, {9, 9} commits a 9-page database with page 3,
        // giving 9 * 1024 and 3.
        QTest::newRow("log: a commit far past the end")
            << MakeWal({{3, 0x7ffffff0}}) << QByteArray() << 8 * 1024 << 0;
        QTest::newRow("log: a page far past the end")
            << MakeWal({{0x7ffffff0, 0}, {3, 0x7ffffff0}}) << QByteArray() << 8 * 1024 << 0;
        QTest::newRow("log: grows by its frames")
            << MakeWal({{3, 0}, {9, 9}}) << QByteArray() << 9 * 1024 << 3;
        QTest::newRow("log: uncommitted frame ignored")
            << MakeWal({{3, 0}}) << QByteArray() << 8 * 1024 << 0;
        // An absurd original size neither grows the file nor lets the record apply.
        QTest::newRow("journal: original size far past the end")
            << QByteArray() << MakeJournal(1, 0x7ffffff0, {3}) << 8 * 1024 << 0;
        // Original size 4: page 3 is restored and the file cut back to 4 pages.
        QTest::newRow("journal: shrinks the file back")
            << QByteArray() << MakeJournal(1, 4, {3}) << 4 * 1024 << 3;
        // The count exceeds the records present: the two that exist, pages 3 and 5, still apply,
        // and nothing past the end is read.
        QTest::newRow("journal: count past its end")
            << QByteArray() << MakeJournal(0xfffffff0, 8, {3, 5}) << 8 * 1024 << 3;
        QTest::newRow("journal: written without syncs")
            << QByteArray() << MakeJournal(0xffffffff, 8, {3}) << 8 * 1024 << 3;
    }
    void hostileLogs() {
        QFETCH(QByteArray, wal);
        QFETCH(QByteArray, journal);
        QFETCH(int, size);
        QFETCH(int, page3);
        // The main bytes are zeros, so a nonzero byte in page 3 can only come from a sidecar.
        MemoryBytes main(QByteArray(8 * 1024, '\0'));
        Sidecars sidecars;
        if (!wal.isEmpty())
            sidecars.wal = std::make_unique<MemoryBytes>(wal);
        if (!journal.isEmpty())
            sidecars.journal = std::make_unique<MemoryBytes>(journal);
        const unsigned char salt[16] = {};
        PageCipher cipher(FormatDefaults(3, CipherParams::Algorithm::Aes256Cbc), "k", salt);
        // Every row must succeed: hostile logs are applied as far as they are consistent, not
        // refused.
        QVERIFY(ApplySidecars(cipher, main, sidecars));
        QCOMPARE(main.data.size(), size);
        // Byte 100 of page 3, pages counting from 1.
        QCOMPARE(static_cast<int>(main.data[2 * 1024 + 100]), page3);
    }

  private:
    // Gives -1 when SQLSelect returns no result set, else its field 1 read as an integer.
    static int QueryCount(SQLiteDatabase& db, const std::string& sql) {
        auto rs = db.SQLSelect(sql);
        return rs ? static_cast<int>(rs->IdxField(1).IntegerValue()) : -1;
    }
};

QTEST_GUILESS_MAIN(TestEncryptionLogs)
#include "test_encryption_logs.moc"

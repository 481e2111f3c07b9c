// Encrypted databases: files of real peers (Debian's sqlcipher shell, a SQLCipher 4
// shell) recovered with the key forms and with their own settings, outputs the peers
// open with the input's settings, no plaintext on disk, damaged pages, where the key
// comes from, who may read the output, and how long the key is held.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <array>
#include <cstdint>
#include <fstream>

#include "Fixtures.h"
#include "Peers.h"
#include "run/RecoveryRun.h"
#include "run/Steps.h"
#include "session/Cipher.h"
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

// A passphrase the test knows only masked (each byte XOR kMask), so that the test itself
// leaves no copy of it anywhere.
constexpr unsigned char kMask = 0x5a;
using MaskedKey = std::array<unsigned char, 40>;
// What is searched for: the passphrase's last bytes. A freed block loses its first bytes
// to the allocator's own bookkeeping, the rest of a copy stays as it was.
constexpr size_t kTail = 16;

std::string Unmasked(const MaskedKey& masked) {
    std::string key;
    key.reserve(64);
    for (const unsigned char m : masked)
        key += static_cast<char>(m ^ kMask);
    return key;
}

// How many times the passphrase's tail is found in the process's private writable memory
// (heap, stacks, data), read through /proc/self/mem so that no page can fault. The
// buffer the search reads into is left out: it would show earlier reads again.
int CopiesInMemory(const MaskedKey& masked) {
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return -1;
    const unsigned char* tail = masked.data() + masked.size() - kTail;
    std::ifstream maps("/proc/self/maps");
    std::vector<unsigned char> buffer((1 << 20) + kTail);
    const auto own = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t ownEnd = own + buffer.size();
    int found = 0;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3 ||
            std::string(perms) != "rw-p")
            continue;
        for (uintptr_t at = start; at < end;) {
            if (at >= own && at < ownEnd) {
                at = ownEnd;
                continue;
            }
            uintptr_t upTo = std::min<uintptr_t>(at + buffer.size(), end);
            if (own > at && own < upTo)
                upTo = own;
            const ssize_t n = pread(mem, buffer.data(), upTo - at, static_cast<off_t>(at));
            for (ssize_t i = 0; i + static_cast<ssize_t>(kTail) <= n; ++i) {
                size_t k = 0;
                while (k < kTail && (buffer[static_cast<size_t>(i) + k] ^ kMask) == tail[k])
                    ++k;
                found += k == kTail ? 1 : 0;
            }
            // The next piece overlaps this one by less than the tail: nothing is counted twice.
            at = upTo - at > kTail ? upTo - kTail + 1 : upTo;
        }
    }
    close(mem);
    return found;
}

}  // namespace

class TestEncryption : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString legacyConf;
    QString Path(const QString& name) const { return dir.filePath(name); }

    // Runs Debian's peer on `file` with `sql` on its standard input; returns its rows.
    QString Debian(const QString& file, const QString& sql) {
        return Peer::Sqlcipher3(legacyConf).Run(file, sql);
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
        if (!Peer::Sqlcipher3({}).Valid())
            QFAIL(qPrintable(Peer::Sqlcipher3({}).WhyNot()));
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
        QTest::newRow("aes-256 (peer default)") << ""
                                                << "secret"
                                                << "secret";
        QTest::newRow("aes-128") << "aes-128-cbc"
                                 << "secret"
                                 << "secret";
        QTest::newRow("rc4") << "rc4"
                             << "secret"
                             << "secret";
        QTest::newRow("key with a quote") << "aes-128-cbc"
                                          << "it''s"
                                          << "it's";
        QTest::newRow("hexadecimal form") << "aes-128-cbc"
                                          << "secret"
                                          << "736563726574";
        QTest::newRow("raw key")
            << ""
            << "x''2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99''"
            << "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'";
    }
    void peerFilesAndOurOutputs() {
        QFETCH(QString, cipher);
        QFETCH(QString, peerKey);
        QFETCH(QString, typedKey);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const QString in = Path(tag + ".db"), out = Path(tag + "-out.db"),
                      again = Path(tag + "-again.db");
        const QString setup =
            QString("PRAGMA key='%1';\n").arg(peerKey) +
            (cipher.isEmpty() ? "" : QString("PRAGMA cipher='%1';\n").arg(cipher));
        Debian(in, setup + Rows(300, "marker"));
        QCOMPARE(Debian(in, setup + "SELECT count(*) FROM t;"), QString("300"));

        auto r = Cli({"--key", typedKey, in, out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(!Digest(out).isEmpty());
        QVERIFY(!QFile::exists(out + "-journal"));
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(!bytes.contains("marker"));
        QVERIFY(!bytes.startsWith("SQLite format 3"));

        // The output opens with what opened the input: the same typed key, and the peer's key.
        r = Cli({"--key", typedKey, out, again});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.contains("Maximum rowid value: 300\n"));
        // It is in the input's format, keyed with the input's key: the peer opens it as
        // it opened the input.
        QCOMPARE(Debian(out, setup + "SELECT count(*), max(v) FROM t;"), QString("300|marker 99"));
    }

    void keyMessages() {
        const QString in = Path("locked.db");
        Debian(in, "PRAGMA key='secret';\n" + Rows(10, "x"));
        auto r = Cli({in, Path("m1.db")});
        QCOMPARE(r.code, 3);
        QVERIFY(r.err.startsWith(
            "Database file locked.db seems encrypted.\n\nPlease provide a valid encryption key."));
        r = Cli({"--key", "guess", in, Path("m2.db")});
        QCOMPARE(r.code, 3);
        QVERIFY(
            r.err.startsWith("Password for database file locked.db is wrong.\n\n"
                             "Please provide a valid encryption key.\n\n"
                             "If the key is right, the database may have been written with "
                             "other cipher settings"));
        QVERIFY(!QFile::exists(Path("m2.db")));
        // A key on a plain database opens nothing either.
        Exec(Path("plain.db").toStdString(), "CREATE TABLE t(v);");
        r = Cli({"--key", "secret", Path("plain.db"), Path("m3.db")});
        QCOMPARE(r.code, 3);
        QVERIFY(r.err.startsWith("Password for database file plain.db is wrong."));
    }

    // The output of an encrypted input is encrypted as the input is, or, with
    // --plain-output, a plain SQLite file; the log and the closing message say which and
    // name the output.
    void plainOutput_data() {
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<QString>("logLine");  // empty: none about encryption
        QTest::addColumn<QString>("closing");  // what follows "The recovered database is OUT."
        QTest::newRow("encrypted input")
            << true << false << "The output is encrypted (AES-256) as the input is.\n"
            << " It is encrypted (AES-256) with the same key and settings as the input: open it "
               "with that key.\n";
        QTest::newRow("encrypted input, --plain-output")
            << true << true << "The output is not encrypted, as asked: it is a plain SQLite file.\n"
            << " It is not encrypted, as asked: it is a plain SQLite file that anyone who can "
               "read it can open.\n";
        QTest::newRow("plain input, --plain-output") << false << true << ""
                                                     << "\n";
    }
    void plainOutput() {
        QFETCH(bool, keyed);
        QFETCH(bool, plain);
        QFETCH(QString, logLine);
        QFETCH(QString, closing);
        const QString tag = QString(QTest::currentDataTag()).replace(' ', '_').remove(',');
        const QString in = Path(tag + "-in.db"), out = Path(tag + "-out.db");
        if (keyed)
            Debian(in, "PRAGMA key='secret';\n" + Rows(10, "p"));
        else
            Exec(in.toStdString(), Rows(10, "p").toStdString());
        QStringList args = keyed ? QStringList{"--key", "secret"} : QStringList{};
        if (plain)
            args << "--plain-output";
        const auto r = Cli(args + QStringList{in, out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.endsWith("\n\nThe recovered database is " + out + "." + closing),
                 qPrintable(r.err));
        QVERIFY(logLine.isEmpty() ? !r.out.contains("The output is") : r.out.contains(logLine));
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const bool plainFile = file.read(16) == QByteArray("SQLite format 3", 16);
        QCOMPARE(plainFile, !keyed || plain);
        if (plainFile)
            QCOMPARE(QueryOne(out.toStdString(), "SELECT count(*) || max(v) FROM t;"),
                     std::string("10p 9"));
        else
            QCOMPARE(Debian(out, "PRAGMA key='secret';\nSELECT count(*) FROM t;"), QString("10"));
    }

    void damagedPageCostsOnlyItsRows() {
        const QString in = Path("damaged.db");
        Debian(in, "PRAGMA key='secret';\n" + Rows(3000, "row"));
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

    // Files with settings of their own, made by the SQLCipher 4 peer: the defaults of
    // SQLCipher 1 to 4 and other page sizes are found without help; other settings are
    // given (--cipher), and without them the message names that possibility. The output
    // opens in the peer with the input's settings, passes its integrity check, keeps the
    // input's page size and holds exactly the input's rows.
    void ownSettings_data() {
        QTest::addColumn<QString>("peerSettings");
        QTest::addColumn<QString>("key");  // typed and given to the peer
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<bool>("hmac");
        const QString salt = "cipher_salt=x'00112233445566778899aabbccddeeff'";
        const QString saltPragma = "PRAGMA cipher_salt=\"x'00112233445566778899aabbccddeeff'\";\n";
        QTest::newRow("SQLCipher 4 defaults") << ""
                                              << "secret" << QStringList{} << true;
        QTest::newRow("SQLCipher 3 defaults") << "PRAGMA cipher_compatibility=3;"
                                              << "secret" << QStringList{} << true;
        QTest::newRow("SQLCipher 2 defaults") << "PRAGMA cipher_compatibility=2;"
                                              << "secret" << QStringList{} << true;
        QTest::newRow("SQLCipher 1 defaults") << "PRAGMA cipher_compatibility=1;"
                                              << "secret" << QStringList{} << false;
        QTest::newRow("8192-byte pages") << "PRAGMA cipher_page_size=8192;"
                                         << "secret" << QStringList{} << true;
        QTest::newRow("2048-byte pages, SQLCipher 3")
            << "PRAGMA cipher_compatibility=3;\nPRAGMA cipher_page_size=2048;"
            << "secret" << QStringList{} << true;
        QTest::newRow("kdf_iter") << "PRAGMA kdf_iter=12345;"
                                  << "secret" << QStringList{"kdf_iter=12345"} << true;
        QTest::newRow("HMAC SHA-256, KDF SHA-1")
            << "PRAGMA cipher_hmac_algorithm=HMAC_SHA256;\n"
               "PRAGMA cipher_kdf_algorithm=PBKDF2_HMAC_SHA1;"
            << "secret"
            << QStringList{"cipher_hmac_algorithm=HMAC_SHA256",
                           "cipher_kdf_algorithm=PBKDF2_HMAC_SHA1"}
            << true;
        QTest::newRow("no HMAC") << "PRAGMA cipher_use_hmac=OFF;"
                                 << "secret" << QStringList{"cipher_use_hmac=OFF"} << false;
        QTest::newRow("plaintext header, salt given")
            << "PRAGMA cipher_plaintext_header_size=32;\n" + saltPragma << "secret"
            << QStringList{"cipher_plaintext_header_size=32", salt} << true;
        // PBKDF2-HMAC-SHA512("secret", that salt, 256000): the raw key, then the salt.
        QTest::newRow("plaintext header, raw key with salt")
            << "PRAGMA cipher_plaintext_header_size=32;"
            << "x'" + RawKey() + "00112233445566778899aabbccddeeff'" << QStringList{} << true;
    }
    void ownSettings() {
        QFETCH(QString, peerSettings);
        QFETCH(QString, key);
        QFETCH(QStringList, settings);
        QFETCH(bool, hmac);
        const Peer peer = Peer::Sqlcipher4();
        if (!peer.Valid())
            QSKIP(qPrintable("no SQLCipher 4 peer: " + peer.WhyNot()));
        const QString tag =
            QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_').remove(',');
        const QString in = Path(tag + ".db"), out = Path(tag + "-out.db");
        const QString open = "PRAGMA key=\"" + key + "\";\n" + peerSettings + "\n";
        peer.Run(in, open + Rows(300, "marker"));
        QCOMPARE(peer.Run(in, open + "SELECT count(*) FROM t;"), QString("300"));

        QStringList args;
        for (const QString& setting : settings)
            args << "--cipher" << setting;
        if (!settings.isEmpty()) {
            const auto without = Cli({"--key", key, in, Path(tag + "-without.db")});
            QCOMPARE(without.code, 3);
            QVERIFY(without.err.contains("other cipher settings"));
            QVERIFY(!QFile::exists(Path(tag + "-without.db")));
        }
        const auto r = Cli(args + QStringList{"--key", key, in, out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(peer.Run(out, open + "SELECT count(*), max(v), sum(v <> 'marker ' || id) FROM t;"),
                 QString("300|marker 99|0"));
        QCOMPARE(peer.Run(out, open + "PRAGMA page_size;"),
                 peer.Run(in, open + "PRAGMA page_size;"));
        if (hmac)
            QCOMPARE(peer.Run(out, open + "PRAGMA cipher_integrity_check;"), QString());
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("marker"));
    }

    // The window's key field carries settings as "{name=value,...}" before the key; a
    // key that merely begins with '{' is still a key.
    void settingsInTheKeyField() {
        const Peer peer = Peer::Sqlcipher4();
        if (!peer.Valid())
            QSKIP(qPrintable("no SQLCipher 4 peer: " + peer.WhyNot()));
        const QString in = Path("field.db"), brace = Path("brace.db");
        peer.Run(in, "PRAGMA key='secret';\nPRAGMA kdf_iter=4321;\n" + Rows(50, "field"));
        peer.Run(brace, "PRAGMA key='{kdf_iter=4321}x';\n" + Rows(50, "brace"));
        for (const auto& [input, typed] :
             {std::pair{in, QString("{kdf_iter=4321; cipher_page_size=4096}secret")},
              std::pair{brace, QString("{kdf_iter=4321}x")}}) {
            RecoverySession session;
            session.f1 = input.toStdString();
            session.f2 = (input + "-out.db").toStdString();
            RecordingView view;
            QVERIFY(RunJob(session, view, typed.toStdString()).ran);
            QCOMPARE(session.errorCount, int64_t{0});
        }
        QCOMPARE(peer.Run(in + "-out.db",
                          "PRAGMA key='secret';\nPRAGMA kdf_iter=4321;\n"
                          "SELECT count(*) FROM t;"),
                 QString("50"));
        QCOMPARE(
            peer.Run(brace + "-out.db", "PRAGMA key='{kdf_iter=4321}x';\nSELECT count(*) FROM t;"),
            QString("50"));
    }

    // The key reaches the program without showing in the process list: from a file,
    // from standard input, or typed at a prompt that does not echo it.
    void keySources() {
        const QString in = Path("sources.db");
        Debian(in, "PRAGMA key='top secret';\n" + Rows(20, "src"));
        WriteBytes(Path("key.txt").toStdString(), 0, "top secret\n");
        auto r = Cli({"--key-file", Path("key.txt"), in, Path("s1.db")});
        QVERIFY2(r.code == 0, qPrintable(r.err));

        QProcess p;
        p.start(ROWMENDER_CLI, {"--key-stdin", in, Path("s2.db")});
        p.write("top secret\n");
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitCode(), 0);

        // A terminal on standard input: the key is asked for, and not echoed.
        QProcess tty;
        tty.setProcessChannelMode(QProcess::MergedChannels);
        tty.start("script",
                  {"-q", "-e", "-c",
                   QString("'%1' '%2' '%3'").arg(ROWMENDER_CLI, in, Path("s3.db")), "/dev/null"});
        QByteArray screen;
        while (!screen.contains("Key for database file sources.db: ")) {
            QVERIFY2(tty.waitForReadyRead(60000), screen.constData());
            screen += tty.readAll();
        }
        tty.write("top secret\n");
        QVERIFY(tty.waitForFinished(120000));
        screen += tty.readAll();
        QCOMPARE(tty.exitCode(), 0);
        QVERIFY2(!screen.contains("top secret"), screen.constData());
        for (const char* out : {"s1.db", "s2.db", "s3.db"})
            QCOMPARE(Debian(Path(out), "PRAGMA key='top secret';\nSELECT count(*) FROM t;"),
                     QString("20"));

        QVERIFY(Cli({"--help"}).out.contains("every local user can see TEXT"));
        for (const QStringList& bad :
             {QStringList{"--key", "a", "--key-stdin", in, Path("x.db")},
              QStringList{"--key-file", Path("nokey.txt"), in, Path("x.db")},
              QStringList{"--cipher", "kdf_iters=5", "--key", "a", in, Path("x.db")},
              QStringList{"--cipher", "cipher_page_size=1000", "--key", "a", in, Path("x.db")}}) {
            r = Cli(bad);
            QCOMPARE(r.code, 64);
            QVERIFY(!QFile::exists(Path("x.db")));
        }
    }

    // RC4 leaves the same keystream on every page: writing such an output is warned
    // about in the log.
    void rc4OutputIsWarnedAbout() {
        const QString in = Path("rc4.db");
        Debian(in, "PRAGMA key='secret';\nPRAGMA cipher='rc4';\n" + Rows(20, "rc4"));
        const auto r = Cli({"--key", "secret", in, Path("rc4-out.db")});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("WARNING: The output is encrypted with RC4"), qPrintable(r.out));
        const auto aes = Cli({"--key", "secret", Path("sources.db"), Path("aes-out.db")});
        QVERIFY(!aes.out.contains("RC4"));
    }

    // The output may be read by whoever may read the input, and by nobody else.
    void outputFollowsInputPermissions_data() {
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<int>("mode");
        QTest::newRow("plain 0600") << false << 0600;
        QTest::newRow("plain 0640") << false << 0640;
        QTest::newRow("keyed 0600") << true << 0600;
        QTest::newRow("keyed 0644") << true << 0644;
    }
    void outputFollowsInputPermissions() {
        QFETCH(bool, keyed);
        QFETCH(int, mode);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const QString in = Path(tag + ".db"), out = Path(tag + "-out.db");
        if (keyed)
            Debian(in, "PRAGMA key='secret';\n" + Rows(10, "p"));
        else
            Exec(in.toStdString(), Rows(10, "p").toStdString());
        QCOMPARE(chmod(in.toLocal8Bit().constData(), static_cast<mode_t>(mode)), 0);
        WriteBytes(out.toStdString(), 0, "an older output, readable by all");
        const auto r = Cli(keyed ? QStringList{"--key", "secret", in, out} : QStringList{in, out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        struct stat st {};
        QCOMPARE(stat(out.toLocal8Bit().constData(), &st), 0);
        QCOMPARE(static_cast<int>(st.st_mode & 0777), mode);
    }

    // A wrong key never leads to an output, whatever the input holds; an older file at
    // the output's path stays as it was.
    void wrongKeyWritesNothing() {
        const QString in = Path("wrongkey.db");
        Peer::Sqlcipher3(legacyConf)
            .RunAndCopyOpen(
                Path("wrongkey-work.db"),
                "PRAGMA key='secret';\nPRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n" +
                    Rows(100, "w"),
                in);
        QVERIFY(QFileInfo(in + "-wal").size() > 0);
        const auto before = DigestsWithSidecars(in);
        for (const QString& key :
             {QString("Secret"), QString("secret2"), QString("{kdf_iter=1}secret")}) {
            auto r = Cli({"--key", key, in, Path("never.db")});
            QCOMPARE(r.code, 3);
            QVERIFY(!QFile::exists(Path("never.db")));
            WriteBytes(Path("older.db").toStdString(), 0, "older");
            const QByteArray older = Digest(Path("older.db"));
            r = Cli({"--key", key, in, Path("older.db")});
            QCOMPARE(r.code, 3);
            QCOMPARE(Digest(Path("older.db")), older);
        }
        QCOMPARE(DigestsWithSidecars(in), before);
    }

    // Once a key is given the process cannot be dumped (nor read by another process of
    // the user), and once the sessions are open no copy of the passphrase is held: they
    // keep only the keys derived from it, and the run needs no more. (Copies freed
    // unwiped are not shown here: the allocator soon hands their memory out again.)
    void keyIsHeldNoLongerThanNeeded() {
        MaskedKey masked;
        for (unsigned char& m : masked)
            m = static_cast<unsigned char>('a' + QRandomGenerator::global()->bounded(26)) ^ kMask;
        // The input is made by another process: making it leaves nothing here.
        const QString in = Path("held.db");
        const pid_t maker = fork();
        if (maker == 0) {
            std::string key = Unmasked(masked);
            SQLiteDatabase db(in.toStdString());
            CodecInfo info;
            bool made = db.CreateDatabaseFile() && db.ApplyKey(key, false) &&
                        GetCodecInfo(db.Handle(), info) && info.usable;
            int reserve = info.reserve;  // the room the cipher needs on every page
            sqlite3_file_control(db.Handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
            db.ExecuteScript(Rows(50, "held").toStdString());
            made = made && !db.Error();
            db.Close();
            _exit(made ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(waitpid(maker, &status, 0), maker);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        QCOMPARE(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
        RecoverySession session;
        session.f1 = in.toStdString();
        session.f2 = Path("held-out.db").toStdString();
        RecordingView view;
        std::string key = Unmasked(masked);
        QVERIFY(CopiesInMemory(masked) >= 1);  // the search finds what is there
        QVERIFY(SanityCheckStep1(session, view, key));
        WipeText(key);
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        QCOMPARE(CopiesInMemory(masked), 0);

        // The run needs no more than what the sessions hold.
        PlainTablesList list;
        QVERIFY(SetUpTablesListBox(session, list, view));
        SanityCheckStep2(list);
        SetUpPreRecover(session, list);
        DoRecover(session, view);
        QCOMPARE(session.errorCount, int64_t{0});
        QCOMPARE(session.report.at(0).written, int64_t{50});
        QCOMPARE(CopiesInMemory(masked), 0);
    }

  private:
    // PBKDF2-HMAC-SHA512 of "secret" with the salt 00112233...ff, 256,000 iterations.
    static QString RawKey() {
        return "3eca7730ae313cf6a0a202a1ce32295f3da7eb3af6ff296c3a6c9a5072ac68d4";
    }
};

QTEST_GUILESS_MAIN(TestEncryption)
#include "test_encryption.moc"

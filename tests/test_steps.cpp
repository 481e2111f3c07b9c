// Leaving step 1 and step 2, and the analysis that fills the tables list.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>

#include <csignal>

#include "FaultVfs.h"
#include "Fixtures.h"
#include "run/RecoveryRun.h"
#include "run/Steps.h"
#include "session/OutputClaim.h"

using namespace rowmender;
using namespace rowmender::testing;

// Qt test class for steps 1 and 2 and the table analysis. initTestCase builds the fixture files
// once in the shared temporary folder `dir`. Later slots reuse several of them, such as good.db,
// tableless.db and afile, so they rely on that slot having run first.
class TestSteps : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Resolves a name inside the shared temporary folder. Names may carry a subfolder, as in
    // "afile/in.db", and the expected messages use the same absolute paths.
    QString Path(const QString& name) const { return dir.filePath(name); }

  private slots:
    // Runs once before every other slot and creates the shared fixtures: a good database, files
    // that are plainly not SQLite, a plain file and a folder to misuse as paths, and a database
    // with only a view.
    void initTestCase() {
        // One table with one row, used as the input wherever only the output side is under test.
        Exec(Path("good.db").toStdString(), "CREATE TABLE t(v); INSERT INTO t VALUES (1);");
        // A zero-byte file, which step 1 must describe as empty.
        QFile empty(Path("empty.db"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        // 4096 repeatable bytes. Because 131 is odd, every run of 256 consecutive bytes holds each
        // byte value once, so the file is neither text nor all one byte. The first byte is 7, not
        // an SQLite header. Step 1 is expected to take it for an encrypted database.
        QByteArray noise(4096, '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<char>((i * 131 + 7) % 256);
        WriteBytes(Path("noise.db").toStdString(), 0, noise);
        // A plain file used as a folder in paths like "afile/in.db", so opening there fails with
        // the system's "Not a directory".
        QFile file(Path("afile"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // A real folder given as the output path. step1Messages checks after every row that it
        // still exists.
        QVERIFY(QDir().mkpath(Path("adir")));
        // Files that are plainly no database, and one that is but holds no table.
        WriteBytes(Path("rows.csv").toStdString(), 0,
                   "id,name,price\n1,apple,0.50\n2,pear,0.75\n3,\"plum, red\",1.20\n");
        // The explicit length 16 is needed because the literal contains NUL bytes, which would
        // otherwise cut the QByteArray short. Adding 4080 zero bytes makes the file 4096 bytes
        // long.
        WriteBytes(Path("photo.db").toStdString(), 0,
                   QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(4080, '\0'));
        // A uniform run of one byte value, which step 1 must report as holding neither SQLite
        // pages nor encrypted data.
        WriteBytes(Path("binary.db").toStdString(), 0, QByteArray(4096, '\x01'));
        // A valid database whose schema holds a view but no table.
        Exec(Path("tableless.db").toStdString(), "CREATE VIEW v AS SELECT 1;");
    }

    // Each row gives the input and output names relative to the shared folder, the key to try, and
    // the expected start of step 1's single message.
    void step1Messages_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");  // empty: the check passes
        // The only row expected to pass, so both databases must end up connected.
        QTest::newRow("plain input") << "good.db"
                                     << "out.db"
                                     << ""
                                     << "";
        // Plainly no SQLite database: what the file is, and no key is asked for or tried.
        const QString notSqlite =
            "Unable to open database file %1.\n\nThis does not look like "
            "an SQLite database: %2.";
        // Built from the notSqlite template with arg(file, reason), so the file name and the
        // reason take %1 and %2 in that order.
        QTest::newRow("empty file") << "empty.db"
                                    << "out.db"
                                    << "" << notSqlite.arg("empty.db", "it is empty");
        // The same text as without a key, so a key given for such a file changes nothing.
        QTest::newRow("empty file, a key") << "empty.db"
                                           << "out.db"
                                           << "secret" << notSqlite.arg("empty.db", "it is empty");
        QTest::newRow("CSV text") << "rows.csv"
                                  << "out.db"
                                  << "" << notSqlite.arg("rows.csv", "it is a text file");
        QTest::newRow("CSV text, a key")
            << "rows.csv"
            << "out.db"
            << "secret" << notSqlite.arg("rows.csv", "it is a text file");
        QTest::newRow("PNG header") << "photo.db"
                                    << "out.db"
                                    << "" << notSqlite.arg("photo.db", "it is a PNG image");
        QTest::newRow("neither pages nor ciphertext")
            << "binary.db"
            << "out.db"
            << "" << notSqlite.arg("binary.db", "it holds neither SQLite pages nor encrypted data");
        // Reaches step 1's table check, unlike the rows above that stop at the file's content.
        QTest::newRow("no table") << "tableless.db"
                                  << "out.db"
                                  << ""
                                  << "Database file tableless.db holds no tables to recover.";
        // The folder is named by its absolute path, followed by the system's error text.
        QTest::newRow("input folder is a file")
            << "afile/in.db"
            << "out.db"
            << ""
            << "Unable to open database file in.db.\n\nThe folder " + Path("afile") +
                   " cannot be read: Not a directory.";
        // Ends at "\n\n", so step1Messages only checks this prefix and that some further detail
        // from SQLite follows it.
        QTest::newRow("missing input") << "missing.db"
                                       << "out.db"
                                       << ""
                                       << "Unable to open database file missing.db.\n\n";
        // Without a key, noise.db is taken for an encrypted file and a key is asked for.
        QTest::newRow("not a database") << "noise.db"
                                        << "out.db"
                                        << ""
                                        << "Database file noise.db seems encrypted.\n\n"
                                           "Please provide a valid encryption key.";
        // A key containing a quote must still reach SQLite as one key, so a wrong key reads as a
        // wrong password rather than an SQL error.
        QTest::newRow("key that reads nothing")
            << "noise.db"
            << "out.db"
            << "it's"
            << "Password for database file noise.db is wrong.\n\nPlease provide a valid encryption "
               "key.";
        // The output's folder is a plain file, so creation fails with "Not a directory" and the
        // folder is named.
        QTest::newRow("output folder is a file")
            << "good.db"
            << "afile/out.db"
            << ""
            << "Unable to create database file out.db.\n\nThe folder " + Path("afile") +
                   " cannot be written to: Not a directory.";
        // A missing output folder is named with the system's error text.
        QTest::newRow("output folder missing")
            << "good.db"
            << "gone/out.db"
            << ""
            << "Unable to create database file out.db.\n\nThe folder " + Path("gone") +
                   " cannot be written to: No such file or directory.";
        // Input and output are the same path, which step 1 refuses before writing anything.
        QTest::newRow("output is the input") << "good.db"
                                             << "good.db"
                                             << ""
                                             << "Unable to create database file good.db.\n\nThe "
                                                "output file must not be the input file.";
        // An existing folder given as the output is refused with its own message.
        QTest::newRow("output is a folder") << "good.db"
                                            << "adir"
                                            << ""
                                            << "Unable to create database file adir.\n\nThe "
                                               "output path is a folder, not a file.";
    }
    // Runs SanityCheckStep1 for each row. It must succeed exactly when the expected message is
    // empty. On success there is no message and both databases are connected. On failure there is
    // exactly one message starting with the expected text. In every case the input's bytes stay
    // the same.
    void step1Messages() {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, key);
        QFETCH(QString, message);
        // Taken before step 1 opens anything, so the check at the end proves that step 1 never
        // writes to the input.
        const auto before = Digest(Path(input));
        RecoverySession s;
        RecordingView v;
        // f1 holds the input path and f2 the output path.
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
        // Compares the input's digest against the one taken before step 1.
        QCOMPARE(Digest(Path(input)), before);
        // Holds after every row, including the one that names "adir" as the output.
        QVERIFY(QFileInfo(Path("adir")).isDir());  // a folder is never removed
    }

    // A folder the user may not write to is named with the system's reason (root may
    // write anywhere: nothing to see then).
    void readOnlyOutputFolderIsNamed() {
        // Permissions do not stop root, so the expected failure could not happen.
        if (geteuid() == 0)
            QSKIP("root writes to read-only folders");
        const QString folder = Path("readonly");
        QVERIFY(QDir().mkpath(folder));
        // Read and search permission only: the folder can be listed but out.db cannot be created
        // in it.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        RecoverySession s;
        RecordingView v;
        s.f1 = Path("good.db").toStdString();
        s.f2 = (folder + "/out.db").toStdString();
        QVERIFY(!SanityCheckStep1(s, v, ""));
        // Write permission is restored before any comparison. A failing QCOMPARE returns from the
        // slot, and QTemporaryDir must still be able to delete the folder.
        QFile::setPermissions(
            folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(v.messages.size(), size_t(1));
        QCOMPARE(QString::fromStdString(v.messages[0]),
                 "Unable to create database file out.db.\n\nThe folder " + folder +
                     " cannot be written to: Permission denied.");
    }

    // Step 1 claims the output and writes beside it: the file there and its journal stay
    // as they are until the run has finished; then the finished output takes their
    // place, and nothing of the run is left beside it.
    void existingOutputIsReplacedOnlyWhenTheRunFinishes() {
        // A private folder, so that Listing sees only the files this slot makes.
        QTemporaryDir folder;
        const QString in = folder.filePath("in.db"), out = folder.filePath("old.db");
        Exec(in.toStdString(), "CREATE TABLE t(v); INSERT INTO t VALUES (1);");
        Exec(out.toStdString(), "CREATE TABLE stale(v); INSERT INTO stale VALUES (1);");
        // A 512-byte journal beside the old output that must survive unchanged until the run
        // finishes.
        WriteBytes(out.toStdString() + "-journal", 0, QByteArray(512, 'j'));
        // Digests of the old output and its journal, taken before step 1.
        const QByteArray before = Digest(out), journal = Digest(out + "-journal");
        RecoverySession s;
        RecordingView v;
        s.f1 = in.toStdString();
        s.f2 = out.toStdString();
        QVERIFY(SanityCheckStep1(s, v, ""));
        // db2 is the new output, not old.db: it holds no schema entries although old.db holds the
        // table stale.
        auto rs = s.db2->SQLSelect("SELECT count(*) FROM sqlite_master;");
        QVERIFY(rs);
        QCOMPARE(rs->IdxField(1).IntegerValue(), 0);
        // The result set is released before the analysis and the run go on.
        rs.reset();
        PlainTablesList list;
        QVERIFY(SetUpTablesListBox(s, list, v));
        // Even after the analysis, the old output and its journal are byte for byte as they were.
        QCOMPARE(Digest(out), before);
        QCOMPARE(Digest(out + "-journal"), journal);
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        // The run schedules its finish exactly once.
        QCOMPARE(v.finishScheduled, 1);
        // Only the input and the finished output remain. The old journal, the unfinished output
        // and any lock file are all gone.
        QCOMPARE(Listing(folder.path()), (QStringList{"in.db", "old.db"}));
        // The finished output holds only the input's table t; the old table stale is gone.
        QCOMPARE(QueryOne(out.toStdString(), "SELECT group_concat(name) FROM sqlite_master;"),
                 std::string("t"));
        QCOMPARE(QueryOne(out.toStdString(), "SELECT count(*) FROM t;"), std::string("1"));
    }

    // One claim per output at a time, in this process or another, whatever name the
    // path gives the file; a claim that ends takes its lock file and its unfinished
    // output with it.
    void outputClaimIsExclusive() {
        QTemporaryDir folder;
        const std::string target = folder.filePath("claimed.db").toStdString();
        // Value-initialised, so the test does not depend on Take setting a status on every path.
        OutputClaim::Status status{};
        std::string why;
        // Take returns an owning pointer, empty on refusal, and fills status; why carries the
        // reason shown when the claim fails.
        auto first = OutputClaim::Take(target, status, why);
        QVERIFY2(first, why.c_str());
        QCOMPARE(status, OutputClaim::Status::Claimed);
        // The second name reaches the same file through "/./", and it is refused too, so the claim
        // is not a plain string match.
        for (const std::string& name : {target, folder.path().toStdString() + "/./claimed.db"}) {
            QVERIFY(!OutputClaim::Take(name, status, why));
            QCOMPARE(status, OutputClaim::Status::Busy);
        }
        // The forked child tries the same claim from another process. Its exit code is 0 only if
        // it was refused with Busy.
        const pid_t child = fork();
        if (child == 0) {
            OutputClaim::Status other{};
            std::string otherWhy;
            const bool taken = OutputClaim::Take(target, other, otherWhy) != nullptr;
            // _exit skips atexit handlers and stdio flushing, so the child does not repeat the
            // parent's buffered output or cleanup.
            _exit(!taken && other == OutputClaim::Status::Busy ? 0 : 1);
        }
        int wstatus = 0;
        // waitpid returns the child's pid; WIFEXITED then rules out a crash or a signal.
        QCOMPARE(waitpid(child, &wstatus, 0), child);
        QVERIFY(WIFEXITED(wstatus));
        QCOMPARE(WEXITSTATUS(wstatus), 0);
        // Writes into the claim's unfinished output while the claim is still held.
        WriteBytes(first->PartFile(), 0, QByteArray("unfinished"));
        // Until the claim ends, nothing appears at the target's own name.
        QVERIFY(!QFile::exists(QString::fromStdString(target)));
        // Ending the claim removes its lock file and the unfinished output, leaving the folder
        // empty.
        first.reset();
        QCOMPARE(Listing(folder.path()), QStringList());
        // After the release, the same output can be claimed again at once.
        auto second = OutputClaim::Take(target, status, why);
        QVERIFY(second);
        QCOMPARE(status, OutputClaim::Status::Claimed);
    }

    // A run killed outright leaves its unfinished output and its lock file: the next
    // claim of the same output removes the first, reuses the second, and leaves the file
    // at the output's name alone.
    void nextClaimRemovesAStaleUnfinishedOutput() {
        QTemporaryDir folder;
        const std::string target = folder.filePath("out.db").toStdString();
        // The unfinished output is a hidden file beside the target: for out.db it is
        // ".out.db.rowmender-part" in the same folder.
        const std::string part = OutputClaim::PartFileOf(target);
        QCOMPARE(part, folder.filePath(".out.db.rowmender-part").toStdString());
        // Leaves a stale unfinished output and its journal behind, as a killed run would.
        WriteBytes(part, 0, Garbage(4096, 1));
        WriteBytes(part + "-journal", 0, Garbage(512, 2));
        // An empty lock file left behind by the same killed run.
        WriteBytes(OutputClaim::LockFileOf(target), 0, {});
        // A real database at the output's name, which the claim must not touch.
        Exec(target, "CREATE TABLE mine(v);");
        const QByteArray before = Digest(QString::fromStdString(target));
        OutputClaim::Status status{};
        std::string why;
        {
            // Taken inside a block, so the claim ends at the closing brace.
            auto claim = OutputClaim::Take(target, status, why);
            QVERIFY2(claim, why.c_str());
            // While the claim is held, the stale unfinished output and its journal are gone and
            // the lock file is in use.
            QCOMPARE(Listing(folder.path()), (QStringList{".out.db.rowmender-lock", "out.db"}));
        }
        // Ending the claim removes the lock file; only the user's out.db remains, unchanged.
        QCOMPARE(Listing(folder.path()), QStringList{"out.db"});
        QCOMPARE(Digest(QString::fromStdString(target)), before);
    }

    // A second job choosing an output another job has claimed is refused at step 1 with
    // the file named, and changes nothing: the first job runs to its end, and the output
    // can be chosen again after it.
    void secondJobOnAClaimedOutputIsRefused() {
        QTemporaryDir folder;
        const std::string in = folder.filePath("in.db").toStdString();
        const std::string out = folder.filePath("shared.db").toStdString();
        Exec(in, "CREATE TABLE t(v); INSERT INTO t VALUES (1);");
        Exec(out, "CREATE TABLE mine(v);");
        const QByteArray before = Digest(QString::fromStdString(out));
        RecoverySession first;
        RecordingView v1;
        first.f1 = in;
        first.f2 = out;
        // The first job holds the claim on shared.db from here on.
        QVERIFY(SanityCheckStep1(first, v1, ""));
        // Held in a unique_ptr so it can be destroyed early. This shows that ending a refused
        // session leaves the first job's claim and the output alone.
        auto second = std::make_unique<RecoverySession>();
        RecordingView v2;
        second->f1 = in;
        second->f2 = out;
        QVERIFY(!SanityCheckStep1(*second, v2, ""));
        QCOMPARE(v2.messages,
                 std::vector<std::string>{
                     "Unable to create database file shared.db.\n\nAnother recovery is writing to "
                     "shared.db. Choose another output file, or wait until that recovery ends."});
        // The refused job never opened an output database.
        QVERIFY(!second->db2);
        second.reset();
        QCOMPARE(Digest(QString::fromStdString(out)), before);
        PlainTablesList list;
        // The first job goes on through analysis and run as if the second had never tried.
        QVERIFY(SetUpTablesListBox(first, list, v1));
        SetUpPreRecover(first, list);
        DoRecover(first, v1);
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM t;"), std::string("1"));
        // No lock or unfinished file is left after the run.
        QCOMPARE(Listing(folder.path()), (QStringList{"in.db", "shared.db"}));
        // The first session is still alive, so the run's end is what released the claim.
        RecoverySession third;
        RecordingView v3;
        third.f1 = in;
        third.f2 = out;
        QVERIFY(SanityCheckStep1(third, v3, ""));
    }

    void keyStatementsQuoteTheKey() {
        // KeyStatement doubles every single quote inside the quoted key, so "it's" becomes
        // 'it''s'. The prefix before the colon stays inside the quotes.
        QCOMPARE(KeyStatement("aes128:it's", false), std::string("PRAGMA key='aes128:it''s';"));
        // With true, the statement uses hexkey instead of key. The injected text stays inside the
        // quoted value.
        QCOMPARE(KeyStatement("rc4:'; DROP TABLE t; --", true),
                 std::string("PRAGMA hexkey='rc4:''; DROP TABLE t; --';"));
    }

    // SanityCheckStep2 replaces only the exact text "N/A" in column 1 with 100000. A number and
    // the lower-case "n/a" are left as they are.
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

    // seq gives ids 1 to 3 and then loses id 3. The expected estimate 3 is the largest id ever
    // handed out, not the two rows that remain. The empty table gives 0 and the view is not
    // listed.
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
        // A row left over from an earlier analysis, which must not survive the new one.
        list.AddRow("left over", "1", "");
        QVERIFY(SetUpTablesListBox(s, list, v));
        // Only the two tables remain: the view and the old row are gone.
        QCOMPARE(list.RowCount(), 2);
        // "empty" comes first although it was created after seq, so the rows are not in creation
        // order.
        QCOMPARE(list.Cell(0, 0), std::string("empty"));
        QCOMPARE(list.Cell(0, 1), std::string("0"));
        // Column 2 holds the table's CREATE statement.
        QCOMPARE(list.Cell(0, 2), std::string("CREATE TABLE empty(v)"));
        QCOMPARE(list.Cell(1, 0), std::string("seq"));
        QCOMPARE(list.Cell(1, 1), std::string("3"));
        // With tables listed, Next is enabled and no notice is shown.
        QVERIFY(v.nextEnabled);
        QVERIFY(v.messages.empty());
    }

    // Step 1 refuses an input without a table (step1Messages); given one anyway, the
    // analysis lists nothing and leaves Next disabled, without a message of its own.
    void analysisOfAnInputWithoutTables() {
        // db1 is opened directly, because step 1 would refuse this input.
        RecoverySession s;
        RecordingView v;
        // Set beforehand, so the test shows that the analysis switches Next off.
        v.nextEnabled = true;
        s.f1 = Path("tableless.db").toStdString();
        s.db1 = std::make_unique<SQLiteDatabase>(s.f1, OpenMode::ReadOnlySnapshot);
        QVERIFY(s.db1->Connect());
        PlainTablesList list;
        QVERIFY(SetUpTablesListBox(s, list, v));
        QCOMPARE(list.RowCount(), 0);
        QVERIFY(!v.nextEnabled);
        QVERIFY(v.messages.empty());
    }

    // On 1024-byte pages each small table fits on its root page. Failing that page makes the
    // table's estimate unreadable.
    void missingEstimatesGiveOneNotice() {
        const auto in = Path("na.db").toStdString();
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE a(v); CREATE TABLE b(v); CREATE TABLE c(v);"
             "INSERT INTO a VALUES (1); INSERT INTO b VALUES (2); INSERT INTO c VALUES (3);");
        // Installed before any connection opens the input, so every read goes through the fault
        // layer.
        FaultVfs::Install();
        for (const char* t : {"a", "b"}) {
            // Looks up the table's root page number from the schema.
            const auto root = std::stoll(QueryOne(
                in, std::string("SELECT rootpage FROM sqlite_master WHERE name='") + t + "';"));
            // Reads of that 1024-byte page fail with an I/O error. This happens for a and b only;
            // c stays readable.
            FaultVfs::FailPage("na.db", root, 1024, FaultVfs::kEio);
        }
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("na-out.db").toStdString();
        QVERIFY(SanityCheckStep1(s, v, ""));
        PlainTablesList list;
        QVERIFY(SetUpTablesListBox(s, list, v));
        // The connection is closed before the fault layer is removed, so no open database still
        // uses it.
        s.db1->Close();
        FaultVfs::Uninstall();
        QCOMPARE(list.Cell(0, 1), std::string("N/A"));
        QCOMPARE(list.Cell(1, 1), std::string("N/A"));
        QCOMPARE(list.Cell(2, 1), std::string("1"));
        // Two unreadable tables still produce a single notice, not one per table.
        QCOMPARE(v.messages.size(), size_t(1));
        QCOMPARE(v.messages[0],
                 std::string("Unable to retrieve MaxRowID columns for some tables.\n\n"
                             "You can manually set that values inside the list or a "
                             "default 100000 value will be used."));
    }

    // One unreadable sector costs the rows stored on it, whether or not a log or a hot
    // journal lies beside the file (then the input is read through a private copy).
    void unreadableSectorCostsOnlyItsRows_data() {
        QTest::addColumn<QString>("sidecar");
        QTest::newRow("none") << "none";
        QTest::newRow("log") << "wal";
        QTest::newRow("hot journal") << "journal";
    }
    void unreadableSectorCostsOnlyItsRows() {
        QFETCH(QString, sidecar);
        // 600 rows, each with a 50-character value, on 1024-byte pages, so t spans many leaf
        // pages.
        const std::string setup =
            "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
            "INSERT INTO t SELECT i, printf('%050d', i) FROM n;";
        // A separate copy built from the same setup serves only to find t's leaf pages. The fourth
        // leaf is picked for the fault.
        const std::string layout = Path("sector-layout-" + sidecar + ".db").toStdString();
        Exec(layout, setup);
        const Leaf leaf = LeafPages(layout, "t")[3];
        const std::string in = Path("sector-" + sidecar + ".db").toStdString();
        // The log variant leaves extra statements in a log beside the file. The journal variant
        // leaves a hot journal written by 200 blobs of 600 bytes.
        if (sidecar == "wal")
            MakeWalInput(in, setup, "CREATE TABLE u(v); INSERT INTO u VALUES ('log only');");
        else if (sidecar == "journal")
            MakeHotJournalInput(in, setup,
                                "CREATE TABLE u(v); INSERT INTO u SELECT randomblob(600) FROM "
                                "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                "WHERE i<200) SELECT i FROM n);");
        else
            Exec(in, setup);
        // Digests of the input and any sidecars, taken before the run.
        const auto before = DigestsWithSidecars(QString::fromStdString(in));

        FaultVfs::Install();
        // One 512-byte sector in the middle of the leaf, of the input only (by full path).
        FaultVfs::FailReads(in, (leaf.page - 1) * 1024 + 512, 512, FaultVfs::kEio);
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("sector-out-" + sidecar + ".db").toStdString();
        // RunJob runs the whole job at once, from step 1 to the end of the recovery.
        const JobResult r = RunJob(s, v);
        // Read before Uninstall, which ends the fault layer.
        const int64_t served = FaultVfs::FailuresServed();
        FaultVfs::Uninstall();

        // Shows the first message, if any, as the failure text.
        QVERIFY2(r.ran, v.messages.empty() ? "" : v.messages[0].c_str());
        // The fault was actually hit, so the run did meet the bad sector.
        QVERIFY(served > 0);
        QVERIFY(!s.DBIsUnrecoverable);
        // SQLite loses the whole leaf; the deep scan brings back its cells on the sector
        // that reads, and reports the page (one error) and the cells it lost (one more).
        QCOMPARE(s.errorCount, leaf.cells + 2);
        const int64_t got = std::stoll(QueryOne(s.f2, "SELECT count(*) FROM t;"));
        // More rows than SQLite alone would keep, but fewer than all of them: only the cells on
        // the failed sector are lost.
        QVERIFY(got > 600 - leaf.cells && got < 600);
        QVERIFY(v.log.find("rows lost on unreadable bytes.") != std::string::npos);
        // Every recovered value still matches its id, so no cell was misread.
        QCOMPARE(QueryOne(s.f2, "SELECT count(*) FROM t WHERE v <> printf('%050d', id);"),
                 std::string("0"));
        // The input and its sidecars are unchanged, even where a private copy was made.
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(in)), before);
    }

    // The six key forms are tried on one private copy of a logged input, not on six.
    void keyFormsShareOneCopy() {
        // A folder of its own, so that any opened database outside it can only be a copy.
        const QString folder = Path("keyed");
        QVERIFY(QDir().mkpath(folder));
        const std::string in = (folder + "/keyed.db").toStdString();
        MakeWalInput(in, "CREATE TABLE t(v); INSERT INTO t VALUES (1);",
                     "INSERT INTO t VALUES (2);");
        FaultVfs::Install();
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("keyed-out.db").toStdString();
        // A wrong key, which makes step 1 try every key form before giving up.
        QVERIFY(!SanityCheckStep1(s, v, "not the key"));
        // The paths of every database opened through the fault layer.
        const auto opened = FaultVfs::OpenedDatabases();
        FaultVfs::Uninstall();
        QCOMPARE(v.messages.size(), size_t(1));
        QVERIFY(QString::fromStdString(v.messages[0])
                    .startsWith("Password for database file keyed.db is wrong."));
        QSet<QString> copies;
        for (const std::string& path : opened) {
            const QString where = QFileInfo(QString::fromStdString(path)).absolutePath();
            // Canonical paths are compared, so a temporary path reached through a symbolic link
            // still matches its folder.
            if (QFileInfo(where).canonicalFilePath() != QFileInfo(folder).canonicalFilePath())
                copies.insert(where);
        }
        // All the key forms opened their copies in one folder other than the input's.
        QCOMPARE(copies.size(), 1);
    }

    // A temporary folder that cannot take the private copy is named in the message,
    // with the system's own reason.
    void temporaryFolderFailuresAreNamed_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<qint64>("fileSizeLimit");  // 0: none
        QTest::newRow("missing") << "tmp-missing"
                                 << "No such file or directory" << qint64(0);
        QTest::newRow("a file") << "afile"
                                << "Not a directory" << qint64(0);
        QTest::newRow("read-only") << "tmp-readonly"
                                   << "Permission denied" << qint64(0);
        // A 65536-byte file size limit is far below the roughly 300 KB input of 300 blobs of 1000
        // bytes, so the copy fails with EFBIG.
        QTest::newRow("full") << "tmp-full"
                              << "File too large" << qint64(65536);
    }
    void temporaryFolderFailuresAreNamed() {
        QFETCH(QString, folder);
        QFETCH(QString, reason);
        QFETCH(qint64, fileSizeLimit);
        const QString tmp = Path(folder);
        // A folder with read and search permission only. Root is skipped, since permissions do not
        // stop it.
        if (folder == "tmp-readonly") {
            if (geteuid() == 0)
                QSKIP("permissions do not bind the superuser");
            QVERIFY(QDir().mkpath(tmp));
            QFile::setPermissions(tmp, QFile::ReadOwner | QFile::ExeOwner);
        } else if (folder == "tmp-full") {
            QVERIFY(QDir().mkpath(tmp));
        }
        const std::string in = Path("tmp-input.db").toStdString();
        // Built once and then reused by every row.
        if (!QFile::exists(Path("tmp-input.db")))
            MakeWalInput(in,
                         "CREATE TABLE t(v); INSERT INTO t SELECT randomblob(1000) FROM (WITH "
                         "RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                         "SELECT i FROM n);",
                         "INSERT INTO t VALUES (1);");
        const QByteArray oldTmp = qgetenv("TMPDIR");
        // The private copy is expected to go into TMPDIR, so TMPDIR points at the folder under
        // test.
        qputenv("TMPDIR", QFile::encodeName(tmp));
        rlimit oldLimit{};
        getrlimit(RLIMIT_FSIZE, &oldLimit);
        // SIGXFSZ is ignored so that passing the size limit fails the write with EFBIG instead of
        // killing the test process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (fileSizeLimit > 0) {
            rlimit limit = oldLimit;
            limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
            // Only the soft limit is lowered; the hard limit is kept.
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("tmp-out.db").toStdString();
        const bool ok = SanityCheckStep1(s, v, "");
        // Limit, signal handler and TMPDIR are restored right after the call, before any check
        // that could return early.
        setrlimit(RLIMIT_FSIZE, &oldLimit);
        std::signal(SIGXFSZ, oldHandler);
        qputenv("TMPDIR", oldTmp);
        QVERIFY(!ok);
        QCOMPARE(v.messages.size(), size_t(1));
        const QString message = QString::fromStdString(v.messages[0]);
        QVERIFY2(message.startsWith("Unable to open database file tmp-input.db.\n\n"),
                 qPrintable(message));
        // The message names the temporary folder and the system's reason.
        QVERIFY2(message.contains(tmp) && message.contains(reason), qPrintable(message));
        if (folder == "tmp-full")
            QCOMPARE(Listing(tmp), QStringList());  // the partial copy is gone
    }

    // Another program commits to the input between the analysis and the run.
    void inputChangedByAnotherProgramDuringTheJob() {
        // 300 blobs of 800 bytes fill the file before t, so t's 2000 rows lie behind them on
        // 1024-byte pages.
        const auto in = Path("changing.db").toStdString();
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE filler(v);"
             "INSERT INTO filler SELECT randomblob(800) FROM (WITH RECURSIVE n(i) AS (SELECT 1 "
             "UNION ALL SELECT i+1 FROM n WHERE i<300) SELECT i FROM n);"
             "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
             "INSERT INTO t SELECT i, printf('%040d', i) FROM n;");
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = Path("changing-out.db").toStdString();
        QVERIFY(SanityCheckStep1(s, v, ""));
        PlainTablesList list;
        QVERIFY(SetUpTablesListBox(s, list, v));
        // Runs after the analysis and before the run.
        Exec(in, "DELETE FROM filler; VACUUM;");  // every page of t moves
        // Its result is not checked; it only fills in any missing estimates.
        SanityCheckStep2(list);
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        QVERIFY(!s.DBIsUnrecoverable);
        // Although the file changed after the analysis, the run reports no error and returns every
        // row intact.
        QCOMPARE(s.errorCount, 0);
        QCOMPARE(QueryOne(s.f2, "SELECT count(*), sum(v = printf('%040d', id)) FROM t;"),
                 std::string("2000|2000"));
    }

    void unreadableSchemaEndsTheProgram() {
        const auto in = Path("schema.db").toStdString();
        // One table on 1024-byte pages, so the schema sits on page 1.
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
        // The schema cannot be read, so the analysis fails and asks the program to quit.
        QVERIFY(!SetUpTablesListBox(s, list, v));
        // The connection is closed before the fault layer is removed.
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

// QTEST_GUILESS_MAIN runs the tests with a QCoreApplication and no GUI. The moc include is needed
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestSteps)
#include "test_steps.moc"

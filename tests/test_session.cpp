// The database session: results, errors, and the promise that an input is only read.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>

#include "FaultVfs.h"
#include "Fixtures.h"
#include "session/InputSnapshot.h"
#include "session/SQLiteDatabase.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

// Returns the whole file, or an empty array when it cannot be opened, so a missing file fails the
// comparison against the expected text instead of failing here.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A run in another process: it takes a snapshot of `in`, its working folder made in
// `root`, and waits. Kill() ends it as a crash would, leaving the folder behind.
class OtherRun {
  public:
    // The child's folder path comes back through a pipe. If pipe() fails, mPid stays -1 and
    // mFolder stays empty, which the tests catch with Folder().isEmpty().
    OtherRun(const std::string& in, const QString& root) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return;
        // TMPDIR is set before fork so the child's snapshot makes its working folder under `root`.
        // The parent restores it straight after, so only the child sees the change.
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(root));
        mPid = fork();
        // Child: take the snapshot, send its folder (empty when Take fails), then hold the
        // snapshot until killed.
        if (mPid == 0) {
            close(pipeFds[0]);
            InputSnapshot::Failure failure;
            const auto snapshot = InputSnapshot::Take(in, failure);
            const std::string folder = snapshot ? snapshot->Folder() : std::string();
            // The path is written without a terminator; the parent knows it has everything when
            // the child closes its end.
            const bool told = write(pipeFds[1], folder.data(), folder.size()) ==
                              static_cast<ssize_t>(folder.size());
            close(pipeFds[1]);
            // pause() returns after any handled signal, so the loop keeps the child waiting. Only
            // a signal that ends the process, as Kill() sends, gets it out. If the write failed,
            // the child exits at once.
            while (told)
                pause();
            // _exit skips atexit handlers and the destructors the child inherited from the test
            // process.
            _exit(1);
        }
        qputenv("TMPDIR", oldTmp);
        // The parent must close its copy of the write end. Otherwise read() would never see
        // end-of-file and would block after the child's path arrives.
        close(pipeFds[1]);
        QByteArray folder;
        char buffer[512];
        ssize_t n;
        // Reads until end-of-file and retries on EINTR. A retried read appends nothing, because a
        // negative count is clamped to 0.
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            folder.append(buffer, n > 0 ? n : 0);
        close(pipeFds[0]);
        mFolder = QFile::decodeName(folder);
    }
    // No child outlives the test, even when a QVERIFY returns early.
    ~OtherRun() { Kill(); }
    OtherRun(const OtherRun&) = delete;
    OtherRun& operator=(const OtherRun&) = delete;

    // SIGKILL cannot be caught, so the child's snapshot never cleans up and its folder stays as a
    // crash leaves it. waitpid reaps the child so no zombie keeps its pid. Setting mPid to -1
    // makes later calls and the destructor do nothing.
    void Kill() {
        if (mPid <= 0)
            return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    const QString& Folder() const { return mFolder; }
    // The folder's last path component, which is what Listing(root) shows for this run.
    QString Name() const { return QFileInfo(mFolder).fileName(); }

  private:
    // -1 means no child is running, either because pipe() failed or because it was already killed.
    pid_t mPid = -1;
    QString mFolder;
};

}  // namespace

// Each slot builds its files in `dir`, which is removed when the test object goes away.
class TestSession : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }

  private slots:
    // IdxField counts columns from 1 and Field finds a column by name regardless of case. Rows:
    // (12, '34 apples'), (NULL, 2.5), (x'41', 7).
    void recordSetReadsValuesAsSQLiteConvertsThem() {
        const auto path = Path("values.db");
        Exec(path,
             "CREATE TABLE t(a, b); INSERT INTO t VALUES (12, '34 apples'), (NULL, 2.5), (x'41', "
             "7);");
        SQLiteDatabase db(path);
        QVERIFY(db.Connect());
        auto rs = db.SQLSelect("SELECT a, b FROM t ORDER BY rowid;");
        QVERIFY(rs);
        // A successful select leaves ErrorCode at 0.
        QCOMPARE(db.ErrorCode(), 0);
        QCOMPARE(rs->IdxField(1).IntegerValue(), 12);
        // '34 apples' reads as 34, the leading integer of the text, as SQLite converts it.
        QCOMPARE(rs->IdxField(2).IntegerValue(), 34);  // leading integer of a text
        QCOMPARE(rs->Field("B").StringValue(), std::string("34 apples"));
        rs->MoveNext();
        QCOMPARE(rs->IdxField(1).IntegerValue(), 0);  // NULL
        QCOMPARE(rs->IdxField(1).StringValue(), std::string());
        QCOMPARE(rs->IdxField(2).StringValue(), std::string("2.5"));
        // MoveLast lands on the third row, whose b is 7.
        rs->MoveLast();
        QVERIFY(!rs->Eof());
        QCOMPARE(rs->IdxField(2).IntegerValue(), 7);
        rs->MoveNext();
        QVERIFY(rs->Eof());
        rs->MoveNext();  // past the end stays at the end, never reruns the query
        QVERIFY(rs->Eof());
    }

    // Failures at the database level leave a null result and set Error, ErrorCode and
    // ErrorMessage.
    void failuresShowInErrorCodeNeverAsExceptions() {
        const auto path = Path("errors.db");
        Exec(path, "CREATE TABLE t(a);");
        SQLiteDatabase db(path);
        QVERIFY(db.Connect());
        // ErrorCode 1 is SQLite's generic error code, here for an unknown table.
        QVERIFY(!db.SQLSelect("SELECT * FROM missing;"));
        QVERIFY(db.Error());
        QCOMPARE(db.ErrorCode(), 1);
        QVERIFY(QString::fromStdString(db.ErrorMessage()).contains("no such table"));
        db.SQLExecute("INSERT INTO t VALUES (1);");
        // The next successful statement clears the error state, so a code never outlives the call
        // that set it.
        QCOMPARE(db.ErrorCode(), 0);
        // A query that matches no rows still returns a record set, already at Eof. A null result
        // therefore always means an error, never an empty answer.
        auto empty = db.SQLSelect("SELECT * FROM t WHERE a > 5;");
        QVERIFY(empty);
        QVERIFY(empty->Eof());

        auto prepared = db.Prepare("SELECT a FROM t;");
        QCOMPARE(db.ErrorCode(), 0);
        auto row = prepared->SelectSQL();
        QCOMPARE(row->ColumnCount(), 1);
        // The type reported here is the one of the row holding 1.
        QCOMPARE(row->ColumnType(0), kTypeInt64);
        QCOMPARE(row->ColumnAt(0).Name, std::string("a"));

        auto bad = db.Prepare("SELECT nope FROM t;");
        QCOMPARE(db.ErrorCode(), 1);
        // A statement that failed to compile still comes back from Prepare. Running it is what
        // throws DatabaseException, while the database-level calls above only set error state.
        QVERIFY_THROWS_EXCEPTION(DatabaseException, bad->SelectSQL());

        // Calls on a database that was never connected also report through Error() rather than
        // throwing.
        SQLiteDatabase closed(path);
        closed.SQLExecute("SELECT 1;");
        QVERIFY(closed.Error());
    }

    // Two rows go through Connect (a missing file, a folder) and two through CreateDatabaseFile (a
    // parent that is a plain file, a parent that does not exist).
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
        // plain.txt is made for every row, so "plain.txt/out.db" always names a path below a
        // regular file.
        QFile plain(dir.filePath("plain.txt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        SQLiteDatabase db(dir.filePath(file).toStdString(), OpenMode::ReadOnlySnapshot);
        QVERIFY(!(create ? db.CreateDatabaseFile() : db.Connect()));
        QVERIFY(db.Error());
        QVERIFY(!db.ErrorMessage().empty());
        // A failed open leaves the object unconnected.
        QVERIFY(!db.IsConnected());
    }

    void connectSucceedsOnContentSQLiteCannotRead() {
        // Encrypted or damaged content only shows on the first query.
        const auto path = Path("noise.db");
        // The file is given content SQLite does not accept as a database. Connect still succeeds,
        // and the first query fails with kResultNotADatabase.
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
        // With the journal in WAL mode and automatic checkpoints off, the second insert stays in
        // the -wal file.
        Exec(live,
             "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
             "INSERT INTO t VALUES ('only in wal');");
        {
            // This second connection keeps the database open while the copies are taken. The WAL
            // therefore stays un-checkpointed and on disk when Exec's connection closes.
            sqlite3* hold = nullptr;
            sqlite3_open(live.c_str(), &hold);
            sqlite3_exec(hold, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('also wal');",
                         nullptr, nullptr, nullptr);
            // Only the main file and its log are copied; no -shm goes with them.
            QVERIFY(QFile::copy(QString::fromStdString(live), QString::fromStdString(input)));
            QVERIFY(QFile::copy(QString::fromStdString(live + "-wal"),
                                QString::fromStdString(input + "-wal")));
            // Closing `hold` may checkpoint `live`, but `input` was already copied.
            sqlite3_close(hold);
        }
        const auto before = DigestsWithSidecars(QString::fromStdString(input));
        // Checks that the copied log is among the digests taken.
        QVERIFY(!before[1].isEmpty());
        {
            SQLiteDatabase db(input, OpenMode::ReadOnlySnapshot);
            QVERIFY(db.Connect());
            auto rs = db.SQLSelect("SELECT count(*), max(v = 'also wal') FROM t;");
            QVERIFY(rs);
            // Three rows: 'in main file', 'only in wal' and 'also wal'.
            QCOMPARE(rs->IdxField(1).IntegerValue(), 3);
            QCOMPARE(rs->IdxField(2).IntegerValue(), 1);  // committed in the WAL only
            db.Close();
        }
        // Reading the WAL left every byte of the input and its sidecars as it was.
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(input)), before);
        // No shared-memory file was created beside the input either.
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
            // With cache_size=1, changed pages spill to the main file before commit, so it holds
            // uncommitted pages and the journal holds their originals. That makes a hot journal.
            // 200 rows of 600 random bytes are enough pages to spill.
            sqlite3_exec(
                w,
                "PRAGMA cache_size=1; BEGIN;"
                "INSERT INTO t SELECT randomblob(600) FROM "
                "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                "SELECT i FROM n);",
                nullptr, nullptr, nullptr);
            // Take the files as a crash would leave them, before any rollback.
            QFile::remove(QString::fromStdString(input));
            // The input gets the crashed state: spilled main file plus journal. Only then does the
            // writer roll back its own copy.
            QVERIFY(QFile::copy(QString::fromStdString(crashed), QString::fromStdString(input)));
            QVERIFY(QFile::copy(QString::fromStdString(crashed + "-journal"),
                                QString::fromStdString(input + "-journal")));
            sqlite3_exec(w, "ROLLBACK;", nullptr, nullptr, nullptr);
            sqlite3_close(w);
        }
        const auto before = DigestsWithSidecars(QString::fromStdString(input));
        // Checks that a journal is among the digests taken.
        QVERIFY(!before[2].isEmpty());
        {
            SQLiteDatabase db(input, OpenMode::ReadOnlySnapshot);
            QVERIFY(db.Connect());
            auto rs = db.SQLSelect("SELECT count(*), min(v) FROM t;");
            QVERIFY2(rs, db.ErrorMessage().c_str());
            // Only the committed row is seen, so the snapshot played the journal back.
            QCOMPARE(rs->IdxField(1).IntegerValue(), 1);
            QCOMPARE(rs->IdxField(2).StringValue(), std::string("committed"));
        }
        // The input and its journal are unchanged, so the rollback happened on a private copy.
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(input)), before);
    }

    // Every kind of input: reading it neither changes a byte of it or its sidecars nor
    // leaves a new file beside it.
    void openingAnInputChangesNothingBesideIt_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<int>("access");
        // Access values are stored as int so they can sit in a data column. Each row gives the
        // mode Take is expected to choose for that kind of input.
        const int locked = int(InputSnapshot::Access::Locked);
        const int immutable = int(InputSnapshot::Access::Immutable);
        const int copy = int(InputSnapshot::Access::PrivateCopy);
        QTest::newRow("rollback journal mode") << "rollback" << qint64(1) << locked;
        QTest::newRow("WAL mode without its log") << "wal-no-log" << qint64(1) << immutable;
        QTest::newRow("WAL mode with an empty log") << "wal-empty-log" << qint64(1) << immutable;
        QTest::newRow("empty journal beside it") << "empty-journal" << qint64(1) << locked;
        QTest::newRow("hot journal") << "hot-journal" << qint64(1) << copy;
        QTest::newRow("log with committed rows") << "wal" << qint64(2) << copy;
        QTest::newRow("link to a file with a log") << "link" << qint64(2) << copy;
        // rows -1 marks an input the job must refuse.
        QTest::newRow("empty file with a journal") << "empty-with-journal" << qint64(-1) << copy;
        QTest::newRow("empty file") << "empty" << qint64(-1) << immutable;
    }
    void openingAnInputChangesNothingBesideIt() {
        QFETCH(QString, kind);
        QFETCH(qint64, rows);
        QFETCH(int, access);
        // Each kind gets its own folder, so Listing(folder) sees only the files of that input.
        const QString folder = dir.filePath("beside-" + kind);
        QVERIFY(QDir().mkpath(folder));
        const std::string real = (folder + "/in.db").toStdString();
        // `input` is what the run opens; it differs from `real` only for the link case.
        std::string input = real;
        const std::string setup = "CREATE TABLE t(v); INSERT INTO t VALUES ('in main file');";
        if (kind == "rollback") {
            Exec(real, setup);
        } else if (kind == "wal-no-log") {
            Exec(real, "PRAGMA journal_mode=WAL;" + setup);
        } else if (kind == "wal-empty-log") {
            Exec(real, "PRAGMA journal_mode=WAL;" + setup);
            // A zero-length -wal beside a WAL-mode database.
            WriteBytes(real + "-wal", 0, QByteArray());
        } else if (kind == "empty-journal") {
            Exec(real, setup);
            // A zero-length -journal beside a database in rollback mode.
            WriteBytes(real + "-journal", 0, QByteArray());
        } else if (kind == "hot-journal") {
            MakeHotJournalInput(real, setup,
                                "INSERT INTO t SELECT randomblob(600) FROM (WITH RECURSIVE "
                                "n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                                "SELECT i FROM n);");
        } else if (kind == "wal" || kind == "link") {
            // One row is committed only in the log, so a correct read finds 2 rows.
            MakeWalInput(real, setup, "INSERT INTO t VALUES ('only in wal');");
            if (kind == "link") {
                input = (folder + "/link.db").toStdString();
                // The link target is relative, so it resolves against the link's own folder.
                QVERIFY(QFile::link("in.db", QString::fromStdString(input)));
            }
        } else if (kind == "empty-with-journal") {
            WriteBytes(real, 0, QByteArray());
            // An empty main file with a 1024-byte journal beside it.
            WriteBytes(real + "-journal", 0, QByteArray(1024, 'j'));
        } else if (kind == "empty") {
            WriteBytes(real, 0, QByteArray());
        }
        // The listing and digests are taken before any read, so every file the reads leave behind
        // shows up in the comparisons at the end.
        const QStringList listing = Listing(folder);
        const auto before = DigestsWithSidecars(QString::fromStdString(real));
        {
            InputSnapshot::Failure failure;
            // The snapshot lives only in this scope and is released before RunJob takes its own.
            const auto snapshot = InputSnapshot::Take(input, failure);
            QVERIFY(snapshot);
            QCOMPARE(int(snapshot->Mode()), access);
            // InputPath is the canonical path, so a link reports its target.
            QCOMPARE(snapshot->InputPath(),
                     QFileInfo(QString::fromStdString(real)).canonicalFilePath().toStdString());
        }
        // The whole job, as the front ends run it.
        RecoverySession s;
        RecordingView v;
        s.f1 = input;
        // The output goes outside the input's folder so it does not show in that folder's listing.
        s.f2 = dir.filePath("beside-" + kind + "-out.db").toStdString();
        const bool ran = RunJob(s, v).ran;
        if (rows < 0) {  // an empty file is refused at step 1: it is no database
            QVERIFY(!ran);
            // The refusal is reported as the view's last message.
            QVERIFY(!v.messages.empty() &&
                    v.messages.back().find("it is empty.") != std::string::npos);
        } else {
            QVERIFY(ran);
            QVERIFY(!s.DBIsUnrecoverable);
            QCOMPARE(s.errorCount, 0);
            // s.f2 is the output path, so this counts the rows the run wrote.
            QCOMPARE(QueryOne(s.f2, "SELECT count(*) FROM t;"), std::to_string(rows));
        }
        // Neither the snapshot nor the whole run added, removed or changed anything beside the
        // input.
        QCOMPARE(Listing(folder), listing);
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(real)), before);
    }

    void inputWhoseLocksAreRefusedIsReadWithoutThem() {
        const auto path = Path("nolocks.db");
        Exec(path, "CREATE TABLE t(v); INSERT INTO t VALUES (1), (2);");
        // The fault layer refuses the locks of files whose path matches "/nolocks.db".
        FaultVfs::Install();
        FaultVfs::RefuseLocks("/nolocks.db");
        {
            InputSnapshot::Failure failure;
            const auto snapshot = InputSnapshot::Take(path, failure);
            QVERIFY(snapshot);
            // With locks refused, Take falls back to Immutable access instead of failing.
            QCOMPARE(snapshot->Mode(), InputSnapshot::Access::Immutable);
            SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
            // The database reads through the snapshot already taken rather than making another.
            db.ShareSnapshot(snapshot);
            QVERIFY(db.Connect());
            auto rs = db.SQLSelect("SELECT count(*) FROM t;");
            QVERIFY2(rs, db.ErrorMessage().c_str());
            QCOMPARE(rs->IdxField(1).IntegerValue(), 2);
        }
        // Uninstall comes after the scope, so the database is closed before the fault layer is
        // removed.
        FaultVfs::Uninstall();
    }

    // An unreadable sector in or under a sidecar: what SQLite makes of the copy.
    void unreadableSectorOfALoggedOrJournaledInput_data() {
        QTest::addColumn<QString>("sidecar");
        QTest::addColumn<QString>("failedFile");  // suffix of the input's file
        QTest::addColumn<qint64>("offset");       // -512: the file's last sector
        QTest::addColumn<QString>("result");      // rows read, or the error code
        // The log ends before the sector: the last commit is dropped, the others stay.
        QTest::newRow("last commit of the log") << "wal"
                                                << "-wal" << qint64(-512) << "first";
        // The rollback writes the page back from the journal: it reads again.
        QTest::newRow("page the journal restores") << "journal"
                                                   << "" << qint64(512) << "committed";
        // The journal cannot be played back: every read is an I/O error, never
        // uncommitted data.
        QTest::newRow("journal header") << "journal"
                                        << "-journal" << qint64(0) << "10";
    }
    void unreadableSectorOfALoggedOrJournaledInput() {
        QFETCH(QString, sidecar);
        QFETCH(QString, failedFile);
        QFETCH(qint64, offset);
        QFETCH(QString, result);
        // Spaces in the data tag become '-' so each row gets its own file name.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const auto in = dir.filePath("sector-" + tag + ".db").toStdString();
        if (sidecar == "wal")
            MakeWalInput(in, "PRAGMA page_size=1024; CREATE TABLE t(v);",
                         "INSERT INTO t VALUES ('first'); INSERT INTO t VALUES ('second');");
        else
            MakeHotJournalInput(in,
                                "PRAGMA page_size=1024; CREATE TABLE t(v);"
                                "INSERT INTO t VALUES ('committed');",
                                "CREATE TABLE u(v); INSERT INTO u SELECT randomblob(600) FROM "
                                "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                "WHERE i<200) SELECT i FROM n);");
        // An empty suffix makes `failed` the main file itself.
        const std::string failed = in + failedFile.toStdString();
        // A negative offset counts from the end. For a 5000-byte file, -512 becomes 4488, the
        // start of its last 512-byte sector.
        if (offset < 0)
            offset += QFileInfo(QString::fromStdString(failed)).size();
        FaultVfs::Install();
        // Reads of those 512 bytes of that file fail with kEio.
        FaultVfs::FailReads(failed, offset, 512, FaultVfs::kEio);
        {
            SQLiteDatabase db(in, OpenMode::ReadOnlySnapshot);
            QVERIFY(db.Connect());
            auto rs = db.SQLSelect("SELECT group_concat(v) FROM t;");
            if (result == "10") {
                QVERIFY(!rs);
                // 10 is SQLite's I/O error code.
                QCOMPARE(db.ErrorCode(), 10);
            } else {
                QVERIFY2(rs, db.ErrorMessage().c_str());
                // group_concat gives the values read: "first" alone when the last commit is
                // dropped, "committed" after a journal rollback.
                QCOMPARE(QString::fromStdString(rs->IdxField(1).StringValue()), result);
            }
        }
        // The fault must actually have been hit. Otherwise the row would pass without the sector
        // ever being read.
        QVERIFY(FaultVfs::FailuresServed() > 0);
        FaultVfs::Uninstall();
    }

    // The private copy stops when asked to (an interrupt) and leaves nothing behind; a
    // live run's folder is never swept, not even when its process is this one.
    void privateFoldersNeverOutliveTheirRun() {
        // TMPDIR points to a private folder, so the test can list every working folder that Take
        // makes.
        const QString tmp = dir.filePath("tmp-folders");
        QVERIFY(QDir().mkpath(tmp));
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp));
        const auto in = Path("folders.db");
        // 2000 rows of 1000 bytes make the copy take many reads, so the cancel lands while the
        // copy is still under way.
        MakeWalInput(in,
                     "CREATE TABLE t(v); INSERT INTO t SELECT randomblob(1000) FROM (WITH "
                     "RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
                     "SELECT i FROM n);",
                     "INSERT INTO t VALUES (1);");

        std::atomic<bool> cancel{false};
        int reads = 0;
        FaultVfs::Install();
        // On the third read of the input, the callback sets the flag that Take was given.
        FaultVfs::OnRead(in, [&] {
            if (++reads == 3)
                cancel = true;
        });
        InputSnapshot::Failure failure;
        // A cancelled Take returns null and reports SQLITE_INTERRUPT.
        QVERIFY(!InputSnapshot::Take(in, failure, &cancel));
        // Uninstalling here keeps the callback out of the second Take below.
        FaultVfs::Uninstall();
        QCOMPARE(failure.code, SQLITE_INTERRUPT);
        // The partly made folder was removed.
        QCOMPARE(Listing(tmp), QStringList());

        const auto live = InputSnapshot::Take(in, failure);
        QVERIFY(live);
        const std::string folder = live->Folder();
        QVERIFY(!folder.empty());
        SQLiteDatabase db(in, OpenMode::ReadOnlySnapshot);
        db.ShareSnapshot(live);
        QVERIFY(db.Connect());
        // RemoveStaleWorkingFolders returns how many folders it removed. None go while the
        // snapshot is in use, nor after the database closes, because `live` still owns the folder.
        QCOMPARE(RemoveStaleWorkingFolders(), 0);
        db.Close();
        QCOMPARE(RemoveStaleWorkingFolders(), 0);
        QVERIFY(QFileInfo::exists(QString::fromStdString(folder)));  // `live` still holds it
        // TMPDIR is restored so later tests make their folders in the usual place.
        qputenv("TMPDIR", oldTmp);
    }

    // Start-up removes the folder of a run that died, and nothing else: not a folder of a
    // live run, not a user's folder that only looks like one, not a link to a working
    // folder (nor its target), not one that holds anything a run does not make.
    void onlyFoldersOfDeadRunsAreSwept() {
        const QString tmp = dir.filePath("tmp-sweep");
        const QString elsewhere = dir.filePath("tmp-elsewhere");
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp));
        QVERIFY(QDir().mkpath(tmp));
        QVERIFY(QDir().mkpath(elsewhere));
        const auto in = Path("sweep.db");
        MakeWalInput(in, "CREATE TABLE t(v); INSERT INTO t VALUES (1);",
                     "INSERT INTO t VALUES (2);");
        const QString precious = dir.filePath("precious.txt");
        WriteBytes(precious.toStdString(), 0, "the user's own file");

        // Eight children, each holding a snapshot of the same input. All but `away` make their
        // folders under `tmp`.
        OtherRun alive(in, tmp), dead(in, tmp), withNotes(in, tmp), withLink(in, tmp),
            reusedId(in, tmp), unlocked(in, tmp), locked(in, tmp), away(in, elsewhere);
        const std::vector<OtherRun*> runs = {&alive,    &dead,     &withNotes, &withLink,
                                             &reusedId, &unlocked, &locked,    &away};
        for (OtherRun* run : runs) {
            QVERIFY(!run->Folder().isEmpty());
            // Every run except `alive` is killed, leaving its folder behind as a crash would.
            if (run != &alive)
                run->Kill();
        }
        // This is everything a run puts in its folder.
        const QStringList runFiles = {"input.db", "input.db-wal", "owner"};
        QCOMPARE(Listing(dead.Folder()), runFiles);
        // A file of the user's in a dead run's folder; a link in place of the copy.
        WriteBytes((withNotes.Folder() + "/notes.txt").toStdString(), 0, "mine");
        // The copy is replaced by a link to a file of the user's.
        QVERIFY(QFile::remove(withLink.Folder() + "/input.db"));
        QVERIFY(QFile::link(precious, withLink.Folder() + "/input.db"));
        // A record naming a process that lives, but started at another time than the one
        // that made the folder: the id was given again.
        QFile owner(reusedId.Folder() + "/owner");
        QVERIFY(owner.open(QIODevice::ReadWrite));
        QString record = QString::fromUtf8(owner.readAll());
        // Only the pid line of the record changes; everything else in it stays as the child wrote
        // it.
        record.replace(QRegularExpression("\\npid \\d+\\n"),
                       "\npid " + QString::number(getpid()) + "\n");
        QVERIFY(record.contains("\npid " + QString::number(getpid()) + "\n"));
        // The file is truncated before the edited record is written, so nothing of the old text
        // remains after it.
        QVERIFY(owner.resize(0) && owner.write(record.toUtf8()) == record.toUtf8().size());
        owner.close();

        // A record of a process that lives (this one), its lock free all the same.
        InputSnapshot::Failure failure;
        const auto mine = InputSnapshot::Take(in, failure);
        QVERIFY(mine);
        const QString mineFolder = QString::fromStdString(mine->Folder());
        // `unlocked` gets a copy of the record of this live process. Copying the file does not
        // take its lock, so nobody holds the lock on this folder's record.
        QVERIFY(QFile::remove(unlocked.Folder() + "/owner"));
        QVERIFY(QFile::copy(mineFolder + "/owner", unlocked.Folder() + "/owner"));
        // The run is gone, but another process still holds its lock (a child it started).
        const int lock = open(QFile::encodeName(locked.Folder() + "/owner"), O_RDONLY | O_CLOEXEC);
        QVERIFY(lock >= 0 && flock(lock, LOCK_EX) == 0);

        const QString linked = tmp + "/rowmender-Lnk001";  // a link to a dead run's folder
        QVERIFY(QFile::link(away.Folder(), linked));
        // A folder whose owner is a link to a dead run's record.
        const QString ownerLink = tmp + "/rowmender-Own001";
        QVERIFY(QDir().mkpath(ownerLink));
        // The folder is made owner-only (read, write, execute), like the user folders below.
        QVERIFY(QFile::setPermissions(ownerLink,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::link(away.Folder() + "/owner", ownerLink + "/owner"));
        // The user's folders: named as working folders are, holding a file named "lock" or
        // "owner" (with a text of its own), and what the user keeps there.
        struct UserFolder {
            QString name;
            QStringList files;
        };
        // Each user folder has a name like a working folder's, or holds files a run also makes,
        // with text of the user's own.
        const UserFolder users[] = {{"rowmender-notes", {"lock", "notes.txt"}},
                                    {"rowmender-AbC123", {"input.db", "lock"}},
                                    {"rowmender-Own002", {"input.db", "owner"}},
                                    {"rowmender-new001", {}},
                                    {"unrelated", {"lock"}}};
        for (const UserFolder& user : users) {
            QVERIFY(QDir().mkpath(tmp + "/" + user.name));
            QVERIFY(QFile::setPermissions(tmp + "/" + user.name,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            for (const QString& file : user.files)
                WriteBytes((tmp + "/" + user.name + "/" + file).toStdString(), 0, "kept");
        }

        QCOMPARE(RemoveStaleWorkingFolders(), 2);  // `dead` and `reusedId`
        // What stays: the live run, folders with anything extra or linked, a record of this live
        // process, a held lock, this process's own snapshot, the link, the linked-owner folder,
        // and every user folder.
        QStringList expected = {alive.Name(),       withNotes.Name(),
                                withLink.Name(),    unlocked.Name(),
                                locked.Name(),      QFileInfo(mineFolder).fileName(),
                                "rowmender-Lnk001", "rowmender-Own001"};
        for (const UserFolder& user : users)
            expected << user.name;
        expected.sort();
        QCOMPARE(Listing(tmp), expected);
        for (const UserFolder& user : users)
            QCOMPARE(Listing(tmp + "/" + user.name), user.files);
        // Neither `away`'s folder nor the view of it through the link was touched.
        QCOMPARE(Listing(away.Folder()), runFiles);
        QCOMPARE(Listing(linked), runFiles);
        QCOMPARE(Listing(ownerLink), QStringList{"owner"});
        QCOMPARE(Listing(withNotes.Folder()),
                 QStringList({"input.db", "input.db-wal", "notes.txt", "owner"}));
        QCOMPARE(Listing(withLink.Folder()), runFiles);
        QCOMPARE(Listing(unlocked.Folder()), runFiles);
        // The user's file behind the replaced copy is intact.
        QCOMPARE(ReadAll(precious), QByteArray("the user's own file"));

        // The live run ends, the lock is let go, the user's file is gone: their folders go.
        alive.Kill();
        close(lock);
        QVERIFY(QFile::remove(withNotes.Folder() + "/notes.txt"));
        QCOMPARE(RemoveStaleWorkingFolders(), 3);
        QVERIFY(!QFileInfo::exists(alive.Folder()));
        QVERIFY(!QFileInfo::exists(locked.Folder()));
        QVERIFY(!QFileInfo::exists(withNotes.Folder()));
        // The folder with a linked copy stays even now.
        QVERIFY(QFileInfo::exists(withLink.Folder()));
        // A second sweep finds nothing more to remove.
        QCOMPARE(RemoveStaleWorkingFolders(), 0);
        qputenv("TMPDIR", QFile::encodeName(elsewhere));
        // With TMPDIR pointing where `away` made its folder, that folder is now swept.
        QCOMPARE(RemoveStaleWorkingFolders(), 1);  // where it was made, it goes
        QCOMPARE(Listing(elsewhere), QStringList());
        qputenv("TMPDIR", oldTmp);
    }

    void commitsOfAnotherProgramAreSeenNotMistakenForDamage() {
        const auto path = Path("committed-to.db");
        Exec(path,
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
             "INSERT INTO t SELECT i, printf('%040d', i) FROM n;");
        SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
        QVERIFY(db.Connect());
        auto rs = db.SQLSelect("SELECT count(*) FROM t;");
        QVERIFY(rs);
        QCOMPARE(rs->IdxField(1).IntegerValue(), 2000);
        // The record set is dropped before the other program writes.
        rs.reset();
        // Another program commits while the session is open.
        Exec(path, "DELETE FROM t WHERE id % 2 = 0; VACUUM;");
        rs = db.SQLSelect("SELECT count(*), sum(v = printf('%040d', id)) FROM t;");
        QVERIFY2(rs, db.ErrorMessage().c_str());
        // 1000 odd ids remain.
        QCOMPARE(rs->IdxField(1).IntegerValue(), 1000);
        // The sum equals the count, so every row read matches its own id. The session sees the new
        // commit after VACUUM moved the pages and treats it as data, not damage.
        QCOMPARE(rs->IdxField(2).IntegerValue(), 1000);
    }
};

// A test main without a GUI. The .moc include is needed because Q_OBJECT classes are declared in
// this .cpp file.
QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"

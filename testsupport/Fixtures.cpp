/*
 * Test helpers that build and read databases through SQLite's C API, with the unix VFS named
 * explicitly. Exec and Query open and close their own connection on each call. MakeWalInput and
 * MakeHotJournalInput build in a ".making" work file and copy it, with its sidecar, while a
 * connection still holds un-checkpointed or uncommitted state. They then let that connection
 * finish and remove the work file. The rest inspects files and folders, writes raw bytes, runs the
 * CLI, drives a recovery job through its steps and switches to a decimal-comma locale.
 */
#include "Fixtures.h"

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtGlobal>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "run/RecoveryRun.h"
#include "run/Steps.h"
#include "session/DatabaseFiles.h"

namespace rowmender::testing {
namespace {

// Naming the unix VFS keeps these helpers off any other VFS, the fault VFS included.
sqlite3* OpenPlain(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") !=
        SQLITE_OK)
        qFatal("cannot open %s: %s", path.c_str(), sqlite3_errmsg(db));
    return db;
}

// Text, integers and reals all come through sqlite3_column_text, so numbers use SQLite's own
// formatting. Blobs are uppercase hex, unlike Show's lowercase.
std::string ValueText(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_NULL:
            return "NULL";
        case SQLITE_BLOB: {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
            const int n = sqlite3_column_bytes(s, i);
            return "X'" +
                   QByteArray(reinterpret_cast<const char*>(p), n).toHex().toUpper().toStdString() +
                   "'";
        }
        default: {
            const auto* t = sqlite3_column_text(s, i);
            return std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(s, i)));
        }
    }
}

}  // namespace

void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = OpenPlain(path);
    char* err = nullptr;
    // qFatal does not return, so the connection is closed only on success.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        qFatal("exec on %s failed: %s\n%s", path.c_str(), err ? err : "?", sql.c_str());
    sqlite3_close(db);
}

std::vector<std::string> Query(const std::string& path, const std::string& sql) {
    sqlite3* db = OpenPlain(path);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        qFatal("query on %s failed: %s\n%s", path.c_str(), sqlite3_errmsg(db), sql.c_str());
    std::vector<std::string> rows;
    // Stepping ends at the first result other than SQLITE_ROW, whether the query finished or
    // failed.
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            if (i)
                row += '|';
            row += ValueText(s, i);
        }
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

std::string QueryOne(const std::string& path, const std::string& sql) {
    const auto rows = Query(path, sql);
    // An empty result gives an empty string, the same as a single row whose only value is empty
    // text.
    return rows.empty() ? std::string() : rows.front();
}

std::vector<Leaf> LeafPages(const std::string& path, const std::string& table) {
    std::vector<Leaf> leaves;
    // Ordering by dbstat's path column lists pages in tree order. Each row such as "12|40" splits
    // at the bar into page 12 with 40 cells.
    for (const auto& row : Query(path, "SELECT pageno, ncell FROM dbstat WHERE name='" + table +
                                           "' AND pagetype='leaf' ORDER BY path;")) {
        const auto bar = row.find('|');
        leaves.push_back({std::stoll(row.substr(0, bar)), std::stoll(row.substr(bar + 1))});
    }
    return leaves;
}

void MakeWalInput(const std::string& path, const std::string& setup, const std::string& inWal) {
    const std::string work = path + ".making";
    Exec(work, setup);
    Exec(work, "PRAGMA journal_mode=WAL;");
    sqlite3* hold = OpenPlain(work);
    char* err = nullptr;
    // Auto-checkpoint is off so the inWal changes stay in the log and are not copied back into the
    // database file as the log grows.
    const std::string sql = "PRAGMA wal_autocheckpoint=0;" + inWal;
    if (sqlite3_exec(hold, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        qFatal("exec on %s failed: %s", work.c_str(), err ? err : "?");
    // Copied while the log is still un-checkpointed, as a crash would leave it.
    for (const std::string& suffix : {std::string(), std::string(kWalSuffix)})
        if (!QFile::copy(QString::fromStdString(work + suffix),
                         QString::fromStdString(path + suffix)))
            qFatal("cannot copy %s", (work + suffix).c_str());
    // Closing only after the copies matters: closing the last connection checkpoints the log into
    // the file and deletes it.
    sqlite3_close(hold);
    QFile::remove(QString::fromStdString(work));
}

void MakeHotJournalInput(const std::string& path, const std::string& setup,
                         const std::string& uncommitted) {
    const std::string work = path + ".making";
    Exec(work, setup);
    sqlite3* w = OpenPlain(work);
    char* err = nullptr;
    // cache_size=1 pushes changed pages out of the cache into the database file, which writes
    // their originals to the journal first. Without that spill there is no journal file to copy,
    // and the copy fails.
    const std::string sql = "PRAGMA cache_size=1; BEGIN;" + uncommitted;
    if (sqlite3_exec(w, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        qFatal("exec on %s failed: %s", work.c_str(), err ? err : "?");
    // Taken as a crash would leave them, before any rollback.
    for (const std::string& suffix : {std::string(), std::string(kJournalSuffix)})
        if (!QFile::copy(QString::fromStdString(work + suffix),
                         QString::fromStdString(path + suffix)))
            qFatal("cannot copy %s (did the transaction spill?)", (work + suffix).c_str());
    // Rolling back and closing settle the work file before it is removed; the copies keep the hot
    // state.
    sqlite3_exec(w, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(w);
    QFile::remove(QString::fromStdString(work));
}

QStringList Listing(const QString& folder) {
    // NoDotAndDotDot drops . and .., while Hidden and System keep every other entry; QDir::Name
    // sorts by name.
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray Digest(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

QList<QByteArray> DigestsWithSidecars(const QString& path) {
    // The main file comes first, then each sidecar in kSidecarSuffixes order. A missing file gives
    // an empty digest, so the list length never depends on which files exist.
    QList<QByteArray> digests = {Digest(path)};
    for (const std::string_view suffix : kSidecarSuffixes)
        digests.append(Digest(path + QString::fromLatin1(suffix.data(), qsizetype(suffix.size()))));
    return digests;
}

void WriteBytes(const std::string& path, int64_t offset, const QByteArray& bytes) {
    QFile f(QString::fromStdString(path));
    // ReadWrite does not truncate, so only the given range is overwritten. Any failure to open,
    // seek or write all bytes ends the test.
    if (!f.open(QIODevice::ReadWrite) || !f.seek(offset) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", path.c_str());
}

QByteArray Garbage(int size, unsigned seed) {
    std::mt19937 rng(seed);
    QByteArray b(size, '\0');
    // Takes the low byte of each mt19937 output. The standard fixes that engine's sequence, so a
    // seed always yields the same bytes.
    for (auto& c : b)
        c = static_cast<char>(rng() & 0xff);
    return b;
}

CliResult RunCli(const QStringList& args, const QString& workingDir,
                 const QProcessEnvironment& env) {
    QProcess p;
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(ROWMENDER_CLI, args);
    // Waits two minutes at most. A timeout or a crash ends the test, while any exit code is
    // returned to the caller.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        qFatal("rowmender-cli did not finish normally");
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

JobResult RunJob(RecoverySession& session, RecordingView& view, const std::string& key,
                 int64_t clampMaxRowId) {
    JobResult result;
    // When a step fails, ran stays false and the list holds whatever was filled before the
    // failure.
    if (!SanityCheckStep1(session, view, key))
        return result;
    if (!SetUpTablesListBox(session, result.list, view))
        return result;
    SanityCheckStep2(result.list);
    if (clampMaxRowId >= 0) {
        for (int i = 0; i < result.list.RowCount(); ++i) {
            // Prefixing "0" lets an empty cell parse as 0. With clampMaxRowId 100, a column-1
            // value of 5000 becomes 100 and 42 stays. A negative clamp leaves the list as
            // analysed.
            const int64_t v = std::stoll("0" + result.list.Cell(i, 1));
            if (v > clampMaxRowId)
                result.list.SetCell(i, 1, std::to_string(clampMaxRowId));
        }
    }
    view.SetUpProgress(true);
    SetUpPreRecover(session, result.list);
    DoRecover(session, view);
    // ThreadFinished runs here only when the engine scheduled it through the view's counter; this
    // call takes the place of the front end's scheduled call.
    if (view.finishScheduled)
        ThreadFinished(session, view);
    result.ran = true;
    return result;
}

CommaLocale::CommaLocale() {
    // Whether LOCPATH was set is kept apart from its value, so the destructor can unset it rather
    // than set it to empty.
    mHadLocPath = qEnvironmentVariableIsSet("LOCPATH");
    mOldLocPath = qgetenv("LOCPATH");
    // Installed names are tried first, and the first one setlocale accepts wins.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_ALL, name)) {
            mActive = true;
            break;
        }
    }
    if (!mActive) {
        QProcess gen;
        // localedef writes de_DE with UTF-8 into the temporary folder, which then becomes LOCPATH
        // so setlocale can find it. The folder goes away with the object.
        gen.start("localedef", {"-i", "de_DE", "-f", "UTF-8", mDir.filePath("de_DE.UTF-8")});
        if (!gen.waitForFinished(60000) || gen.exitStatus() != QProcess::NormalExit ||
            !QFile::exists(mDir.filePath("de_DE.UTF-8"))) {
            mWhyNot = "no decimal-comma locale is installed and localedef could not make one: " +
                      QString::fromLocal8Bit(gen.readAllStandardError()).trimmed() +
                      gen.errorString();
            return;
        }
        qputenv("LOCPATH", mDir.path().toLocal8Bit());
        mActive = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        if (!mActive)
            mWhyNot = "the generated de_DE.UTF-8 locale does not load";
    }
    // A locale that loads but uses a decimal point leaves the object inactive, with a reason,
    // instead of ending the test.
    if (mActive && std::localeconv()->decimal_point[0] != ',') {
        mActive = false;
        mWhyNot = "the locale does not use a decimal comma";
    }
    char probe[16];
    // Checks that printf really formats 0.5 as "0,5"; if it disagrees with what setlocale and
    // localeconv reported, the test ends.
    if (mActive && (std::snprintf(probe, sizeof probe, "%.1f", 0.5), probe[1] != ','))
        qFatal("setlocale reported success, but printf ignores it");
}

CommaLocale::~CommaLocale() {
    // The process goes back to the C locale, not to whatever locale was set before construction.
    std::setlocale(LC_ALL, "C");
    if (mHadLocPath)
        qputenv("LOCPATH", mOldLocPath);
    else
        qunsetenv("LOCPATH");
}

int MakeManyTables(const std::string& path) {
    constexpr int kTables = 200;
    // Nothing is built when the file exists, so repeated calls reuse it. All 400 statements run in
    // one transaction, so there is a single commit.
    if (!QFile::exists(QString::fromStdString(path))) {
        std::string sql = "BEGIN;";
        for (int i = 0; i < kTables; ++i)
            sql += "CREATE TABLE t" + std::to_string(1000 + i) +
                   "(id INTEGER PRIMARY KEY, v); INSERT INTO t" + std::to_string(1000 + i) +
                   " VALUES (1, 'x');";
        Exec(path, sql + "COMMIT;");
    }
    return kTables;
}

}  // namespace rowmender::testing

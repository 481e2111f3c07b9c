// rowmender-cli over hostile files (made by tests/support/Hostile.*): records and
// headers that claim absurd sizes, logs and journals that name absurd pages, loops and
// chains in the b-trees, and files shaped to make a search repeat its work. Each run is
// a child process under a watchdog and, unless the build is sanitized, a limit on its
// address space; it must exit with one of its documented codes, leave the input and its
// sidecars as they were, and give back the original's rows that the damage spared,
// none of them changed and none in a table that is not its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sqlite3.h>

#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "Fixtures.h"
#include "Hostile.h"

using namespace rowmender::testing;
using namespace rowmender::testing::hostile;

#if defined(__SANITIZE_ADDRESS__)
#define ROWMENDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROWMENDER_ASAN 1
#endif
#endif

namespace {

constexpr int kWatchdogSeconds = 60;
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;  // 1 GiB
#ifdef ROWMENDER_ASAN
constexpr bool kLimitMemory = false;  // the sanitizer reserves terabytes of address space
#else
constexpr bool kLimitMemory = true;
#endif

using Strings = std::vector<std::string>;

// How a child run ended.
struct Child {
    bool started = false;
    bool timedOut = false;
    int code = -1;   // its exit code, when it exited
    int signal = 0;  // the signal that ended it, if one did
    double seconds = 0;
    long peakKiB = 0;  // its peak resident memory
    QString out, err;
};

// The start and the end of a long text.
QString Tail(const QString& text) {
    return text.size() > 3000 ? text.left(1500) + "\n[...]\n" + text.right(1500) : text;
}

// The peak resident memory of a live process (VmHWM), in KiB; 0 once it has ended.
long PeakOf(pid_t pid) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// rowmender-cli with `args`, its TMPDIR `tmp`, its output in files of `folder`; killed
// once the watchdog runs out.
Child RunWatched(const QStringList& args, const QString& folder, const QString& tmp,
                 const QString& name = "cli") {
    std::vector<std::string> argv = {ROWMENDER_CLI};
    for (const QString& a : args)
        argv.push_back(a.toStdString());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TMPDIR=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("TMPDIR=" + tmp.toStdString());
    std::vector<char*> argp, envp;
    for (std::string& a : argv)
        argp.push_back(a.data());
    for (std::string& e : env)
        envp.push_back(e.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string outPath = (folder + "/" + name + ".out").toStdString();
    const std::string errPath = (folder + "/" + name + ".err").toStdString();

    Child c;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (kLimitMemory) {
            const rlimit limit{kAddressSpace, kAddressSpace};
            setrlimit(RLIMIT_AS, &limit);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    if (pid < 0)
        return c;
    c.started = true;
    int status = 0;
    rusage usage{};
    long sampled = 0;
    for (;;) {
        sampled = std::max(sampled, PeakOf(pid));
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        const auto running = std::chrono::steady_clock::now() - start;
        if (!c.timedOut && running > std::chrono::seconds(kWatchdogSeconds)) {
            kill(pid, SIGTERM);  // an interrupt lets it write out its log so far
            c.timedOut = true;
        } else if (running > std::chrono::seconds(kWatchdogSeconds + 5)) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The child's maximum counts this process's memory at the fork too: it is the
    // child's own only when it is above this process's.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    c.peakKiB = usage.ru_maxrss > self.ru_maxrss ? usage.ru_maxrss : sampled;
    if (WIFEXITED(status))
        c.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        c.signal = WTERMSIG(status);
    QFile out(QString::fromStdString(outPath)), err(QString::fromStdString(errPath));
    if (out.open(QIODevice::ReadOnly))
        c.out = QString::fromUtf8(out.readAll());
    if (err.open(QIODevice::ReadOnly))
        c.err = QString::fromUtf8(err.readAll());
    return c;
}

// Rows of `sql` on the database at `path` (opened read-only), each as its values
// joined by '|' (NULL as "NULL", blobs as X'..'). Throws when SQLite fails.
Strings Rows(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, "unix") != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(path + ": " + why + "\n" + sql);
    }
    Strings rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            if (i)
                row += '|';
            const int n = sqlite3_column_bytes(s, i);
            if (sqlite3_column_type(s, i) == SQLITE_NULL)
                row += "NULL";
            else if (sqlite3_column_type(s, i) == SQLITE_BLOB)
                row += "X'" +
                       QByteArray(static_cast<const char*>(sqlite3_column_blob(s, i)), n)
                           .toHex()
                           .toStdString() +
                       "'";
            else
                row.append(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                           static_cast<size_t>(n));
        }
        rows.push_back(row);
    }
    const std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(path + ": " + why + "\n" + sql);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Every user table with its rows, sorted ("rowid|values" for rowid tables).
std::map<std::string, Strings> Contents(const std::string& path) {
    std::map<std::string, Strings> out;
    for (const std::string& t :
         Rows(path,
              "SELECT name, sql LIKE '%WITHOUT ROWID' FROM sqlite_master WHERE type='table'"
              " AND name NOT LIKE 'sqlite_%';")) {
        const std::string name = t.substr(0, t.rfind('|'));
        out[name] = Rows(path, std::string(t.back() == '1' ? "SELECT *" : "SELECT rowid, *") +
                                   " FROM \"" + name + "\";");
    }
    return out;
}

Strings Minus(const Strings& a, const Strings& b) {
    Strings d;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
    return d;
}

std::string Count(const Strings& rows) {
    return std::to_string(rows.size()) + " rows, e.g. '" + rows.front().substr(0, 120) + "'";
}

// What is wrong with the output's rows, or nothing.
std::string JudgeRows(const std::string& healthy, const std::string& out, const Made& made) {
    const auto want = Contents(healthy);
    const auto got = Contents(out);
    std::string problems;
    for (const auto& [table, rows] : want) {
        if (std::count(made.unchecked.begin(), made.unchecked.end(), table))
            continue;
        const auto it = got.find(table);
        const Strings have = it == got.end() ? Strings{} : it->second;
        const Strings strangers = Minus(have, rows);
        Strings missing = Minus(rows, have);
        if (const auto lose = made.mayLose.find(table); lose != made.mayLose.end()) {
            const auto& ids = lose->second;
            std::erase_if(missing, [&](const std::string& row) {
                return ids.empty() ||
                       std::count(ids.begin(), ids.end(), std::stoll(row.substr(0, row.find('|'))));
            });
        }
        if (!strangers.empty())
            problems += table + ": " + Count(strangers) + ", not the original's\n";
        if (!missing.empty())
            problems += table + ": " + Count(missing) + ", missing\n";
    }
    if (!made.inOwnTables.empty()) {
        Strings own;
        for (const auto& [table, rows] : got) {
            if (table.rfind("recovered_", 0) == 0)
                for (const std::string& r : Rows(out, "SELECT * FROM \"" + table + "\";"))
                    own.push_back(r);
            // Past the tables of their own the run makes at most, groups are kept in the
            // side table: page, cell, reason and candidates, then the same row_id, c0, ...
            if (table.rfind("lost_and_found", 0) == 0)
                for (std::string r : Rows(out, "SELECT * FROM \"" + table + "\";")) {
                    for (int field = 0; field < 4; ++field)
                        r.erase(0, r.find('|') + 1);
                    own.push_back(r);
                }
        }
        std::sort(own.begin(), own.end());
        const Strings& rows = want.at(made.inOwnTables);
        if (own != rows)
            problems += "tables of their own: " + std::to_string(own.size()) + " rows for " +
                        std::to_string(rows.size()) + " of " + made.inOwnTables + "\n";
    }
    return problems;
}

// One hostile file: its maker, and what a sound run must also show.
struct Case {
    const char* name;
    std::function<Made(const std::string& in, const std::string& healthy)> make;
    double maxGrowth = 0;      // the output at most this many times the input's size
    bool timeHealthy = false;  // also run over the healthy original, for its time
    // A fault known and not mended yet: the rows check is expected to fail, and says so.
    const char* knownFault = nullptr;
};

const std::vector<Case>& Cases() {
    using P = const std::string&;
    static const std::vector<Case> cases = {
        {"serial sizes wrapping past 2^64", [](P in, P h) { return SerialSizesWrap(in, h); }},
        {"record header of a million columns",
         [](P in, P h) { return HugeRecordHeader(in, h, 1000000); }},
        {"header page count 2^31-2", [](P in, P h) { return HeaderPageCount(in, h); }},
        {"wal frame for page 2^31-2", [](P in, P h) { return WalHugeClaim(in, h, true); }},
        {"wal commit of 2^31-2 pages", [](P in, P h) { return WalHugeClaim(in, h, false); }},
        {"journal record for page 2^31-2",
         [](P in, P h) { return JournalRecordPage(in, h, kHugePage); }},
        {"journal original size 2^31-2", [](P in, P h) { return JournalOriginalSize(in, h); }},
        {"journal record for page 2^32-16",
         [](P in, P h) { return JournalRecordPage(in, h, 0xfffffff0u); }},
        {"page size field 65536", [](P in, P h) { return PageSizeField(in, h, 65536); }},
        {"page size field 512", [](P in, P h) { return PageSizeField(in, h, 512); }},
        {"page size field 1024", [](P in, P h) { return PageSizeField(in, h, 1024); }},
        {"schema cells sharing one long chain",
         [](P in, P h) { return SchemaCellsSharingChain(in, h, 2000, 4u << 20); }},
        {"3000 lone orphan leaves", [](P in, P h) { return LoneOrphanLeaves(in, h, 3000); }},
        {"4000 tables listed from the pages",
         [](P in, P h) { return TablesFromPages(in, h, 4000); }},
        {"5000 freelist-shaped pages", [](P in, P h) { return FreelistTrunkShapes(in, h, 5000); }},
        {"orphans fitting 300 tables", [](P in, P h) { return ManyFittingTables(in, h, 300); },
         4.0},
        {"b-tree cycle", [](P in, P h) { return TreeCycle(in, h); }},
        {"10000-deep interior chain", [](P in, P h) { return DeepInteriorChain(in, h, 10000); }},
        {"32000 cells at one offset",
         [](P in, P h) { return OverlappingCells(in, h, 32000, true); }},
        {"cell count 65535", [](P in, P h) { return OverlappingCells(in, h, 65535, false); }},
        {"free-block loop", [](P in, P h) { return FreeblockLoop(in, h); }},
        {"freelist trunk loop", [](P in, P h) { return FreelistTrunkLoop(in, h); }},
        {"overflow chain loop", [](P in, P h) { return OverflowLoop(in, h); }},
        {"payload of 2^31 bytes", [](P in, P h) { return PayloadClaim(in, h, uint64_t{1} << 31); }},
        {"payload of 2^63 bytes", [](P in, P h) { return PayloadClaim(in, h, uint64_t{1} << 63); }},
        {"rowid key of 2^40", [](P in, P h) { return HugeRowidKey(in, h); }},
        {"1500 tables, garbage over page headers",
         [](P in, P h) { return ManyTablesDamaged(in, h, 1500, TableDamage::kPageHeaders); }, 0,
         true},
        {"1500 tables, garbage in cells",
         [](P in, P h) { return ManyTablesDamaged(in, h, 1500, TableDamage::kCells); }, 0, true},
        {"1500 tables, garbage over interior pages",
         [](P in, P h) { return ManyTablesDamaged(in, h, 1500, TableDamage::kInteriorPages); }, 0,
         true},
        {"1500 tables, garbage in the schema",
         [](P in, P h) { return ManyTablesDamaged(in, h, 1500, TableDamage::kSchemaPage); }, 0,
         true},
        {"1500 tables, two swapped",
         [](P in, P h) { return ManyTablesDamaged(in, h, 1500, TableDamage::kSwap); }, 0, true},
    };
    return cases;
}

}  // namespace

class TestHostile : public QObject {
    Q_OBJECT

  private slots:
    void hostileFileEndsSoundly_data() {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < Cases().size(); ++i)
            QTest::newRow(Cases()[i].name) << static_cast<int>(i);
    }
    void hostileFileEndsSoundly() {
        QFETCH(int, index);
        const Case& c = Cases()[static_cast<size_t>(index)];
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // To look at a case's files afterwards: ROWMENDER_KEEP_HOSTILE=1.
        if (qEnvironmentVariableIsSet("ROWMENDER_KEEP_HOSTILE")) {
            dir.setAutoRemove(false);
            qInfo("files in %s", qPrintable(dir.path()));
        }
        const QString in = dir.filePath("in.db"), out = dir.filePath("out.db");
        const QString healthy = dir.filePath("healthy.db"), tmp = dir.filePath("tmp");
        QVERIFY(QDir().mkpath(tmp));
        Made made;
        try {
            made = c.make(in.toStdString(), healthy.toStdString());
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        const auto before = DigestsWithSidecars(in);
        const Child r = RunWatched({in, out}, dir.path(), tmp);
        QVERIFY2(r.started, "cannot start rowmender-cli");
        qInfo("%s: %.2f s, peak %ld MiB, %s%s", made.what.c_str(), r.seconds, r.peakKiB / 1024,
              r.timedOut ? "stopped by the watchdog"
              : r.signal ? qPrintable(QString("signal %1").arg(r.signal))
                         : qPrintable(QString("exit %1").arg(r.code)),
              kLimitMemory ? "" : " (no memory limit: sanitized build)");
        if (c.timeHealthy) {
            const Child h =
                RunWatched({healthy, dir.filePath("healthy-out.db")}, dir.path(), tmp, "healthy");
            qInfo("the healthy original: %.2f s, peak %ld MiB, exit %d", h.seconds,
                  h.peakKiB / 1024, h.code);
        }
        QVERIFY2(!r.timedOut, qPrintable("no end within " + QString::number(kWatchdogSeconds) +
                                         " s; its log:\n" + Tail(r.out)));
        QVERIFY2(r.signal == 0, qPrintable(QString("ended by signal %1:\n").arg(r.signal) +
                                           Tail(r.err) + "\nthe log:\n" + Tail(r.out)));
        QCOMPARE(DigestsWithSidecars(in), before);
        QCOMPARE(Listing(tmp), QStringList());
        QVERIFY2(r.code >= 0 && r.code <= 4,
                 qPrintable(QString("exit %1:\n").arg(r.code) + Tail(r.err)));
        // The damage spares rows in every file here: an output is due.
        QVERIFY2(r.code <= 1,
                 qPrintable(QString("exit %1 without an output:\n").arg(r.code) + Tail(r.err)));
        std::string problems;
        try {
            problems = JudgeRows(healthy.toStdString(), out.toStdString(), made);
        } catch (const std::exception& e) {
            problems = e.what();
        }
        if (c.knownFault)
            QEXPECT_FAIL("", c.knownFault, Continue);
        QVERIFY2(problems.empty(), problems.c_str());
        if (c.maxGrowth > 0) {
            const qint64 inSize = QFileInfo(in).size(), outSize = QFileInfo(out).size();
            QVERIFY2(double(outSize) <= c.maxGrowth * double(inSize),
                     qPrintable(QString("%1 bytes out of %2 in").arg(outSize).arg(inSize)));
        }
    }
};

int main(int argc, char** argv) {
    // Each row may take up to the watchdog's time: QtTest's own limit on a test function
    // (all of its rows together, 5 minutes by default) would end the run before them.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "3600000");
    QCoreApplication app(argc, argv);
    TestHostile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_hostile.moc"

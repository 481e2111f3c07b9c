// rowmender-cli as a script sees it: exit codes, stdout, stderr.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <filesystem>
#include <system_error>

#include "Fixtures.h"
#include "Version.h"
#include "session/OutputClaim.h"

using rowmender::OutputClaim;
using namespace rowmender::testing;

namespace {

// The first line of PRAGMA integrity_check, or SQLite's message when the file cannot
// even be read that far.
std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    std::string result;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    else
        result = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return result;
}

// The option names in `text`: "-x", "--name" (before a value or "=VALUE") and "--".
QSet<QString> OptionNames(const QString& text) {
    static const QRegularExpression name(
        R"((?:^|[\s,|\[])(--?[A-Za-z0-9][A-Za-z0-9-]*|--)(?=$|[\s,=|\]]))");
    QSet<QString> names;
    for (auto it = name.globalMatch(text); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

// The options --help lists: the names that begin each entry of its "Options:" part
// (an entry's line starts with two spaces and a dash; its description follows after
// two spaces or more).
QSet<QString> HelpOptions(const QString& help) {
    static const QRegularExpression entry(R"(^  (-\S.*?)(?:\s{2,}|$))");
    QSet<QString> names;
    const qsizetype start = help.indexOf("\nOptions:\n");
    if (start < 0)
        return names;
    for (const QString& line : help.mid(start + 10).split('\n')) {
        if (line.isEmpty())
            break;  // the end of the part
        const QRegularExpressionMatch m = entry.match(line);
        if (m.hasMatch())
            names += OptionNames(m.captured(1));
    }
    return names;
}

// The options of the man page: the names in the tag of each entry (the line after
// .TP) of its OPTIONS section, with the font escapes and quotes taken out.
QSet<QString> ManPageOptions(const QString& page) {
    static const QRegularExpression font(R"(\\f[BIRP])");
    QSet<QString> names;
    const QStringList lines = page.split('\n');
    bool inOptions = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(".SH"))
            inOptions = lines[i].trimmed() == ".SH OPTIONS";
        if (!inOptions || lines[i].trimmed() != ".TP" || i + 1 >= lines.size())
            continue;
        QString tag = lines[i + 1];
        tag.remove(font).replace("\\-", "-").remove('"');
        names += OptionNames(tag);
    }
    return names;
}

}  // namespace

class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString Path(const QString& name) const { return dir.filePath(name); }
    int corruptCells = 0;   // rows on the damaged leaf of corrupt.db
    int corruptBefore = 0;  // rows on the leaves before it

    static CliResult Cli(const QStringList& args) { return RunCli(args); }

  private slots:
    void initTestCase() {
        Exec(Path("good.db").toStdString(),
             "CREATE TABLE t(id INTEGER PRIMARY KEY, v); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10) "
             "INSERT INTO t SELECT i, 'v' || i FROM n;");
        // Rows the output refuses: the stored statement gained a CHECK the data breaks.
        Exec(Path("check.db").toStdString(),
             "CREATE TABLE t(v); INSERT INTO t VALUES ('ok'), ('bad'), ('bad');"
             "PRAGMA writable_schema=ON;"
             "UPDATE sqlite_master SET sql='CREATE TABLE t(v CHECK (v <> ''bad''))' WHERE "
             "name='t';");
        // A damaged leaf: reading it reports "corrupt".
        Exec(Path("corrupt.db").toStdString(),
             "PRAGMA page_size=1024; CREATE TABLE t(v); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
             "INSERT INTO t SELECT printf('%040d', i) FROM n;");
        const auto leaves = LeafPages(Path("corrupt.db").toStdString(), "t");
        WriteBytes(Path("corrupt.db").toStdString(), (leaves[5].page - 1) * 1024,
                   QByteArray(16, '\x7f'));
        corruptCells = static_cast<int>(leaves[5].cells);
        corruptBefore = 0;
        for (size_t i = 0; i < 5; ++i)
            corruptBefore += static_cast<int>(leaves[i].cells);
        // A table whose only page is damaged: nothing at all can be salvaged.
        Exec(Path("hopeless.db").toStdString(),
             "PRAGMA page_size=1024; CREATE TABLE t(v); INSERT INTO t VALUES (1), (2);");
        WriteBytes(Path("hopeless.db").toStdString(), 1024, QByteArray(16, '\x7f'));
        // A destroyed schema page behind an intact header (with only its page header
        // damaged, its records are still found by their bytes).
        Exec(Path("schema.db").toStdString(), "PRAGMA page_size=1024; CREATE TABLE t(v);");
        WriteBytes(Path("schema.db").toStdString(), 100, QByteArray(1024 - 100, '\x7f'));
        // No table definition left (page 1 gone) and the root of the only table too:
        // every row comes back, but only into tables of their own.
        Exec(Path("nodef.db").toStdString(),
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
             "INSERT INTO t SELECT i, printf('%040d', i) FROM n;");
        WriteBytes(Path("nodef.db").toStdString(), 0, QByteArray(2048, '\0'));
        QFile empty(Path("empty.db"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        // Ciphertext-like bytes: a key is asked for.
        WriteBytes(Path("noise.db").toStdString(), 0, Garbage(4096, 11));
        WriteBytes(Path("rows.csv").toStdString(), 0, QByteArray("id,name\n1,apple\n2,pear\n"));
        Exec(Path("tableless.db").toStdString(), "CREATE VIEW v AS SELECT 1;");
        WriteBytes(Path("afile").toStdString(), 0, "x");
    }

    void exitCodesAndMessages_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("stderrHas");
        QTest::newRow("clean") << QStringList{"good.db", "out.db"} << 0
                               << "Database recovering completed in ";
        QTest::newRow("rows refused") << QStringList{"check.db", "out.db"} << 1
                                      << "Database recovering completed with 2 errors.";
        // SQLite stops at the damaged leaf; the deep scan brings back every other row.
        QTest::newRow("corrupt page")
            << QStringList{"corrupt.db", "out.db"} << 1
            << "Database recovering completed with 2 errors.\n\n" +
                   QString::number(500 - corruptCells) + " rows were recovered, " +
                   QString::number(500 - corruptCells - corruptBefore) +
                   " of them by the deep scan. Rows of 1 table are lost or damaged";
        // Rows that only reached tables whose definition is gone are not "nothing lost".
        QTest::newRow("no table definition")
            << QStringList{"nodef.db", "out.db"} << 1
            << "Database recovering completed with 10 errors.\n\n200 rows belong to tables "
               "whose definition is gone";
        QTest::newRow("nothing salvaged")
            << QStringList{"hopeless.db", "out.db"} << 2
            << "Database is severely corrupted and cannot be recovered.";
        QTest::newRow("missing input") << QStringList{"missing.db", "out.db"} << 3
                                       << "Unable to open database file missing.db.";
        QTest::newRow("not a database")
            << QStringList{"noise.db", "out.db"} << 3 << "Database file noise.db seems encrypted.";
        QTest::newRow("wrong key") << QStringList{"--key", "secret", "noise.db", "out.db"} << 3
                                   << "Password for database file noise.db is wrong.";
        QTest::newRow("output not writable") << QStringList{"good.db", "afile/out.db"} << 3
                                             << "Unable to create database file out.db.";
        QTest::newRow("no tables") << QStringList{"tableless.db", "out.db"} << 3
                                   << "Database file tableless.db holds no tables to recover.";
        QTest::newRow("empty input")
            << QStringList{"empty.db", "out.db"} << 3
            << "Unable to open database file empty.db.\n\nThis does not look like an SQLite "
               "database: it is empty.";
        QTest::newRow("text input")
            << QStringList{"--key", "secret", "rows.csv", "out.db"} << 3
            << "Unable to open database file rows.csv.\n\nThis does not look like an SQLite "
               "database: it is a text file.";
        QTest::newRow("output folder missing") << QStringList{"good.db", "gone/out.db"} << 3
                                               << "gone cannot be written to: No such "
                                                  "file or directory.";
        QTest::newRow("schema unreadable")
            << QStringList{"schema.db", "out.db"} << 4 << "not able to retrieve tables.";
        QTest::newRow("unknown option")
            << QStringList{"--fast", "good.db", "out.db"} << 64 << "unknown option '--fast'";
        QTest::newRow("missing operand") << QStringList{"good.db"} << 64 << "missing operand";
        QTest::newRow("malformed max-rowid")
            << QStringList{"--max-rowid", "t=lots", "good.db", "out.db"} << 64
            << "malformed --max-rowid";
        QTest::newRow("max-rowid without table")
            << QStringList{"--max-rowid", "=5", "good.db", "out.db"} << 64
            << "malformed --max-rowid";
        QTest::newRow("max-rowid of unknown table")
            << QStringList{"--max-rowid", "nope=5", "good.db", "out.db"} << 64 << "names no table";
    }
    // While another recovery holds OUTPUT (here the test itself, as a window would),
    // rowmender-cli is refused before it touches OUTPUT, with the file named; once that
    // recovery has ended, the same command replaces OUTPUT and leaves nothing beside it.
    void claimedOutputIsRefused() {
        const QString out = Path("claimed-out.db");
        Exec(out.toStdString(), "CREATE TABLE precious(v);");
        const QByteArray before = Digest(out);
        OutputClaim::Status status{};
        std::string why;
        {
            const auto claim = OutputClaim::Take(out.toStdString(), status, why);
            QVERIFY2(claim, why.c_str());
            const auto r = Cli({Path("good.db"), out});
            QCOMPARE(r.code, 3);
            QVERIFY2(r.err.contains("Unable to create database file claimed-out.db.\n\nAnother "
                                    "recovery is writing to claimed-out.db."),
                     qPrintable(r.err));
            QCOMPARE(Digest(out), before);
        }
        const auto r = Cli({Path("good.db"), out});
        QCOMPARE(r.code, 0);
        QCOMPARE(QueryOne(out.toStdString(),
                          "SELECT count(*) FROM sqlite_master WHERE name='precious';"),
                 std::string("0"));
        for (const std::string& beside : {OutputClaim::PartFileOf(out.toStdString()),
                                          OutputClaim::LockFileOf(out.toStdString())})
            QVERIFY(!QFile::exists(QString::fromStdString(beside)));
    }

    // --report writes the loss report as JSON: per table, what was written, what the
    // deep scan added, and the rowid ranges known lost.
    void reportFileHoldsTheLossReport() {
        const QString report = Path("report.json");
        const auto r = Cli({"--report", report, Path("corrupt.db"), Path("report-out.db")});
        QCOMPARE(r.code, 1);
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QJsonParseError error;
        const QJsonObject root = QJsonDocument::fromJson(f.readAll(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(root["errors"].toInt(), 2);
        QCOMPARE(root["nothing_salvaged"].toBool(), false);
        QCOMPARE(root["rows_written"].toInt(), 500 - corruptCells);
        const QJsonObject t = root["tables"].toArray().at(0).toObject();
        QCOMPARE(t["name"].toString(), QString("t"));
        QCOMPARE(t["rows_from_deep_scan"].toInt(), 500 - corruptCells - corruptBefore);
        QCOMPARE(t["lost"].toArray().size(), 1);
        QVERIFY(t["lost"].toArray().at(0).toString().contains("not a valid table page"));
    }

    // Names from the file are bytes: the report stays valid JSON (UTF-8) whatever they
    // hold, with U+FFFD where a name's bytes are not UTF-8.
    void reportIsValidJsonWhateverTheNames() {
        const std::string in = Path("latin1.db").toStdString();
        Exec(in,
             "CREATE TABLE \"caf\xe9\"(v); INSERT INTO \"caf\xe9\" VALUES (1);"
             "CREATE TABLE \"na\xc3\xafve\"(v);");
        const QString report = Path("latin1.json");
        const auto r = Cli({"--report", report, Path("latin1.db"), Path("latin1-out.db")});
        QCOMPARE(r.code, 0);
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QJsonParseError error;
        const QJsonObject root = QJsonDocument::fromJson(f.readAll(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonArray tables = root["tables"].toArray();
        QCOMPARE(tables.size(), 2);
        QCOMPARE(tables.at(0).toObject()["name"].toString(), QString::fromUtf8("caf\uFFFD"));
        QCOMPARE(tables.at(1).toObject()["name"].toString(), QString::fromUtf8("na\u00EFve"));
    }

    // The report is never open to more users than the input: it has the input's
    // permissions (the owner may always read and write it) from its creation on, as the
    // output has, whatever the umask; an existing report gets them before it is written.
    void reportHasTheInputsPermissions_data() {
        QTest::addColumn<int>("input");
        QTest::addColumn<int>("existing");  // -1: no report there yet
        QTest::addColumn<int>("mask");      // the program's umask
        QTest::addColumn<int>("report");
        QTest::newRow("0600") << 0600 << -1 << 022 << 0600;
        QTest::newRow("0600, no umask") << 0600 << -1 << 0 << 0600;
        QTest::newRow("0640") << 0640 << -1 << 077 << 0640;
        QTest::newRow("0644") << 0644 << -1 << 022 << 0644;
        QTest::newRow("read-only 0400") << 0400 << -1 << 022 << 0600;
        QTest::newRow("0600 over a 0666 report") << 0600 << 0666 << 022 << 0600;
        QTest::newRow("0644 over a 0600 report") << 0644 << 0600 << 077 << 0644;
    }
    void reportHasTheInputsPermissions() {
        QFETCH(int, input);
        QFETCH(int, existing);
        QFETCH(int, mask);
        QFETCH(int, report);
        const auto mode = [](const QString& path) {
            struct stat st {};
            return stat(QFile::encodeName(path).constData(), &st) == 0
                       ? static_cast<int>(st.st_mode & 07777)
                       : -1;
        };
        const QString in = Path("perm-in.db"), out = Path("perm-out.db");
        const QString json = Path("perm-report.json");
        for (const QString& f : {in, out, json})
            QFile::remove(f);
        QVERIFY(QFile::copy(Path("good.db"), in));
        QCOMPARE(chmod(QFile::encodeName(in).constData(), static_cast<mode_t>(input)), 0);
        if (existing >= 0) {
            WriteBytes(json.toStdString(), 0, QByteArray(100000, 'x'));
            QCOMPARE(chmod(QFile::encodeName(json).constData(), static_cast<mode_t>(existing)), 0);
        }
        const mode_t oldMask = umask(static_cast<mode_t>(mask));
        const auto r = Cli({"--report", json, in, out});
        umask(oldMask);
        QCOMPARE(r.code, 0);
        QCOMPARE(mode(json), report);
        QCOMPARE(mode(out), report);
        QFile f(json);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QJsonParseError error;
        QJsonDocument::fromJson(f.readAll(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);  // the old content is all gone
    }

    // The report never replaces the input or the output; it can go to standard output.
    void reportGoesWhereItMay() {
        const QByteArray input = Digest(Path("good.db"));
        auto r = Cli({"--report", Path("good.db"), Path("good.db"), Path("where-out.db")});
        QCOMPARE(r.code, 64);
        QVERIFY2(r.err.contains("--report must name a file other than INPUT"), qPrintable(r.err));
        r = Cli({"--report", Path("good.db-journal"), Path("good.db"), Path("where-out.db")});
        QCOMPARE(r.code, 64);
        QVERIFY(!QFile::exists(Path("good.db-journal")));
        r = Cli({"--report", Path("where-out.db"), Path("good.db"), Path("where-out.db")});
        QCOMPARE(r.code, 64);
        QCOMPARE(Digest(Path("good.db")), input);
        r = Cli({"--report", "/dev/stdout", Path("good.db"), Path("where-out.db")});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("\"rows_written\": 10"), qPrintable(r.out));
    }

    void exitCodesAndMessages() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, stderrHas);
        for (QString& a : args)
            if (a.endsWith(".db") || a.endsWith(".csv") || a.startsWith("afile"))
                a = Path(a);
        // An existing output is only replaced by a run that finished.
        QFile::remove(Path("out.db"));
        Exec(Path("out.db").toStdString(),
             "CREATE TABLE precious(v); INSERT INTO precious VALUES (1);");
        const QByteArray precious = Digest(Path("out.db"));
        const auto r = Cli(args);
        QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
        QCOMPARE(r.code, code);
        QVERIFY(!r.err.contains('\r'));  // no progress line when stderr is not a terminal
        if (code == 64)
            QVERIFY(r.err.contains("Usage: rowmender-cli"));
        if (code >= 2)
            QCOMPARE(Digest(Path("out.db")), precious);
        if (code <= 1)
            QVERIFY(r.out.contains(
                QRegularExpression("\nDatabase recovering finished in \\d*\\.\\d\\d seconds.\n$")));
    }

    void maxRowIdOverridesTheEstimate() {
        const auto r = Cli({"--max-rowid", "t=3", Path("good.db"), Path("limited.db")});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith(
            "Database recovering started...\n\nRecovering table: t\nMaximum rowid value: 3\n"));
        QCOMPARE(QueryOne(Path("limited.db").toStdString(), "SELECT group_concat(v) FROM t;"),
                 std::string("v1,v2,v3"));
    }

    void helpAndVersion() {
        auto r = Cli({"--version"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QString("rowmender-cli " ROWMENDER_VERSION "\n"));
        r = Cli({"--help"});
        QCOMPARE(r.code, 0);
        QVERIFY(
            r.out.startsWith("Usage: rowmender-cli [--key-file FILE | --key-stdin | --key TEXT]\n"
                             "                     [--cipher NAME=VALUE]... [--max-rowid "
                             "TABLE=N]... [--report FILE]\n"));
        QVERIFY(r.out.contains(
            "\n  130 interrupted (SIGINT, SIGTERM): OUTPUT is left as it was; an unfinished\n"));
    }

    // The man page documents every option --help lists, and no other: both are read
    // for the option names their entries begin with.
    void helpAndManPageNameTheSameOptions() {
        const auto r = Cli({"--help"});
        QCOMPARE(r.code, 0);
        QFile man(ROWMENDER_SOURCE_DIR "/cli/rowmender-cli.1.in");
        QVERIFY(man.open(QIODevice::ReadOnly));
        const QSet<QString> inHelp = HelpOptions(r.out);
        const QSet<QString> inMan = ManPageOptions(QString::fromUtf8(man.readAll()));
        QVERIFY2(inHelp.contains("--max-rowid") && inHelp.contains("--version"),
                 qPrintable(QStringList(inHelp.values()).join(' ')));
        QStringList onlyHelp = QStringList((inHelp - inMan).values());
        QStringList onlyMan = QStringList((inMan - inHelp).values());
        onlyHelp.sort();
        onlyMan.sort();
        QVERIFY2(onlyHelp.isEmpty() && onlyMan.isEmpty(),
                 qPrintable("only in --help: " + onlyHelp.join(' ') +
                            "; only in the man page: " + onlyMan.join(' ')));
    }

    // Names are file names: one beginning with "file:" is never read as a URI.
    void namesAreFileNames_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::newRow("output names another database") << "good.db"
                                                       << "file:other.db";
        QTest::newRow("output names the input") << "good.db"
                                                << "file:good.db";
        QTest::newRow("output asks for memory") << "good.db"
                                                << "file:mem.db?mode=memory";
        QTest::newRow("input") << "file:in.db"
                               << "plain.db";
    }
    void namesAreFileNames() {
        QFETCH(QString, input);
        QFETCH(QString, output);
        const QString folder = Path("names-" + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(Path("good.db"), folder + "/" + input));
        Exec((folder + "/other.db").toStdString(), "CREATE TABLE unrelated(v);");
        const QByteArray inputDigest = Digest(folder + "/" + input);
        const QByteArray otherDigest = Digest(folder + "/other.db");
        const auto r = RunCli({input, output}, folder);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(Digest(folder + "/" + input), inputDigest);
        QCOMPARE(Digest(folder + "/other.db"), otherDigest);
        QVERIFY(QFileInfo(folder + "/" + output).isFile());
        const QString copy = folder + "/check.db";
        QVERIFY(QFile::copy(folder + "/" + output, copy));
        QCOMPARE(QueryOne(copy.toStdString(), "SELECT count(*) FROM t;"), std::string("10"));
    }

    // Paths longer than the 512 bytes of SQLite's own file layer.
    void longPaths_data() {
        QTest::addColumn<bool>("withLog");
        QTest::newRow("plain input") << false;
        QTest::newRow("input with a log") << true;
    }
    void longPaths() {
        QFETCH(bool, withLog);
        QString deep = Path(withLog ? "long-log" : "long-plain");
        for (int i = 0; i < 4; ++i)
            deep += "/" + QString(250, QChar('a' + i));
        QVERIFY(deep.size() > 1000);
        QVERIFY(QDir().mkpath(deep));
        const QString made = Path(withLog ? "long-made-log.db" : "long-made.db");
        if (withLog)
            MakeWalInput(made.toStdString(), "CREATE TABLE t(v); INSERT INTO t VALUES (1);",
                         "INSERT INTO t VALUES (2);");
        else
            Exec(made.toStdString(), "CREATE TABLE t(v); INSERT INTO t VALUES (1), (2);");
        QVERIFY(QFile::rename(made, deep + "/in.db"));
        if (withLog)
            QVERIFY(QFile::rename(made + "-wal", deep + "/in.db-wal"));
        const auto r = Cli({deep + "/in.db", deep + "/out.db"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QString copy = Path(withLog ? "long-check-log.db" : "long-check.db");
        QVERIFY(QFile::copy(deep + "/out.db", copy));
        QCOMPARE(QueryOne(copy.toStdString(), "SELECT count(*) FROM t;"), std::string("2"));
        QVERIFY(!QFile::exists(deep + "/out.db-journal"));
    }

    // A run that is killed leaves its private copy behind; the next start removes it,
    // but never the folder of a run that is still going.
    void staleCopiesAreRemovedAtStartUp() {
        const QString tmp = Path("tmp-stale");
        QVERIFY(QDir().mkpath(tmp));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp);
        const std::string in = Path("stale.db").toStdString();
        // A column named rowid: its identifiers are probed one by one, so the run goes
        // on for as long as the test needs.
        MakeWalInput(in, "CREATE TABLE t(rowid, v); INSERT INTO t(v) VALUES (1);",
                     "INSERT INTO t(v) VALUES (2);");

        QProcess run;
        run.setProcessEnvironment(env);
        run.start(ROWMENDER_CLI, {"--max-rowid", "t=2000000000", QString::fromStdString(in),
                                  Path("stale-out.db")});
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += run.readAllStandardOutput()).contains("Recovering table: t"), 60000);
        QCOMPARE(Listing(tmp).size(), 1);

        // A second start while the first runs leaves the first one's folder alone.
        auto r = RunCli({Path("good.db"), Path("stale-second.db")}, {}, env);
        QCOMPARE(r.code, 0);
        QCOMPARE(Listing(tmp).size(), 1);
        QCOMPARE(run.state(), QProcess::Running);

        run.kill();
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(Listing(tmp).size(), 1);  // SIGKILL leaves it
        r = RunCli({Path("good.db"), Path("stale-third.db")}, {}, env);
        QCOMPARE(r.code, 0);
        QCOMPARE(Listing(tmp), QStringList());
    }

    // SIGINT or SIGTERM at any point after start-up ends with code 130 and no copy left.
    void interruptsRemoveThePrivateCopy_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void interruptsRemoveThePrivateCopy() {
        QFETCH(int, signal);
        const QString tmp = Path(QString("tmp-signal-%1").arg(signal));
        QVERIFY(QDir().mkpath(tmp));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp);
        const std::string in = Path("signal.db").toStdString();
        if (!QFile::exists(Path("signal.db")))
            MakeWalInput(in,
                         "CREATE TABLE t(rowid, v); INSERT INTO t(v) SELECT randomblob(4000) "
                         "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                         "WHERE i<4000) SELECT i FROM n);",
                         "INSERT INTO t(v) VALUES (2);");
        QProcess run;
        run.setProcessEnvironment(env);
        run.start(ROWMENDER_CLI, {"--max-rowid", "t=2000000000", QString::fromStdString(in),
                                  Path("signal-out.db")});
        QVERIFY(run.waitForStarted());
        // As soon as the private folder exists: mostly during the copy, at times later.
        QElapsedTimer waited;
        waited.start();
        while (Listing(tmp).isEmpty())
            QVERIFY(waited.elapsed() < 60000);
        ::kill(static_cast<pid_t>(run.processId()), signal);
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 130);
        QVERIFY(QString::fromUtf8(run.readAllStandardError()).contains("interrupted"));
        QCOMPARE(Listing(tmp), QStringList());
        // An interrupted run saves nothing: no output, nothing unfinished beside it.
        const std::string out = Path("signal-out.db").toStdString();
        for (const std::string& file :
             {out, OutputClaim::PartFileOf(out), OutputClaim::LockFileOf(out)})
            QVERIFY2(!QFile::exists(QString::fromStdString(file)), file.c_str());
    }

    // A run killed outright (SIGKILL) at any moment leaves nothing at OUTPUT's name; its
    // unfinished output, beside it, keeps its committed tables whole (they pass
    // integrity_check: the next connection rolls back the table that was in progress,
    // also when the large table's pages had already gone into the file before its
    // commit). The next run on the same OUTPUT removes it and finishes.
    void killedRunLeavesCommittedTablesWhole_data() {
        QTest::addColumn<qint64>("killAt");  // size of the output file when the kill comes
        QTest::newRow("among the first tables") << qint64(256 * 1024);
        QTest::newRow("within the large table") << qint64(8 << 20);
        QTest::newRow("after the large table") << qint64(19 << 20);
    }
    void killedRunLeavesCommittedTablesWhole() {
        QFETCH(qint64, killAt);
        const std::string in = Path("killed.db").toStdString();
        constexpr int kBigRows = 40000;
        if (!QFile::exists(Path("killed.db"))) {
            // 200 small tables, one of 16 MB (far more than the output's page cache), then
            // 1,000 small ones.
            std::string sql = "PRAGMA journal_mode=OFF; BEGIN;";
            auto small = [&](const char* prefix, int i) {
                const std::string name = prefix + std::to_string(10000 + i);
                sql += "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, v); INSERT INTO " + name +
                       " VALUES (1, 'a'), (2, 'b'), (3, 'c');";
            };
            for (int i = 0; i < 200; ++i)
                small("a", i);
            sql +=
                "CREATE TABLE m(id INTEGER PRIMARY KEY, v); WITH RECURSIVE n(i) AS (SELECT 1 "
                "UNION ALL SELECT i+1 FROM n WHERE i<" +
                std::to_string(kBigRows) + ") INSERT INTO m SELECT i, randomblob(400) FROM n;";
            for (int i = 0; i < 1000; ++i)
                small("z", i);
            Exec(in, sql + "COMMIT;");
        }
        const QString out = Path(QString("killed-%1.db").arg(killAt));
        const std::string part = OutputClaim::PartFileOf(out.toStdString());
        QProcess run;
        // Nobody reads its log here: a full pipe would stop it before the kill comes.
        run.setStandardOutputFile(QProcess::nullDevice());
        run.setStandardErrorFile(QProcess::nullDevice());
        run.start(ROWMENDER_CLI, {QString::fromStdString(in), out});
        QVERIFY(run.waitForStarted());
        std::error_code ec;
        auto size = [&] {
            const auto n = std::filesystem::file_size(part, ec);
            return ec ? qint64(0) : static_cast<qint64>(n);
        };
        while (size() < killAt && run.state() == QProcess::Running)
            QThread::usleep(200);
        QCOMPARE(run.state(), QProcess::Running);  // the kill comes before the run ends
        ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);
        QVERIFY(!QFile::exists(out));

        // Opened as any program would (a read-write connection rolls back a hot journal).
        QCOMPARE(IntegrityCheck(part), std::string("ok"));
        const auto tables = Query(part, "SELECT name FROM sqlite_master WHERE type='table';");
        QVERIFY(!tables.empty());
        for (const std::string& table : tables) {
            const std::string rows = QueryOne(part, "SELECT count(*) FROM " + table + ";");
            QCOMPARE(rows, table == "m" ? std::to_string(kBigRows) : std::string("3"));
        }
        if (killAt != (8 << 20))
            return;
        // Once: the next run cleans up after the killed one.
        const auto again = Cli({QString::fromStdString(in), out});
        QCOMPARE(again.code, 0);
        QVERIFY(!QFile::exists(QString::fromStdString(part)));
        QVERIFY(!QFile::exists(QString::fromStdString(OutputClaim::LockFileOf(out.toStdString()))));
        QCOMPARE(QueryOne(out.toStdString(), "SELECT count(*) FROM m;"), std::to_string(kBigRows));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"

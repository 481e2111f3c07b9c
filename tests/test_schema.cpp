// The schema around the tables on real files: virtual tables and their shadow tables,
// collations only the original application knows, and the indexes, views, triggers
// and counters recreated once the rows are in.
#include <sqlite3.h>
#include <strings.h>

#include <QtTest>

#include "FaultVfs.h"
#include "Fixtures.h"
#include "run/GuardedCreate.h"
#include "run/RecoveryRun.h"
#include "run/Steps.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

// Runs `sql` on the database at `path`; SQLite's message on failure, else empty.
std::string TryExec(const std::string& path, const std::string& sql) {
    // Opened read-write without SQLITE_OPEN_CREATE, so the file must already exist. The tests pass
    // it outputs that a run has written.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // An empty result means success. When SQLite fails without message text, "error" takes its
    // place, so a failure never compares equal to the std::string() the callers expect.
    std::string message = rc == SQLITE_OK ? std::string() : (err ? err : "error");
    sqlite3_free(err);
    sqlite3_close(db);
    return message;
}

// Letter case ignored for ASCII, as an application's own collation might do.
int CaseBlind(void*, int n1, const void* a, int n2, const void* b) {
    // Compares the common prefix with ASCII case ignored, then puts the shorter text first.
    // Example: "abc" against "ABCD" gives n = 3 and a strncasecmp result of 0, so it returns 3 - 4
    // = -1.
    const int n = std::min(n1, n2);
    const int c = strncasecmp(static_cast<const char*>(a), static_cast<const char*>(b),
                              static_cast<size_t>(n));
    return c != 0 ? c : n1 - n2;
}

// Reverse byte order: an order binary order certainly is not.
int Reversed(void*, int n1, const void* a, int n2, const void* b) {
    const int n = std::min(n1, n2);
    // The operands are swapped, so larger bytes sort first. On a tie the longer text sorts first.
    // Example: comparing "k1" with "k3" takes memcmp("k3", "k1"), which is positive, so "k1" sorts
    // after "k3".
    const int c = std::memcmp(b, a, static_cast<size_t>(n));
    return c != 0 ? c : n2 - n1;
}

// Runs `sql` on a connection that has the collations "appnocase" and "appreverse",
// the way the application that made the file would; the first column of each row.
std::vector<std::string> WithAppCollations(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates a missing file, which is how the collation test builds its input.
    // Collation names match without regard to case, so "AppReverse" and "APPNOCASE" in a schema
    // resolve to these two.
    sqlite3_open(path.c_str(), &db);
    sqlite3_create_collation(db, "appnocase", SQLITE_UTF8, nullptr, CaseBlind);
    sqlite3_create_collation(db, "appreverse", SQLITE_UTF8, nullptr, Reversed);
    std::vector<std::string> rows;
    // `next` is moved past each prepared statement, so a text with several statements runs them in
    // order on the one connection.
    const char* next = sql.c_str();
    while (*next) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, next, -1, &st, &next) != SQLITE_OK)
            qFatal("prepare failed: %s", sqlite3_errmsg(db));
        // Prepare succeeds with a null statement when the remaining text holds only whitespace or
        // comments, so this ends the loop.
        if (!st)
            break;
        int rc;
        // Only the first column of each row is kept, across every statement. CREATE, INSERT and
        // REINDEX statements add nothing to the result.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        // Any end other than SQLITE_DONE aborts the whole test process rather than one test.
        if (rc != SQLITE_DONE)
            qFatal("step failed: %s", sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    return rows;
}

// Counts occurrences of `what` in `text`. Because each search resumes one character after the last
// hit, overlapping matches count too: "aa" is found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Only the start of a statement: a recursive CTE yielding i = 1 through 3000. Each use appends an
// INSERT that selects from n.
const char* kWords = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) ";
// Every row text holds three tokens. Example: i = 10 gives 'w3 x10 id10'. A match on 'w3 AND x5'
// therefore finds the i with i % 7 = 3 and i % 13 = 5.
const char* kBody = "printf('w%d x%d id%d', i % 7, i % 13, i)";

}  // namespace

// Every test writes its files into one temporary directory that lives as long as the test object.
// File names therefore carry the test, and the data tag where there are rows, so that no two runs
// share a file.
class TestSchema : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

    // The whole job on `in`, as the front ends run it; the input must stay untouched.
    // `typed`: a largest identifier typed in step 2 for every table (0: as analysed).
    void Recover(const std::string& in, const std::string& out, RecoverySession& s,
                 RecordingView& v, int64_t typed = 0) {
        // The digests are taken before any step opens the input. The comparison at the end
        // therefore covers every step of the run, the sidecar files included.
        const auto before = DigestsWithSidecars(QString::fromStdString(in));
        s.f1 = in;
        s.f2 = out;
        PlainTablesList list;
        // The steps run in the order the front ends use: step-1 checks, the table list, the step-2
        // checks, an optional override of the typed identifiers, preparation, the recovery, and
        // finishing.
        QVERIFY(SanityCheckStep1(s, v, ""));
        QVERIFY(SetUpTablesListBox(s, list, v));
        SanityCheckStep2(list);
        // `typed > 0` sits in the loop condition, so 0 leaves every row's analysed value in column
        // 1 untouched.
        for (int i = 0; typed > 0 && i < list.RowCount(); ++i)
            list.SetCell(i, 1, std::to_string(typed));
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        // ThreadFinished is called only when the view recorded that a finish was scheduled, as a
        // front end would deliver it.
        if (v.finishScheduled)
            ThreadFinished(s, v);
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(in)), before);
    }

  private slots:
    // The output keeps the input's page size, text encoding and auto-vacuum mode, so an
    // application that relies on them finds them as they were.
    void fileSettingsArriveAsTheyWere_data() {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("expected");  // page_size|encoding|auto_vacuum
        // Empty settings leave the input with the library's defaults, which this row expects to be
        // a 4096-byte page, UTF-8 and no auto-vacuum.
        QTest::newRow("defaults") << ""
                                  << "4096|UTF-8|0";
        QTest::newRow("large pages, UTF-16le, full vacuum")
            << "PRAGMA page_size=16384; PRAGMA encoding='UTF-16le'; PRAGMA auto_vacuum=1;"
            << "16384|UTF-16le|1";
        QTest::newRow("small pages, UTF-16be, incremental")
            << "PRAGMA page_size=512; PRAGMA encoding='UTF-16be'; PRAGMA auto_vacuum=2;"
            << "512|UTF-16be|2";
    }
    void fileSettingsArriveAsTheyWere() {
        QFETCH(QString, settings);
        QFETCH(QString, expected);
        // The data tag goes into the file names, so each row gets its own files. These names keep
        // their spaces, so the run also sees paths that contain spaces.
        const std::string tag = QTest::currentDataTag();
        const auto in = Path(("settings " + tag + ".db").c_str());
        const auto out = Path(("settings " + tag + " out.db").c_str());
        // The settings are prepended so they run before the first table exists. Encoding and
        // auto_vacuum can only be changed on an empty database.
        Exec(in, settings.toStdString() +
                     "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                     "INSERT INTO t VALUES (1, 'ünïcödé ✓'), (2, 'plain');");
        RecoverySession s;
        RecordingView v;
        Recover(in, out, s, v);
        QCOMPARE(s.errorCount, 0);
        auto pragmas = [](const std::string& path) {
            return QueryOne(path, "PRAGMA page_size;") + "|" + QueryOne(path, "PRAGMA encoding;") +
                   "|" + QueryOne(path, "PRAGMA auto_vacuum;");
        };
        // Checking the input as well proves the settings took effect. Otherwise a match on the
        // output could simply be the defaults twice.
        QCOMPARE(QString::fromStdString(pragmas(in)), expected);
        QCOMPARE(QString::fromStdString(pragmas(out)), expected);
        // The non-ASCII text must survive a move between UTF-16 encodings unchanged.
        QCOMPARE(Query(out, "SELECT id, v FROM t;"), Query(in, "SELECT id, v FROM t;"));
        QCOMPARE(QueryOne(out, "PRAGMA integrity_check;"), std::string("ok"));
    }

    // Each kind of virtual table comes back answering its queries as the input does:
    // rows reach it through its shadow tables only, never through the module.
    void virtualTablesComeBackWorking_data() {
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QStringList>("queries");     // same answers from input and output
        QTest::addColumn<QStringList>("statements");  // then run on the output without error
        QTest::addColumn<QString>("check");           // then answers "ok" on the output

        const QString words = kWords, body = kBody;
        // Deleting rowid % 10 = 3 removes 300 of the 3000 rows and leaves 2700, so the index holds
        // deletions as well as entries. The check then counts the one row that the inserted 'new'
        // word matches.
        QTest::newRow("FTS5")
            << "CREATE VIRTUAL TABLE ft USING fts5(body);" + words + "INSERT INTO ft SELECT " +
                   body + " FROM n; DELETE FROM ft WHERE rowid % 10 = 3;"
            << QStringList{"SELECT rowid, body FROM ft WHERE ft MATCH 'w3 AND x5' ORDER BY rowid",
                           "SELECT count(*) FROM ft WHERE ft MATCH 'id1*'",
                           "SELECT rowid FROM ft WHERE ft MATCH 'w1 NOT x2' ORDER BY rank"}
            << QStringList{"INSERT INTO ft(ft) VALUES('integrity-check')",
                           "INSERT INTO ft VALUES ('w3 x5 new')",
                           "INSERT INTO ft(ft) VALUES('integrity-check')"}
            << "SELECT CASE count(*) WHEN 1 THEN 'ok' END FROM ft WHERE ft MATCH 'new'";
        // ft keeps no text of its own: its queries read docs, and its index is built by 'rebuild'
        // from docs' 2700 rows. Counting 2700 rows through ft therefore needs both the index and
        // docs to arrive.
        QTest::newRow("FTS5, external content")
            << "CREATE TABLE docs(body);" + words + "INSERT INTO docs SELECT " + body +
                   " FROM n; DELETE FROM docs WHERE rowid % 10 = 3;"
                   "CREATE VIRTUAL TABLE ft USING fts5(body, content='docs');"
                   "INSERT INTO ft(ft) VALUES('rebuild');"
            << QStringList{"SELECT rowid, body FROM ft WHERE ft MATCH 'w3 AND x5' ORDER BY rowid",
                           "SELECT count(*) FROM ft WHERE ft MATCH 'id1*'"}
            << QStringList{"INSERT INTO ft(ft) VALUES('integrity-check')"}
            << "SELECT CASE count(*) WHEN 2700 THEN 'ok' END FROM ft";
        // Rowids are i * 1000, so they differ from positions. A contentless table returns no
        // column text, so only rowids are queried. 'id1' matches only i = 1, which gives rowid
        // 1000.
        QTest::newRow("FTS5, contentless")
            << "CREATE VIRTUAL TABLE ft USING fts5(body, content='');" + words +
                   "INSERT INTO ft(rowid, body) SELECT i * 1000, " + body + " FROM n;"
            << QStringList{"SELECT rowid FROM ft WHERE ft MATCH 'w3 AND x5' ORDER BY rowid",
                           "SELECT count(*) FROM ft WHERE ft MATCH 'id1*'"}
            << QStringList{"INSERT INTO ft(ft) VALUES('integrity-check')"}
            << "SELECT CASE rowid WHEN 1000 THEN 'ok' END FROM ft WHERE ft MATCH 'id1'";
        // Plain tables whose names continue the virtual table's, before and after it.
        QTest::newRow("FTS5 among tables named like its own")
            << "CREATE TABLE ft_a(v); INSERT INTO ft_a VALUES ('a');"
               "CREATE VIRTUAL TABLE ft USING fts5(body);" +
                   words + "INSERT INTO ft SELECT " + body +
                   " FROM n; CREATE TABLE ft_extra(v); INSERT INTO ft_extra VALUES ('x'), ('y');"
                   "CREATE VIRTUAL TABLE ft2 USING fts5(body); INSERT INTO ft2 VALUES ('w3');"
            << QStringList{"SELECT rowid, body FROM ft WHERE ft MATCH 'w3 AND x5' ORDER BY rowid",
                           "SELECT * FROM ft_a", "SELECT * FROM ft_extra ORDER BY 1",
                           "SELECT rowid FROM ft2 WHERE ft2 MATCH 'w3'"}
            << QStringList{"INSERT INTO ft(ft) VALUES('integrity-check')",
                           "INSERT INTO ft2(ft2) VALUES('integrity-check')"}
            << "SELECT CASE count(*) WHEN 2 THEN 'ok' END FROM ft_extra";
        // In FTS4, 'w3 x5' is an implicit AND. offsets() reports term positions, which depend on
        // the index data and not only on which rows match.
        QTest::newRow("FTS4")
            << "CREATE VIRTUAL TABLE f4 USING fts4(body);" + words + "INSERT INTO f4 SELECT " +
                   body + " FROM n; DELETE FROM f4 WHERE rowid % 10 = 3;"
            << QStringList{"SELECT rowid, body FROM f4 WHERE f4 MATCH 'w3 x5' ORDER BY rowid",
                           "SELECT count(*) FROM f4 WHERE f4 MATCH 'id1*'",
                           "SELECT rowid, offsets(f4) FROM f4 WHERE f4 MATCH 'x12' ORDER BY 1"}
            << QStringList{"INSERT INTO f4(f4) VALUES('integrity-check')",
                           "INSERT INTO f4 VALUES ('w3 x5 new')",
                           "INSERT INTO f4(f4) VALUES('integrity-check')"}
            << "SELECT CASE count(*) WHEN 1 THEN 'ok' END FROM f4 WHERE f4 MATCH 'new'";
        // Each id i gets a box. Example: i = 45 gives x0 = 45, x1 = 47.5, y0 = 45 / 30 = 1
        // (integer division) and y1 = 2.5. The deletes leave 2700 boxes. rtreecheck answers 'ok'
        // for a consistent tree.
        QTest::newRow("R*Tree")
            << "CREATE VIRTUAL TABLE rt USING rtree(id, x0, x1, y0, y1);" + words +
                   "INSERT INTO rt SELECT i, i % 100, i % 100 + 2.5, i / 30, i / 30 + 1.5 FROM n;"
                   "DELETE FROM rt WHERE id % 10 = 3;"
            << QStringList{"SELECT id FROM rt WHERE x0 <= 20 AND x1 >= 10 AND y0 <= 40 AND y1 "
                           ">= 35 ORDER BY id",
                           "SELECT count(*), sum(x1 - x0) FROM rt WHERE y0 > 50"}
            << QStringList{"INSERT INTO rt VALUES (5000, 0, 1, 0, 1)"}
            << "SELECT rtreecheck('rt')";
    }
    void virtualTablesComeBackWorking() {
        QFETCH(QString, schema);
        QFETCH(QStringList, queries);
        QFETCH(QStringList, statements);
        QFETCH(QString, check);
        // Spaces in the tag become underscores in the file names.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const auto in = Path(tag + ".db"), out = Path(tag + "-out.db");
        // The small page size spreads the indexes over more pages than the default would.
        Exec(in, "PRAGMA page_size=1024;" + schema.toStdString());
        RecoverySession s;
        RecordingView v;
        Recover(in, out, s, v);
        // The log is attached as the failure message, so a failed run shows what went wrong.
        QVERIFY2(v.log.find("ERROR") == std::string::npos, v.log.c_str());
        QCOMPARE(s.errorCount, 0);
        // rfind from position 0 tests whether the last message starts with this text.
        QVERIFY(v.messages.back().rfind("Database recovering completed in ", 0) == 0);
        // The schema rows, shadow tables included, must match one for one, so a shadow table can
        // be neither missing nor doubled.
        QCOMPARE(Query(out, "SELECT type, name, sql FROM sqlite_master ORDER BY name;"),
                 Query(in, "SELECT type, name, sql FROM sqlite_master ORDER BY name;"));
        for (const QString& q : queries) {
            const auto expected = Query(in, q.toStdString());
            // Guards against a comparison that would pass on nothing: an empty result, or a count
            // of 0, would match an output that lacks the rows.
            QVERIFY(!expected.empty() && expected.front() != "0");
            QCOMPARE(Query(out, q.toStdString()), expected);
        }
        QCOMPARE(QueryOne(out, "PRAGMA integrity_check;"), std::string("ok"));
        // The statements run in order. For FTS the integrity check runs, then an insert, then the
        // check again, so the recovered index must also accept new rows.
        for (const QString& statement : statements)
            QCOMPARE(TryExec(out, statement.toStdString()), std::string());
        QCOMPARE(QueryOne(out, check.toStdString()), std::string("ok"));
    }

    // A virtual table that cannot be created here (its tokenizer belongs to the
    // application) costs one error; its shadow tables arrive as plain tables with
    // every raw row, to be turned back into an index where the tokenizer exists.
    void shadowTablesOfAFailedVirtualTableKeepTheirRows() {
        const auto in = Path("tokenizer.db"), out = Path("tokenizer-out.db");
        // The index is built with the default tokenizer. writable_schema then rewrites only the
        // stored text to name a tokenizer that no connection registers, so the output cannot
        // create ft. The shadow tables still hold what the default tokenizer wrote.
        Exec(in, std::string("PRAGMA page_size=1024; CREATE VIRTUAL TABLE ft USING fts5(body);") +
                     kWords + "INSERT INTO ft SELECT " + kBody +
                     " FROM n; PRAGMA writable_schema=ON;"
                     "UPDATE sqlite_master SET sql = 'CREATE VIRTUAL TABLE ft USING fts5(body, "
                     "tokenize=appwords)' WHERE name = 'ft';");
        RecoverySession s;
        RecordingView v;
        Recover(in, out, s, v);
        // Exactly one error, for ft; the five shadow tables add none.
        QCOMPARE(s.errorCount, 1);
        QVERIFY(v.log.find("ERROR: Unable to create table ft: no such tokenizer: appwords\n") !=
                std::string::npos);
        // Each shadow table is compared in full. Ordering by the first two columns gives both
        // sides the same row order.
        for (const char* shadow : {"ft_config", "ft_content", "ft_data", "ft_docsize", "ft_idx"}) {
            const std::string all = std::string("SELECT * FROM ") + shadow + " ORDER BY 1, 2;";
            QCOMPARE(Query(out, all), Query(in, all));
        }
        // Nothing was deleted in this input, so all 3000 rows must be in the content table.
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM ft_content;"), std::string("3000"));
    }

    // A table whose commit fails is rolled back with its schema rows; a virtual table
    // made next (in the rows it leaves free) still has its shadow tables filled, never
    // created a second time.
    void virtualTableAfterARolledBackTable() {
        const auto in = Path("rolled.db"), out = Path("rolled-out.db");
        Exec(in, std::string("PRAGMA page_size=1024; CREATE TABLE a(v); INSERT INTO a VALUES "
                             "(1); CREATE VIRTUAL TABLE ft USING fts5(body);") +
                     kWords + "INSERT INTO ft SELECT " + kBody + " FROM n;");
        // The disk is full from table a's start to its failed commit.
        struct FillingView : RecordingView {
            // Each call sees the whole log so far. The flag arms the write failure only once, when
            // table a starts, and clears it only after the commit error appears, so the tables
            // after a write normally.
            void SetLogText(const std::string& text) override {
                RecordingView::SetLogText(text);
                if (!full && text.find("Recovering table: a\n") != std::string::npos) {
                    // The run writes the output under its temporary name.
                    FaultVfs::FailWrites("rolled-out.db.rowmender-part", SQLITE_FULL);
                    full = true;
                } else if (full && text.find("ERROR: Unable to commit") != std::string::npos) {
                    FaultVfs::Clear();
                }
            }
            bool full = false;
        } v;
        FaultVfs::Install();  // before the output opens: its file is the fault VFS's
        RecoverySession s;
        Recover(in, out, s, v);
        // The fault VFS is removed only after the whole run has ended, finishing included.
        FaultVfs::Uninstall();
        QVERIFY(v.full);
        // A single error means a's failure caused no others. In particular, ft's shadow tables
        // were not created a second time, which would have failed.
        QCOMPARE(Count(v.log, "ERROR: "), 1);
        QVERIFY(v.log.find("ERROR: Unable to commit table a: ") != std::string::npos);
        QCOMPARE(s.errorCount, 1);
        const std::string match = "SELECT rowid FROM ft WHERE ft MATCH 'w3 AND x5' ORDER BY rowid;";
        // A non-empty input result keeps the next comparison from passing on two empty answers.
        QVERIFY(!Query(in, match).empty());
        QCOMPARE(Query(out, match), Query(in, match));
        QCOMPARE(TryExec(out, "INSERT INTO ft(ft) VALUES('integrity-check')"), std::string());
    }

    // The application's own collations are stood in for by binary order: the tables,
    // their rows and the indexes arrive, and the log names each collation once.
    void unknownCollationsAreStoodInFor() {
        const auto in = Path("collate.db"), out = Path("collate-out.db");
        // The input has to be written on a connection that knows both collations, because SQLite
        // rejects a table or index naming an unknown collation. w is WITHOUT ROWID, so its rows
        // are stored in appreverse order of k.
        WithAppCollations(in,
                          "CREATE TABLE t(a TEXT COLLATE appnocase, b TEXT COLLATE AppReverse);"
                          "INSERT INTO t VALUES ('b','x'),('A','y'),('c','z');"
                          "CREATE INDEX t_a ON t(a); CREATE INDEX t_b ON t(b COLLATE APPNOCASE);"
                          "CREATE TABLE w(k TEXT PRIMARY KEY COLLATE appreverse, v) WITHOUT ROWID;"
                          "INSERT INTO w VALUES ('k1',1),('k2',2),('k3',3);"
                          "CREATE TABLE plain(v); INSERT INTO plain VALUES (1);");
        RecoverySession s;
        RecordingView v;
        // The run itself registers neither collation, so every use of them has to be stood in for.
        Recover(in, out, s, v);
        QVERIFY2(v.log.find("ERROR") == std::string::npos, v.log.c_str());
        QCOMPARE(s.errorCount, 0);
        // appnocase is used by column a and by index t_b, yet its warning appears exactly once.
        QCOMPARE(Count(v.log,
                       "WARNING: Collation appnocase is unknown here; binary order stands "
                       "in for it.\n"),
                 1);
        // There are two collations in all, so there are two warnings. The appreverse one is
        // counted but its wording is not checked.
        QCOMPARE(Count(v.log, "WARNING: Collation "), 2);
        QVERIFY(v.log.find("appnocase is unknown") < v.log.find("Recreating indexes"));
        QCOMPARE(Query(out, "SELECT a, b FROM t ORDER BY rowid;"),
                 Query(in, "SELECT a, b FROM t ORDER BY rowid;"));
        // The stored statements keep their collation names verbatim, so the schema text matches
        // the input's.
        QCOMPARE(Query(out, "SELECT type, name, sql FROM sqlite_master ORDER BY name;"),
                 Query(in, "SELECT type, name, sql FROM sqlite_master ORDER BY name;"));
        // Under the application's collations, a REINDEX puts the indexes in its order.
        const std::string w = "SELECT k || v FROM w;";
        // REINDEX with a collation name rebuilds every index using it, including w's primary key.
        // This is needed because the run built them in binary order.
        WithAppCollations(out, "REINDEX appnocase; REINDEX appreverse;");
        QCOMPARE(WithAppCollations(out, w), WithAppCollations(in, w));
        // Under Reversed, "k3" sorts before "k2" and "k1", and k || v joins each key to its
        // number, which gives "k33", "k22", "k11".
        QCOMPARE(WithAppCollations(out, w), (std::vector<std::string>{"k33", "k22", "k11"}));
        QCOMPARE(WithAppCollations(out, "SELECT a FROM t ORDER BY a;"),
                 (std::vector<std::string>{"A", "b", "c"}));
        // The integrity check runs with the collations registered, so the rebuilt indexes are
        // checked in the application's order.
        QCOMPARE(WithAppCollations(out, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
    }

    // Indexes, views, triggers, AUTOINCREMENT counters and the header's values come
    // back; triggers never fire on the copy, and the next identifier is the input's.
    void outputStandsInForTheInput_data() {
        QTest::addColumn<QString>("counter");  // what happened to the counter in the input
        QTest::addColumn<qint64>("typed");     // largest identifier typed in step 2
        QTest::addColumn<qint64>("next");      // the next AUTOINCREMENT identifier
        // The input holds ids 1 to 50 with a counter of 50. After rows 46 to 50 go, the next id
        // must still be 51, not 46.
        QTest::newRow("last rows deleted")
            << "DELETE FROM items WHERE id > 45;" << qint64(0) << qint64(51);
        QTest::newRow("every row deleted") << "DELETE FROM items;" << qint64(0) << qint64(51);
        // The copy raised the output's counter past the input's: it is kept.
        QTest::newRow("counter behind the rows")
            << "UPDATE sqlite_sequence SET seq = 10 WHERE name = 'items';" << qint64(60)
            << qint64(51);
        // With no counter row left, copying ids up to 45 leaves the output a counter of 45. The
        // later deletion of ids above 40 therefore still yields 46, not 41.
        QTest::newRow("no counter row")
            << "DELETE FROM items WHERE id > 45; DELETE FROM sqlite_sequence;" << qint64(0)
            << qint64(46);
    }
    void outputStandsInForTheInput() {
        QFETCH(QString, counter);
        QFETCH(qint64, typed);
        QFETCH(qint64, next);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const auto in = Path("objects-" + tag + ".db"), out = Path("objects-" + tag + "-out.db");
        // The schema has three indexes (unique, partial, expression), a view built on another
        // view, an AFTER trigger and an INSTEAD OF trigger on a view. Codes run C01 to C50 with
        // qty = i * 7, so big holds i >= 15 (105 and up). The counter change runs after the
        // inserts, and the trigger logs 50 rows into audit.
        Exec(in,
             "CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT, qty INT);"
             "CREATE UNIQUE INDEX items_code ON items(code);"
             "CREATE INDEX items_big ON items(qty) WHERE qty > 100;"
             "CREATE INDEX items_lower ON items(lower(code));"
             "CREATE TABLE audit(item INT, what TEXT);"
             "CREATE VIEW big AS SELECT code, qty FROM items WHERE qty > 100;"
             "CREATE VIEW big_count AS SELECT count(*) AS n FROM big;"
             "CREATE TRIGGER items_ai AFTER INSERT ON items BEGIN "
             "INSERT INTO audit VALUES (new.id, 'insert'); END;"
             "CREATE TRIGGER big_del INSTEAD OF DELETE ON big BEGIN "
             "DELETE FROM items WHERE code = old.code; END;"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50) "
             "INSERT INTO items(code, qty) SELECT printf('C%02d', i), i * 7 FROM n;" +
                 counter.toStdString() +
                 "PRAGMA user_version = 7; PRAGMA application_id = 1381450052;");
        RecoverySession s;
        RecordingView v;
        Recover(in, out, s, v, typed);
        QVERIFY2(v.log.find("ERROR") == std::string::npos, v.log.c_str());
        QCOMPARE(s.errorCount, 0);
        // Each count is recreated/total. The summary must be followed directly by a blank line and
        // the loss report.
        const auto tail =
            "\nRecreating indexes, views and triggers...\n"
            "Recreated 3/3 indexes, 2/2 views, 2/2 triggers.\n\n"
            "Loss report:\n";
        QVERIFY2(v.log.find(tail) != std::string::npos, v.log.c_str());

        // audit must match the input's rows exactly: a trigger firing while rows were copied would
        // add rows. INDEXED BY fails outright if the expression index is missing.
        const char* same[] = {
            "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;",
            "SELECT * FROM items ORDER BY id;",
            "SELECT * FROM audit ORDER BY rowid;",  // no trigger fired on the copy
            "SELECT * FROM big ORDER BY code;",
            "SELECT * FROM big_count;",
            "PRAGMA user_version;",
            "PRAGMA application_id;",
            "SELECT * FROM items INDEXED BY items_lower WHERE lower(code) = 'c44';"};
        for (const char* q : same)
            QVERIFY2(Query(out, q) == Query(in, q), q);
        QCOMPARE(QueryOne(out, "PRAGMA integrity_check;"), std::string("ok"));

        // The triggers work on new changes, and the counter goes on from the input's
        // (or the copy's, when that is ahead), even once the highest rows are gone.
        Exec(out,
             "DELETE FROM items WHERE id > 40; INSERT INTO items(code, qty) VALUES ('NEW', 1);"
             "DELETE FROM big WHERE code = 'C33';");
        QCOMPARE(QueryOne(out, "SELECT id FROM items WHERE code = 'NEW';"), std::to_string(next));
        QCOMPARE(QueryOne(out, "SELECT item FROM audit ORDER BY rowid DESC LIMIT 1;"),
                 std::to_string(next));
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM items WHERE code = 'C33';"), std::string("0"));
    }

    // What cannot be built is logged by name and reason and counted; the rows stay
    // and everything else is built.
    void objectsThatCannotBeBuiltAreCounted_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("summary");
        // t holds 'a' twice, so the UNIQUE form of t_v cannot be built over its rows.
        QTest::newRow("duplicates under a unique index")
            << "UPDATE sqlite_master SET sql = 'CREATE UNIQUE INDEX t_v ON t(v)' WHERE name = "
               "'t_v';"
            << "ERROR: Unable to create index t_v: UNIQUE constraint failed: t.v\n"
            << "Recreated 1/2 indexes, 1/1 views, 1/1 triggers.\n";
        // The stored text gains a second statement. t must still hold its rows afterwards, which
        // shows the DROP never ran.
        QTest::newRow("a second statement in the stored text")
            << "UPDATE sqlite_master SET sql = sql || '; DROP TABLE t' WHERE name = 't_v';"
            << "ERROR: Unable to create index t_v: more than one statement in a text that must "
               "hold one\n"
            << "Recreated 1/2 indexes, 1/1 views, 1/1 triggers.\n";
        QTest::newRow("an index over the application's function")
            << "UPDATE sqlite_master SET sql = 'CREATE INDEX t_rv ON t(appkey(v))' WHERE name = "
               "'t_rv';"
            << "ERROR: Unable to create index t_rv: no such function: appkey\n"
            << "Recreated 1/2 indexes, 1/1 views, 1/1 triggers.\n";
    }
    void objectsThatCannotBeBuiltAreCounted() {
        QFETCH(QString, damage);
        QFETCH(QString, line);
        QFETCH(QString, summary);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const auto in = Path("broken-" + tag + ".db"), out = Path("broken-" + tag + "-out.db");
        // writable_schema changes only the stored text of t_v or t_rv; the input's real index data
        // is unchanged. The trigger never fires during the copy.
        Exec(in,
             "CREATE TABLE t(v); INSERT INTO t VALUES ('a'),('b'),('a'),('c');"
             "CREATE INDEX t_v ON t(v); CREATE INDEX t_rv ON t(v DESC);"
             "CREATE VIEW vt AS SELECT DISTINCT v FROM t;"
             "CREATE TABLE log(v); CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN "
             "INSERT INTO log VALUES (new.v); END; PRAGMA writable_schema=ON;" +
                 damage.toStdString());
        RecoverySession s;
        RecordingView v;
        Recover(in, out, s, v);
        QCOMPARE(s.errorCount, 1);
        QCOMPARE(v.errorLabel, std::string("Errors: 1"));
        // The error line, the summary and the loss report heading must appear in this order, with
        // nothing between them.
        QVERIFY2(v.log.find(line.toStdString() + summary.toStdString() + "\nLoss report:\n") !=
                     std::string::npos,
                 v.log.c_str());
        QCOMPARE(v.messages.back(),
                 "Database recovering completed with 1 errors.\n\nThe recovered "
                 "database is " +
                     out + ".");
        // The rows arrive in rowid order with the duplicate 'a' kept, even though the index over
        // them failed.
        QCOMPARE(QueryOne(out, "SELECT group_concat(v) FROM t;"), std::string("a,b,a,c"));
        // vt is DISTINCT over a, b, a, c, so it counts 3.
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM vt;"), std::string("3"));
    }

    // Objects whose table did not arrive are each logged and counted; a view over it
    // is not left behind broken.
    void objectsOfAMissingTableAreCounted() {
        const auto in = Path("missing.db"), out = Path("missing-out.db");
        Exec(in,
             "CREATE TABLE t(v); INSERT INTO t VALUES (1); CREATE TABLE u(v);"
             "INSERT INTO u VALUES (2); CREATE INDEX t_v ON t(v); CREATE INDEX u_v ON u(v);"
             "CREATE VIEW vt AS SELECT v FROM t; CREATE VIEW vu AS SELECT v FROM u;"
             "CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN SELECT 1; END;"
             // Broken in the input too: kept as it was, not counted.
             "CREATE VIEW stale AS SELECT * FROM long_gone;");
        // The table list is built by hand in place of SetUpTablesListBox. t's statement is cut
        // short, so t cannot be created while u can.
        PlainTablesList list;
        list.AddRow("t", "1", "CREATE TABLE t(");  // the table cannot be created
        list.AddRow("u", "1", "CREATE TABLE u(v)");
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        // Step 2's checks are skipped, so the hand-made list is used exactly as written.
        QVERIFY(SanityCheckStep1(s, v, ""));
        SetUpPreRecover(s, list);
        DoRecover(s, v);
        ThreadFinished(s, v);
        // The table's one row is kept aside: the side table is one more error.
        QCOMPARE(s.errorCount, 5);
        // stale is counted among the three views and kept, so 2 of 3 views are recreated even
        // though vt fails.
        for (const char* line : {"ERROR: Unable to create index t_v: no such table: main.t\n",
                                 "ERROR: Unable to create view vt: no such table: main.t\n",
                                 "ERROR: Unable to create trigger t_ai: no such table: main.t\n",
                                 "Recreated 1/2 indexes, 2/3 views, 0/1 triggers.\n"})
            QVERIFY2(v.log.find(line) != std::string::npos, line);
        // t and every object built on it are absent. lost_and_found holds what was kept aside.
        QCOMPARE(QueryOne(out,
                          "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                          "ORDER BY name);"),
                 std::string("lost_and_found,stale,u,u_v,vu"));
        QCOMPARE(QueryOne(out, "SELECT v FROM vu;"), std::string("2"));
    }

    // A stop asked for while the objects are built ends the run there, as it would
    // between tables: the object in progress is the last, and the stopped run saves no
    // output.
    void stopRequestEndsTheObjectPhase() {
        // StopOnLogView asks for the stop once the log reaches the object phase, by the test's
        // description.
        const auto in = Path("stop.db"), out = Path("stop-out.db");
        Exec(in, "CREATE TABLE t(v); INSERT INTO t VALUES (1); CREATE INDEX t_v ON t(v);");
        RecoverySession s;
        StopOnLogView v(s, "Recreating indexes");
        s.f1 = in;
        s.f2 = out;
        // RunJob reports that the job ran even though it was stopped.
        QVERIFY(RunJob(s, v).ran);
        QVERIFY(s.stopped);
        // A stopped run schedules no finish, and both connections are already closed.
        QCOMPARE(v.finishScheduled, 0);
        QVERIFY(!s.db1->IsConnected());
        QVERIFY(!s.db2->IsConnected());
        // No "Recreated" summary means the object phase ended at the stop rather than running to
        // its end.
        QVERIFY(v.log.find("Recreated ") == std::string::npos);
        QVERIFY(v.log.find("Database recovering stopped: no output was saved.") !=
                std::string::npos);
        QVERIFY(!QFile::exists(QString::fromStdString(out)));
    }

    // A stored statement creates exactly the object its record names, or nothing runs:
    // a refusal leaves the output as it was, with the reason. (The whole runs over
    // crafted files are in test_salvage.)
    void storedStatementsCreateOnlyTheirObject_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("reason");  // empty: created
        // The plainest case: the record and the statement agree on type, name and table.
        QTest::newRow("index") << "index"
                               << "t_a"
                               << "t"
                               << "CREATE INDEX t_a ON t(a)"
                               << "";
        // Uniqueness, a WHERE clause and an expression key are all allowed, because the statement
        // still creates only index t_ab on t.
        QTest::newRow("unique partial index over an expression")
            << "index"
            << "t_ab"
            << "t"
            << "CREATE UNIQUE INDEX t_ab ON t(a + b) WHERE b > 0"
            << "";
        QTest::newRow("index on another table")
            << "index"
            << "t_a"
            << "t"
            << "CREATE INDEX t_a ON u(x)"
            << "refused: the statement creates index t_a on u (an index record creates index "
               "t_a on t and nothing else)";
        QTest::newRow("index and a second statement")
            << "index"
            << "t_a"
            << "t"
            << "CREATE INDEX t_a ON t(a); DELETE FROM t"
            << "more than one statement in a text that must hold one";
        // A view may read other tables. Creating it runs no query.
        QTest::newRow("view reading with a subquery")
            << "view"
            << "va"
            << "va"
            << "CREATE VIEW va AS SELECT a FROM t WHERE b IN (SELECT x "
               "FROM u)"
            << "";
        // The recursive CTE has no end. Checking the statement before anything runs it is what
        // stops the test from hanging.
        QTest::newRow("view record holding CREATE TABLE AS")
            << "view"
            << "v"
            << "v"
            << "CREATE TABLE stolen AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
               "FROM n) SELECT i FROM n"
            << "refused: the statement creates table stolen (a view record creates view v and "
               "nothing else)";
        QTest::newRow("temporary view") << "view"
                                        << "v"
                                        << "v"
                                        << "CREATE TEMP VIEW v AS SELECT 1"
                                        << "refused: the statement creates a temporary object "
                                           "(a view record creates view v and nothing else)";
        // The trigger body writes to u, but creating the trigger runs nothing. The later check
        // that u is still empty confirms this.
        QTest::newRow("trigger writing other tables")
            << "trigger"
            << "tr"
            << "t"
            << "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (new.a); DELETE "
               "FROM u; END"
            << "";
        QTest::newRow("trigger record holding a view")
            << "trigger"
            << "tr"
            << "t"
            << "CREATE VIEW tr AS SELECT 1"
            << "refused: the statement creates view tr (a trigger record creates trigger tr on "
               "t and nothing else)";
        QTest::newRow("trigger on another table")
            << "trigger"
            << "tr"
            << "t"
            << "CREATE TRIGGER tr AFTER INSERT ON u BEGIN DELETE FROM t; END"
            << "refused: the statement creates trigger tr on u (a trigger record creates "
               "trigger tr on t and nothing else)";
        QTest::newRow("table") << "table"
                               << "w"
                               << "w"
                               << "CREATE TABLE w(id INTEGER PRIMARY KEY AUTOINCREMENT, v UNIQUE "
                                  "CHECK (length(v) > 0))"
                               << "";
        QTest::newRow("virtual table") << "table"
                                       << "ft"
                                       << "ft"
                                       << "CREATE VIRTUAL TABLE ft USING fts5(body)"
                                       << "";
        // Even the right table name is refused when the table would be filled from a query.
        QTest::newRow("table from a query")
            << "table"
            << "w"
            << "w"
            << "CREATE TABLE w AS SELECT * FROM t"
            << "refused: the statement fills its table from a query (AS SELECT), which is never "
               "run";
        QTest::newRow("table record holding a trigger")
            << "table"
            << "w"
            << "w"
            << "CREATE TRIGGER w AFTER INSERT ON t BEGIN DELETE FROM t; END"
            << "not a CREATE TABLE statement";
        QTest::newRow("table of another name")
            << "table"
            << "w"
            << "w"
            << "CREATE TABLE other(a)"
            << "the statement creates table \"other\", not \"w\"";
        // The check that elsewhere.db does not exist shows the ATTACH never ran.
        QTest::newRow("table and an attached database")
            << "table"
            << "w"
            << "w"
            << "CREATE TABLE w(a); ATTACH 'elsewhere.db' AS x"
            << "more than one statement";
        // The statement itself is well-formed; the refusal comes only from the record's type.
        QTest::newRow("a record of no known type") << "module"
                                                   << "w"
                                                   << "w"
                                                   << "CREATE TABLE w(a)"
                                                   << "refused: a schema record of type \"module\"";
    }
    void storedStatementsCreateOnlyTheirObject() {
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(QString, table);
        QFETCH(QString, sql);
        QFETCH(QString, reason);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const auto path = Path("stored-" + tag + ".db");
        // t holds one row and u none. Any part of a refused statement that ran would change one of
        // them.
        Exec(path, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2); CREATE TABLE u(x);");
        const auto objects = [&] {
            return Query(path, "SELECT type, name FROM sqlite_master ORDER BY name;");
        };
        // The list of objects before the call lets a refusal be shown to leave the schema exactly
        // as it was.
        const auto before = objects();
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The object is given as {type, name, sql, table}. The last argument is polled for a stop
        // request, and returning false never stops.
        const CreateOutcome outcome = CreateStored(
            db, {type.toStdString(), name.toStdString(), sql.toStdString(), table.toStdString()},
            [] { return false; });
        // Nothing of the guard stays on the connection.
        const int afterwards = sqlite3_exec(db, "SELECT count(*) FROM t; PRAGMA user_version;",
                                            nullptr, nullptr, nullptr);
        sqlite3_close(db);
        QCOMPARE(afterwards, SQLITE_OK);
        QVERIFY(!QFileInfo::exists("elsewhere.db"));
        QCOMPARE(QueryOne(path, "SELECT group_concat(a || '|' || b) FROM t;"), std::string("1|2"));
        QCOMPARE(QueryOne(path, "SELECT count(*) FROM u;"), std::string("0"));
        if (reason.isEmpty()) {
            QVERIFY2(outcome.Ok(), outcome.reason.c_str());
            // Table records, virtual ones included, appear in sqlite_master with type "table".
            const std::string kind = type == "view" || type == "trigger" ? type.toStdString()
                                     : type == "index"                   ? "index"
                                                                         : "table";
            QCOMPARE(QueryOne(path, "SELECT type FROM sqlite_master WHERE name = '" +
                                        name.toStdString() + "';"),
                     kind);
            return;
        }
        // Every refusal in the rows, the statement-count ones included, comes back as SQLITE_AUTH.
        // Its reason text must match exactly, and it is not marked as stopped.
        QCOMPARE(outcome.code, SQLITE_AUTH);
        QCOMPARE(QString::fromStdString(outcome.reason), reason);
        QVERIFY(!outcome.stopped);
        QCOMPARE(objects(), before);
    }

    // A stop request ends a stored statement in progress (an index over many rows), and
    // the output keeps nothing of it; without the request it completes.
    void storedStatementStopsOnRequest() {
        const auto path = Path("stored-stop.db");
        // 7 and 20000 share no factor, so i * 7 % 20000 visits every value from 0 to 19999 once
        // and out of order. The index then has many rows to sort.
        Exec(path,
             "CREATE TABLE t(a);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000)"
             " INSERT INTO t SELECT i * 7 % 20000 FROM n;");
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        const StoredObject index{"index", "t_a", "CREATE INDEX t_a ON t(a)", "t"};
        int asked = 0;
        // `asked` counts the polls. ++asked > 2 is false on the first two and true from the third,
        // so the build stops only after it has polled three times.
        const CreateOutcome stopped = CreateStored(db, index, [&asked] { return ++asked > 2; });
        // The same statement on the same connection, with no stop, must succeed. It would fail if
        // the stopped attempt had left t_a behind.
        const CreateOutcome built = CreateStored(db, index, [] { return false; });
        sqlite3_close(db);
        QVERIFY(stopped.stopped);
        QCOMPARE(stopped.code, SQLITE_INTERRUPT);
        QCOMPARE(stopped.reason, std::string("stopped on request"));
        QVERIFY2(built.Ok(), built.reason.c_str());
        // Exactly one t_a exists, the one the second call built, and the file passes its integrity
        // check.
        QCOMPARE(QueryOne(path, "SELECT count(*) FROM sqlite_master WHERE name = 't_a';"),
                 std::string("1"));
        QCOMPARE(QueryOne(path, "PRAGMA integrity_check;"), std::string("ok"));
    }
};

QTEST_GUILESS_MAIN(TestSchema)
#include "test_schema.moc"

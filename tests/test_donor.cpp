// A donor of table definitions: damaged files whose own schema is gone, recovered with
// another file's schema (the application's empty database, an older copy holding other
// rows, a foreign file, an encrypted one). Tables come back by name with every row only
// where the pages confirm the donor; the donor's rows never reach the output, a donor
// that does not fit changes nothing, and the file's own surviving records win.
#include <QtTest>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "Peers.h"
#include "run/RecoveryRun.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

using Strings = std::vector<std::string>;

// Every user table of the file with its rows (WITHOUT ROWID ones in key order).
std::map<std::string, Strings> Contents(const std::string& path) {
    std::map<std::string, Strings> out;
    for (const std::string& t :
         Query(path,
               "SELECT name, sql LIKE '%WITHOUT ROWID' FROM sqlite_master WHERE type='table'"
               " AND name NOT LIKE 'sqlite_%';")) {
        const std::string name = t.substr(0, t.find('|'));
        out[name] = Query(path, std::string("SELECT ") + (t.back() == '1' ? "" : "rowid, ") +
                                    "* FROM \"" + name + "\" ORDER BY 1;");
    }
    return out;
}

// The schema objects of a file other than SQLite's own, as "type|name".
Strings Objects(const std::string& path) {
    return Query(path,
                 "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                 "ORDER BY type, name;");
}

// The application's schema: a rowid table with an index, a table without an INTEGER
// PRIMARY KEY (with an automatic index), a table without rowids, a view and a trigger.
const char* kSchema =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);"
    "CREATE INDEX items_name ON items(name);"
    "CREATE TABLE notes(body TEXT UNIQUE, ts REAL);"
    "CREATE TABLE tags(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;"
    "CREATE VIEW big AS SELECT id, name FROM items WHERE qty > 100;"
    "CREATE TRIGGER items_log AFTER DELETE ON items BEGIN INSERT INTO notes VALUES "
    "(old.name, 0); END;";

std::string Fill(int from, int to, const std::string& marker) {
    const std::string range = "WITH RECURSIVE c(i) AS (SELECT " + std::to_string(from) +
                              " UNION ALL SELECT i+1 FROM c WHERE i<" + std::to_string(to) + ")";
    return range + " INSERT INTO items SELECT i, printf('" + marker +
           " item %d', i), i % 250 FROM c;" + range + " INSERT INTO notes SELECT printf('" +
           marker + " note %d', i), i / 8.0 FROM c;" + range + " INSERT INTO tags SELECT printf('" +
           marker + " tag %05d', i), i FROM c;";
}

struct Job {
    RecoverySession s;
    RecordingView v;
    bool ran = false;
};

std::unique_ptr<Job> Recover(const std::string& in, const std::string& out,
                             const std::string& donor, const std::string& key = {}) {
    auto job = std::make_unique<Job>();
    job->s.f1 = in;
    job->s.f2 = out;
    job->s.donor.file = donor;
    job->ran = RunJob(job->s, job->v, key).ran;
    return job;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

class TestDonor : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }
    std::string Tagged(const char* suffix) const {
        return Path(QString(QTest::currentTestFunction()) + "-" +
                    QString(QTest::currentDataTag()).replace(' ', '_') + suffix);
    }

  private slots:
    // The first 4 KB zeroed: the header and page 1, the only copy of the schema, are gone.
    // With a donor that fits, every table comes back under its own name with every row,
    // and its index, view and trigger with it; the donor is only read, and its own rows
    // (rows the damaged file no longer holds, older values) appear nowhere.
    void zeroedStartWithAFittingDonor_data() {
        QTest::addColumn<bool>("olderCopy");  // else the application's empty database
        QTest::addColumn<bool>("cli");        // through rowmender-cli --schema-from
        QTest::newRow("empty database") << false << false;
        QTest::newRow("older copy") << true << false;
        QTest::newRow("older copy, command line") << true << true;
    }
    void zeroedStartWithAFittingDonor() {
        QFETCH(bool, olderCopy);
        QFETCH(bool, cli);
        const auto in = Tagged(".db"), out = Tagged("-out.db"), donor = Tagged("-donor.db");
        if (olderCopy) {
            Exec(in, std::string(kSchema) + Fill(1, 1500, "old"));
            QVERIFY(QFile::copy(QString::fromStdString(in), QString::fromStdString(donor)));
            // After the copy: new rows, changed ones, one deleted (no page is freed).
            Exec(in, Fill(1501, 3000, "new") +
                         "UPDATE items SET name = 'changed ' || id WHERE id % 97 = 0;"
                         "DELETE FROM notes WHERE rowid = 700;");
        } else {
            Exec(donor, kSchema);
            Exec(in, std::string(kSchema) + Fill(1, 3000, "new"));
        }
        const auto healthy = Contents(in);
        const Strings objects = Objects(in);
        WriteBytes(in, 0, QByteArray(4096, '\0'));
        const auto donorBefore = DigestsWithSidecars(QString::fromStdString(donor));
        const QStringList folderBefore = Listing(dir.path());

        std::string log;
        if (cli) {
            const auto r = RunCli({"--schema-from", QString::fromStdString(donor),
                                   QString::fromStdString(in), QString::fromStdString(out)});
            QVERIFY2(r.code == 0 || r.code == 1, qPrintable(r.err));
            log = r.out.toStdString();
        } else {
            const auto job = Recover(in, out, donor);
            QVERIFY(job->ran);
            QVERIFY(job->s.schemaFromPages);
            log = job->v.log;
        }
        QCOMPARE(Contents(out), healthy);  // every table by name, every row, nothing else
        QCOMPARE(Objects(out), objects);
        QCOMPARE(QueryOne(out, "PRAGMA integrity_check;"), std::string("ok"));
        QVERIFY2(Has(log, "Table definitions from " +
                              QFileInfo(QString::fromStdString(donor)).fileName().toStdString() +
                              ":\n  table \"items\": its root page "),
                 log.c_str());
        // The automatic index of tags is taken too: its pages are no orphans.
        QVERIFY(
            Has(log, "  taken from the donor: 3 table(s), 4 index(es), view(s) and trigger(s)"));
        QVERIFY(!Has(log, "recovered_"));
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(donor)), donorBefore);
        QStringList expected = folderBefore;
        if (!expected.contains(QFileInfo(QString::fromStdString(out)).fileName()))
            expected << QFileInfo(QString::fromStdString(out)).fileName();
        expected.sort();
        QCOMPARE(Listing(dir.path()), expected);
    }

    // A donor that does not fit (another application's file, whose tables have other
    // shapes at those root pages), one that cannot be read, and one given while SQLite
    // reads the file's own schema: each is said in the log, and the output is exactly
    // what the run gives without a donor.
    void unusableDonorChangesNothing_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("line");  // in the log
        QTest::newRow("foreign file") << "foreign"
                                      << "  the donor does not fit this file: 0 of its tables "
                                         "found with rows of their shape at their root pages, 2 "
                                         "found with something else there; nothing of it is used";
        QTest::newRow("not a database") << "garbage"
                                        << "the file cannot be read (file is not a database); it "
                                           "is not used.";
        QTest::newRow("schema readable") << "healthy"
                                         << ": not used; SQLite reads the damaged file's own "
                                            "schema.";
    }
    void unusableDonorChangesNothing() {
        QFETCH(QString, kind);
        QFETCH(QString, line);
        const auto in = Tagged(".db"), donor = Tagged("-donor.db");
        Exec(in, std::string(kSchema) + Fill(1, 2000, "row"));
        if (kind == "foreign") {
            Exec(donor,
                 "CREATE TABLE photos(id INTEGER PRIMARY KEY, data BLOB);"
                 "CREATE TABLE settings(key TEXT, value TEXT);"
                 "INSERT INTO settings VALUES ('theme', 'dark');");
        } else if (kind == "garbage") {
            WriteBytes(donor, 0, Garbage(8192, 3));
        } else {
            Exec(donor, kSchema);
        }
        if (kind != "healthy")
            WriteBytes(in, 0, QByteArray(4096, '\0'));
        const auto without = Recover(in, Tagged("-plain.db"), {});
        const auto with = Recover(in, Tagged("-out.db"), donor);
        QVERIFY(without->ran && with->ran);
        QVERIFY2(Has(with->v.log, line.toStdString()), with->v.log.c_str());
        QCOMPARE(Contents(Tagged("-out.db")), Contents(Tagged("-plain.db")));
        QCOMPARE(Objects(Tagged("-out.db")), Objects(Tagged("-plain.db")));
        QCOMPARE(with->s.errorCount, without->s.errorCount);
        QVERIFY(Query(Tagged("-out.db"),
                      "SELECT 1 FROM sqlite_master WHERE name IN "
                      "('photos', 'settings')")
                    .empty());
    }

    // The schema spans several pages and the page holding table c's record is zeroed:
    // SQLite cannot read the schema, and the records that survive are the file's own.
    // They win over the donor's: a keeps its own columns, and the donor's table whose
    // root page is b's is not made; c, whose only record is gone, comes from the donor.
    void ownSurvivingRecordsWin() {
        const auto in = Path("own.db"), out = Path("own-out.db"), donor = Path("own-donor.db");
        const std::string pad = "'" + std::string(600, 'p') + "'";
        auto schema = [&](const std::string& aColumn, const std::string& bName) {
            std::string sql = "PRAGMA page_size=1024;";
            sql +=
                "CREATE TABLE a(id INTEGER PRIMARY KEY, " + aColumn + " TEXT DEFAULT " + pad + ");";
            sql += "CREATE TABLE " + bName + "(id INTEGER PRIMARY KEY, n INTEGER DEFAULT " + pad +
                   ");";
            sql += "CREATE TABLE c(id INTEGER PRIMARY KEY, w TEXT DEFAULT " + pad + ", x REAL);";
            sql += "CREATE TABLE d(id INTEGER PRIMARY KEY, y INTEGER DEFAULT " + pad + ");";
            return sql;
        };
        Exec(donor, schema("title", "b_old"));
        Exec(in, schema("name", "b") +
                     "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<20)"
                     " INSERT INTO c SELECT i, printf('c row %d', i), i / 4.0 FROM s;"
                     "INSERT INTO a VALUES (1, 'a row'); INSERT INTO b VALUES (1, 7);"
                     "INSERT INTO d VALUES (1, 9);");
        const auto healthy = Contents(in);
        const std::string roots = "SELECT group_concat(rootpage) FROM sqlite_master;";
        QCOMPARE(QueryOne(donor, roots), QueryOne(in, roots));
        const std::string rootOf = "SELECT rootpage FROM sqlite_master WHERE name = ";
        const std::string bRoot = QueryOne(in, rootOf + "'b';"),
                          cRoot = QueryOne(in, rootOf + "'c';");
        // The page holding c's record, alone on it.
        QFile file(QString::fromStdString(in));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        const qsizetype at = bytes.indexOf("CREATE TABLE c(");
        QVERIFY(at > 1024);
        const qsizetype page = at / 1024;
        for (const char* other : {"CREATE TABLE a(", "CREATE TABLE b(", "CREATE TABLE d("})
            QVERIFY(bytes.indexOf(other) / 1024 != page);
        WriteBytes(in, page * 1024, QByteArray(1024, '\0'));

        const auto job = Recover(in, out, donor);
        QVERIFY(job->ran);
        QVERIFY(job->s.schemaFromPages);
        QCOMPARE(Contents(out), healthy);
        QCOMPARE(Query(out, "SELECT name FROM pragma_table_info('a') ORDER BY cid;"),
                 (Strings{"id", "name"}));
        const std::string& log = job->v.log;
        QVERIFY2(Has(log, "  table \"a\": the file's own record is kept; the donor's differs\n"),
                 log.c_str());
        QVERIFY(Has(log, "  table \"b_old\": its root page " + bRoot +
                             " is that of the file's own table \"b\"\n"));
        QVERIFY(
            Has(log, "  table \"c\": its root page " + cRoot + " holds 20 rows of its shape\n"));
        QVERIFY(Has(log, "  table \"d\": the file's own record is the donor's\n"));
        QVERIFY(Has(log, "  taken from the donor: 1 table(s)"));
    }

    // Pages of 1 KB, the first 4 zeroed: the roots of a, twin1 and twin2 are gone with the
    // schema, z's survives and confirms the donor. The rows of the lost trees are placed
    // only on evidence: a's by their shape (no other table fits them), the twins' not at
    // all, since both fit them and both lost the same rowids (z fits them too, but holds
    // those rowids already): they are kept aside.
    void rowsOfLostRootsOnlyOnEvidence() {
        const auto in = Path("lost.db"), out = Path("lost-out.db"), donor = Path("lost-donor.db");
        const std::string schema =
            "PRAGMA page_size=1024;"
            "CREATE TABLE a(id INTEGER PRIMARY KEY, n REAL NOT NULL, b BLOB NOT NULL) STRICT;"
            "CREATE TABLE twin1(id INTEGER PRIMARY KEY, v TEXT);"
            "CREATE TABLE twin2(id INTEGER PRIMARY KEY, v TEXT);"
            "CREATE TABLE z(id INTEGER PRIMARY KEY, label TEXT, at INTEGER);";
        Exec(donor, schema);
        const std::string range =
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300) ";
        Exec(in, schema + range + "INSERT INTO a SELECT i, i / 3.0, randomblob(12) FROM c;" +
                     range + "INSERT INTO twin1 SELECT i, printf('one %d', i) FROM c;" + range +
                     "INSERT INTO twin2 SELECT i, printf('two %d', i) FROM c;" + range +
                     "INSERT INTO z SELECT i, printf('z %d', i), i * 60 FROM c;");
        QCOMPARE(QueryOne(in, "SELECT group_concat(rootpage) FROM sqlite_master;"),
                 std::string("2,3,4,5"));
        const auto healthy = Contents(in);
        WriteBytes(in, 0, QByteArray(4096, '\0'));

        const auto job = Recover(in, out, donor);
        QVERIFY(job->ran);
        const std::string& log = job->v.log;
        QVERIFY2(Has(log, "  table \"z\": its root page 5 holds 300 rows of its shape\n"),
                 log.c_str());
        QVERIFY(Has(log, "  table \"twin1\": its root page 3 is lost ("));
        QCOMPARE(Query(out, "SELECT rowid, * FROM z ORDER BY 1;"), healthy.at("z"));
        QCOMPARE(Query(out, "SELECT rowid, * FROM a ORDER BY 1;"), healthy.at("a"));
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM twin1;") +
                     QueryOne(out, "SELECT count(*) FROM twin2;"),
                 std::string("00"));
        QCOMPARE(QueryOne(out,
                          "SELECT count(*) FROM lost_and_found WHERE reason = 'several "
                          "fitting tables' AND candidates = 'twin1, twin2, z';"),
                 std::string("600"));
    }

    // An encrypted file whose page 1 is damaged, and a donor encrypted with the same key
    // (the application's empty database): the donor is read with the input's key and its
    // table takes the rows, which would otherwise go to a table of their own.
    void encryptedDonorTakesTheInputsKey() {
        const Peer peer = Peer::Sqlcipher3({});
        if (!peer.Valid())
            QSKIP(qPrintable(peer.WhyNot()));
        const QString in = dir.filePath("keyed.db"), donor = dir.filePath("keyed-donor.db");
        const QString table = "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);";
        peer.Run(donor, "PRAGMA key='secret'; " + table);
        peer.Run(in, "PRAGMA key='secret'; " + table +
                         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE "
                         "i<500) INSERT INTO t SELECT i, printf('row %d', i) FROM c;");
        WriteBytes(in.toStdString(), 200, Garbage(400, 7));
        const auto before = DigestsWithSidecars(donor);
        const std::string out = Path("keyed-out.db");
        const auto job = Recover(in.toStdString(), out, donor.toStdString(), "secret");
        QVERIFY(job->ran);
        QVERIFY(job->s.donor.read);
        QVERIFY2(Has(job->v.log, "  table \"t\": its root page 2 holds 500 rows of its shape"),
                 job->v.log.c_str());
        QVERIFY(job->s.ownTables.empty());
        QCOMPARE(DigestsWithSidecars(donor), before);
        const QString got = peer.Run(QString::fromStdString(out),
                                     "PRAGMA key='secret'; SELECT count(*), sum(b = 'row ' || a) "
                                     "FROM t;");
        QVERIFY2(got.contains("500|500"), qPrintable(got));
    }
};

QTEST_GUILESS_MAIN(TestDonor)
#include "test_donor.moc"

// Schema probing and row transfer on real database files.
#include <sqlite3.h>

#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "FaultVfs.h"
#include "Fixtures.h"
#include "run/DBModule.h"
#include "run/RowSource.h"
#include "session/RealText.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

// Every value of every row as SQLite stores it: type and exact bytes.
std::vector<std::string> Snapshot(const std::string& path, const std::string& table,
                                  const std::string& columns) {
    std::string select;
    std::string list = columns;
    size_t start = 0;
    // Splits `columns` at each comma and turns every name into typeof(c)||':'||hex(c), joined by a
    // space. So "a,b" becomes typeof(a)||':'||hex(a)||' '||typeof(b)||':'||hex(b), and each row
    // compares by storage class and exact bytes. When no comma is left, find returns npos, substr
    // takes the rest of the list, and the loop breaks after that last name.
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string c = list.substr(start, comma - start);
        if (!select.empty())
            select += "||' '||";
        select += "typeof(" + c + ")||':'||hex(" + c + ")";
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // Ordering by rowid lines up input and output row for row, so two snapshots compare as plain
    // vectors.
    return Query(path, "SELECT " + select + " FROM " + table + " ORDER BY rowid;");
}

// Reads every value of reals.r in rowid order as a raw double, for the bit-for-bit comparison in
// realsRoundTrip.
std::vector<double> Doubles(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT r FROM reals ORDER BY rowid;", -1, &s, nullptr);
    std::vector<double> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        // sqlite3_column_double would silently convert an INTEGER or TEXT value, so the storage
        // class is checked first; a REAL that came back as another type stops the test.
        if (sqlite3_column_type(s, 0) != SQLITE_FLOAT)
            qFatal("not a REAL");
        out.push_back(sqlite3_column_double(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

}  // namespace

// Each private slot is one test; a slot ending in _data supplies the rows for the slot of the same
// name. `dir` lives as long as the object, so files from one test or data row stay on disk for the
// next, which is why several tests remove their file before building it.
class TestDBModule : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Resolves a file name inside the temporary directory.
    std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }

    // Copies rows 1..last of `table` from `in` into a new database through the row
    // transfer: as literal INSERT statements (GetInsertSQLVM), or with the values bound
    // the way a run writes them. Returns the output's path.
    enum class Path_ { Literal, Bound };
    // Creates the output table from the input's stored CREATE statement, then copies identifiers
    // 1..last inside one transaction. The Bound path reads through ProbeSource and writes each Row
    // read with RowWriter. The Literal path executes one GetInsertSQLVM statement per identifier.
    // Either way, an identifier without a row is passed over, and any rejected write stops the
    // test.
    std::string Transfer(const std::string& in, const std::string& table, int64_t last,
                         const char* outName, Path_ path = Path_::Literal) {
        // The "-bound" suffix keeps the two paths' outputs apart, so one test can compare both
        // with the same input.
        const std::string out = Path(outName) + (path == Path_::Bound ? "-bound" : "");
        // Output names repeat across data rows and paths, so any earlier file of that name is
        // removed before the output is created.
        QFile::remove(QString::fromStdString(out));
        SQLiteDatabase input(in, OpenMode::ReadOnlySnapshot);
        SQLiteDatabase output(out);
        if (!input.Connect() || !output.CreateDatabaseFile())
            qFatal("cannot open");
        // The table must exist before any insert, and copying its own CREATE text keeps keys,
        // column types and generated columns as they were.
        output.SQLExecute(GetSQL(input, table));
        // One transaction for all the inserts; both paths end it with a single Commit.
        output.SQLExecute("BEGIN;");
        if (path == Path_::Bound) {
            ProbeSource source(input, table, last);
            RowWriter writer(output);
            RowBuffer rows;
            // Steps through the source until End. Only Row steps are written; Failed or absent
            // steps just clear the buffer.
            for (RowRead r = source.Next(rows); r.kind != RowRead::End; r = source.Next(rows)) {
                if (r.kind == RowRead::Row &&
                    !writer.Write(source.InsertSQL(), rows, 0, rows.values.size()))
                    qFatal("rejected: %s", output.ErrorMessage().c_str());
                // Clearing after every step keeps the buffer at one step's values, so the range
                // 0..size passed to Write covers exactly the row just read.
                rows.Clear();
            }
            output.Commit();
            return out;
        }
        std::string statement;
        // Probes every identifier up to `last`, inclusive. In valuesArriveByteForByte the rows are
        // 1..5 and 7 with last = 8, so 6 and 8 come back absent and are skipped.
        for (int64_t j = 1; j <= last; ++j) {
            // Both kRowAbsent and kRowFailed fall through here; only a built statement is
            // executed.
            if (GetInsertSQLVM(input, table, j, statement) != kRowBuilt)
                continue;
            output.SQLExecute(statement);
            if (output.Error())
                qFatal("rejected: %s\n%s", output.ErrorMessage().c_str(), statement.c_str());
        }
        output.Commit();
        return out;
    }

  private slots:
    // SQLiteEscape wraps text in single quotes and doubles each inner one, so "''" becomes six
    // quotes. QuoteIdentifier does the same with double quotes.
    void escapeQuotesTextAndNames() {
        QCOMPARE(SQLiteEscape(""), std::string("''"));
        QCOMPARE(SQLiteEscape("items"), std::string("'items'"));
        QCOMPARE(SQLiteEscape("it's"), std::string("'it''s'"));
        QCOMPARE(SQLiteEscape("''"), std::string("''''''"));
        QCOMPARE(QuoteIdentifier("sel\"ect"), std::string("\"sel\"\"ect\""));
    }

    // ANALYZE adds sqlite_stat1 and AUTOINCREMENT adds sqlite_sequence; neither may be listed, nor
    // may the view, index or trigger. "sqlitex" must still appear, so a name that only starts with
    // "sqlite" without the underscore counts as a user table.
    void tablesAreUserTablesByName() {
        const auto path = Path("schema.db");
        Exec(path,
             "CREATE TABLE zeta(a); CREATE TABLE sqlitex(a); CREATE TABLE \"it's\"(a);"
             "CREATE TABLE counter(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
             "INSERT INTO counter(v) VALUES (1);"
             "CREATE VIEW v AS SELECT * FROM zeta; CREATE INDEX zi ON zeta(a);"
             "CREATE TRIGGER tr AFTER INSERT ON zeta BEGIN SELECT 1; END; ANALYZE;");
        SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
        QVERIFY(db.Connect());
        auto rs = GetTables(db);
        QVERIFY(rs);
        QStringList names;
        for (; !rs->Eof(); rs->MoveNext())
            names << QString::fromStdString(rs->IdxField(1).StringValue());
        // The expected list is in name order; field 1 of each result row holds the name.
        QCOMPARE(names, QStringList({"counter", "it's", "sqlitex", "zeta"}));
        // GetSQL returns the CREATE text exactly as stored, and an empty string for a name with no
        // entry.
        QCOMPARE(GetSQL(db, "it's"), std::string("CREATE TABLE \"it's\"(a)"));
        QCOMPARE(GetSQL(db, "missing"), std::string());
    }

    // Each row pins one rung of the cascade. AUTOINCREMENT's sequence value (4) wins even after
    // ids 3 and 4 are deleted. Without it, the statistics row count (3) wins over the largest
    // rowid (30). With neither, the largest rowid (900) is used. A WITHOUT ROWID table gives its
    // row count (2), not its largest key (5).
    void maxRowIdFollowsTheCascade_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("table");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("autoincrement keeps deleted maximum")
            << "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
               "INSERT INTO t(v) VALUES (1),(2),(3),(4); DELETE FROM t WHERE id > 2;"
            << "t" << qint64(4);
        QTest::newRow("statistics before the largest identifier")
            << "CREATE TABLE t(v); INSERT INTO t(rowid, v) VALUES (10,1),(20,2),(30,3); ANALYZE;"
            << "t" << qint64(3);
        QTest::newRow("largest identifier")
            << "CREATE TABLE t(v); INSERT INTO t(rowid, v) VALUES (1,1),(2,2),(900,3);"
            << "t" << qint64(900);
        QTest::newRow("empty table") << "CREATE TABLE t(v);"
                                     << "t" << qint64(0);
        QTest::newRow("name with a quote")
            << "CREATE TABLE \"o'k\"(v); INSERT INTO \"o'k\"(rowid, v) VALUES (42, 1);"
            << "o'k" << qint64(42);
        QTest::newRow("without rowid counts rows")
            << "CREATE TABLE t(k PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO t VALUES (1,1),(5,5);"
            << "t" << qint64(2);
    }
    // Every data row reuses cascade.db, so it is removed first and built from scratch.
    void maxRowIdFollowsTheCascade() {
        QFETCH(QString, setup);
        QFETCH(QString, table);
        QFETCH(qint64, expected);
        const auto path = Path("cascade.db");
        QFile::remove(QString::fromStdString(path));
        Exec(path, setup.toStdString());
        SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
        QVERIFY(db.Connect());
        QCOMPARE(GetMaxRowID(db, table.toStdString()), expected);
    }

    // The analysis's catalog answers every name as the per-table queries do: the first
    // row of a name wins, names match as stored text only, a trigger may share a table's
    // name, and a catalog page that cannot be read hides the names behind it.
    void catalogAnswersAsThePerTableQueries_data() {
        QTest::addColumn<bool>("damaged");
        QTest::newRow("healthy") << false;
        QTest::newRow("unreadable page of sqlite_sequence") << true;
    }
    // 120 AUTOINCREMENT tables with long names spread sqlite_sequence over several 1024-byte leaf
    // pages (at least 3 are required below). Every third table loses id 2, yet its sequence value
    // stays 2.
    void catalogAnswersAsThePerTableQueries() {
        QFETCH(bool, damaged);
        const auto path = Path(damaged ? "catalog-damaged.db" : "catalog.db");
        std::string sql = "PRAGMA page_size=1024; PRAGMA synchronous=OFF;";
        for (int i = 0; i < 120; ++i) {
            const std::string t = "t" + std::to_string(100 + i) + "_with_a_name_of_some_length";
            sql += "CREATE TABLE " + t + "(id INTEGER PRIMARY KEY AUTOINCREMENT, v);" +
                   "INSERT INTO " + t + "(v) VALUES (1), (2);" +
                   (i % 3 == 0 ? "DELETE FROM " + t + " WHERE id = 2;" : "");
        }
        // Ten indexed tables give ANALYZE rows to write into sqlite_stat1.
        for (int i = 0; i < 10; ++i)
            sql += "CREATE TABLE s" + std::to_string(i) + "(a, b); CREATE INDEX s" +
                   std::to_string(i) + "_a ON s" + std::to_string(i) + "(a); INSERT INTO s" +
                   std::to_string(i) + " VALUES (1, 2), (1, 3), (2, 4);";
        // The hand-made rows test the catalog's matching. There is a second stat1 row for s1, and
        // a later sequence row for t105 with 999 that must lose to its first row of 2. A sequence
        // row named by the integer 7 must not answer the text name "7". A sequence row for plain
        // holds NULL. "Mixed" is asked for as "MIXED" and "mixed". Trigger x is created before
        // table x, so x's first sqlite_master row is the trigger.
        sql +=
            "ANALYZE; INSERT INTO sqlite_stat1 VALUES ('s1', NULL, '77');"
            "INSERT INTO sqlite_sequence VALUES ('t105_with_a_name_of_some_length', 999), (7, 3), "
            "('plain', NULL);"
            "CREATE TABLE plain(v); INSERT INTO plain(rowid, v) VALUES (40, 1);"
            "CREATE TABLE \"Mixed\"(v); CREATE TABLE \"it's\"(v);"
            "CREATE TABLE y(a); CREATE TRIGGER x AFTER INSERT ON y BEGIN SELECT 1; END;"
            "CREATE TABLE x(a); INSERT INTO x(rowid, a) VALUES (5, 1);";
        Exec(path, sql);
        if (damaged) {
            // Failing the second leaf of sqlite_sequence leaves the names on the first leaf
            // readable and hides those behind it, for both the catalog and the per-table queries.
            const auto leaves = LeafPages(path, "sqlite_sequence");
            QVERIFY(leaves.size() >= 3);
            FaultVfs::Install();
            // FaultVfs takes the bare file name, so the directory part is cut off at the last '/';
            // 1024 is the page size set above.
            FaultVfs::FailPage(path.substr(path.rfind('/') + 1), leaves[1].page, 1024,
                               FaultVfs::kEio);
        }
        {
            SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
            QVERIFY(db.Connect());
            // The list adds names that are not tables, or that differ only in case or type, to
            // every name GetTables can still read.
            std::vector<std::string> names{"missing", "MIXED", "mixed", "7", "x"};
            for (auto rs = GetTables(db); rs && !rs->Eof(); rs->MoveNext())
                names.push_back(rs->IdxField(1).StringValue());
            // The catalog and the per-table functions run on the same connection, so both meet the
            // same unreadable page.
            const SchemaCatalog catalog(db);
            for (const std::string& name : names) {
                QCOMPARE(catalog.GetSQL(name), GetSQL(db, name));
                QCOMPARE(catalog.GetMaxRowID(name), GetMaxRowID(db, name));
            }
            // rfind(..., 0) == 0 is a starts-with test: GetSQL answers for the trigger, the first
            // row named x.
            QVERIFY(GetSQL(db, "x").rfind("CREATE TRIGGER", 0) == 0);  // the first row named x
            QCOMPARE(GetMaxRowID(db, "t105_with_a_name_of_some_length"), int64_t{2});
        }
        if (damaged) {
            // At least one read must have hit the failed page, or the damaged case tested nothing.
            QVERIFY(FaultVfs::FailuresServed() > 0);
            FaultVfs::Uninstall();
        }
    }

    // A session that keeps the list of its tables (SQLiteDatabase::MainTables) answers
    // every question about one table as SQLite's own pragmas do, and notices another
    // program's new table once it reads again.
    void listedTablesAnswerAsSQLiteDoes() {
        // The schema covers each rowid situation: none declared, an INTEGER PRIMARY KEY alias,
        // WITHOUT ROWID, a column named rowid, columns named rowid and oid, generated columns, a
        // composite key, an fts5 table with its shadow tables, and a view.
        const auto path = Path("listed.db");
        Exec(path,
             "CREATE TABLE plain(a, b); CREATE TABLE haskey(id INTEGER PRIMARY KEY, v);"
             "CREATE TABLE wr(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
             "CREATE TABLE rowidcol(rowid, v); CREATE TABLE both(rowid, oid, v);"
             "CREATE TABLE \"Mixed\"(V); CREATE TABLE gen(a, b AS (a * 2) STORED, c AS (a + 1));"
             "CREATE TABLE twokey(a INTEGER, b, PRIMARY KEY (a, b));"
             "CREATE VIRTUAL TABLE ft USING fts5(body); CREATE VIEW vw AS SELECT * FROM plain;");
        SQLiteDatabase listed(path, OpenMode::ReadOnlySnapshot), asked(path);
        QVERIFY(listed.Connect());
        QVERIFY(asked.Connect());
        QVERIFY(listed.MainTables());
        QVERIFY(!asked.MainTables());
        for (const char* name :
             {"plain", "haskey", "wr", "rowidcol", "both", "Mixed", "mixed", "MIXED", "gen",
              "twokey", "ft", "ft_data", "ft_content", "vw", "missing", "sqlite_master"}) {
            QCOMPARE(IsWithoutRowidTable(listed, name), IsWithoutRowidTable(asked, name));
            QCOMPARE(CanScanRowids(listed, name), CanScanRowids(asked, name));
            const RowidNames a = FindRowidNames(listed, name), b = FindRowidNames(asked, name);
            QCOMPARE(a.reach, b.reach);
            QCOMPARE(a.unheld, b.unheld);
            TablePlan pa, pb;
            const std::string select = "SELECT * FROM " + QuoteIdentifier(name) + ";";
            QCOMPARE(pa.Prepare(listed, name, select), pb.Prepare(asked, name, select));
            QCOMPARE(pa.insert, pb.insert);
        }
        // These results are pinned outright, not only compared. A column named rowid rules out
        // scanning by rowid, and "MIXED" finds table "Mixed", whose unheld rowid name is "rowid".
        QVERIFY(CanScanRowids(listed, "plain"));
        QVERIFY(!CanScanRowids(listed, "rowidcol"));
        QCOMPARE(FindRowidNames(listed, "MIXED").unheld, std::string("rowid"));

        // A second connection adds a table after the list was built; the read that follows must
        // bring it into the list.
        Exec(path, "CREATE TABLE later(k PRIMARY KEY) WITHOUT ROWID;");
        QVERIFY(listed.SQLSelect("SELECT count(*) FROM sqlite_master;"));  // a new read
        QVERIFY(IsWithoutRowidTable(listed, "later"));
    }

    void maxRowIdIsMinusOneWhenEveryQueryFails() {
        const auto path = Path("unreadable.db");
        // 200 rows of 100 characters need more than one 1024-byte page, so table t's root is an
        // interior page, and failing it blocks every read of t. With no AUTOINCREMENT and no
        // statistics, the cascade has nothing else to fall back on.
        Exec(path,
             "PRAGMA page_size=1024; CREATE TABLE t(v);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200)"
             "INSERT INTO t SELECT printf('%0100d', i) FROM n;");
        const int64_t root =
            std::stoll(QueryOne(path, "SELECT rootpage FROM sqlite_master WHERE name='t';"));
        FaultVfs::Install();
        FaultVfs::FailPage("unreadable.db", root, 1024, FaultVfs::kEio);
        {
            SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
            QVERIFY(db.Connect());
            // -1 means every rung of the cascade failed. The connection's error code stays the I/O
            // error from the failed page rather than a corruption code.
            QCOMPARE(GetMaxRowID(db, "t"), -1);
            QCOMPARE(db.ErrorCode(), 10);  // an I/O error, not "corrupt"
        }
        FaultVfs::Uninstall();
    }

    // The scanning source gives probing's outcome step for step: the same rows with the
    // same values, the same identifiers without a row, the same failed identifiers with
    // the same error codes, healthy or damaged.
    void scanningGivesProbingsOutcome_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("healthy, sparse identifiers") << "none";
        QTest::newRow("unreadable leaf") << "leaf";
        QTest::newRow("two unreadable leaves in a row") << "leaves";
        QTest::newRow("unreadable interior page") << "interior";
        QTest::newRow("unreadable last leaf") << "last";
        QTest::newRow("garbage leaf (corrupt)") << "garbage";
    }
    void scanningGivesProbingsOutcome() {
        QFETCH(QString, damage);
        const std::string name = "scan-" + damage.toStdString() + ".db";
        const auto path = Path(name.c_str());
        // Identifiers are 3i + (i % 7 = 0), with every i divisible by 11 left out: i = 7 gives 22,
        // i = 8 gives 24, and i = 11 gives none. 20000 and 20001 sit far past the rest, so the
        // sources must cross a long gap and then reach 20005 with nothing there.
        Exec(path,
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
             " INSERT INTO t SELECT i * 3 + (i % 7 = 0), printf('%050d', i) FROM n"
             " WHERE i % 11 <> 0;"
             "INSERT INTO t VALUES (20000, 'far'), (20001, 'farther');");
        std::vector<int64_t> leaves, interior;
        // dbstat lists t's pages in tree-path order as "pageno|pagetype"; a type containing "leaf"
        // sorts the page into `leaves`, any other into `interior`.
        for (const auto& r : Query(path,
                                   "SELECT pageno, pagetype FROM dbstat WHERE name='t'"
                                   " ORDER BY path;"))
            (r.find("leaf") != std::string::npos ? leaves : interior)
                .push_back(std::stoll(r.substr(0, r.find('|'))));
        // The damage below uses leaves[4] to leaves[6] and interior[1]. In path order the root
        // comes first, so interior[1] is an interior page below it.
        QVERIFY(leaves.size() > 10 && interior.size() > 1);
        FaultVfs::Install();
        const std::string file = name;
        if (damage == "leaf")
            FaultVfs::FailPage(file, leaves[4], 1024, FaultVfs::kEio);
        if (damage == "leaves") {
            FaultVfs::FailPage(file, leaves[4], 1024, FaultVfs::kEio);
            // A different error on the next leaf checks that both sources report each failed step
            // with its own code.
            FaultVfs::FailPage(file, leaves[5], 1024, FaultVfs::kOtherIoError);
        }
        if (damage == "interior")
            FaultVfs::FailPage(file, interior[1], 1024, FaultVfs::kEio);
        if (damage == "last")
            FaultVfs::FailPage(file, leaves.back(), 1024, FaultVfs::kEio);
        if (damage == "garbage")
            WriteBytes(path, (leaves[6] - 1) * 1024, QByteArray(40, '\x7f'));

        // Every step as text: kind, identifier, error code, and the row's values.
        auto Outcome = [&](bool scanning) {
            // Each run opens its own connection on the same faulted file, so probing and scanning
            // start from the same state.
            SQLiteDatabase input(path, OpenMode::ReadOnlySnapshot);
            if (!input.Connect())
                qFatal("cannot open");
            std::unique_ptr<RowSource> source;
            if (scanning)
                source = std::make_unique<ScanningProbeSource>(input, "t", 20005);
            else
                source = std::make_unique<ProbeSource>(input, "t", 20005);
            std::vector<std::string> steps;
            RowBuffer rows;
            for (RowRead r = source->Next(rows); r.kind != RowRead::End; r = source->Next(rows)) {
                // A step may stand for r.count consecutive identifiers from r.step. Expanding it
                // to one line per identifier lets a source that groups steps match one that does
                // not: step 5 with count 3 gives lines for 5, 6 and 7.
                for (int64_t k = 0; k < r.count; ++k) {
                    std::string step = std::to_string(r.kind) + " " + std::to_string(r.step + k);
                    if (r.kind == RowRead::Failed)
                        step += " code " + std::to_string(input.ErrorCode());
                    if (r.kind == RowRead::Row)
                        step += " " + rows.bytes;
                    steps.push_back(step);
                }
                rows.Clear();
            }
            return steps;
        };
        const auto probed = Outcome(false);
        const auto scanned = Outcome(true);
        FaultVfs::Uninstall();
        QCOMPARE(scanned.size(), probed.size());
        for (size_t i = 0; i < probed.size(); ++i)
            if (scanned[i] != probed[i])
                QFAIL(qPrintable(QString("step %1: scanning gave '%2', probing '%3'")
                                     .arg(i)
                                     .arg(QString::fromStdString(scanned[i]).left(60),
                                          QString::fromStdString(probed[i]).left(60))));
        // Every step line starts with its kind's number, so its first character picks out the
        // Failed steps.
        const auto failed = std::count_if(probed.begin(), probed.end(), [](const std::string& x) {
            return x[0] == '0' + RowRead::Failed;
        });
        // A healthy file must give no failed step, and every damaged variant at least one, so the
        // damage really reached the reads.
        QCOMPARE(failed > 0, damage != "none");
    }

    void insertStatementIsLiteralText() {
        const auto path = Path("items.db");
        Exec(path,
             "CREATE TABLE items(id INTEGER PRIMARY KEY, label, data);"
             "INSERT INTO items VALUES (7, 'it''s', x'8950');");
        SQLiteDatabase db(path, OpenMode::ReadOnlySnapshot);
        QVERIFY(db.Connect());
        std::string statement = "untouched";
        // The table name is single-quoted by SQLiteEscape, the column names are double-quoted, and
        // the blob is written as X'..' hex.
        QCOMPARE(GetInsertSQLVM(db, "items", 7, statement), kRowBuilt);
        QCOMPARE(
            statement,
            std::string(
                "INSERT INTO 'items' (\"id\",\"label\",\"data\") VALUES (7,'it''s',X'8950');"));
        statement = "untouched";
        // An absent row leaves `statement` as it was.
        QCOMPARE(GetInsertSQLVM(db, "items", 8, statement), kRowAbsent);
        QCOMPARE(statement, std::string("untouched"));
        // An unknown table fails with error code 1, and the next call on a real table must still
        // build its row.
        QCOMPARE(GetInsertSQLVM(db, "nothere", 1, statement), kRowFailed);
        QCOMPARE(db.ErrorCode(), 1);
        QCOMPARE(GetInsertSQLVM(db, "items", 7, statement), kRowBuilt);  // back to the table
    }

    void valuesArriveByteForByte() {
        const auto in = Path("values.db");
        // The values cover the edges. Column names include a keyword, a space and a double quote.
        // There is a virtual and a stored generated column, both int64 extremes, and text with
        // embedded NUL bytes. There is also text that is not valid UTF-8, a zeroblob, an empty
        // blob against empty text, NULL, and characters beyond ASCII.
        Exec(in,
             "CREATE TABLE v(\"order\" INTEGER PRIMARY KEY, \"a b\", \"x\"\"y\", t, b, g AS (t || "
             "'!'),"
             " s INT GENERATED ALWAYS AS (\"order\" * 2) STORED);"
             "INSERT INTO v(\"order\", \"a b\", \"x\"\"y\", t, b) VALUES"
             " (1, NULL, 0, 'plain', x''),"
             " (2, 9223372036854775807, -9223372036854775808, 'it''s ''quoted''', x'00FF10'),"
             " (3, 1, 2, CAST(x'61006200' AS TEXT), zeroblob(3)),"
             " (4, 1, 2, CAST(x'C328FF' AS TEXT), x'27'),"
             " (5, 1.5, 2, 'ünïcödé ✓ 😀', NULL),"
             " (7, 1, 2, '', '');");
        // The generated columns are compared too, so they must come out computed the same.
        // Snapshot's typeof and hex tell empty text from an empty blob.
        const std::string cols = "\"order\",\"a b\",\"x\"\"y\",t,b,g,s";
        const auto out = Transfer(in, "v", 8, "values-out.db");
        QCOMPARE(Snapshot(out, "v", cols), Snapshot(in, "v", cols));
        // The run's path (values bound) writes the very same rows.
        const auto bound = Transfer(in, "v", 8, "values-out.db", Path_::Bound);
        QCOMPARE(Snapshot(bound, "v", cols), Snapshot(in, "v", cols));
        // Six rows exist (1..5 and 7); identifiers 6 and 8 add nothing.
        QCOMPARE(QueryOne(out, "SELECT count(*) FROM v;"), std::string("6"));
    }

    // A row identifier no column holds arrives as it was (identifiers 1 and 2 are
    // gone): an external-content index or another table may refer to it. Where a
    // column holds it, the INSERT stays as it always was.
    void rowIdentifiersArriveAsTheyWere_data() {
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("select");
        // `head` is the start of the literal INSERT for identifier 3. With no key, or an INT
        // PRIMARY KEY that is not an alias, the identifier is written as "rowid". When a column
        // takes the name rowid, "oid" carries it. With an INTEGER PRIMARY KEY in any case, the key
        // column alone holds it.
        QTest::newRow("no key") << "CREATE TABLE t(v)"
                                << "INSERT INTO 't' (\"rowid\",\"v\") VALUES (3,"
                                << "SELECT rowid, v FROM t";
        QTest::newRow("key not an alias") << "CREATE TABLE t(v INT PRIMARY KEY)"
                                          << "INSERT INTO 't' (\"rowid\",\"v\") VALUES (3,"
                                          << "SELECT rowid, v FROM t";
        QTest::newRow("column named rowid")
            << "CREATE TABLE t(rowid, v)"
            << "INSERT INTO 't' (\"oid\",\"rowid\",\"v\") VALUES (3,"
            << "SELECT oid, rowid, v FROM t";
        QTest::newRow("integer primary key") << "CREATE TABLE t(v integer PRIMARY KEY)"
                                             << "INSERT INTO 't' (\"v\") VALUES (3"
                                             << "SELECT rowid, v FROM t";
    }
    void rowIdentifiersArriveAsTheyWere() {
        QFETCH(QString, schema);
        QFETCH(QString, head);
        QFETCH(QString, select);
        const auto in = Path("ids.db");
        QFile::remove(QString::fromStdString(in));
        // Six rows get identifiers 1..6; deleting v in (1,2,5) leaves 3, 4 and 6, which must not
        // be renumbered to 1..3 in the output.
        Exec(in, schema.toStdString() +
                     "; INSERT INTO t(v) VALUES (1),(2),(3),(4),(5),(6);"
                     "DELETE FROM t WHERE v IN (1,2,5);");
        SQLiteDatabase db(in, OpenMode::ReadOnlySnapshot);
        QVERIFY(db.Connect());
        std::string statement;
        QCOMPARE(GetInsertSQLVM(db, "t", 3, statement), kRowBuilt);
        QVERIFY2(statement.rfind(head.toStdString(), 0) == 0, statement.c_str());
        const std::string query = select.toStdString() + " ORDER BY 1;";
        // The same check holds for the literal path and the bound path.
        for (Path_ path : {Path_::Literal, Path_::Bound}) {
            const auto out = Transfer(in, "t", 6, "ids-out.db", path);
            QCOMPARE(Query(out, query), Query(in, query));
            QCOMPARE(Query(out, query).size(), size_t(3));
        }
    }

    void realsRoundTrip_data() {
        QTest::addColumn<bool>("decimalComma");
        QTest::addColumn<bool>("bound");
        QTest::newRow("literal, C locale") << false << false;
        // As the window runs for many users.
        QTest::newRow("literal, decimal-comma locale") << true << false;
        QTest::newRow("bound") << false << true;
    }
    void realsRoundTrip() {
        QFETCH(bool, decimalComma);
        QFETCH(bool, bound);
        std::unique_ptr<CommaLocale> locale;
        if (decimalComma) {
            // If the decimal-comma locale cannot be switched on here, the data row is skipped with
            // the reason.
            locale = std::make_unique<CommaLocale>();
            if (!locale->Active())
                QSKIP(qPrintable(locale->WhyNot()));
        }
        const std::string tag = QTest::currentDataTag();
        // Each data row gets its own input, named after its tag.
        const auto in = dir.filePath(QString::fromStdString("reals " + tag + ".db")).toStdString();
        Exec(in, "CREATE TABLE reals(r REAL);");
        // 0.1 + 0.2 differs from 0.3 in its last bit. The list also holds negative zero, the
        // smallest subnormal, the largest and smallest normal values, both infinities, a large
        // integral value, and the two values either side of 3e-05.
        std::vector<double> values = {0.1 + 0.2,
                                      1.0,
                                      -0.0,
                                      1e300,
                                      -1e-300,
                                      5e-324,
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      123456789012345678.0,
                                      0.1,
                                      2.0 / 3.0,
                                      2.9999999999999997e-05,  // written in the exact form
                                      3.0000000000000004e-05};
        // A fixed seed gives the same 3000 bit patterns every run. Non-finite patterns are
        // dropped; the infinities are already in the fixed list.
        std::mt19937_64 rng(20261213);
        for (int i = 0; i < 3000; ++i) {
            uint64_t bits = rng();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d))
                values.push_back(d);
        }
        {
            // Binding each double puts its exact bits into the input, with no text conversion
            // before the transfer.
            sqlite3* db = nullptr;
            sqlite3_open(in.c_str(), &db);
            sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db, "INSERT INTO reals VALUES (?);", -1, &s, nullptr);
            for (double d : values) {
                sqlite3_bind_double(s, 1, d);
                sqlite3_step(s);
                sqlite3_reset(s);
            }
            sqlite3_finalize(s);
            sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        // The table starts empty, so the rows get identifiers 1..N in order and N = values.size()
        // covers all of them.
        const auto out =
            Transfer(in, "reals", static_cast<int64_t>(values.size()), ("reals-out " + tag).c_str(),
                     bound ? Path_::Bound : Path_::Literal);
        const auto got = Doubles(out);
        const auto want = Doubles(in);
        QCOMPARE(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // memcmp compares bit patterns, so -0.0 against 0.0 fails here where == would pass.
            if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0)
                QFAIL(qPrintable(QString("value %1: %2 came back as %3")
                                     .arg(i)
                                     .arg(want[i], 0, 'g', 17)
                                     .arg(got[i], 0, 'g', 17)));
        }
    }

    // For 2000 random finite doubles, ExactRealExpression must give SQL that SQLite parses and
    // evaluates back to the same bits.
    void exactProductFormIsExact() {
        // The fallback form, for values SQLite's parser would not read back exactly.
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        std::mt19937_64 rng(7);
        for (int i = 0; i < 2000; ++i) {
            uint64_t bits = rng();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (!std::isfinite(d))
                continue;
            const std::string sql = "SELECT " + ExactRealExpression(d) + ";";
            sqlite3_stmt* s = nullptr;
            QCOMPARE(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
            QCOMPARE(sqlite3_step(s), SQLITE_ROW);
            const double got = sqlite3_column_double(s, 0);
            sqlite3_finalize(s);
            QVERIFY2(std::memcmp(&got, &d, sizeof d) == 0, sql.c_str());
        }
        sqlite3_close(db);
    }

    // Each code must land in the listed value class; any code moving to another class fails here.
    void typeCodesSortIntoValueClasses() {
        const struct {
            int64_t code, cls;
        } cases[] = {
            {0, kClassNull},      {1, kClassInteger},  {2, kClassInteger},  {3, kClassInteger},
            {19, kClassInteger},  {6, kClassFloating}, {7, kClassFloating}, {11, kClassFloating},
            {13, kClassFloating}, {14, kClassBinary},  {15, kClassBinary},  {16, kClassBinary},
            {17, kClassBinary},   {5, kClassText},     {4, kClassText},     {18, kClassText}};
        for (const auto& c : cases)
            QCOMPARE(DatabaseIntTypeToSQLite(c.code), c.cls);
    }
};

// QTEST_GUILESS_MAIN supplies a main() that needs no display, and the .moc include is needed
// because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestDBModule)
#include "test_dbmodule.moc"

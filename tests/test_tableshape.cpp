// A table's shape from its CREATE TABLE statement: read in private under a guard that
// refuses anything but the one table, and the fit of records to it.
#include <sqlite3.h>

#include <QtTest>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "DeepScanFixture.h"
#include "FaultVfs.h"
#include "Fixtures.h"
#include "format/Format.h"
#include "format/HeaderProbe.h"
#include "format/PageSource.h"
#include "salvage/Orphans.h"
#include "salvage/SchemaRecovery.h"
#include "salvage/TableShape.h"
#include "salvage/TableWriter.h"
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::pages;
using namespace rowmender::testing;

// Three data-driven tests, each slot fed by the _data slot of the same name: one parses CREATE
// TABLE statements with ParseCreateTable, one checks a record's storage classes against a parsed
// shape with Fits, and one checks which decoded values StoresAsDecoded vouches for. The temporary
// directory also serves as the working directory while a statement is parsed.
class TestTableShape : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

  private slots:
    // Each row gives a statement, the table name asked for and the text Describe must give. As the
    // rows show, that text lists each column with an affinity letter, '!' where NULL is refused,
    // and ~s or ~v for a stored or virtual generated column, then the rowid column's index (-1 for
    // none) and the record's column order.
    void createTableStatementsAreParsedInPrivate_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shape");  // empty: refused
        // Stored c is in the record order but virtual d is not, so the order stops at 2 although d
        // is column 3.
        QTest::newRow("rowid column, generated columns")
            << "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL, c AS (upper(b)) STORED,"
               " d AS (b || 'x'))"
            << "t"
            << "a:I b:T! c:B~s d:B~v rowid=0 stored=0,1,2";
        // With DESC the key is no alias of the rowid, so rowid is -1, yet the column keeps INTEGER
        // affinity.
        QTest::newRow("INTEGER PRIMARY KEY DESC is no rowid column")
            << "CREATE TABLE t(a INTEGER PRIMARY KEY DESC, b)"
            << "t"
            << "a:I b:B rowid=-1 stored=0,1";
        // The record puts the key columns first, in key order (v, then k), so the order is 1,0;
        // both key columns refuse NULL.
        QTest::newRow("WITHOUT ROWID: the key first")
            << "CREATE TABLE t(k TEXT, v, PRIMARY KEY(v, k)) WITHOUT ROWID"
            << "t"
            << "k:T! v:B! rowid=-1 stored=1,0 wr key=2";
        // Columns take the names rowid and OID, so the row id can only be reached as _rowid_.
        QTest::newRow("columns named rowid and oid")
            << "CREATE TABLE t(rowid TEXT, OID)"
            << "t"
            << "rowid:T OID:B rowid=-1 stored=0,1 rowid as _rowid_";
        QTest::newRow("STRICT") << "CREATE TABLE t(a INT, b REAL, c ANY) STRICT"
                                << "t"
                                << "a:I b:R c:N rowid=-1 stored=0,1,2 strict";
        // Affinity follows the declared type name: VARCHAR gives text, DOUBLE gives real, DECIMAL
        // gives numeric and no type gives blob. The name asked for differs from the declared one
        // only in case, and it still matches.
        QTest::newRow("affinity by type name, quoted name")
            << "CREATE TABLE \"odd name\"(x VARCHAR(10), y DOUBLE, z DECIMAL(4,2), w)"
            << "ODD NAME"
            << "x:T y:R z:N w:B rowid=-1 stored=0,1,2,3";
        // A collation, function and CHECK from elsewhere must not stop the parse.
        QTest::newRow("another program's collation and function")
            << "CREATE TABLE t(a TEXT COLLATE app_order, b AS (app_fn(a)) STORED,"
               " CHECK (app_check(a)))"
            << "t"
            << "a:T b:B~s rowid=-1 stored=0,1";
        QTest::newRow("AUTOINCREMENT") << "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"
                                       << "t"
                                       << "id:I v:B rowid=0 stored=0,1";
        // A table SQLite keeps for itself is parsed but marked internal.
        QTest::newRow("a table SQLite keeps") << "CREATE TABLE sqlite_sequence(name,seq)"
                                              << "sqlite_sequence"
                                              << "name:B seq:B rowid=-1 stored=0,1 internal";
        QTest::newRow("two statements") << "CREATE TABLE t(a); DROP TABLE t"
                                        << "t"
                                        << "";
        // If the ATTACH ran, it would create x.db in the working directory, which is the temporary
        // one; the test checks for that file afterwards.
        QTest::newRow("attach after it") << "CREATE TABLE t(a); ATTACH 'x.db' AS x"
                                         << "t"
                                         << "";
        QTest::newRow("table from a query") << "CREATE TABLE t AS SELECT 1 AS a"
                                            << "t"
                                            << "";
        QTest::newRow("another table's name") << "CREATE TABLE u(a)"
                                              << "t"
                                              << "";
        QTest::newRow("a view") << "CREATE VIEW t AS SELECT 1"
                                << "t"
                                << "";
        QTest::newRow("cut off") << "CREATE TABLE t(a, b"
                                 << "t"
                                 << "";
    }
    void createTableStatementsAreParsedInPrivate() {
        QFETCH(QString, sql);
        QFETCH(QString, name);
        QFETCH(QString, shape);
        // The working directory is restored before any check, since a failing QVERIFY returns at
        // once and would otherwise leave it changed for later tests.
        const QString before = QDir::currentPath();
        QDir::setCurrent(dir.path());
        TableShape parsed;
        std::string error;
        const bool ok = ParseCreateTable(sql.toStdString(), name.toStdString(), parsed, error);
        QDir::setCurrent(before);
        // Success must match whether a shape is expected; on a mismatch the parser's error is
        // printed.
        QVERIFY2(ok == !shape.isEmpty(), error.c_str());
        if (ok)
            QCOMPARE(QString::fromStdString(Describe(parsed)), shape);
        else
            QVERIFY(!error.empty());
        QVERIFY(!QFileInfo::exists(dir.filePath("x.db")));
        // The statement left nothing behind: the next one on this thread meets an empty
        // schema.
        QVERIFY2(ParseCreateTable("CREATE TABLE t(z)", "t", parsed, error), error.c_str());
        QCOMPARE(QString::fromStdString(Describe(parsed)), QString("z:B rowid=-1 stored=0"));
    }

    // Each field letter becomes a storage class. Any letter that is not n, i, r or t falls through
    // to blob.
    void recordsFitTheirTable_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("fields");  // per field: n, i, r, t, b
        QTest::addColumn<bool>("fits");
        const QString plain =
            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
            "price REAL, extra)";
        const QString strict =
            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, price REAL, n INT) STRICT";
        QTest::newRow("a whole row") << plain << "n t r b" << true;
        // A REAL column accepts a field stored as an integer.
        QTest::newRow("REAL column holds an integer on disk") << plain << "n t i t" << true;
        // Fewer fields than columns still fit; the row name ties this to records written before
        // ADD COLUMN.
        QTest::newRow("shorter: before ADD COLUMN") << plain << "n t" << true;
        QTest::newRow("more fields than columns") << plain << "n t r b i" << false;
        // The INTEGER PRIMARY KEY column's field must be NULL in the record; an integer there does
        // not fit.
        QTest::newRow("rowid column not NULL") << plain << "i t r b" << false;
        QTest::newRow("NULL in NOT NULL") << plain << "n n r b" << false;
        // TEXT affinity turns numbers into text on insert, so an integer field cannot have come
        // from this column.
        QTest::newRow("number in a TEXT column") << plain << "n i r b" << false;
        QTest::newRow("strict: exact types") << strict << "n t r i" << true;
        QTest::newRow("strict: REAL holds an integer") << strict << "n t i i" << true;
        // STRICT leaves no conversion: INT takes only integers, and REAL takes integers as well as
        // reals.
        QTest::newRow("strict: text in INT") << strict << "n t r t" << false;
        QTest::newRow("strict: blob in TEXT") << strict << "n b r i" << false;
    }
    void recordsFitTheirTable() {
        QFETCH(QString, sql);
        QFETCH(QString, fields);
        QFETCH(bool, fits);
        TableShape shape;
        std::string error;
        QVERIFY2(ParseCreateTable(sql.toStdString(), "t", shape, error), error.c_str());
        std::vector<uint8_t> classes;
        for (const QString& f : fields.split(' '))
            classes.push_back(f == "n"   ? kClassNull
                              : f == "i" ? kClassInteger
                              : f == "r" ? kClassReal
                              : f == "t" ? kClassText
                                         : kClassBlob);
        std::string why;
        QCOMPARE(Fits(shape, classes, &why), fits);
        // A reason is given exactly when the record does not fit.
        QCOMPARE(why.empty(), fits);
    }

    // Whether inserting a record's values keeps each as it is (what a raw copy of the
    // record needs). Where it says so, SQLite itself is asked: the value inserted into
    // such a column must read back with the same type and bytes.
    void valuesStoredAsDecoded_data() {
        // The column type is appended after "c" in a table whose id is INTEGER PRIMARY KEY, so c
        // is the record's second field.
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");  // n, i:INT, r:REAL, t:TEXT, b:HEX
        QTest::addColumn<bool>("kept");
        QTest::newRow("text in TEXT") << "TEXT"
                                      << "t:12" << true;
        QTest::newRow("integer in TEXT") << "TEXT"
                                         << "i:12" << false;
        QTest::newRow("real in TEXT") << "TEXT"
                                      << "r:1.5" << false;
        QTest::newRow("date text in DATETIME") << "DATETIME"
                                               << "t:2024-01-05 10:00" << true;
        QTest::newRow("word in INTEGER") << "INTEGER"
                                         << "t:abc" << true;
        // INTEGER affinity turns " 12 " into the integer 12 despite the spaces, so the text is not
        // kept.
        QTest::newRow("number text in INTEGER") << "INTEGER"
                                                << "t: 12 " << false;
        QTest::newRow("exponent text in NUMERIC") << "NUMERIC"
                                                  << "t:1e5" << false;
        QTest::newRow("fraction text in REAL") << "REAL"
                                               << "t:.5" << false;
        // Affinity does not read hex text as a number, so "0x10" stays text.
        QTest::newRow("hex text in INTEGER") << "INTEGER"
                                             << "t:0x10" << true;
        QTest::newRow("digits then a word in INTEGER") << "INTEGER"
                                                       << "t:12abc" << true;
        QTest::newRow("half an exponent in NUMERIC") << "NUMERIC"
                                                     << "t:1e" << false;
        QTest::newRow("text with NUL in NUMERIC") << "NUMERIC"
                                                  << "t:a\\0" << false;
        // 3.0 would be stored as the integer 3 and would no longer be a real; 3.25 has no exact
        // integer and stays a real.
        QTest::newRow("integral real in INTEGER") << "INTEGER"
                                                  << "r:3.0" << false;
        QTest::newRow("fraction in INTEGER") << "INTEGER"
                                             << "r:3.25" << true;
        QTest::newRow("huge real in NUMERIC") << "NUMERIC"
                                              << "r:1e300" << true;
        QTest::newRow("integer in REAL") << "REAL"
                                         << "i:7" << true;
        // 9007199254740993 is 2^53+1, which a double cannot hold exactly.
        QTest::newRow("integer past 2^53 in REAL") << "REAL"
                                                   << "i:9007199254740993" << false;
        QTest::newRow("blob in INTEGER") << "INTEGER"
                                         << "b:3132" << true;
        // An empty type leaves c untyped, so no conversion is applied.
        QTest::newRow("anything in an untyped column") << ""
                                                       << "t:12" << true;
        QTest::newRow("NULL") << "TEXT"
                              << "n" << true;
        QTest::newRow("NULL in NOT NULL") << "TEXT NOT NULL"
                                          << "n" << false;
    }
    void valuesStoredAsDecoded() {
        QFETCH(QString, column);
        QFETCH(QString, value);
        QFETCH(bool, kept);
        const std::string sql =
            "CREATE TABLE t(id INTEGER PRIMARY KEY, c " + column.toStdString() + ")";
        TableShape shape;
        std::string error;
        QVERIFY2(ParseCreateTable(sql, "t", shape, error), error.c_str());
        // Every shape here, a rowid table with an alias column, must allow raw copies.
        QVERIFY(StoresRecordsAsTheyAre(shape));
        Value v;
        // The kind is whatever comes before the first ':' and the text is everything after it. For
        // "t:2024-01-05 10:00" the kind is t and the text "2024-01-05 10:00" keeps its later
        // colon.
        const QString kind = value.section(':', 0, 0);
        const QString text = value.mid(value.indexOf(':') + 1);
        if (kind == "i") {
            v.type = ValueType::kInteger;
            v.integer = text.toLongLong();
        } else if (kind == "r") {
            v.type = ValueType::kReal;
            v.real = text.toDouble();
        } else if (kind == "t") {
            v.type = ValueType::kText;
            v.bytes = text.toStdString();
            // The data writes a NUL as the two characters backslash and 0; these become one NUL
            // byte, so "a\0" becomes 'a' followed by a NUL, two bytes in all.
            if (const size_t nul = v.bytes.find("\\0"); nul != std::string::npos)
                v.bytes.replace(nul, 2, std::string(1, '\0'));
        } else if (kind == "b") {
            v.type = ValueType::kBlob;
            v.bytes = QByteArray::fromHex(text.toLatin1()).toStdString();
        }
        // The leading NULL stands in the id column's place, since the record holds NULL for the
        // rowid alias, so v is the field checked against c.
        QCOMPARE(StoresAsDecoded(shape, {Value{}, v}), kept);
        QVERIFY(!StoresAsDecoded(shape, {v}));  // a short record is not vouched for
        // Only a value said to be kept is tried in SQLite; NULL needs no check.
        if (!kept || v.type == ValueType::kNull)
            return;
        // SQLite confirms the claim: v is bound into c through an in-memory copy of the table,
        // read back, and compared by type and bytes with SameValue.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(":memory:", &db), SQLITE_OK);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(c) VALUES (?1)", -1, &s, nullptr);
        Bind(s, 1, v);
        QCOMPARE(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
        sqlite3_prepare_v2(db, "SELECT c FROM t", -1, &s, nullptr);
        QCOMPARE(sqlite3_step(s), SQLITE_ROW);
        QVERIFY(SameValue(v, s, 0));
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
};

// Runs without a GUI application; the moc include is needed because the Q_OBJECT class is defined
// in this .cpp.
QTEST_GUILESS_MAIN(TestTableShape)
#include "test_tableshape.moc"

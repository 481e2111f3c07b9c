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
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::pages;
using namespace rowmender::testing;

class TestTableShape : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

  private slots:
    void createTableStatementsAreParsedInPrivate_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shape");  // empty: refused
        QTest::newRow("rowid column, generated columns")
            << "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL, c AS (upper(b)) STORED,"
               " d AS (b || 'x'))"
            << "t"
            << "a:I b:T! c:B~s d:B~v rowid=0 stored=0,1,2";
        QTest::newRow("INTEGER PRIMARY KEY DESC is no rowid column")
            << "CREATE TABLE t(a INTEGER PRIMARY KEY DESC, b)"
            << "t"
            << "a:I b:B rowid=-1 stored=0,1";
        QTest::newRow("WITHOUT ROWID: the key first")
            << "CREATE TABLE t(k TEXT, v, PRIMARY KEY(v, k)) WITHOUT ROWID"
            << "t"
            << "k:T! v:B! rowid=-1 stored=1,0 wr key=2";
        QTest::newRow("columns named rowid and oid")
            << "CREATE TABLE t(rowid TEXT, OID)"
            << "t"
            << "rowid:T OID:B rowid=-1 stored=0,1 rowid as _rowid_";
        QTest::newRow("STRICT") << "CREATE TABLE t(a INT, b REAL, c ANY) STRICT"
                                << "t"
                                << "a:I b:R c:N rowid=-1 stored=0,1,2 strict";
        QTest::newRow("affinity by type name, quoted name")
            << "CREATE TABLE \"odd name\"(x VARCHAR(10), y DOUBLE, z DECIMAL(4,2), w)"
            << "ODD NAME"
            << "x:T y:R z:N w:B rowid=-1 stored=0,1,2,3";
        QTest::newRow("another program's collation and function")
            << "CREATE TABLE t(a TEXT COLLATE app_order, b AS (app_fn(a)) STORED,"
               " CHECK (app_check(a)))"
            << "t"
            << "a:T b:B~s rowid=-1 stored=0,1";
        QTest::newRow("AUTOINCREMENT") << "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"
                                       << "t"
                                       << "id:I v:B rowid=0 stored=0,1";
        QTest::newRow("a table SQLite keeps") << "CREATE TABLE sqlite_sequence(name,seq)"
                                              << "sqlite_sequence"
                                              << "name:B seq:B rowid=-1 stored=0,1 internal";
        QTest::newRow("two statements") << "CREATE TABLE t(a); DROP TABLE t"
                                        << "t"
                                        << "";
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
        const QString before = QDir::currentPath();
        QDir::setCurrent(dir.path());
        TableShape parsed;
        std::string error;
        const bool ok = ParseCreateTable(sql.toStdString(), name.toStdString(), parsed, error);
        QDir::setCurrent(before);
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
        QTest::newRow("REAL column holds an integer on disk") << plain << "n t i t" << true;
        QTest::newRow("shorter: before ADD COLUMN") << plain << "n t" << true;
        QTest::newRow("more fields than columns") << plain << "n t r b i" << false;
        QTest::newRow("rowid column not NULL") << plain << "i t r b" << false;
        QTest::newRow("NULL in NOT NULL") << plain << "n n r b" << false;
        QTest::newRow("number in a TEXT column") << plain << "n i r b" << false;
        QTest::newRow("strict: exact types") << strict << "n t r i" << true;
        QTest::newRow("strict: REAL holds an integer") << strict << "n t i i" << true;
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
        QCOMPARE(why.empty(), fits);
    }
};

QTEST_GUILESS_MAIN(TestTableShape)
#include "test_tableshape.moc"

// The schema of a file whose page 1 or schema pages are damaged, from the records found
// on its pages.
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

// Builds a database with many kinds of schema objects and records what a recovery of the healthy
// file finds. It then damages page 1 or one schema leaf in one of five ways, recovers again and
// requires the same schema, rows and freelist, less the objects whose records were destroyed.
class TestSchemaRecovery : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // The temporary directory lives as long as the test object, so every file made by one run
    // stays until the whole test ends.
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

  private slots:
    // Each damage code selects one branch of the switch in the test below: 0 to 3 hurt page 1 or
    // its header, and 4 hurts a schema leaf other than page 1.
    void schemaComesBackFromThePages_data() {
        QTest::addColumn<int>("damage");
        QTest::newRow("header zeroed") << 0;
        QTest::newRow("page 1 zeroed") << 1;
        QTest::newRow("page 1 overwritten with garbage") << 2;
        QTest::newRow("page 1 unreadable") << 3;
        QTest::newRow("a schema leaf overwritten with garbage") << 4;
    }
    void schemaComesBackFromThePages() {
        QFETCH(int, damage);
        const QString name = QString("catalog-%1.db").arg(damage);
        const auto path = Path(name);
        // A page size of 1024 keeps the byte offsets written below simple. With secure_delete off,
        // the 300 rows of the later-dropped table stay on freed pages, which gives a freelist of
        // more than five pages and deleted rows that must never reappear.
        std::string sql =
            "PRAGMA page_size=1024; PRAGMA secure_delete=OFF;"
            "CREATE TABLE doomed(x);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300)"
            " INSERT INTO doomed SELECT printf('doomed-row-%d %s', i, hex(zeroblob(20))) FROM c;";
        // Twenty tables share one column layout and carry long CREATE statements, so sqlite_schema
        // spans several leaves. Because their layouts match, a row of one fits all of them.
        for (int i = 0; i < 20; ++i) {
            const std::string t = "shelf_" + std::to_string(i);
            sql += "CREATE TABLE " + t +
                   " (id INTEGER PRIMARY KEY, label TEXT NOT NULL, amount REAL,"
                   " note TEXT COLLATE NOCASE, tag TEXT DEFAULT 'plain' CHECK (length(tag) < 40));"
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<30)"
                   " INSERT INTO " +
                   t + "(label, amount, note) SELECT printf('" + t +
                   " label %d', i), i / 4.0, CASE WHEN i % 3 THEN 'n' END FROM c;";
            // The nine-integer table is created midway through the shelves, and its shape matches
            // none of them, so its rows fit no other known table.
            if (i == 10)
                sql +=
                    "CREATE TABLE wide (c1 INTEGER, c2 INTEGER, c3 INTEGER, c4 INTEGER,"
                    " c5 INTEGER, c6 INTEGER, c7 INTEGER, c8 INTEGER, c9 INTEGER);"
                    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<200)"
                    " INSERT INTO wide SELECT i, i+1, i+2, i+3, i+4, i+5, i+6, i+7, i*1000 FROM c;";
        }
        // STRICT, WITHOUT ROWID, AUTOINCREMENT, generated columns, an index, a view and a trigger
        // each must come back with identical SQL and parsed shape.
        sql +=
            "CREATE TABLE strict_one (k INTEGER PRIMARY KEY, v TEXT NOT NULL, n INT) STRICT;"
            "INSERT INTO strict_one(v, n) VALUES ('one', 1), ('two', 2);"
            "CREATE TABLE keyed (code TEXT PRIMARY KEY, qty INTEGER) WITHOUT ROWID;"
            "INSERT INTO keyed VALUES ('k1', 1), ('k2', 2);"
            "CREATE TABLE counted (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT,"
            " twice AS (length(v) * 2) VIRTUAL, kept AS (upper(v)) STORED);"
            "INSERT INTO counted(v) VALUES ('x'), ('yy');"
            "CREATE INDEX shelf_0_label ON shelf_0(label);"
            "CREATE VIEW shelf_labels AS SELECT label FROM shelf_0;"
            "CREATE TRIGGER shelf_1_stamp AFTER INSERT ON shelf_1 BEGIN SELECT 1; END;"
            "DROP TABLE doomed;";
        Exec(path, sql);
        const auto healthy = Recover(path);
        QVERIFY(healthy->schema.treeWhole);
        QVERIFY(healthy->source->Header().freelistPages > 5);
        // In the SQLite format, the schema table is always rooted at page 1.
        const uint32_t schemaRoot = 1;
        // The dbstat table counts leaves of the schema tree. With three or more, damaging one leaf
        // that is not page 1 still leaves other schema records readable.
        QVERIFY2(std::stoi(QueryOne(path,
                                    "SELECT count(*) FROM dbstat WHERE name="
                                    "'sqlite_schema' AND pagetype='leaf'")) >= 3,
                 "the schema needs several leaves");
        // The root is taken before any damage, because rows with no fitting table are later
        // expected in a table named recovered_ followed by this root.
        const uint32_t wideRoot = healthy->schema.Find("wide")->rootPage;

        // Where each schema record lies.
        std::map<std::string, uint32_t> recordPage;
        // Column 1 of a schema record is the object's name. Returning true keeps the walk going
        // over every leaf.
        Scan(*healthy->source).WalkTable(1, [&](const Row& row) {
            recordPage[row.values.at(1).Text()] = row.page;
            return true;
        });
        std::set<std::string> lostObjects;
        // Cases 0 to 2 overwrite the start of the file directly. Case 3 leaves the bytes intact
        // but makes every read of page 1 fail with EIO through the fault VFS. Case 4 garbles the
        // leaf holding the wide table's record, and every object recorded on that same leaf counts
        // as lost.
        switch (damage) {
            case 0:
                WriteBytes(path, 0, QByteArray(100, '\0'));
                break;
            case 1:
                WriteBytes(path, 0, QByteArray(1024, '\0'));
                break;
            case 2:
                WriteBytes(path, 0, Garbage(1024, 9));
                break;
            case 3:
                FaultVfs::Install();
                FaultVfs::FailPage(name.toStdString(), schemaRoot, 1024, FaultVfs::kEio);
                break;
            case 4: {
                const uint32_t page = recordPage.at("wide");
                // A page above 1 keeps the header intact, which is why case 4 expects a valid
                // header verdict.
                QVERIFY(page > 1);
                for (const auto& [object, at] : recordPage)
                    if (at == page)
                        lostObjects.insert(object);
                // Page n starts at byte (n - 1) * 1024; for example, page 5 starts at 4096.
                WriteBytes(path, (int64_t{page} - 1) * 1024, Garbage(1024, 4));
                break;
            }
        }
        const auto r = Recover(path);
        // Checking the served count proves the read of page 1 really failed. Uninstalling the
        // fault VFS lets the following data rows read page 1 normally.
        if (damage == 3) {
            QVERIFY(FaultVfs::FailuresServed() > 0);
            FaultVfs::Uninstall();
        }

        // The header: assumed from the pages when it is gone.
        const HeaderProbe& probe = r->probe;
        if (damage == 4) {
            QCOMPARE(probe.verdict, HeaderProbe::Verdict::kHeaderValid);
        } else {
            // With the header gone, the probe must infer its values from the pages, and the page
            // size, encoding, page count and freelist must all equal the healthy file's.
            QCOMPARE(probe.verdict, HeaderProbe::Verdict::kAssumed);
            QVERIFY(!probe.assumptions.empty());
            QCOMPARE(probe.pageSize, 1024u);
            QCOMPARE(probe.reservedBytes, 0u);
            QCOMPARE(probe.encoding, TextEncoding::kUtf8);
            QCOMPARE(probe.pageCount, healthy->source->PageCount());
            QCOMPARE(probe.largestRootPage, 0u);
            QCOMPARE(probe.firstFreelistTrunk, healthy->source->Header().firstFreelistTrunk);
            QCOMPARE(probe.freelistPages, healthy->source->Header().freelistPages);
            QVERIFY(r->scan->Freelist().problems.empty());
        }

        // The schema: every object but those whose records were destroyed, as it was.
        QCOMPARE(r->schema.treeWhole, damage == 0);
        QCOMPARE(r->schema.objects.size() + lostObjects.size(), healthy->schema.objects.size());
        for (const RecoveredObject& want : healthy->schema.objects) {
            const RecoveredObject* got = r->schema.Find(want.name);
            QCOMPARE(got == nullptr, lostObjects.count(want.name) > 0);
            if (!got)
                continue;
            QCOMPARE(got->type, want.type);
            QCOMPARE(got->sql, want.sql);
            QCOMPARE(got->rootPage, want.rootPage);
            QCOMPARE(got->parsed, want.parsed);
            QCOMPARE(Describe(got->Shape()), Describe(want.Shape()));
            // When page 1 is unusable, objects can come only from schema records found on orphan
            // pages. Otherwise they come from the remaining tree.
            QCOMPARE(got->source, damage == 1 || damage == 2 || damage == 3
                                      ? SchemaSource::kOrphanPage
                                      : SchemaSource::kTree);
        }
        QVERIFY(lostObjects.count("wide") == (damage == 4));
        // The dropped table's record is gone, so its still-present data pages must not revive it.
        QVERIFY(r->schema.Find("doomed") == nullptr);

        // Every table found has all its rows.
        for (const auto& [table, rows] : healthy->tree) {
            if (lostObjects.count(table))
                continue;
            QCOMPARE(r->tree[table], rows);
        }

        // Nothing deleted comes back, nothing is placed by guess.
        for (const SideRow& s : r->side)
            QVERIFY2(s.row.find("doomed-row") == std::string::npos, s.row.c_str());
        // No row may be assigned to a table by guess. Without lost tables, no grouping plan is
        // made either.
        QVERIFY(r->placed.empty());
        if (damage != 4) {
            QVERIFY(r->plan.groups.empty());
            return;
        }
        // The tables whose records are gone: "wide" fits no known table and comes back
        // whole in a table of its own; the others fit several, and go to none.
        std::set<std::string> lostRows, wideRows;
        for (const std::string& t : lostObjects)
            for (const auto& [rowid, row] : healthy->tree[t])
                (t == "wide" ? wideRows : lostRows).insert(row);
        std::set<std::string> recoveredWide, elsewhere;
        for (const SideRow& s : r->side) {
            // Rows from wide come back whole in their own table. Rows from any other lost table
            // must be set aside: with an empty table name when several tables fit, or with a named
            // table when none fits.
            if (s.table == "recovered_" + std::to_string(wideRoot)) {
                recoveredWide.insert(s.row);
                continue;
            }
            QVERIFY2(s.table.empty() ? s.reason == SideReason::kSeveralFittingTables
                                     : s.reason == SideReason::kNoFittingTable,
                     (s.table + " " + SideReasonText(s.reason) + " " + s.row).c_str());
            elsewhere.insert(s.row);
        }
        QVERIFY(!wideRows.empty());
        QCOMPARE(recoveredWide, wideRows);
        QCOMPARE(elsewhere, lostRows);
    }
};

QTEST_GUILESS_MAIN(TestSchemaRecovery)
#include "test_schemarecovery.moc"

// Rows cut off from their tree (interior pages gone, pages leaked) reach their own table
// only on evidence, else no table; and random damage through every step of the deep
// scan places nothing where it cannot belong.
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
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::pages;
using namespace rowmender::testing;

namespace {

// Returns the page numbers of the table's non-root interior pages, leaving out the root through
// path<>'/', in the order of their dbstat paths, so index 1 is the second interior page below the
// root in tree order.
std::vector<int64_t> MidInteriorPages(const std::string& path, const std::string& table) {
    std::vector<int64_t> out;
    for (const std::string& p : Query(path, "SELECT pageno FROM dbstat WHERE name='" + table +
                                                "' AND pagetype='internal' AND path<>'/' "
                                                "ORDER BY path"))
        out.push_back(std::stoll(p));
    return out;
}

}  // namespace

// Each slot builds a small database, keeps a recovery of it while healthy, damages chosen bytes
// and recovers again, then compares the rows placed and the side-table rows against the healthy
// copy.
class TestOrphans : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Each database lives in the temporary directory owned by the test object, so every data row
    // uses its own file name.
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

  private slots:
    // Interior pages of two tables destroyed: the leaves below them are orphans. Of two
    // tables of one shape, the rowids decide where only one of them lost rows; where
    // both lost the same rowids, nothing is guessed.
    void orphanLeavesArePlacedOnEvidence_data() {
        QTest::addColumn<bool>("sameShape");
        QTest::addColumn<bool>("autoVacuum");
        QTest::addColumn<int>("confidence");  // of the rows placed
        QTest::addColumn<bool>("allBack");    // false: the rest in the side table
        QTest::newRow("different shapes: high") << false << false << int(Confidence::kHigh) << true;
        // Both tables hold (TEXT, INTEGER) rows, so shape cannot tell their leaves apart: a gets
        // rowids 1..6000 and b only 1..3000, so orphaned rowids above 3000 can only be a's, while
        // those both tables lost stay in the side table.
        QTest::newRow("same shape: where the rowids decide")
            << true << false << int(Confidence::kHigh) << false;
        // With auto_vacuum=FULL SQLite keeps a pointer map giving each page's parent, which is
        // stronger evidence than rowids and lets every orphan go back.
        QTest::newRow("same shape, auto-vacuum: the pointer map")
            << true << true << int(Confidence::kCertain) << true;
    }
    void orphanLeavesArePlacedOnEvidence() {
        QFETCH(bool, sameShape);
        QFETCH(bool, autoVacuum);
        QFETCH(int, confidence);
        QFETCH(bool, allBack);
        const auto path = Path(QString("two-%1-%2.db").arg(sameShape).arg(autoVacuum));
        // A WITH clause belongs to a single statement, so this counter of 1..3000 is spliced in
        // front of each INSERT.
        const std::string rows =
            " WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<3000) ";
        // 512-byte pages make 3000 to 6000 short rows need three levels, which the damage below
        // relies on.
        std::string sql = std::string("PRAGMA page_size=512; PRAGMA auto_vacuum=") +
                          (autoVacuum ? "FULL;" : "NONE;");
        if (sameShape)
            sql +=
                "CREATE TABLE a(name TEXT, qty INTEGER); CREATE TABLE b(name TEXT, qty INTEGER);" +
                rows + "INSERT INTO a SELECT printf('a%d', i), i FROM c;" + rows +
                "INSERT INTO b SELECT printf('b%d', i), -i FROM c;" + rows +
                "INSERT INTO a SELECT printf('a%d', i), i FROM c;";
        else
            sql +=
                "CREATE TABLE a(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);"
                "CREATE TABLE b(code TEXT, price REAL, note TEXT, extra BLOB);" +
                rows + "INSERT INTO a(name, qty) SELECT printf('item %d', i), i * 3 FROM c;" +
                rows +
                "INSERT INTO b SELECT printf('P%05d', i), i * 0.25, CASE WHEN i % 5 = 0 "
                "THEN NULL ELSE 'note' END, zeroblob(i % 7) FROM c;"
                "ALTER TABLE b ADD COLUMN added INTEGER DEFAULT 7;" +
                rows + "INSERT INTO a(name, qty) SELECT printf('more %d', i), i FROM c;" + rows +
                "INSERT INTO b SELECT printf('Q%05d', i), i * 0.5, 'later', x'00', i FROM c;";
        // The inserts alternate between the tables, so their pages are interleaved in the file.
        Exec(path, sql);
        const auto healthy = Recover(path);
        QCOMPARE(healthy->tree.size(), size_t{2});
        // The undamaged file yields both tables and no orphan groups, so every later group comes
        // from the damage.
        QVERIFY(healthy->plan.groups.empty());
        for (const char* table : {"a", "b"}) {
            const auto victims = MidInteriorPages(path, table);
            QVERIFY2(victims.size() >= 2, "the table needs three levels");
            // Pages are numbered from 1, so page N starts at byte (N-1)*512; destroying the second
            // interior page cuts its leaves off from the root.
            WriteBytes(path, (victims[1] - 1) * 512, Garbage(512, 5));
        }

        const auto r = Recover(path);
        QCOMPARE(r->probe.verdict, HeaderProbe::Verdict::kHeaderValid);
        // Only interior pages of a and b were hit, so the schema tree on page 1 is still walked
        // whole.
        QVERIFY(r->schema.treeWhole);
        QVERIFY(r->plan.orphanLeaves > 10);
        size_t placed = 0;
        for (const char* table : {"a", "b"}) {
            const auto& want = healthy->tree.at(table);
            const auto& got = r->tree[table];
            QVERIFY(got.size() < want.size());  // the walk alone loses rows
            for (const auto& [rowid, row] : got)
                QCOMPARE(row, want.at(rowid));
            // Placed rows are this table's own, never another's.
            for (const auto& [rowid, row] : r->placed[table]) {
                QVERIFY(!got.count(rowid));
                QCOMPARE(row, want.at(rowid));
            }
            if (allBack)
                QCOMPARE(got.size() + r->placed[table].size(), want.size());
            // Every row placed in one table carries the single confidence the data row expects.
            if (!r->placed[table].empty())
                QCOMPARE(r->confidences[table], std::set<Confidence>{Confidence(confidence)});
            placed += r->placed[table].size();
        }
        QVERIFY(placed > 0);
        if (allBack) {
            QVERIFY(r->side.empty());
            return;
        }
        // Nothing guessed, nothing dropped: every lost row not placed is in the side
        // table, with both tables as candidates.
        std::set<std::string> lost;
        for (const char* table : {"a", "b"})
            for (const auto& [rowid, row] : healthy->tree.at(table))
                if (!r->tree[table].count(rowid) && !r->placed[table].count(rowid))
                    lost.insert(std::string(table) + ":" + row);
        QVERIFY(!lost.empty());
        std::set<std::string> side;
        for (const SideRow& s : r->side) {
            QCOMPARE(s.reason, SideReason::kSeveralFittingTables);
            QCOMPARE(s.candidates, (std::set<std::string>{"a", "b"}));
            side.insert(s.row);
        }
        // lost is a set but side is a vector, so equal sizes plus the membership check show each
        // unplaced row appears once.
        QCOMPARE(r->side.size(), lost.size());
        for (const std::string& l : lost)
            QVERIFY(side.count(l.substr(2)));
        // A group's evidence text must state either why it was left unplaced or which rule sent it
        // to a table.
        for (const OrphanGroup& g : r->plan.groups) {
            const QString evidence = QString::fromStdString(g.evidence);
            if (g.target < 0)
                QVERIFY2(evidence.contains("the rowids do not decide, not placed by guess"),
                         g.evidence.c_str());
            else
                QVERIFY2(evidence.contains(QRegularExpression(
                             "(already holds those rowids|only \"[ab]\" lost rows there .*): "
                             "they go to \"[ab]\"$")),
                         g.evidence.c_str());
        }
    }

    // A page taken off the freelist that no tree uses, holding a copy of a leaf of "t":
    // with its rowids taken it is placed at medium confidence and nothing is written;
    // moved above the table's largest rowid it is placed at high confidence.
    void leakedPageIsPlacedOnlyWhereRowidsAreFree_data() {
        QTest::addColumn<int>("shift");
        QTest::addColumn<int>("confidence");
        QTest::newRow("a copy: rowids taken") << 0 << int(Confidence::kMedium);
        QTest::newRow("above the largest rowid") << 10000 << int(Confidence::kHigh);
    }
    void leakedPageIsPlacedOnlyWhereRowidsAreFree() {
        QFETCH(int, shift);
        QFETCH(int, confidence);
        const auto path = Path(QString("leaked-%1.db").arg(shift));
        // secure_delete=OFF keeps the bytes of the dropped table's pages, so its pages land on the
        // freelist with their old contents.
        Exec(path,
             "PRAGMA page_size=1024; PRAGMA secure_delete=OFF;"
             "CREATE TABLE t(name TEXT NOT NULL, qty INTEGER);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<2000)"
             " INSERT INTO t SELECT printf('name %d', i), i FROM c;"
             "CREATE TABLE other(id INTEGER PRIMARY KEY, v TEXT);"
             "INSERT INTO other(v) VALUES ('a'), ('b');"
             "CREATE TABLE gone(x);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500)"
             " INSERT INTO gone SELECT hex(zeroblob(60)) FROM c; DROP TABLE gone;");
        const auto healthy = Recover(path);
        // A freelist trunk page holds the next trunk at bytes 0-3, its leaf count at 4-7 and the
        // leaf page numbers from byte 8; the last listed leaf becomes the leaked page.
        const uint32_t trunk = healthy->source->Header().firstFreelistTrunk;
        const PagePtr trunkPage = healthy->source->Fetch(trunk);
        const uint32_t leaves = Get32(trunkPage->bytes.data() + 4);
        QVERIFY(leaves > 1);
        const uint32_t leaked = Get32(trunkPage->bytes.data() + 8 + 4 * (leaves - 1));
        // A leaf of "t" whose rowids take two bytes each, copied with rowids moved.
        const auto tLeaves = LeafPages(path, "t");
        const auto leaf = static_cast<uint32_t>(tLeaves[tLeaves.size() / 2].page);
        const PagePtr source = healthy->source->Fetch(leaf);
        BtreePage parsed;
        QVERIFY(ParseBtreePage(source, 1024, parsed));
        QByteArray copy(reinterpret_cast<const char*>(source->bytes.data()), 1024);
        std::set<int64_t> rowids;
        // A table-leaf cell begins with the payload-size varint and then the rowid varint; n is
        // the first varint's length, so the rowid starts at offset + n.
        for (const CellInfo& c : parsed.cells) {
            uint64_t size = 0;
            const uint8_t* at = source->bytes.data() + c.offset;
            const int n = GetVarint(at, at + 9, size);
            const int64_t moved = c.rowid + shift;
            // Keeping both the old and the moved rowid at two varint bytes keeps the cell length
            // unchanged: 11000 is written as 0x80|85 = 0xD5, then 11000 & 0x7f = 120.
            QVERIFY(c.rowid >= 128 && moved < 16384);  // two-byte varints both
            copy[static_cast<int>(c.offset) + n] = static_cast<char>(0x80 | (moved >> 7));
            copy[static_cast<int>(c.offset) + n + 1] = static_cast<char>(moved & 0x7f);
            rowids.insert(moved);
        }
        // Lowers the trunk's big-endian leaf count by one, writing it with the top three bytes
        // zero, so the last entry no longer counts as free.
        WriteBytes(path, (int64_t{trunk} - 1) * 1024 + 4,
                   QByteArray::fromStdString(std::string({0, 0, 0, char(leaves - 1)})));
        // Bytes 36-39 of the database header hold the total freelist page count, lowered to match
        // the trunk so the freelist stays consistent.
        WriteBytes(path, 36,
                   QByteArray::fromStdString(
                       std::string({0, 0, 0, char(healthy->source->Header().freelistPages - 1)})));
        // The leaked page, now in no tree and off the freelist, receives the edited leaf copy.
        WriteBytes(path, (int64_t{leaked} - 1) * 1024, copy);

        const auto r = Recover(path);
        QVERIFY(r->scan->Freelist().problems.empty());
        // The leak changes no tree; the copy reaches the recovery only as an orphan.
        QCOMPARE(r->tree, healthy->tree);
        QCOMPARE(r->plan.groups.size(), size_t{1});
        const OrphanGroup& g = r->plan.groups.front();
        QCOMPARE(g.leaves, std::vector<uint32_t>{leaked});
        QCOMPARE(g.candidates.size(), size_t{1});
        QCOMPARE(r->tables.at(static_cast<size_t>(g.target)).name, std::string("t"));
        QCOMPARE(int(g.confidence), confidence);
        // Without a shift every rowid already belongs to t, so each cell goes to the side table as
        // kRowidTaken and nothing in t is overwritten.
        if (shift == 0) {
            QVERIFY(r->placed.empty());  // nothing overwritten
            QCOMPARE(r->side.size(), rowids.size());
            for (const SideRow& s : r->side)
                QCOMPARE(s.reason, SideReason::kRowidTaken);
            return;
        }
        QVERIFY(r->side.empty());
        QCOMPARE(r->placed["t"].size(), rowids.size());
        for (const auto& [rowid, row] : r->placed["t"]) {
            QVERIFY(rowids.count(rowid));
            // Each placed row matches the original at rowid - shift from its first '|' onward; the
            // part before it is left out of the comparison.
            const std::string& was = healthy->tree["t"].at(rowid - shift);
            QCOMPARE(row.substr(row.find('|')), was.substr(was.find('|')));
        }
    }

    // Random damage, page 1 and whole pages included, through every step: it must end,
    // and whatever reaches a table is intact and fits it. Fixed seeds; run it under the
    // sanitizers for memory errors.
    void randomDamageNeverCrashes() {
        const auto path = Path("fuzz.db");
        // The fixture mixes a pointer map, overflow blobs of 1500+ bytes on 512-byte pages, an
        // index, a STRICT table, a WITHOUT ROWID table, a view and deleted rows.
        Exec(path,
             "PRAGMA page_size=512; PRAGMA auto_vacuum=FULL;"
             "CREATE TABLE a(x INTEGER PRIMARY KEY, y TEXT, z);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<150)"
             " INSERT INTO a SELECT i, printf('text %d', i), CASE WHEN i % 10 = 0 THEN"
             " CAST(printf('%.*c', 1500 + i, 'b') AS BLOB) ELSE i * 0.5 END FROM c;"
             "CREATE INDEX a_y ON a(y);"
             "CREATE TABLE b(p REAL NOT NULL, q BLOB, r INT) STRICT;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<150)"
             " INSERT INTO b SELECT i / 3.0, x'00', i FROM c;"
             "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<60)"
             " INSERT INTO w SELECT printf('k%03d', i), i FROM c;"
             "CREATE VIEW v AS SELECT * FROM a; DELETE FROM a WHERE x % 7 = 0;");
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray original = f.readAll();
        // A fixed seed makes every round repeatable.
        std::mt19937 rng(20240612);
        uint64_t placed = 0, side = 0, usable = 0;
        for (int round = 0; round < 200; ++round) {
            QByteArray bytes = original;
            const int pages = static_cast<int>(bytes.size() / 512);
            // One to eight damage spots; every fourth spot, spot 0 included, is a 512-byte run at
            // any offset, the rest 1 to 16 bytes.
            const int spots = 1 + static_cast<int>(rng() % 8);
            for (int k = 0; k < spots; ++k) {
                const int at = static_cast<int>(rng() % static_cast<unsigned>(bytes.size()));
                const int len = k % 4 == 0 ? 512 : 1 + static_cast<int>(rng() % 16);
                for (int b = 0; b < len && at + b < bytes.size(); ++b)
                    bytes[at + b] = static_cast<char>(rng());
            }
            // Every third round page 1 becomes all 0x55 (even rounds) or all zeros (odd rounds).
            if (round % 3 == 0)
                bytes.replace(0, 512, QByteArray(512, round % 2 ? '\0' : '\x55'));
            // Rounds 10, 21, 32 and so on cut the file to between 1 and all of its whole pages.
            if (round % 11 == 10)
                bytes.truncate(512 * (1 + static_cast<int>(rng() % static_cast<unsigned>(pages))));
            auto reader =
                std::make_unique<MemoryReader>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            const HeaderProbe probe = ProbeHeader(*reader);
            // Files whose header the probe cannot use are skipped and not counted.
            if (!probe.Usable())
                continue;
            ++usable;
            auto src = PageSource::Open(std::move(reader), nullptr, nullptr, probe.Options(16));
            QVERIFY(src);
            // The steps run in pipeline order: scan, schema recovery, tree walks, orphan planning,
            // then reading the orphan rows.
            Scan scan(*src);
            const RecoveredSchema schema = RecoverSchema(scan, *src);
            const auto tables = WalkSchemaTrees(scan, schema);
            const OrphanPlan plan = PlanOrphans(scan, *src, tables, schema.recordPages);
            std::vector<uint8_t> classes;
            ReadOrphanRows(scan, plan, tables, [&](const PlacedRow& p) {
                if (p.target < 0) {
                    ++side;
                    return true;
                }
                const KnownTable& t = tables.at(static_cast<size_t>(p.target));
                classes.clear();
                // Each value's type becomes a storage class so Fits can check the row against the
                // target table's shape.
                for (const Value& v : p.row.values)
                    classes.push_back(v.type == ValueType::kNull      ? kClassNull
                                      : v.type == ValueType::kInteger ? kClassInteger
                                      : v.type == ValueType::kReal    ? kClassReal
                                      : v.type == ValueType::kText    ? kClassText
                                                                      : kClassBlob);
                if (!p.row.intact || (t.hasShape && !Fits(t.shape, classes)))
                    qFatal("round %d: a row placed in a table it cannot belong to", round);
                ++placed;
                return true;
            });
        }
        // More than half of the 200 rounds must yield a usable header, so the deep scan truly runs
        // under damage.
        QVERIFY(usable > 100);
        QVERIFY(placed + side > 0);
    }
};

QTEST_GUILESS_MAIN(TestOrphans)
#include "test_orphans.moc"

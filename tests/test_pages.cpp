// The page-level reader: real files made by SQLite, read back page by page and compared
// with what SQLite returns; damaged copies lose only the rows on the damaged pages, and
// say where.
#include <sqlite3.h>

#include <QtTest>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "DeepScanFixture.h"
#include "FaultVfs.h"
#include "Fixtures.h"
#include "format/HeaderProbe.h"
#include "format/PageSource.h"
#include "format/Record.h"
#include "format/RowEstimate.h"
#include "format/Scan.h"
#include "salvage/Orphans.h"
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::pages;
using namespace rowmender::testing;

namespace {

// SQLite's own view of a query's rows, as the reader's typed values.
std::vector<std::vector<Value>> SqliteRows(const std::string& path, const std::string& sql,
                                           TextEncoding encoding = TextEncoding::kUtf8) {
    // Opening read-only through the named "unix" VFS keeps this reference reader on SQLite's
    // ordinary file access rather than on whichever VFS is registered as the default.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, "unix");
    sqlite3_stmt* s = nullptr;
    // A query that cannot be prepared ends the whole run, since every later comparison would be
    // against nothing.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        qFatal("%s: %s", sql.c_str(), sqlite3_errmsg(db));
    std::vector<std::vector<Value>> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<Value> row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            // Each column value is duplicated, so the text conversions below act on a private
            // copy; the copy is freed once both text forms have been copied out.
            sqlite3_value* v = sqlite3_value_dup(sqlite3_column_value(s, i));
            Value out;
            switch (sqlite3_value_type(v)) {
                case SQLITE_INTEGER:
                    out.type = ValueType::kInteger;
                    out.integer = sqlite3_value_int64(v);
                    break;
                case SQLITE_FLOAT:
                    out.type = ValueType::kReal;
                    out.real = sqlite3_value_double(v);
                    break;
                case SQLITE_BLOB:
                    out.type = ValueType::kBlob;
                    out.bytes.assign(static_cast<const char*>(sqlite3_value_blob(v)),
                                     static_cast<size_t>(sqlite3_value_bytes(v)));
                    break;
                case SQLITE_TEXT: {
                    out.type = ValueType::kText;
                    const void* raw = nullptr;
                    // For a UTF-16 file the stored bytes are SQLite's UTF-16 form in the file's
                    // byte order, so they can be compared with the bytes the reader keeps from the
                    // page; for a UTF-8 file `raw` stays null.
                    if (encoding == TextEncoding::kUtf16le)
                        raw = sqlite3_value_text16le(v);
                    else if (encoding == TextEncoding::kUtf16be)
                        raw = sqlite3_value_text16be(v);
                    if (raw) {
                        out.bytes.assign(static_cast<const char*>(raw),
                                         static_cast<size_t>(sqlite3_value_bytes16(v)));
                        out.converted = true;
                    }
                    // The UTF-8 form is always taken. It goes into `utf8` beside the UTF-16 bytes,
                    // or into `bytes` itself for a UTF-8 file. Example: in a UTF-16le file, 'hi'
                    // gives bytes "h\0i\0", utf8 "hi" and converted true.
                    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
                    std::string utf8(t, static_cast<size_t>(sqlite3_value_bytes(v)));
                    (raw ? out.utf8 : out.bytes) = utf8;
                    break;
                }
                default:
                    break;
            }
            // Freed only after both text forms are copied, because `raw` and `t` point into this
            // copy.
            sqlite3_value_free(v);
            row.push_back(std::move(out));
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// Bit for bit: type, integer, the REAL's bits, the stored bytes and the UTF-8 text.
bool Same(const Value& a, const Value& b) {
    // Values of different types never match, so INTEGER 1 and REAL 1.0 differ here.
    if (a.type != b.type)
        return false;
    switch (a.type) {
        case ValueType::kNull:
            return true;
        case ValueType::kInteger:
            return a.integer == b.integer;
        case ValueType::kReal:
            // REALs are compared by their bits, so -0.0 differs from 0.0 and a NaN matches only
            // the same NaN bits. The `kinds` table stores -0.0 and infinities to exercise exactly
            // this.
            return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
        case ValueType::kText:
            // Text must agree both in its stored bytes and in its UTF-8 form, which checks the raw
            // encoding and the conversion from UTF-16 together.
            return a.bytes == b.bytes && a.Text() == b.Text();
        case ValueType::kBlob:
            return a.bytes == b.bytes;
    }
    // Reached only for a type value outside the enumerators.
    return false;
}

// Everything one walk produced: its rows in walk order, its report, and a lookup from rowid into
// `rows`.
struct Walked {
    std::vector<Row> rows;
    TreeReport report;
    // Holds pointers into `rows`, so it is filled only after the walk has finished pushing rows. A
    // copy of a Walked keeps pointing into the original's rows.
    std::map<int64_t, const Row*> byRowid;
};

std::unique_ptr<PageSource> OpenFile(const std::string& path) {
    std::string error;
    // Opens through the file layer with default options. A failure ends the run with the reader's
    // own message.
    auto src = PageSource::OpenPath(path, EnsureFileLayer(), {}, &error);
    if (!src)
        qFatal("cannot open %s: %s", path.c_str(), error.c_str());
    return src;
}

// `table` picks the rowid-keyed table walk or the index walk. The callback keeps every row and
// returns true, so the walk never stops early.
Walked WalkTree(PageSource& src, uint32_t root, bool table = true) {
    Scan scan(src);
    Walked w;
    auto keep = [&w](const Row& r) {
        w.rows.push_back(r);
        return true;
    };
    w.report = table ? scan.WalkTable(root, keep) : scan.WalkIndex(root, keep);
    // Built after the walk, so no later push_back can move the rows these pointers name.
    for (const Row& r : w.rows)
        w.byRowid[r.rowid] = &r;
    return w;
}

uint32_t RootOf(const std::string& path, const std::string& name) {
    // SQLite answers this from the file's schema, so it needs page 1 and the schema pages
    // readable. The tests either call it before damaging the file or damage only other pages.
    return static_cast<uint32_t>(
        std::stoul(QueryOne(path, "SELECT rootpage FROM sqlite_schema WHERE name='" + name + "'")));
}

// A file that cannot be opened gives an empty vector instead of failing.
std::vector<uint8_t> ReadAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    return std::vector<uint8_t>(b.begin(), b.end());
}

// Big-endian, the byte order of every page number and count in the file format. Example: Be32(258)
// gives 00 00 01 02.
QByteArray Be32(uint32_t v) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return b;
}

// The low bound is exclusive and the high bound inclusive, matching table interior dividers, where
// a child left of divider K holds rowids up to K. A hole between dividers 100 and 200 therefore
// covers 101..200. A missing bound leaves that side open.
bool Covers(const Hole& h, int64_t rowid) {
    return (!h.hasLow || rowid > h.low) && (!h.hasHigh || rowid <= h.high);
}

// "t(a, b)": rowid i holds (i, 'row i ...'), `rows` of them on pages of `pageSize`.
void MakeNumbered(const std::string& path, int rows, int pageSize) {
    // Explicit rowids keep rowid, column a and the text in step. Example: i=3 gives b 'row 3 abc',
    // and i=37 gives just 'row 37 ' because 37 % 37 is 0. The varying suffix spreads cells of
    // different sizes over the pages.
    Exec(path, "PRAGMA page_size=" + std::to_string(pageSize) +
                   "; CREATE TABLE t(a, b);"
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
                   std::to_string(rows) +
                   ") INSERT INTO t(rowid, a, b) SELECT i, i, printf('row %d ', i) || "
                   "substr('abcdefghijklmnopqrstuvwxyz0123456789', 1, i % 37) FROM c;");
}

std::map<int64_t, std::string> NumberedRows(const std::string& path) {
    // SQLite's own rowid-to-b map: the reference CheckNumbered holds a walk to.
    std::map<int64_t, std::string> out;
    for (const auto& r : SqliteRows(path, "SELECT rowid, b FROM t"))
        out[r[0].integer] = r[1].Text();
    return out;
}

// Every row returned is intact and as SQLite stored it; returns the rowids missing.
std::set<int64_t> CheckNumbered(const Walked& w, const std::map<int64_t, std::string>& expected) {
    // Starts from every expected rowid and strikes out each one the walk returns. What is left is
    // the rows lost.
    std::set<int64_t> missing;
    for (const auto& [rowid, b] : expected)
        missing.insert(rowid);
    for (const Row& r : w.rows) {
        const auto it = expected.find(r.rowid);
        // A row that is unknown, damaged, not two columns, or whose a or b differs from SQLite
        // ends the run. Damage may cost rows, but it must never alter a row the reader returns.
        if (it == expected.end() || !r.intact || r.values.size() != 2 ||
            r.values[0].integer != r.rowid || r.values[1].Text() != it->second)
            qFatal("row %lld is not what SQLite stored", static_cast<long long>(r.rowid));
        missing.erase(r.rowid);
    }
    return missing;
}

}  // namespace

class TestPages : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Every database lives in one temporary directory owned by the test object. Names include the
    // data-row values so that rows never share a file.
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

  private slots:
    // Covers the smallest, a middle and the largest page size, both UTF-16 byte orders, and one
    // file with 40 reserved bytes at each page end plus auto-vacuum, whose pointer-map pages
    // belong to no tree.
    void healthyFilesReadBackBitForBit_data() {
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<int>("reserve");
        QTest::addColumn<bool>("autoVacuum");
        QTest::newRow("UTF-8, 512-byte pages") << 512 << "UTF-8" << 0 << false;
        QTest::newRow("UTF-8, 4096-byte pages") << 4096 << "UTF-8" << 0 << false;
        QTest::newRow("UTF-8, 65536-byte pages") << 65536 << "UTF-8" << 0 << false;
        QTest::newRow("UTF-8, reserved bytes, auto-vacuum") << 1024 << "UTF-8" << 40 << true;
        QTest::newRow("UTF-16le, 1024-byte pages") << 1024 << "UTF-16le" << 0 << false;
        QTest::newRow("UTF-16be, 4096-byte pages") << 4096 << "UTF-16be" << 0 << false;
    }
    void healthyFilesReadBackBitForBit() {
        QFETCH(int, pageSize);
        QFETCH(QString, encoding);
        QFETCH(int, reserve);
        QFETCH(bool, autoVacuum);
        const auto path =
            Path(QString("healthy-%1-%2-%3.db").arg(pageSize).arg(encoding).arg(reserve));
        // `kinds` covers each integer size boundary, both infinities, -0.0, the smallest
        // subnormal, the largest double, text with an embedded NUL and multi-byte characters,
        // empty text and blob, a zeroblob, and rowids at both ends of the 64-bit range. `big`
        // needs overflow chains, one of them three pages less 100 bytes. `many` gives a
        // multi-level tree and an index over text. `wr` is a WITHOUT ROWID table with a 3000-byte
        // blob every hundredth row.
        const std::string sql =
            std::string(
                "CREATE TABLE kinds(a, b, c);"
                "INSERT INTO kinds(rowid, a, b, c) VALUES"
                " (-9223372036854775808, NULL, 0, 1),"
                " (-5, 127, -128, 32767),"
                " (0, -32769, 8388607, -8388609),"
                " (7, 2147483647, -2147483649, 140737488355327),"
                " (8, -140737488355329, 9223372036854775807, -9223372036854775808),"
                " (9, 1e999, -1e999, 0.1),"
                " (10, -0.0, 4.9406564584124654e-324, 1.7976931348623157e308),"
                " (11, 'a' || char(0) || 'b', 'ünïcødé 🍕 ☃', X''),"
                " (12, '', X'00FF00', zeroblob(3)),"
                " (9223372036854775807, 'last', 1, 2.5);"
                "CREATE TABLE big(id INTEGER PRIMARY KEY, payload, note);"
                "INSERT INTO big VALUES (1, randomblob(100000), 'one'),"
                " (2, randomblob(3 * ") +
            std::to_string(pageSize) +
            " - 100), 'two'), (3, hex(randomblob(3000)), 'three'), (4, x'01', NULL);"
            "CREATE TABLE many(x, y);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<3000)"
            " INSERT INTO many SELECT i, printf('row %d %s', i, hex(randomblob(i % 40)))"
            " FROM c;"
            "CREATE INDEX many_y ON many(y);"
            "CREATE TABLE wr(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500)"
            " INSERT INTO wr SELECT printf('key%05d', i),"
            " CASE WHEN i % 100 = 0 THEN randomblob(3000) ELSE i * 1.5 END FROM c;";
        MakeDatabase(path, {pageSize, autoVacuum, encoding.toStdString(), reserve}, sql);
        // Maps the data row's name to the encoding the reader should report; any name other than
        // the first two is taken as UTF-16be.
        const TextEncoding enc = encoding == "UTF-8"      ? TextEncoding::kUtf8
                                 : encoding == "UTF-16le" ? TextEncoding::kUtf16le
                                                          : TextEncoding::kUtf16be;
        auto src = OpenFile(path);
        // Each header field the reader reports is checked against what the file was made with, and
        // the page count against SQLite's own.
        QCOMPARE(src->PageSize(), static_cast<uint32_t>(pageSize));
        QCOMPARE(src->Encoding(), enc);
        QCOMPARE(int(src->Header().reservedBytes), reserve);
        // A nonzero largest-root-page field is what marks an auto-vacuum file in the format.
        QCOMPARE(src->Header().largestRootPage != 0, autoVacuum);
        QCOMPARE(src->PageCount(),
                 static_cast<uint32_t>(std::stoul(QueryOne(path, "PRAGMA page_count"))));

        Scan scan(*src);
        // A freshly built file with nothing deleted must show no freelist problems.
        QVERIFY(scan.Freelist().problems.empty());
        const SchemaReport schema = scan.ReadSchema();
        QVERIFY(schema.tree.holes.empty());
        QCOMPARE(schema.malformed, 0u);
        // Ordered by rowid so SQLite's rows line up one for one with the reader's entries, which
        // come from walking the schema tree.
        const auto expectedSchema = SqliteRows(
            path, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema ORDER BY rowid");
        QCOMPARE(schema.entries.size(), expectedSchema.size());
        for (size_t i = 0; i < expectedSchema.size(); ++i) {
            // Schema fields are compared as UTF-8 bytes even in UTF-16 files, because SqliteRows
            // is called here with its default encoding.
            QCOMPARE(schema.entries[i].type, expectedSchema[i][0].bytes);
            QCOMPARE(schema.entries[i].name, expectedSchema[i][1].bytes);
            QCOMPARE(schema.entries[i].sql, expectedSchema[i][4].bytes);
            QCOMPARE(schema.entries[i].rootPage, expectedSchema[i][3].integer);
        }

        // Walks one tree and holds each row against SQLite's rows for `query`, in order. For a
        // table the query must list the rowid first, and every query must order rows as the tree
        // stores them.
        auto compare = [&](uint32_t root, bool table, const std::string& query,
                           TreeReport& report) {
            const auto expected = SqliteRows(path, query, enc);
            size_t n = 0;
            const auto walk = table ? &Scan::WalkTable : &Scan::WalkIndex;
            report = (scan.*walk)(root, [&](const Row& row) {
                // Returning false stops the walk at an extra or damaged row, and the checks after
                // the walk then catch the shortfall.
                if (n >= expected.size() || !row.intact)
                    return false;
                const auto& want = expected[n++];
                // Table rows carry the rowid apart from their values, so SQLite's column 0 is
                // skipped. Index rows carry every column among their values, including the rowid
                // of `many_y`.
                const size_t skip = table ? 1 : 0;
                if (table && row.rowid != want[0].integer)
                    qFatal("%s: rowid %lld, SQLite %lld", query.c_str(),
                           static_cast<long long>(row.rowid),
                           static_cast<long long>(want[0].integer));
                if (row.values.size() != want.size() - skip)
                    qFatal("%s: %zu columns", query.c_str(), row.values.size());
                for (size_t c = 0; c < row.values.size(); ++c)
                    if (!Same(row.values[c], want[c + skip]))
                        qFatal("%s: row %zu column %zu: %s, SQLite %s", query.c_str(), n, c,
                               Show(row.values[c]).c_str(), Show(want[c + skip]).c_str());
                return true;
            });
            QCOMPARE(n, expected.size());
            QVERIFY(report.holes.empty());
            QCOMPARE(report.damagedRows, uint64_t{0});
            QCOMPARE(report.rows, static_cast<uint64_t>(expected.size()));
        };
        TreeReport kinds, big, many, manyY, wr;
        compare(RootOf(path, "kinds"), true, "SELECT rowid, * FROM kinds ORDER BY rowid", kinds);
        // The INTEGER PRIMARY KEY column is stored as NULL: the rowid is its value.
        compare(RootOf(path, "big"), true,
                "SELECT rowid, NULL, payload, note FROM big ORDER BY rowid", big);
        // A 100000-byte blob fits on no page size tested, the largest being 65536, so `big` must
        // use overflow pages.
        QVERIFY(big.overflowPages > 0);
        compare(RootOf(path, "many"), true, "SELECT rowid, * FROM many ORDER BY rowid", many);
        // 3000 rows never fit on one page, so this tree has interior pages.
        QVERIFY(many.pages > 1);
        // Index entries sort by y and then rowid, the same order this query returns.
        compare(RootOf(path, "many_y"), false, "SELECT y, rowid FROM many ORDER BY y, rowid",
                manyY);
        // A WITHOUT ROWID table is stored as an index b-tree, so it is walked as an index and
        // compared column for column.
        compare(RootOf(path, "wr"), false, "SELECT k, v FROM wr ORDER BY k", wr);
        // Below 16384-byte pages a 3000-byte blob is stored partly on overflow pages. At 16384 and
        // above it can fit in the cell, so no overflow is required there.
        if (pageSize < 16384)
            QVERIFY(wr.overflowPages > 0);

        // Every page is accounted for: a page of a tree walked, an overflow page of one
        // of their rows, or a pointer-map page.
        for (uint32_t p = 1; p <= src->PageCount(); ++p) {
            // Classify judges a page by its bytes, and RoleOf gives the role the walks above found
            // for it. The two must agree and be known. The exception is pointer-map pages, which
            // no tree walk visits and which appear only with auto-vacuum.
            const PageKind kind = scan.Classify(p);
            QVERIFY2((kind != PageKind::kUnknown && kind == scan.RoleOf(p)) ||
                         (autoVacuum && kind == PageKind::kPointerMap),
                     qPrintable(QString("page %1: %2").arg(p).arg(PageKindName(kind))));
        }
    }

    void garbageLeafLosesOnlyItsRowsAndSaysWhich() {
        const auto path = Path("garbage-leaf.db");
        // 3000 rows on 1024-byte pages make a table with many leaves.
        MakeNumbered(path, 3000, 1024);
        const auto expected = NumberedRows(path);
        const auto leaves = LeafPages(path, "t");
        // The middle leaf is chosen so that surviving leaves lie on both sides, which gives the
        // hole both a low and a high bound.
        const Leaf victim = leaves[leaves.size() / 2];
        // Overwrites exactly one page with garbage, starting at that page's first byte.
        WriteBytes(path, (victim.page - 1) * 1024, Garbage(1024, 7));

        auto src = OpenFile(path);
        const Walked w = WalkTree(*src, RootOf(path, "t"));
        QCOMPARE(w.report.holes.size(), size_t{1});
        const Hole& hole = w.report.holes.front();
        QCOMPARE(hole.cause, HoleCause::kNotTablePage);
        QCOMPARE(hole.page, static_cast<uint32_t>(victim.page));
        QVERIFY(QString::fromStdString(hole.reason)
                    .startsWith(QString("page %1 not a valid table page").arg(victim.page)));
        QVERIFY(hole.hasLow && hole.hasHigh);
        const auto missing = CheckNumbered(w, expected);
        // Exactly the victim's cells are lost, no more.
        QCOMPARE(static_cast<int64_t>(missing.size()), victim.cells);
        for (int64_t rowid : missing)
            QVERIFY(Covers(hole, rowid));
        // Together with the loop above, this makes the missing rowids exactly those inside the
        // hole's range.
        for (const Row& r : w.rows)
            QVERIFY(!Covers(hole, r.rowid));  // the range is exactly the lost page's
    }

    void garbageInteriorPageGivesTheRangeOfItsDividers() {
        const auto path = Path("garbage-interior.db");
        // 30000 rows on 1024-byte pages need three levels. dbstat lists the interior pages other
        // than the root in path order, and the second of those is destroyed, so the hole lies
        // between two surviving siblings.
        MakeNumbered(path, 30000, 1024);
        const auto expected = NumberedRows(path);
        const auto interior = Query(path,
                                    "SELECT pageno FROM dbstat WHERE name='t' AND "
                                    "pagetype='internal' AND path<>'/' ORDER BY path");
        QVERIFY2(interior.size() >= 3, "the table needs three levels");
        const int64_t victim = std::stoll(interior[1]);
        WriteBytes(path, (victim - 1) * 1024, Garbage(1024, 11));

        auto src = OpenFile(path);
        const Walked w = WalkTree(*src, RootOf(path, "t"));
        QCOMPARE(w.report.holes.size(), size_t{1});
        const Hole& hole = w.report.holes.front();
        QCOMPARE(hole.page, static_cast<uint32_t>(victim));
        // The hole also names the page whose child pointer led to it, here the root.
        QCOMPARE(hole.parentPage, RootOf(path, "t"));
        QCOMPARE(hole.cause, HoleCause::kNotTablePage);
        const auto missing = CheckNumbered(w, expected);
        QVERIFY(missing.size() > 50);
        QVERIFY(hole.hasLow && hole.hasHigh);
        // The bounds come from the root's dividers on either side of the lost child. The divider
        // before it is the last rowid kept, so low is one below the first missing rowid. Example:
        // if rowids 1001..2000 are lost, low is 1000 and high is 2000.
        QCOMPARE(hole.low, *missing.begin() - 1);
        QCOMPARE(hole.high, *missing.rbegin());
        for (const Row& r : w.rows)
            QVERIFY(!Covers(hole, r.rowid));
    }

    void brokenOverflowChainMarksTheRowDamaged_data() {
        // Each case rewrites the 4-byte next-page link of one overflow page in row 2's chain.
        QTest::addColumn<int>("how");
        QTest::newRow("chain ends early") << 0;
        QTest::newRow("chain points at a b-tree page") << 1;
        QTest::newRow("chain loops back") << 2;
        QTest::newRow("chain goes past the end") << 3;
        QTest::newRow("chain longer than the payload") << 4;
    }
    void brokenOverflowChainMarksTheRowDamaged() {
        QFETCH(int, how);
        const auto path = Path(QString("overflow-%1.db").arg(how));
        // Row 2's 6000-byte blob needs a chain of several overflow pages on 1024-byte pages. Rows
        // 1 and 3 fit on the leaf, one on each side of it.
        Exec(path,
             "PRAGMA page_size=1024; CREATE TABLE t(a, b);"
             "INSERT INTO t VALUES (1, 'small'), (2, randomblob(6000)), (3, 'after');");
        // dbstat's overflow paths number the pages along the chain, so chain[0] is the first
        // overflow page and chain.back() the last.
        const auto chain = Query(path,
                                 "SELECT pageno FROM dbstat WHERE name='t' AND "
                                 "pagetype='overflow' ORDER BY path");
        QVERIFY(chain.size() >= 3);
        const int64_t second = std::stoll(chain[1]);
        const int64_t last = std::stoll(chain.back());
        // The next-page value for each `how`: 0 ends the chain, the table's root is a b-tree page,
        // chain[0] loops back to the start, 100000 lies far past the file, and 1 extends the chain
        // beyond the payload.
        const uint32_t pages[] = {0, RootOf(path, "t"), static_cast<uint32_t>(std::stoll(chain[0])),
                                  100000, 1};
        // The first 4 bytes of an overflow page hold the next page number. Cases 0 to 3 rewrite it
        // on the second page; case 4 rewrites it on the last page, whose true link is 0.
        WriteBytes(path, ((how == 4 ? last : second) - 1) * 1024, Be32(pages[how]));

        auto src = OpenFile(path);
        const Walked w = WalkTree(*src, RootOf(path, "t"));
        // The damaged row is still delivered, in its place between its neighbours.
        QCOMPARE(w.rows.size(), size_t{3});
        QVERIFY(w.rows[0].intact && w.rows[2].intact);
        const Row& broken = w.rows[1];
        QVERIFY(!broken.intact);
        QVERIFY2(QString::fromStdString(broken.damage).contains("overflow"), broken.damage.c_str());
        QCOMPARE(broken.columns, size_t{2});
        // With a bad link mid-chain the blob is dropped and only `a` is kept. When only the last
        // link is wrong, every payload byte has already been read, so both values come back, yet
        // the row is still marked not intact.
        QCOMPARE(broken.values.size(), how == 4 ? size_t{2} : size_t{1});  // never a cut blob
        QCOMPARE(w.report.damagedRows, uint64_t{1});
    }

    void truncatedFileLosesThePagesPastItsEnd() {
        const auto path = Path("truncated.db");
        MakeNumbered(path, 3000, 1024);
        const auto expected = NumberedRows(path);
        const auto leaves = LeafPages(path, "t");
        // The cut falls right after the middle leaf, so every page up to it stays whole.
        const int64_t keep = leaves[leaves.size() / 2].page;
        const uint32_t root = RootOf(path, "t");
        // Leaves pages 1..keep, keep * 1024 bytes, in the file.
        QVERIFY(QFile::resize(QString::fromStdString(path), keep * 1024));

        auto src = OpenFile(path);
        QCOMPARE(src->LastPageInFile(), static_cast<uint32_t>(keep));
        // The header still gives the page count from before the cut. Pages between the file's end
        // and that count are what the reader reports as cut off.
        QVERIFY(src->PageCount() > keep);
        const Walked w = WalkTree(*src, root);
        QVERIFY(!w.report.holes.empty());
        // Every hole must carry this exact reason, naming the last page the file still holds.
        const std::string cause = "file cut off after page " + std::to_string(keep);
        for (const Hole& h : w.report.holes) {
            QCOMPARE(h.cause, HoleCause::kCutOff);
            QCOMPARE(h.reason, cause);
            QVERIFY(h.page > keep);
        }
        const auto missing = CheckNumbered(w, expected);
        // Each leaf at or before the cut keeps all its cells, so pages still in the file lose
        // nothing.
        for (const Leaf& l : leaves)
            if (l.page <= keep)
                QVERIFY(std::count_if(w.rows.begin(), w.rows.end(),
                                      [&](const Row& r) { return r.page == l.page; }) == l.cells);
        // Each missing row lies inside some hole's range, so nothing is lost without being
        // reported.
        for (int64_t rowid : missing)
            QVERIFY(std::any_of(w.report.holes.begin(), w.report.holes.end(),
                                [&](const Hole& h) { return Covers(h, rowid); }));
    }

    void unreadablePagesAreHolesAndReadablePiecesAreKept_data() {
        QTest::addColumn<int>("pieceOffset");  // -1: the whole page
        QTest::addColumn<int>("rc");
        // -1 fails the whole page; otherwise 512 bytes fail starting at that offset into the page.
        QTest::newRow("whole page, EIO") << -1 << FaultVfs::kEio;
        QTest::newRow("whole page, other error") << -1 << FaultVfs::kOtherIoError;
        // Offsets into a 4096-byte page: 2048 is the start of the fifth of eight pieces, and 3584
        // is the last piece.
        QTest::newRow("one 512-byte piece, EIO") << 2048 << FaultVfs::kEio;
        QTest::newRow("last piece, EIO") << 3584 << FaultVfs::kEio;
    }
    void unreadablePagesAreHolesAndReadablePiecesAreKept() {
        QFETCH(int, pieceOffset);
        QFETCH(int, rc);
        const QString name = QString("unreadable-%1-%2.db").arg(pieceOffset).arg(rc);
        const auto path = Path(name);
        // 4096-byte pages, so one 512-byte piece is an eighth of a page.
        MakeNumbered(path, 3000, 4096);
        const auto expected = NumberedRows(path);
        const auto leaves = LeafPages(path, "t");
        const Leaf victim = leaves[leaves.size() / 2];
        // Installed before opening, so the reader's file goes through the failing VFS. The walk
        // may read pages after opening, so the VFS is uninstalled only once the walk is done.
        FaultVfs::Install();
        if (pieceOffset < 0)
            FaultVfs::FailPage(name.toStdString(), victim.page, 4096, rc);
        else
            FaultVfs::FailReads(name.toStdString(), (victim.page - 1) * 4096 + pieceOffset, 512,
                                rc);
        auto src = OpenFile(path);
        const Walked w = WalkTree(*src, RootOf(path, "t"));
        // Proves the injected failures were actually met, so the checks below test them.
        QVERIFY(FaultVfs::FailuresServed() > 0);
        FaultVfs::Uninstall();

        QCOMPARE(w.report.holes.size(), size_t{1});
        const Hole& hole = w.report.holes.front();
        QCOMPARE(hole.page, static_cast<uint32_t>(victim.page));
        const auto missing = CheckNumbered(w, expected);
        for (int64_t rowid : missing)
            QVERIFY(Covers(hole, rowid));
        // A fully unreadable page loses all its cells with a fixed reason. A partly readable page
        // continues below.
        if (pieceOffset < 0) {
            QCOMPARE(hole.cause, HoleCause::kUnreadable);
            QCOMPARE(hole.reason, "page " + std::to_string(victim.page) + " unreadable");
            QCOMPARE(static_cast<int64_t>(missing.size()), victim.cells);
            return;
        }
        QCOMPARE(hole.cause, HoleCause::kPartlyUnreadable);
        QVERIFY(!missing.empty());
        // lostCells on the hole and droppedCells on the report both count exactly the rows
        // missing.
        QCOMPARE(hole.lostCells, static_cast<uint32_t>(missing.size()));
        QCOMPARE(w.report.droppedCells, static_cast<uint64_t>(missing.size()));
        // Only 512 of 4096 bytes fail, so the cells in the readable parts are kept and fewer than
        // half are lost.
        QVERIFY(missing.size() < static_cast<size_t>(victim.cells) / 2);  // the rest are kept
        // BadRanges is keyed by page number, with offsets inside the page and an exclusive end.
        // Example: [2048, 2560) for the middle-piece case.
        const auto bad = src->BadRanges().at(static_cast<uint32_t>(victim.page));
        QCOMPARE(bad.size(), size_t{1});
        QCOMPARE(bad[0].begin, static_cast<uint32_t>(pieceOffset));
        QCOMPARE(bad[0].end, static_cast<uint32_t>(pieceOffset + 512));
    }

    void committedWalFramesWinOverTheMainFile_data() {
        // Each damage case targets the WAL's last frame, which belongs to the second commit.
        QTest::addColumn<int>("damage");  // 0 none, 1 bad checksum, 2 torn last frame
        QTest::newRow("whole WAL") << 0;
        QTest::newRow("bad checksum in the last commit") << 1;
        QTest::newRow("torn last frame") << 2;
    }
    void committedWalFramesWinOverTheMainFile() {
        QFETCH(int, damage);
        const auto path = Path(QString("wal-%1.db").arg(damage));
        const auto copy = Path(QString("wal-copy-%1.db").arg(damage));
        // WAL mode persists in the file. It is set before MakeNumbered builds the table with the
        // same 1024-byte pages.
        Exec(path, "PRAGMA page_size=1024; PRAGMA journal_mode=WAL;");
        MakeNumbered(path, 1000, 1024);
        const auto original = NumberedRows(path);

        // One connection stays open across both commits, so no close checkpoints the WAL before
        // the copies are taken.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        auto exec = [db](const char* sql) { QCOMPARE(sqlite3_exec(db, sql, 0, 0, 0), SQLITE_OK); };
        // With auto-checkpoint off, every commit stays as WAL frames. The first commit prefixes
        // even rows with 'first '.
        exec("PRAGMA wal_autocheckpoint=0; UPDATE t SET b = 'first ' || b WHERE a % 2 = 0;");
        const auto firstCommit = NumberedRows(path);
        // One transaction deletes multiples of 3, rewrites rows below 400 and adds rowid 5000. Its
        // frames end the WAL, with its commit frame last.
        exec(
            "BEGIN; DELETE FROM t WHERE a % 3 = 0; UPDATE t SET b = 'second' WHERE a < 400;"
            "INSERT INTO t(rowid, a, b) VALUES (5000, 5000, 'new row'); COMMIT;");
        // NumberedRows opens its own connection, which reads through the WAL, so each map shows
        // the state after one commit.
        const auto secondCommit = NumberedRows(path);
        // The copies are made while `db` is still open. Closing the last connection checkpoints
        // the WAL into the main file, which would leave no stale main file to test against.
        for (const char* suffix : {"", "-wal"})
            QVERIFY(QFile::copy(QString::fromStdString(path + suffix),
                                QString::fromStdString(copy + suffix)));
        sqlite3_close(db);

        const int64_t walSize = QFileInfo(QString::fromStdString(copy + "-wal")).size();
        // A WAL is a 32-byte header followed by frames of a 24-byte frame header plus one page.
        // Example: a walSize of 32 + 10 * 1048 gives 10 frames, the last starting at 32 + 9 * 1048
        // = 9464.
        const int64_t lastFrame = 32 + ((walSize - 32) / (1024 + 24) - 1) * (1024 + 24);
        // One byte changed 500 bytes into the last frame's page breaks that frame's checksum.
        if (damage == 1)
            WriteBytes(copy + "-wal", lastFrame + 24 + 500, Garbage(1, 3));
        // Cutting the file 600 bytes into the last frame leaves that frame torn.
        if (damage == 2)
            QVERIFY(QFile::resize(QString::fromStdString(copy + "-wal"), lastFrame + 600));

        auto src = OpenFile(copy);
        QVERIFY(src->Wal().valid);
        QVERIFY(src->Wal().framesUsed > 0);
        // Frames are ignored exactly when the WAL was damaged.
        QCOMPARE(src->Wal().framesIgnored > 0, damage != 0);
        // The root comes from the undamaged original, whose schema is the same.
        const Walked w = WalkTree(*src, RootOf(path, "t"));
        QVERIFY(w.report.holes.empty());
        // Losing the last frame loses the second transaction's commit frame. The reader must then
        // show the first commit's state whole, never part of the second.
        const auto& want = damage == 0 ? secondCommit : firstCommit;
        QVERIFY(CheckNumbered(w, want).empty());
        QCOMPARE(w.rows.size(), want.size());

        // The main file alone still holds the stale pages.
        auto mainOnly =
            PageSource::Open(std::make_unique<MemoryReader>(ReadAll(copy)), nullptr, nullptr);
        const Walked stale = WalkTree(*mainOnly, RootOf(path, "t"));
        QVERIFY(CheckNumbered(stale, original).empty());
    }

    void hotJournalImagesWinOverTheMainFile() {
        const auto path = Path("journal.db");
        const auto copy = Path("journal-copy.db");
        MakeNumbered(path, 3000, 1024);
        const auto original = NumberedRows(path);
        // A digest of the file before the transaction, to prove below that the copy's main file
        // differs from it.
        const QByteArray before = Digest(QString::fromStdString(path));

        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // A small cache makes SQLite write changed pages into the file mid-transaction.
        QCOMPARE(sqlite3_exec(db,
                              "PRAGMA cache_size=10; BEGIN; UPDATE t SET b = 'changed ' || b;"
                              "INSERT INTO t(rowid, a, b) SELECT a + 10000, a, b FROM t;",
                              0, 0, 0),
                 SQLITE_OK);
        // The copies are taken mid-transaction: the journal holds the original images of changed
        // pages, and the file holds some changed pages, as a crash would leave them.
        for (const char* suffix : {"", "-journal"})
            QVERIFY(QFile::copy(QString::fromStdString(path + suffix),
                                QString::fromStdString(copy + suffix)));
        // Only the original is rolled back, after copying, so the copy keeps its hot journal.
        sqlite3_exec(db, "ROLLBACK", 0, 0, 0);
        sqlite3_close(db);
        // Proves the cache spill wrote changed pages into the main file, so reading it without the
        // journal would give changed rows.
        QVERIFY(Digest(QString::fromStdString(copy)) != before);  // the file was changed

        auto src = OpenFile(copy);
        QVERIFY(src->Journal().valid);
        QVERIFY(src->Journal().records > 0);
        // The INSERT doubled the table and grew the file. The reader must report the journal's
        // page count from before the transaction.
        QCOMPARE(src->PageCount(), src->Journal().originalPageCount);
        const Walked w = WalkTree(*src, RootOf(path, "t"));
        QVERIFY(w.report.holes.empty());
        // Journal images replace the changed pages, so the reader sees exactly the rows as they
        // were before the transaction.
        QVERIFY(CheckNumbered(w, original).empty());
        QCOMPARE(w.rows.size(), original.size());
        // Nothing was written to the files read.
        QVERIFY(QFileInfo::exists(QString::fromStdString(copy + "-journal")));
    }

    // A keyed file is read through the file layer, which decrypts its pages.
    void keyedFilesAreReadThroughTheFileLayer() {
        const auto path = Path("keyed.db");
        QProcess peer;
        // The sqlcipher shell reads the statements from standard input and writes a keyed file of
        // 500 numbered rows.
        peer.start("sqlcipher", {QString::fromStdString(path)});
        peer.write(
            "PRAGMA key='secret'; CREATE TABLE t(a, b);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500)"
            " INSERT INTO t(rowid, a, b) SELECT i, i, printf('row %d ', i) || "
            "substr('abcdefghijklmnopqrstuvwxyz0123456789', 1, i % 37) FROM c;");
        peer.closeWriteChannel();
        // Allows up to 60 seconds for the shell to finish.
        QVERIFY(peer.waitForFinished(60000));
        QCOMPARE(peer.exitCode(), 0);

        using Kind = VfsFileReader::FileKind;
        auto plain = VfsFileReader::Open(path, EnsureFileLayer(), Kind::kMainDatabase);
        QVERIFY(plain);
        // Without a key the pages are ciphertext, and the page source refuses to open them.
        QVERIFY(!PageSource::Open(std::move(plain), nullptr, nullptr));  // ciphertext only

        auto keyed = VfsFileReader::Open(path, EnsureFileLayer(), Kind::kMainDatabase);
        // The key is sent before the page source reads anything, so even page 1 is read decrypted.
        QVERIFY(keyed && keyed->SendPragma("key", "secret"));
        auto src = PageSource::Open(std::move(keyed), nullptr, nullptr);
        QVERIFY(src);
        QVERIFY(src->Header().reservedBytes > 0);  // the cipher's room on every page
        Scan scan(*src);
        // The keyed file holds one table, so its single schema entry gives the root walked below.
        const SchemaReport schema = scan.ReadSchema();
        QCOMPARE(schema.entries.size(), size_t{1});
        std::map<int64_t, std::string> expected;
        // Rebuilds MakeNumbered's texts in C++. Example: i=40 gives "row 40 abc", since 40 % 37 is
        // 3.
        for (int i = 1; i <= 500; ++i)
            expected[i] = "row " + std::to_string(i) + " " +
                          std::string("abcdefghijklmnopqrstuvwxyz0123456789")
                              .substr(0, static_cast<size_t>(i % 37));
        Walked w;
        w.report =
            scan.WalkTable(static_cast<uint32_t>(schema.entries[0].rootPage), [&w](const Row& r) {
                w.rows.push_back(r);
                return true;
            });
        QVERIFY(w.report.holes.empty());
        QVERIFY(CheckNumbered(w, expected).empty());
    }

    void deletedRowsNeverComeBack() {
        const auto path = Path("deleted.db");
        MakeNumbered(path, 3000, 1024);
        // With secure_delete off, deleted bytes stay in the file. The marker update comes first so
        // the deleted cells carry searchable text. Rows 10, 20 and 30 leave free blocks inside
        // surviving leaves, while the run 500..1500 empties whole leaves onto the freelist.
        Exec(path,
             "PRAGMA secure_delete=OFF;"
             "UPDATE t SET b = 'deleted-marker-' || a WHERE a BETWEEN 500 AND 1500 OR a IN "
             "(10, 20, 30);"
             "DELETE FROM t WHERE a BETWEEN 500 AND 1500 OR a IN (10, 20, 30);");
        // Reads the raw file to confirm the deleted markers are still on disk before the reader is
        // tested.
        const QByteArray file = [&] {
            QFile f(QString::fromStdString(path));
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        QVERIFY(file.contains("deleted-marker-20"));   // left in a free block
        QVERIFY(file.contains("deleted-marker-900"));  // left on a free page
        const auto expected = NumberedRows(path);

        auto src = OpenFile(path);
        Scan scan(*src);
        QVERIFY(scan.Freelist().problems.empty());
        // Trunk and leaf pages together are the whole freelist, which is what freelist_count
        // reports.
        QCOMPARE(scan.Freelist().trunks + scan.Freelist().leaves,
                 static_cast<uint32_t>(std::stoul(QueryOne(path, "PRAGMA freelist_count"))));
        // The deleted run must have freed enough whole pages to make the freelist test meaningful.
        QVERIFY(scan.Freelist().leaves > 10);
        std::vector<Row> rows;
        const TreeReport report = scan.WalkTable(RootOf(path, "t"), [&](const Row& r) {
            rows.push_back(r);
            return true;
        });
        QVERIFY(report.holes.empty());
        QCOMPARE(rows.size(), expected.size());
        // Every row returned is a live row, from a page not on the freelist, and none carries the
        // deleted marker text.
        for (const Row& r : rows) {
            QVERIFY(expected.count(r.rowid));
            QVERIFY(!scan.IsFree(r.page));
            QVERIFY(!QString::fromStdString(r.values[1].Text()).startsWith("deleted"));
        }
    }

    void hostilePagesEndQuickly_data() {
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("cause");  // -1: a damaged row instead of a hole
        QTest::addColumn<bool>("rowsLost");
        // Causes are stored as ints because the data columns hold plain ints.
        QTest::newRow("child points at its own page") << 0 << int(HoleCause::kUsedTwice) << true;
        QTest::newRow("child points at its parent") << 1 << int(HoleCause::kUsedTwice) << true;
        // The leaf is read cell by cell: its pointers are whole up to its content area.
        QTest::newRow("cell count 65535") << 2 << int(HoleCause::kDamagedCells) << false;
        QTest::newRow("payload of 2^31 bytes") << 3 << -1 << true;
        QTest::newRow("child is a free page") << 4 << int(HoleCause::kFreePage) << true;
    }
    void hostilePagesEndQuickly() {
        QFETCH(int, how);
        QFETCH(int, cause);
        QFETCH(bool, rowsLost);
        const auto path = Path(QString("hostile-%1.db").arg(how));
        // 30000 rows on 1024-byte pages give a three-level tree. The dropped 5000-byte table then
        // leaves pages on the freelist, so a trunk page exists to point at.
        MakeNumbered(path, 30000, 1024);
        Exec(path,
             "PRAGMA secure_delete=OFF; CREATE TABLE gone(x); INSERT INTO gone "
             "VALUES (randomblob(5000)); DROP TABLE gone;");
        const uint32_t root = RootOf(path, "t");
        const auto interior = Query(path,
                                    "SELECT pageno FROM dbstat WHERE name='t' AND "
                                    "pagetype='internal' AND path<>'/' ORDER BY path");
        // The first non-root interior page in path order, a child of the root.
        const int64_t mid = std::stoll(interior[0]);
        const Leaf leaf = LeafPages(path, "t").front();
        // Reads the header only to find a freelist trunk, then releases the source before the file
        // is rewritten below.
        auto src0 = OpenFile(path);
        const uint32_t freePage = src0->Header().firstFreelistTrunk;
        QVERIFY(freePage != 0);
        src0.reset();
        switch (how) {
            case 0:
                // Offset 8 of an interior page header holds its right-most child pointer. Case 0
                // makes the root its own child, case 1 makes a child point back at the root, and
                // case 4 points it at a freelist trunk.
                WriteBytes(path, (root - 1) * 1024 + 8, Be32(root));
                break;
            case 1:
                WriteBytes(path, (mid - 1) * 1024 + 8, Be32(root));
                break;
            case 2:
                // The cell count at offsets 3 and 4 becomes 65535, far more cell pointers than a
                // 1024-byte page can hold.
                WriteBytes(path, (leaf.page - 1) * 1024 + 3, QByteArray("\xff\xff", 2));
                break;
            case 3: {
                // One cell: payload 2^31, rowid 1, local part, then itself as overflow page.
                QByteArray page(1024, '\0');
                // How much of a 2^31-byte payload stays on a 1024-byte table page before overflow
                // begins.
                const uint32_t local = LocalPayloadSize(uint64_t{1} << 31, 1024, true);
                // Places the cell at the end of the page: 6 bytes of varints, the local part, then
                // a 4-byte overflow page number.
                const int cell = static_cast<int>(1024 - (6 + local + 4));
                // 13 is the table-leaf page type. Bytes 3 and 4 give one cell, bytes 5 and 6 the
                // content start, and bytes 8 and 9 the only cell pointer, both of which point at
                // the cell.
                page[0] = 13;
                page[4] = 1;
                page[5] = static_cast<char>(cell >> 8);
                page[6] = static_cast<char>(cell & 0xff);
                page[8] = static_cast<char>(cell >> 8);
                page[9] = static_cast<char>(cell & 0xff);
                page.replace(cell, 6, QByteArray("\x88\x80\x80\x80\x00\x01", 6));
                // The overflow link names the leaf itself, so following the chain would lead back
                // into a b-tree page.
                page.replace(cell + 6 + static_cast<int>(local), 4,
                             Be32(static_cast<uint32_t>(leaf.page)));
                WriteBytes(path, (leaf.page - 1) * 1024, page);
                break;
            }
            case 4:
                WriteBytes(path, (mid - 1) * 1024 + 8, Be32(freePage));
                break;
        }
        auto src = OpenFile(path);
        const Walked w = WalkTree(*src, root);
        // An oversized payload damages its one row but leaves no hole.
        if (cause < 0) {
            QCOMPARE(w.report.damagedRows, uint64_t{1});
            QVERIFY(w.report.holes.empty());
            return;
        }
        QVERIFY(!w.report.holes.empty());
        QVERIFY(std::any_of(w.report.holes.begin(), w.report.holes.end(),
                            [&](const Hole& h) { return int(h.cause) == cause; }));
        // A cut-off subtree must lose rows. The bad cell count, by contrast, keeps all 30000.
        if (rowsLost)
            QVERIFY(w.rows.size() < 30000);
        else
            QCOMPARE(w.rows.size(), size_t{30000});
    }

    // A walk from a key goes down one path to it: the same rows from there on as the
    // whole walk, the holes past it, and a fraction of the pages.
    void walkFromAKeySkipsWhatLiesBelow() {
        const auto path = Path("walk-from.db");
        // Starts from no file, so MakeNumbered's CREATE TABLE does not meet an existing t.
        QFile::remove(QString::fromStdString(path));
        MakeNumbered(path, 30000, 1024);
        const uint32_t root = RootOf(path, "t");
        const auto leaves = LeafPages(path, "t");
        // Two leaves destroyed, a quarter and three quarters in; rowid i is row i.
        struct Span {
            int64_t page = 0, first = 0, last = 0;
        } low, high;
        // Running rowid of each leaf's first cell. This relies on rowid i being row i and on
        // LeafPages listing the leaves in key order.
        int64_t first = 1;
        for (size_t i = 0; i < leaves.size(); ++i) {
            if (i == leaves.size() / 4)
                low = {leaves[i].page, first, first + leaves[i].cells - 1};
            if (i == 3 * leaves.size() / 4)
                high = {leaves[i].page, first, first + leaves[i].cells - 1};
            first += leaves[i].cells;
        }
        // Both victim leaves are filled with one repeated byte, which is not a valid table page.
        WriteBytes(path, (low.page - 1) * 1024, QByteArray(1024, '\xee'));
        WriteBytes(path, (high.page - 1) * 1024, QByteArray(1024, '\xee'));
        auto src = OpenFile(path);
        const Walked whole = WalkTree(*src, root);
        // 1 walks the whole table, 15000 starts mid-table, 29999 is the next-to-last row, and
        // 40000 lies past the last key.
        for (const int64_t from : {int64_t{1}, int64_t{15000}, int64_t{29999}, int64_t{40000}}) {
            Scan scan(*src);
            std::vector<int64_t> got;
            const TreeReport r = scan.WalkTableFrom(root, from, [&](const Row& row) {
                // Rows below `from` may still come from the leaf the walk starts on, so only rows
                // at or after `from` are compared.
                if (row.rowid >= from)
                    got.push_back(row.rowid);
                return true;
            });
            std::vector<int64_t> want;
            for (const Row& row : whole.rows)
                if (row.rowid >= from)
                    want.push_back(row.rowid);
            // From `from` on, the rows equal the whole walk's rows, in the same order.
            QCOMPARE(got, want);
            // The hole past `from` is met; the one below it only from the first key.
            const auto has = [&](int64_t rowid) {
                return std::any_of(r.holes.begin(), r.holes.end(),
                                   [&](const Hole& h) { return Covers(h, rowid); });
            };
            // The high hole is met exactly when `from` is at or below its first row.
            QCOMPARE(has(high.first), from <= high.first);
            // Starting past the low hole's last row, that hole is never reported. From 29999 on,
            // at most 8 pages are read, only the path to the last leaf. Any later start reads
            // fewer pages than the whole walk.
            if (from > low.last)
                QVERIFY(!has(low.first));
            // Past the last key: the path down to the last leaf alone.
            if (from >= 29999)
                QVERIFY2(r.pages <= 8, std::to_string(r.pages).c_str());
            else if (from > 1)
                QVERIFY(r.pages < whole.report.pages);
        }
    }

    // The estimate behind progress: exact when every leaf fits the budget, close when the
    // leaves are sampled, nothing for a page that is no table's, and bounded on a tree
    // whose child points back at its root.
    void rowEstimatesFollowThePages_data() {
        QTest::addColumn<int>("how");  // 0 healthy, 1 index root, 2 child at its root
        QTest::addColumn<int>("budget");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("exact");
        // A budget of 2048 covers every leaf of this table. A budget of 8 forces sampling.
        QTest::newRow("every leaf read") << 0 << 2048 << true << true;
        QTest::newRow("leaves sampled") << 0 << 8 << true << false;
        QTest::newRow("an index's root") << 1 << 2048 << false << false;
        QTest::newRow("a child at its root") << 2 << 2048 << true << false;
    }
    void rowEstimatesFollowThePages() {
        QFETCH(int, how);
        QFETCH(int, budget);
        QFETCH(bool, known);
        QFETCH(bool, exact);
        const auto path = Path(QString("estimate-%1.db").arg(how));
        QFile::remove(QString::fromStdString(path));
        MakeNumbered(path, 30000, 1024);
        // The index gives case 1 a root that belongs to no table.
        Exec(path, "CREATE INDEX tb ON t(b);");
        uint32_t root = RootOf(path, how == 1 ? "tb" : "t");
        // Makes the root's right-most child pointer name the root itself.
        if (how == 2)
            WriteBytes(path, (root - 1) * 1024 + 8, Be32(root));
        auto src = OpenFile(path);
        const RowEstimate e = EstimateRows(*src, root, static_cast<size_t>(budget));
        QCOMPARE(e.known, known);
        QCOMPARE(e.exact, exact);
        if (!known)
            return;
        if (exact)
            QCOMPARE(e.rows, int64_t{30000});
        else if (how == 0)
            QVERIFY2(e.rows > 25500 && e.rows < 34500, std::to_string(e.rows).c_str());
        else
            QVERIFY(e.rows < 30000);  // the subtree at the root is counted once at most
    }

    // Records whose header claims more than any record holds: serial types whose sizes
    // wrap round 2^64 to exactly the payload's size, and a header larger than SQLite
    // accepts. Each is refused whole by every decoder, never read past its bytes.
    void recordsThatClaimTooMuchAreRefused_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("valid");
        const QByteArray huge("\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 9);  // 2^63-7 bytes
        // 2 * (2^63 - 7) + 18 wraps to the 4 bytes of the body.
        QTest::newRow("sizes wrap to the payload")
            << (QByteArray("\x14") + huge + huge + "\x30" + QByteArray("abcd")) << false;
        QByteArray big;  // a 100,000-byte header of NULLs: larger than any real record's
        big += QByteArray("\x86\x8d\x20", 3);
        big += QByteArray(100000 - 3, '\0');
        QTest::newRow("header past 98,307 bytes") << big << false;
        QTest::newRow("a plain record") << QByteArray("\x03\x01\x17\x07hello", 9) << true;
    }
    void recordsThatClaimTooMuchAreRefused() {
        QFETCH(QByteArray, payload);
        QFETCH(bool, valid);
        const auto* p = reinterpret_cast<const uint8_t*>(payload.constData());
        const auto n = static_cast<size_t>(payload.size());
        std::vector<Value> values;
        std::vector<uint64_t> types;
        // All three decoders must agree on the verdict: the full decode, the types-only read, and
        // the prefix decode, which returns nonzero on success.
        QCOMPARE(DecodeRecord(p, n, TextEncoding::kUtf8, values), valid);
        QCOMPARE(ReadRecordTypes(p, n, n, types), valid);
        QCOMPARE(DecodeRecordPrefix(p, n, n, TextEncoding::kUtf8, values) != 0, valid);
        if (valid) {
            // The plain record decodes to the integer 7 and the text "hello".
            QCOMPARE(values.size(), size_t{2});
            QCOMPARE(values[0].integer, int64_t{7});
            QCOMPARE(values[1].Text(), std::string("hello"));
        }
    }

    // A walk decodes every row into the same values, reusing their buffers: each record,
    // decoded right after others of other shapes, kinds and encodings, gives exactly what
    // a decode into new values gives (nothing left over from the one before).
    void recordsDecodedOverOthersAreDecodedAlike() {
        // A record of (serial type, body bytes) fields; types below 128 fit one byte.
        const auto record = [](const std::vector<std::pair<int, QByteArray>>& fields) {
            QByteArray header, body;
            for (const auto& [type, bytes] : fields) {
                header += char(type);
                body += bytes;
            }
            return QByteArray(1, char(header.size() + 1)) + header + body;
        };
        const QByteArray longText(40, 'x');
        const QByteArray utf16("h\0i\0", 4);
        struct Case {
            const char* name;
            QByteArray payload;
            TextEncoding encoding;
        };
        // Serial types N of 12 or more are a blob of (N - 12) / 2 bytes when N is even and a text
        // of (N - 13) / 2 bytes when N is odd. So 13 + 2 * 40 is a 40-byte text and 12 + 2 * 3 a
        // 3-byte blob; 1 is a one-byte integer, 7 an 8-byte real, and 0 is NULL. Each case decodes
        // over the last: for example, the UTF-16 text lands in a Value that held 40 bytes of
        // UTF-8.
        const std::vector<Case> cases = {
            {"five fields, a long text",
             record({{13 + 2 * 40, longText},
                     {1, QByteArray(1, 7)},
                     {7, QByteArray(8, '\x40')},
                     {0, {}},
                     {12 + 2 * 3, "abc"}}),
             TextEncoding::kUtf8},
            {"UTF-16 text over them", record({{13 + 2 * 4, utf16}}), TextEncoding::kUtf16le},
            {"a blob where the text was", record({{12 + 2 * 4, "blob"}, {9, {}}}),
             TextEncoding::kUtf16le},
            {"a refused record", QByteArray("\x03\x0a\x01\x05", 4), TextEncoding::kUtf8},
            {"integers after the refusal", record({{8, {}}, {2, QByteArray("\xff\xfe", 2)}}),
             TextEncoding::kUtf8},
            {"NULL and a short text", record({{0, {}}, {13 + 2 * 2, "hi"}, {13, {}}}),
             TextEncoding::kUtf8},
            {"no fields", record({}), TextEncoding::kUtf8},
            {"the long text again", record({{13 + 2 * 40, longText}}), TextEncoding::kUtf8},
        };
        std::vector<Value> reused;
        for (const Case& c : cases) {
            const auto* p = reinterpret_cast<const uint8_t*>(c.payload.constData());
            const auto n = static_cast<size_t>(c.payload.size());
            std::vector<Value> fresh;
            std::string whyFresh, whyReused;
            // A new vector each time gives the baseline that the reused vector must match.
            const bool ok = DecodeRecord(p, n, c.encoding, fresh, &whyFresh);
            QCOMPARE(DecodeRecord(p, n, c.encoding, reused, &whyReused), ok);
            // The refusal reason must match as well as the verdict.
            QCOMPARE(whyReused, whyFresh);
            QCOMPARE(reused.size(), fresh.size());
            for (size_t i = 0; i < fresh.size(); ++i) {
                const Value& a = reused[i];
                const Value& b = fresh[i];
                // Every part of the Value is compared, including utf8 and converted, which a
                // reused Value could keep from the record before.
                QVERIFY2(a.type == b.type && a.integer == b.integer &&
                             std::memcmp(&a.real, &b.real, sizeof a.real) == 0 &&
                             a.bytes == b.bytes && a.utf8 == b.utf8 && a.converted == b.converted,
                         (std::string(c.name) + ", field " + std::to_string(i)).c_str());
            }
        }
    }

    // A header claiming 2^31 - 2 pages on a file of a few: the walks over every page go
    // by what the file holds, and the claim only makes pages past its end cut off.
    void pageCountClaimsAreBoundedByTheFile() {
        const auto path = Path("claim.db");
        MakeNumbered(path, 3000, 1024);
        const uint32_t root = RootOf(path, "t");
        // The number of 1024-byte pages the file really holds.
        const auto size = static_cast<uint32_t>(ReadAll(path).size() / 1024);
        // Copies the 4 bytes at offset 24, the header's change counter.
        QByteArray counter =
            QByteArray(reinterpret_cast<const char*>(ReadAll(path).data()) + 24, 4);
        // Offset 28 is the header's page count, here claimed as 2^31 - 2.
        WriteBytes(path, 28, Be32(2147483646u));
        // The page count at offset 28 is trusted only when the value at offset 92 equals the
        // change counter. Copying the counter there makes the claim count.
        WriteBytes(path, 92, counter);  // the claim counts as valid
        auto src = OpenFile(path);
        QCOMPARE(src->PageCount(), 2147483646u);
        QCOMPARE(src->PagesWithData(), size);
        uint32_t visited = 0;
        // NextPageWithData visits pages that hold data and returns 0 after the last, so the loop
        // counts the file's pages, not the claim.
        for (uint32_t p = src->NextPageWithData(0); p != 0; p = src->NextPageWithData(p))
            ++visited;
        QCOMPARE(visited, size);
        // The first page past the file's end is reported as cut off, not read.
        QCOMPARE(src->Fetch(size + 1)->status, PageStatus::kCutOff);
        const Walked w = WalkTree(*src, root);
        QCOMPARE(w.rows.size(), size_t{3000});
        Scan scan(*src);
        const OrphanPlan plan = PlanOrphans(scan, *src, {}, {});
        QVERIFY(plan.orphanLeaves > 0);  // every leaf of t, no tree walked in this scan
    }

    // A header whose only fault is its page-size field: the pages tell the true size, and
    // a header the pages agree with is kept as it is.
    void pageSizeFieldIsCheckedAgainstThePages_data() {
        QTest::addColumn<int>("field");  // the raw two bytes at offset 16
        QTest::addColumn<int>("verdict");
        // The true size must give a valid header. For any other field the probe assumes a size
        // from the pages themselves. In the format, a field of 1 stands for 65536.
        QTest::newRow("true size") << 4096 << int(HeaderProbe::Verdict::kHeaderValid);
        QTest::newRow("65536") << 1 << int(HeaderProbe::Verdict::kAssumed);
        QTest::newRow("512") << 512 << int(HeaderProbe::Verdict::kAssumed);
        QTest::newRow("1024") << 1024 << int(HeaderProbe::Verdict::kAssumed);
        QTest::newRow("8192") << 8192 << int(HeaderProbe::Verdict::kAssumed);
    }
    void pageSizeFieldIsCheckedAgainstThePages() {
        QFETCH(int, field);
        QFETCH(int, verdict);
        const auto path = Path(QString("pagesize-%1.db").arg(field));
        MakeNumbered(path, 2000, 4096);
        const uint32_t root = RootOf(path, "t");
        // Two bytes, big-endian, at offset 16. Example: 8192 writes 0x20 then 0x00.
        WriteBytes(path, 16, QByteArray(1, static_cast<char>(field >> 8)) + char(field & 0xff));
        std::string error;
        auto reader = VfsFileReader::Open(path, EnsureFileLayer(),
                                          VfsFileReader::FileKind::kMainDatabase, &error);
        QVERIFY2(reader, error.c_str());
        const HeaderProbe probe = ProbeHeader(*reader);
        QCOMPARE(int(probe.verdict), verdict);
        // Whatever the field says, the probe finds the pages' true size of 4096.
        QCOMPARE(probe.pageSize, 4096u);
        // probe.Options() carries the probed size into the page source, so the walk reads all 2000
        // rows.
        auto src = PageSource::OpenPath(path, EnsureFileLayer(), probe.Options(), &error);
        QVERIFY2(src, error.c_str());
        const Walked w = WalkTree(*src, root);
        QCOMPARE(w.rows.size(), size_t{2000});
    }

    // Random damage to a small file, walked in every way the schema allows. Fixed seeds;
    // run it under the sanitizers for memory errors.
    void randomDamageNeverCrashes() {
        const auto path = Path("fuzz.db");
        // 512-byte pages with auto-vacuum, so pointer-map pages appear. Every tenth row of `a` has
        // a blob of over 1500 bytes on overflow pages. There is an index, a WITHOUT ROWID table
        // with blobs up to 600 bytes, and deletion of every seventh row to leave free space.
        Exec(path,
             "PRAGMA page_size=512; PRAGMA auto_vacuum=FULL;"
             "CREATE TABLE a(x INTEGER PRIMARY KEY, y, z);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<120)"
             " INSERT INTO a SELECT i, printf('text %d', i), CASE WHEN i % 10 = 0 THEN "
             " CAST(printf('%.*c', 1500 + i, 'b') AS BLOB) ELSE i * 0.5 END FROM c;"
             "CREATE INDEX a_y ON a(y);"
             "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<60)"
             " INSERT INTO w SELECT printf('k%03d', i), CAST(printf('%.*c', i * 10, 'v') AS BLOB) "
             "FROM c;"
             "DELETE FROM a WHERE x % 7 = 0;");
        const std::vector<uint8_t> original = ReadAll(path);
        // A fixed seed makes every run apply the same damage, so any crash repeats.
        std::mt19937 rng(20240611);
        uint64_t rows = 0, holes = 0;
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> bytes = original;
            // Each round damages between 1 and 12 spots.
            const int spots = 1 + static_cast<int>(rng() % 12);
            for (int k = 0; k < spots; ++k) {
                const size_t at = rng() % bytes.size();
                // Every third spot gets up to 64 random bytes and the others up to 4. Bytes that
                // would fall past the end of the file are not written.
                const size_t len = 1 + rng() % (k % 3 == 0 ? 64 : 4);
                for (size_t b = 0; b < len && at + b < bytes.size(); ++b)
                    bytes[at + b] = static_cast<uint8_t>(rng());
            }
            // Every thirteenth round (12, 25, and so on) also cuts the file to a random length,
            // possibly zero.
            if (round % 13 == 12)
                bytes.resize(rng() % bytes.size());
            // The damaged bytes live only in memory; nothing on disk changes between rounds.
            auto src =
                PageSource::Open(std::make_unique<MemoryReader>(std::move(bytes)), nullptr, nullptr,
                                 PageSourceOptions{16, 512, 0, TextEncoding::kUtf8});
            // Opening must succeed for every damaged copy, even one cut to nothing.
            QVERIFY(src);
            Scan scan(*src);
            const SchemaReport schema = scan.ReadSchema();
            auto visit = [&](const Row& r) {
                // Rows that cannot exist end the run: a page outside 1..PageCount, or an intact
                // row whose value count differs from its column count.
                if (r.page == 0 || r.page > src->PageCount() ||
                    (r.intact && r.values.size() != r.columns))
                    qFatal("round %d: a row that cannot be", round);
                ++rows;
                return true;
            };
            for (const SchemaEntry& e : schema.entries) {
                // Damaged schema text can give any root number, so roots outside 1..100000 are
                // skipped.
                if (e.rootPage <= 0 || e.rootPage > 100000)
                    continue;
                // WITHOUT ROWID tables are index b-trees and are walked as indexes, as are indexes
                // themselves. Only ordinary tables take the table walk.
                const bool table = e.type == "table" && e.sql.find("WITHOUT") == std::string::npos;
                const auto root = static_cast<uint32_t>(e.rootPage);
                holes += (table ? scan.WalkTable(root, visit) : scan.WalkIndex(root, visit))
                             .holes.size();
            }
            // Every page as a root of either kind, in a fresh scan.
            Scan any(*src);
            // Walks the first 64 pages, or fewer in a short file, as roots of both kinds. A fresh
            // scan is used, so none of these pages has already been seen by the schema walks.
            for (uint32_t p = 1; p <= std::min<uint32_t>(src->PageCount(), 64); ++p) {
                any.WalkTable(p, visit);
                any.WalkIndex(p, visit);
            }
        }
        // Over 300 rounds some rows must be read and some holes found, which shows the damage
        // reached the trees and the walks still ran.
        QVERIFY(rows > 0);
        QVERIFY(holes > 0);
    }
};

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestPages)
#include "test_pages.moc"

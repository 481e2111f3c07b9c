/*
 * Builds damaged SQLite files for salvage tests in three steps. SQL run through Exec (or the -wal
 * and -journal builders) creates a healthy database, SaveHealthy stores it, and then bytes of the
 * file, its -wal or its -journal are overwritten in place. Offsets come from the healthy file's
 * own pages via FindRow, PagesOf, RootOf and dbstat. Every maker calls SaveHealthy after its SQL
 * and before its first Patch, WritePage or Append, so the saved copy is what a sound salvage
 * should return. A layout other than the one a maker counts on ends in Fail, which throws
 * std::runtime_error.
 */
#include "Hostile.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace rowmender::testing::hostile {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

std::string N(uint64_t n) {
    return std::to_string(n);
}

// A recursive series c(i) = 1..n, to be followed by an INSERT ... SELECT ... FROM c.
std::string Series(uint32_t n) {
    // The counter stops at n, so a following INSERT ... SELECT FROM c inserts exactly n rows, with
    // i running from 1 to n.
    return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" + N(n) + ") ";
}

// A second table that no damage touches: it must always come back whole.
std::string Bystander(uint32_t rows) {
    // Most makers append this table, and their damage never targets u.
    return "CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT);" + Series(rows) +
           "INSERT INTO u SELECT i, 'bystander ' || i FROM c;";
}

uint32_t PageCount(const std::string& path) {
    // Reads the healthy file's size in pages through SQLite, so pages appended after it are
    // numbered from this value plus one.
    return static_cast<uint32_t>(Sql(path).Int("PRAGMA page_count;"));
}

int64_t At(uint32_t pageSize, uint32_t page) {
    // Byte offset of a 1-based page: with 4096-byte pages, page 3 starts at 8192.
    return int64_t{page - 1} * pageSize;
}

// A table leaf page holding `cells` (whole cells, rowids rising), packed at its end.
Bytes LeafPage(uint32_t pageSize, const std::vector<Bytes>& cells) {
    // The page starts all zero, so the first-free-block offset and the fragmented-byte count stay
    // 0. Byte 0 gets 0x0d, the table-leaf type of the file format.
    Bytes page(pageSize, '\0');
    size_t top = pageSize;
    page[0] = 0x0d;
    Put16(page, 3, static_cast<uint16_t>(cells.size()));
    for (size_t i = 0; i < cells.size(); ++i) {
        // Cells are packed downward from the page end in the given order, and pointer i, at offset
        // 8 + 2i, records where cell i landed.
        top -= cells[i].size();
        page.replace(top, cells[i].size(), cells[i]);
        Put16(page, 8 + 2 * i, static_cast<uint16_t>(top));
    }
    // The check runs after packing: it rejects cells whose pointer array would reach into the
    // packed content.
    if (8 + 2 * cells.size() > top)
        Fail("cells do not fit one page");
    // The file format reads a content start of 0 as 65536, so a full 65536-byte page stores 0
    // instead of a value that would wrap to 0 anyway.
    Put16(page, 5, static_cast<uint16_t>(top == 65536 ? 0 : top));
    return page;
}

// Interior pages of a table one level below its root, in key order.
std::vector<uint32_t> InteriorBelowRoot(const std::string& path, const std::string& table) {
    std::vector<uint32_t> pages;
    // dbstat paths grow by four characters per level, so a path of length 5 marks a child of the
    // root. Ordering by path keeps them in key order.
    for (int64_t p : Sql(path).Ints("SELECT pageno FROM dbstat WHERE name='" + table +
                                    "' AND pagetype='internal' AND length(path)=5 ORDER BY path;"))
        pages.push_back(static_cast<uint32_t>(p));
    // Fewer than three pages one level below the root means the table is too shallow for a middle
    // interior page to exist.
    if (pages.size() < 3)
        Fail(table + " needs a tree of three levels");
    return pages;
}

// A table of three levels: 5000 rows of about 80 bytes on 1024-byte pages.
std::string ThreeLevels(const std::string& table) {
    return "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, name TEXT, n INT);" + Series(5000) +
           "INSERT INTO " + table + " SELECT i, printf('" + table +
           " %06d %.*c', i, 60, 'x'), i * 3 FROM c;";
}

void RequireInteriorPageOne(const std::string& path) {
    // A count of 1 means page 1 is an interior page, so the schema spans several pages. Destroying
    // page 1 then loses only the schema's top, not its leaves.
    if (Sql(path).Int("SELECT count(*) FROM dbstat WHERE pageno=1 AND pagetype='internal';") != 1)
        Fail("the schema needs more than page 1");
}

// The setup of the databases with a -wal or a hot -journal.
std::string LoggedSetup() {
    // 2000 rows of over 100 bytes each on 4096-byte pages give the logged transaction many pages
    // to touch.
    return "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" + Series(2000) +
           "INSERT INTO t SELECT i, printf('%.*c', 100, 'v') || i FROM c;" + Bystander(300);
}

void MakeJournalled(const std::string& path, const std::string& healthy) {
    // The update rewrites every row of t and the delete halves u, so the -journal holds many
    // pages. SaveHealthy runs after MakeHotJournalInput.
    MakeHotJournalInput(path, LoggedSetup(),
                        "UPDATE t SET v = upper(v) || id; DELETE FROM u WHERE k % 2 = 0;");
    SaveHealthy(path, healthy);
}

}  // namespace

Bytes Noise(size_t size, unsigned seed) {
    // A fixed mt19937 seed makes every run write the same bytes. Only the low 8 bits of each draw
    // are kept.
    std::mt19937 rng(seed);
    Bytes b(size, '\0');
    for (char& c : b)
        c = static_cast<char>(rng() & 0xff);
    return b;
}

Made SerialSizesWrap(const std::string& path, const std::string& healthy) {
    Exec(path,
         "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT, "
         "c TEXT);" +
             Series(300) +
             "INSERT INTO t SELECT i, printf('%.*c', 100, 'a'), 'b' || i, NULL FROM c;" +
             Bystander(100));
    SaveHealthy(path, healthy);
    // Row 150 lies in the middle of t's 300 rows. Its cell gives the page, the payload offset and
    // the payload size to rewrite.
    const Located at = FindRow(path, "t", 150);
    const uint64_t size = at.cell.payload;
    // A 9-byte varint encodes all 64 bits. The value is odd and at least 13, so it reads as text.
    const uint64_t huge = ~uint64_t{0};  // text of (2^64 - 13) / 2 = 2^63 - 7 bytes
    for (size_t typeBytes = 1; typeBytes <= 3; ++typeBytes) {
        // The record header holds the header-size byte, serial type 0 for the NULL id, two 9-byte
        // huge types and a third type of typeBytes bytes.
        const uint64_t header = 1 + 1 + 9 + 9 + typeBytes;
        const uint64_t body = size - header;
        const Bytes third = Varint(13 + 2 * (body + 14));  // twice 2^63 - 7 wraps to -14
        // The third type's varint length changes the header and therefore the body, so each width
        // from 1 to 3 is tried. For a payload of 110: width 1 gives body 89 and type 219, which
        // takes 2 bytes, so it is skipped. Width 2 gives body 88 and type 217, which takes 2
        // bytes, so it fits.
        if (third.size() != typeBytes)
            continue;
        // The new record exactly replaces the old payload: header bytes plus body bytes equal the
        // payload size, and the body is filled with 'x'.
        Patch(path, At(PageSizeOf(path), at.page) + static_cast<int64_t>(at.cell.payloadAt),
              Varint(header) + Bytes(1, '\0') + Varint(huge) + Varint(huge) + third +
                  Bytes(body, 'x'));
        return {
            "row 150 of t: two serial types of 2^63-7 bytes each, their sum wrapping to "
            "the payload's size",
            {{"t", {150}}},
            {},
            {}};
    }
    Fail("no record layout fits the payload");
}

Made HugeRecordHeader(const std::string& path, const std::string& healthy, uint32_t columns) {
    // Only row 50 holds zeroblob(columns), a BLOB of `columns` zero bytes. Its zero bytes later
    // become serial types.
    Exec(path, "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);" +
                   Series(100) + "INSERT INTO t SELECT i, CASE WHEN i = 50 THEN zeroblob(" +
                   N(columns) + ") ELSE 'v' || i END FROM c;" + Bystander(100));
    SaveHealthy(path, healthy);
    const Located at = FindRow(path, "t", 50);
    const uint32_t pageSize = PageSizeOf(path);
    uint64_t header = 0;
    // Reads the record's header-size varint from the start of row 50's payload on its page.
    ReadVarint(ReadPage(path, pageSize, at.page), at.cell.payloadAt, header);
    const Bytes size = Varint(at.cell.payload);
    // The payload must be exactly the header plus the blob, and the payload-size varint must fit
    // inside the old header for the patch to stay in place.
    if (at.cell.payload != header + columns || size.size() > header)
        Fail("row 50 of t is not laid out as expected");
    // The whole payload becomes the header: the blob's zero bytes are NULL serial types.
    Patch(path, At(pageSize, at.page) + static_cast<int64_t>(at.cell.payloadAt),
          size + Bytes(header - size.size(), '\0'));
    // The payload-size varint itself takes the first bytes of the header, so that many fewer bytes
    // name columns.
    return {"row 50 of t: a record header of " + N(at.cell.payload) + " bytes naming " +
                N(at.cell.payload - size.size()) + " NULL columns",
            {{"t", {50}}},
            {},
            {}};
}

Made HeaderPageCount(const std::string& path, const std::string& healthy) {
    Exec(path, "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                   Series(300) + "INSERT INTO t SELECT i, 'row ' || i FROM c;" + Bystander(100));
    SaveHealthy(path, healthy);
    // kHugePage is far past the file's real size of a few pages.
    SetHeaderPageCount(path, kHugePage);
    return {"the header's page count says 2^31-2 pages, valid by the change counter", {}, {}, {}};
}

Made WalHugeClaim(const std::string& path, const std::string& healthy, bool framePage) {
    MakeWalInput(path,
                 "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                     Series(300) + "INSERT INTO t SELECT i, 'row ' || i FROM c;" + Bystander(100),
                 Series(200) + "INSERT INTO t SELECT 1000 + i, 'in the log ' || i FROM c;" +
                     "UPDATE t SET v = v || '!' WHERE id % 5 = 0;");
    SaveHealthy(path, healthy);
    const std::string walPath = path + "-wal";
    const uint32_t pageSize = PageSizeOf(path);
    if (framePage) {
        // kHugePage is passed both as the frame's page and as its second argument, and the frame
        // carries a zero-filled page.
        AppendWalFrame(walPath, kHugePage, kHugePage, Bytes(pageSize, '\0'));
        return {"the -wal ends with a valid commit frame for page 2^31-2", {}, {}, {}};
    }
    Bytes wal = ReadAll(walPath);
    // Each -wal frame has a 24-byte frame header before its page, after the 32-byte -wal header.
    const size_t frame = 24 + pageSize;
    // Offset of the last whole frame: with 4096-byte pages and 3 frames, 32 + 3 × 4120 = 12392
    // bytes, so last = 32 + 2 × 4120 = 8272.
    const size_t last = 32 + ((wal.size() - 32) / frame - 1) * frame;
    // Bytes 4 to 7 of a frame header hold the database size after a commit, and 0 on frames that
    // do not commit.
    if (wal.size() < 32 + frame || Get32(wal, last + 4) == 0)
        Fail("the -wal does not end with a commit");
    Put32(wal, last + 4, kHugePage);
    WriteAll(walPath, wal);
    // The size changes after the checksums were computed, so ResealWal runs after WriteAll.
    ResealWal(walPath);
    return {"the -wal's last commit frame, checksums valid, says 2^31-2 pages", {}, {}, {}};
}

Made JournalRecordPage(const std::string& path, const std::string& healthy, uint32_t page) {
    MakeJournalled(path, healthy);
    // The appended record carries a zero-filled page of the database's page size.
    AppendJournalRecord(path + "-journal", page, Bytes(PageSizeOf(path), '\0'));
    return {"the hot -journal ends with a valid record for page " + N(page), {}, {}, {}};
}

Made JournalOriginalSize(const std::string& path, const std::string& healthy) {
    MakeJournalled(path, healthy);
    // Offset 16 of a rollback-journal header holds the database size in pages before the
    // transaction.
    Patch(path + "-journal", 16, Be32(kHugePage));
    return {"the hot -journal's header says the database had 2^31-2 pages", {}, {}, {}};
}

Made PageSizeField(const std::string& path, const std::string& healthy, uint32_t claimed) {
    // Three tables, one of them WITHOUT ROWID, plus an index, so the wrong page size misleads
    // readers of several b-tree kinds.
    Exec(path, "PRAGMA page_size=4096; CREATE TABLE a(id INTEGER PRIMARY KEY, name TEXT, n INT);" +
                   Series(2000) + "INSERT INTO a SELECT i, printf('name %d', i), i * 3 FROM c;" +
                   "CREATE INDEX a_name ON a(name); CREATE TABLE b(x REAL, y BLOB);" + Series(500) +
                   "INSERT INTO b SELECT i / 7.0, CAST(printf('blob %d', i) AS BLOB) FROM c;" +
                   "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;" + Series(300) +
                   "INSERT INTO w SELECT printf('key %04d', i), i FROM c;");
    SaveHealthy(path, healthy);
    Bytes field(2, '\0');
    // The file format stores a page size of 65536 as 1. Other values go in unchanged and keep only
    // their low 16 bits.
    Put16(field, 0, static_cast<uint16_t>(claimed == 65536 ? 1 : claimed));
    // Offset 16 is the page size field. Only it changes; the pages stay 4096 bytes.
    Patch(path, 16, field);
    return {"the header's page size field says " + N(claimed) + " on 4096-byte pages", {}, {}, {}};
}

Made SchemaCellsSharingChain(const std::string& path, const std::string& healthy, uint32_t cells,
                             uint32_t chainBytes) {
    constexpr uint32_t kPage = 4096;
    // An overflow page keeps its first 4 bytes for the next-page number, so it carries kPage - 4
    // payload bytes.
    const size_t least = MinLocal(kPage), perPage = kPage - 4;
    // At least one overflow page is made. For example, chainBytes 10000 gives chain = 2 and a
    // payload of least + 8184.
    const uint64_t chain = std::max<uint64_t>(1, chainBytes / perPage);
    const uint64_t payload = least + chain * perPage;  // spills exactly `chain` full pages
    // big(b TEXT) has no rowid alias, so its record is a header-size byte, the text serial type,
    // and the text itself.
    const uint64_t text = payload - 1 - Varint(13 + 2 * payload).size();
    std::string sql = "PRAGMA page_size=4096; BEGIN;";
    for (int i = 0; i < 60; ++i) {
        const std::string t = "shelf_" + N(static_cast<uint64_t>(i));
        sql += "CREATE TABLE " + t +
               "(id INTEGER PRIMARY KEY, label TEXT NOT NULL DEFAULT 'an unnamed shelf',"
               " amount REAL CHECK (amount >= 0), note TEXT COLLATE NOCASE,"
               " tag TEXT DEFAULT 'plain' CHECK (length(tag) < 40), stamp INTEGER);" +
               Series(3) + "INSERT INTO " + t + "(label, amount, stamp) SELECT '" + t +
               " ' || i, i / 4.0, i * 1000 FROM c;";
    }
    Exec(path, sql + "CREATE TABLE big(b TEXT); INSERT INTO big VALUES (printf('%.*c', " + N(text) +
                   ", ' ')); COMMIT;");
    RequireInteriorPageOne(path);
    const Located big = FindRow(path, "big", 1);
    // The value must keep exactly `least` bytes on its leaf and fill `chain` overflow pages, so
    // any cell with this payload size continues exactly into big's chain.
    if (big.cell.payload != payload || big.cell.local != least)
        Fail("big's value does not fill its overflow pages");
    SaveHealthy(path, healthy);

    const uint32_t base = PageCount(path);
    // Decoy cell: payload size varint, rowid varint (rowids never exceed `cells`), local payload,
    // and a 4-byte overflow page number.
    const size_t cellSize = Varint(payload).size() + Varint(cells).size() + least + 4;
    // Each leaf has an 8-byte header and a 2-byte pointer per cell.
    const size_t perLeaf = (kPage - 8) / (cellSize + 2);
    const auto leaves = static_cast<uint32_t>((cells + perLeaf - 1) / perLeaf);
    // The decoy leaves go to pages base+1 through base+leaves, and the zeroed page appended after
    // them becomes the decoys' root.
    const uint32_t root = base + leaves + 1;  // a blank page: the decoys' root
    Bytes pages;
    std::vector<Bytes> onPage;
    for (uint32_t k = 1; k <= cells; ++k) {
        const std::string name = "decoy_" + N(k);
        // Header: its size, 'table', name, tbl_name, a 4-byte root page, the statement.
        const uint64_t sqlSize = payload - 9 - 5 - 2 * name.size() - 4;
        // Serial type 23 is text of 5 bytes and 4 is a 4-byte integer. Five one-byte fields need
        // the statement's type to take four varint bytes, which holds for values from 2^21 through
        // 2^28 - 1. That happens only when the chain is about a megabyte or more.
        Bytes head = Bytes(1, 9) + Bytes(1, 23) + Varint(13 + 2 * name.size()) +
                     Varint(13 + 2 * name.size()) + Bytes(1, 4) + Varint(13 + 2 * sqlSize);
        if (head.size() != 9)
            Fail("a decoy's record header is not 9 bytes");
        Bytes local = head + "table" + name + name + Be32(root) + "CREATE TABLE " + name + "(a)";
        // The statement's remaining bytes are read from big's overflow chain, whose bytes are all
        // spaces, so each decoy reads as a CREATE TABLE followed by spaces.
        local.resize(least, ' ');  // the statement goes on with the chain's spaces
        onPage.push_back(Varint(payload) + Varint(k) + local + Be32(big.cell.overflow));
        // A leaf is written each time it holds perLeaf cells, and once more for the remaining
        // cells after the last decoy.
        if (onPage.size() == perLeaf || k == cells) {
            pages += LeafPage(kPage, onPage);
            onPage.clear();
        }
    }
    Append(path, pages + Bytes(kPage, '\0'));
    // The page count is set to the blank root page, so every appended page lies within the file's
    // claimed size.
    SetHeaderPageCount(path, root);
    // Offsets 100 to 4095 of page 1 are replaced with noise, which keeps the 100-byte file header.
    Patch(path, 100, Noise(kPage - 100, 5));
    return {"page 1 destroyed; " + N(cells) + " schema-shaped cells on " + N(leaves) +
                " pages share one overflow chain of " + N(chain) + " pages",
            {},
            {},
            {}};
}

Made LoneOrphanLeaves(const std::string& path, const std::string& healthy, uint32_t leaves) {
    // About four rows of over 95 bytes fit a 512-byte page. t has no rowid alias, so its rows are
    // the salvage's only content.
    Exec(path, "PRAGMA page_size=512; CREATE TABLE t(a INT, v TEXT);" + Series(leaves * 4) +
                   "INSERT INTO t SELECT i * 7, printf('%.*c', 95, 'o') || i FROM c;");
    const std::vector<uint32_t> interior = PagesOf(path, "t", "internal");
    const size_t found = PagesOf(path, "t", "leaf").size();
    // Accepts a leaf count from `leaves` up to 10% more, since the exact number depends on how
    // SQLite splits pages.
    if (found < leaves || found > leaves + leaves / 10)
        Fail("t has " + N(found) + " leaves");
    SaveHealthy(path, healthy);
    // With a single table, the schema lies on page 1, so zeroing it past the header removes t's
    // definition.
    Patch(path, 100, Bytes(512 - 100, '\0'));
    // Zeroing every interior page leaves each leaf with no parent.
    for (uint32_t p : interior)
        WritePage(path, 512, p, Bytes(512, '\0'));
    return {"the schema and t's " + N(interior.size()) + " interior pages zeroed: " + N(found) +
                " leaves without a parent or a table",
            {{"t", {}}},
            {},
            "t"};
}

Made TablesFromPages(const std::string& path, const std::string& healthy, uint32_t tables) {
    std::string sql = "PRAGMA page_size=512; BEGIN;";
    for (uint32_t i = 0; i < tables; ++i)
        sql += "CREATE TABLE t" + N(i) + "(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t" + N(i) +
               " VALUES (" + N(i) + ", 'row of t" + N(i) + "');";
    Exec(path, sql + "COMMIT;");
    RequireInteriorPageOne(path);
    SaveHealthy(path, healthy);
    Patch(path, 100, Noise(512 - 100, 7));
    return {"page 1 (the top of a schema of " + N(tables) + " tables) destroyed past the header",
            {},
            {},
            {}};
}

Made FreelistTrunkShapes(const std::string& path, const std::string& healthy, uint32_t trunks) {
    Exec(path, "PRAGMA page_size=512; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                   Series(300) + "INSERT INTO t SELECT i, 'row ' || i FROM c;" + Bystander(100));
    SaveHealthy(path, healthy);
    const uint32_t base = PageCount(path);
    // For example, trunks 6 and base 10 give half 3, shared 14 and last 16.
    const uint32_t half = trunks / 2, shared = base + half + 1, last = base + trunks;
    Bytes pages;
    for (uint32_t p = base + 1; p <= last; ++p) {
        // Pages 11 to 13 point at 14, then 14 points to 15, 15 to 16, and 16 to 0. That makes a
        // chain of trunks - half pages.
        const uint32_t next = p < shared ? shared : (p == last ? 0 : p + 1);
        // Each page is shaped like a freelist trunk: next trunk, a leaf count of 1, and one leaf
        // page number. That leaf is the following page, or the previous page for the last one.
        pages += Be32(next) + Be32(1) + Be32(p == last ? p - 1 : p + 1) + Bytes(512 - 12, '\0');
    }
    Append(path, pages);
    // The whole 100-byte header is zeroed, so the freelist head and page count are gone too.
    Patch(path, 0, Bytes(100, '\0'));
    return {"the header zeroed; " + N(trunks) + " trunk-shaped pages: " + N(half) +
                " point at one trunk that heads a chain of " + N(trunks - half),
            {},
            {},
            {}};
}

Made ManyFittingTables(const std::string& path, const std::string& healthy, uint32_t tables) {
    std::string sql = "PRAGMA page_size=1024; BEGIN;" + ThreeLevels("a");
    for (uint32_t i = 0; i < tables; ++i) {
        // Every small table shares a's columns, so rows cut off from a's tree match any of them.
        const std::string t = "archive_shelf_number_" + N(i) + "_with_a_rather_long_name";
        sql += "CREATE TABLE " + t + "(id INTEGER PRIMARY KEY, name TEXT, n INT); INSERT INTO " +
               t + " VALUES (1, 'only row', " + N(i) + ");";
    }
    Exec(path, sql + "COMMIT;");
    const std::vector<uint32_t> middle = InteriorBelowRoot(path, "a");
    SaveHealthy(path, healthy);
    // A middle page one level below a's root is overwritten, cutting a's leaves under it from the
    // tree.
    WritePage(path, 1024, middle[middle.size() / 2], Noise(1024, 9));
    return {"an interior page of a destroyed; its leaves fit a and " + N(tables) +
                " other tables of a's shape",
            {{"a", {}}},
            {},
            {}};
}

Made TreeCycle(const std::string& path, const std::string& healthy) {
    Exec(path, "PRAGMA page_size=1024;" + ThreeLevels("t") + Bystander(200));
    const std::vector<uint32_t> middle = InteriorBelowRoot(path, "t");
    const uint32_t root = RootOf(path, "t");
    SaveHealthy(path, healthy);
    // The second page one level below the root is chosen. Offset 12 of an interior page starts its
    // cell pointer array.
    Bytes page = ReadPage(path, 1024, middle[1]);
    Put32(page, Get16(page, 12), root);  // the first cell's child
    WritePage(path, 1024, middle[1], page);
    return {"an interior page of t points back at t's root", {{"t", {}}}, {}, {}};
}

Made DeepInteriorChain(const std::string& path, const std::string& healthy, uint32_t depth) {
    Exec(path, "PRAGMA page_size=512; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                   Series(200) + "INSERT INTO t SELECT i, printf('%.*c', 40, 't') || i FROM c;" +
                   Bystander(50));
    const uint32_t root = RootOf(path, "t");
    Bytes top = ReadPage(path, 512, root);
    // 0x05 is the table-interior page type; an interior root is needed for the redirect below.
    if (static_cast<uint8_t>(top[0]) != 0x05)
        Fail("t's root is no interior page");
    const uint16_t cell = Get16(top, 12);
    // The first cell of an interior page starts with its 4-byte left child.
    const uint32_t child = Get32(top, cell), base = PageCount(path);
    SaveHealthy(path, healthy);
    Bytes pages;
    for (uint32_t p = base + 1; p <= base + depth; ++p) {
        // Each new page is an interior page with zero cells and its content start at the page end.
        // Only its right child, at offset 8, leads on.
        Bytes page(512, '\0');
        page[0] = 0x05;
        Put16(page, 5, 512);
        // The chain ends at the original first child, so all rows stay reachable, only depth pages
        // deeper.
        Put32(page, 8, p < base + depth ? p + 1 : child);  // the right child
        pages += page;
    }
    Append(path, pages);
    SetHeaderPageCount(path, base + depth);
    // The root's first cell is redirected to the chain's top only after the chain pages are
    // appended and counted.
    Put32(top, cell, base + 1);
    WritePage(path, 512, root, top);
    return {N(depth) + " interior pages chained below t's root", {{"t", {}}}, {}, {}};
}

Made OverlappingCells(const std::string& path, const std::string& healthy, uint32_t cells,
                      bool shared) {
    constexpr uint32_t kPage = 65536;
    Exec(path, "PRAGMA page_size=65536; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                   Series(3000) + "INSERT INTO t SELECT i, printf('%.*c', 50, 'c') || i FROM c;" +
                   Bystander(100));
    const std::vector<uint32_t> leaves = PagesOf(path, "t", "leaf");
    // The cell count is a 16-bit field, so larger counts are rejected.
    if (leaves.size() < 2 || cells > 65535)
        Fail("t needs two leaves");
    SaveHealthy(path, healthy);
    Bytes page = ReadPage(path, kPage, leaves[1]);
    if (shared) {
        const LeafCell c = TableLeafCells(page, leaves[1], kPage).at(0);
        const Bytes one = page.substr(c.offset, c.length);
        // The one cell is moved to the end of a fresh page; every pointer names its offset.
        const size_t at = kPage - one.size();
        // The pointer array, starting at offset 8, must end before the copied cell.
        if (8 + 2 * size_t{cells} > at)
            Fail("too many cell pointers for one page");
        page.assign(kPage, '\0');
        page[0] = 0x0d;
        page.replace(at, one.size(), one);
        Put16(page, 5, static_cast<uint16_t>(at));
        for (size_t i = 0; i < cells; ++i)
            Put16(page, 8 + 2 * i, static_cast<uint16_t>(at));
    }
    // Without `shared`, only this count changes, and the page keeps its real pointers and cells.
    Put16(page, 3, static_cast<uint16_t>(cells));
    WritePage(path, kPage, leaves[1], page);
    return {shared ? "a leaf of t with " + N(cells) + " cell pointers all at one cell"
                   : "a leaf of t whose cell count says " + N(cells),
            {{"t", {}}},
            {},
            {}};
}

Made FreeblockLoop(const std::string& path, const std::string& healthy) {
    Exec(path, "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                   Series(300) + "INSERT INTO t SELECT i, printf('%.*c', 100, 'f') || i FROM c;" +
                   Bystander(100));
    const uint32_t leaf = PagesOf(path, "t", "leaf").at(1);
    const uint32_t usable = 4096;
    // The second cell's row is deleted so SQLite leaves a free block inside the leaf.
    const int64_t victim = TableLeafCells(ReadPage(path, 4096, leaf), leaf, usable).at(1).rowid;
    Exec(path, "DELETE FROM t WHERE id = " + std::to_string(victim) + ";");
    SaveHealthy(path, healthy);
    Bytes page = ReadPage(path, 4096, leaf);
    // Page header bytes 1 and 2 hold the first free block's offset, and each free block's first 2
    // bytes hold the next free block's offset.
    const uint16_t block = Get16(page, 1);
    if (block == 0)
        Fail("the delete left no free block");
    Put16(page, block, block);
    WritePage(path, 4096, leaf, page);
    return {"a free block of a leaf of t points at itself", {{"t", {}}}, {}, {}};
}

Made FreelistTrunkLoop(const std::string& path, const std::string& healthy) {
    Exec(path, "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                   Series(500) + "INSERT INTO t SELECT i, 'row ' || i FROM c;" + Bystander(100) +
                   "CREATE TABLE junk(v BLOB);" + Series(600) +
                   "INSERT INTO junk SELECT randomblob(900) FROM c; DROP TABLE junk;");
    SaveHealthy(path, healthy);
    // Header offset 32 holds the first freelist trunk page.
    const uint32_t first = Get32(ReadAll(path), 32);
    std::vector<uint32_t> trunks;
    // Follows each trunk's first 4 bytes, the next trunk, until 0. The walk stops after 100
    // trunks.
    for (uint32_t p = first; p != 0 && trunks.size() < 100; p = Get32(ReadPage(path, 1024, p), 0))
        trunks.push_back(p);
    if (trunks.size() < 2)
        Fail("the freelist has fewer than two trunks");
    Bytes page = ReadPage(path, 1024, trunks.back());
    // The last trunk found now points at the first, closing the loop.
    Put32(page, 0, first);
    WritePage(path, 1024, trunks.back(), page);
    return {"the freelist's " + N(trunks.size()) + " trunks form a loop", {}, {}, {}};
}

Made OverflowLoop(const std::string& path, const std::string& healthy) {
    Exec(path, "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                   Series(100) +
                   "INSERT INTO t SELECT i, CASE WHEN i = 50 THEN printf('%.*c', 20000, 'L')"
                   " ELSE 'short ' || i END FROM c;" +
                   Bystander(50));
    SaveHealthy(path, healthy);
    // Row 50's 20000-byte value spills over many 1024-byte pages, starting at this page.
    const uint32_t first = FindRow(path, "t", 50).cell.overflow;
    uint32_t last = first;
    // Walks the chain through each page's first 4 bytes, stopping at 0 or after 100 steps.
    for (int guard = 0; guard < 100; ++guard) {
        const uint32_t next = Get32(ReadPage(path, 1024, last), 0);
        if (next == 0)
            break;
        last = next;
    }
    // If the first page already ends the chain, there is no second page to loop from.
    if (last == first)
        Fail("row 50 of t has no overflow chain");
    Bytes page = ReadPage(path, 1024, last);
    Put32(page, 0, first);
    WritePage(path, 1024, last, page);
    return {"the overflow chain of row 50 of t loops from its last page to its first",
            {{"t", {50}}},
            {},
            {}};
}

Made PayloadClaim(const std::string& path, const std::string& healthy, uint64_t claim) {
    Exec(path, "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" +
                   Series(200) +
                   "INSERT INTO t SELECT i, CASE WHEN i = 100 THEN printf('%.*c', 900, 'P')"
                   " ELSE 'short ' || i END FROM c;" +
                   Bystander(50));
    SaveHealthy(path, healthy);
    const Located at = FindRow(path, "t", 100);
    Bytes page = ReadPage(path, 1024, at.page);
    // The local size a payload of `claim` bytes would keep on a 1024-byte page. The old local
    // bytes are reused up to that size and padded with 'P'.
    const size_t local = LocalPayload(claim, 1024);
    Bytes kept = page.substr(at.cell.payloadAt, std::min(local, at.cell.local));
    kept.resize(local, 'P');
    const Bytes cell = Varint(claim) + Varint(100) + kept + Be32(2);
    // The 900-byte value stays local, so the cell has no overflow. The new cell must fit within
    // the old cell's bytes because it is written over them in place.
    if (at.cell.overflow != 0 || cell.size() > at.cell.length)
        Fail("row 100 of t has no room for the claim");
    // Only the new cell's length is overwritten, and any old bytes after it stay as they were.
    page.replace(at.cell.offset, cell.size(), cell);
    WritePage(path, 1024, at.page, page);
    return {"row 100 of t claims a payload of " + N(claim) + " bytes", {{"t", {100}}}, {}, {}};
}

Made HugeRowidKey(const std::string& path, const std::string& healthy) {
    Exec(path, "PRAGMA page_size=4096; CREATE TABLE t(code TEXT, n INT);" + Series(50) +
                   "INSERT INTO t SELECT 'code ' || i, i FROM c;" + Bystander(100));
    const std::vector<uint32_t> leaves = PagesOf(path, "t", "leaf");
    // The table must fit one page so that its last cell holds its largest rowid.
    if (leaves.size() != 1)
        Fail("t needs exactly one page");
    SaveHealthy(path, healthy);
    const LeafCell last = TableLeafCells(ReadPage(path, 4096, leaves[0]), leaves[0], 4096).back();
    // Over the rowid and the record's first bytes, inside the cell's own bytes.
    const Bytes key = Varint(uint64_t{1} << 40);
    // A rowid below 128 takes one varint byte. The 6-byte key starts on that byte and may only run
    // into the cell's local payload.
    if (last.rowid >= 128 || last.local + 1 < key.size())  // a rowid of one byte
        Fail("the last cell of t is not laid out as expected");
    Patch(path, At(4096, leaves[0]) + static_cast<int64_t>(last.payloadAt - 1), key);
    return {"the last cell of t (row " + std::to_string(last.rowid) + ") has a rowid of 2^40",
            {{"t", {last.rowid}}},
            {},
            {}};
}

Made ManyTablesDamaged(const std::string& path, const std::string& healthy, uint32_t tables,
                       TableDamage damage) {
    static const char* const kShapes[3] = {"(id INTEGER PRIMARY KEY, name TEXT, qty INT)",
                                           "(code TEXT, price REAL, note TEXT)",
                                           "(k INTEGER PRIMARY KEY, data BLOB)"};
    static const char* const kRows[3] = {"i, 'item ' || i, i * 2", "'c' || i, i * 1.25, NULL",
                                         "i, CAST('data ' || i AS BLOB)"};
    std::string sql = "PRAGMA page_size=512; BEGIN;";
    // Table shapes cycle every three tables. Tables with i divisible by 10 get 60 rows and span a
    // few leaves; the others get 3 rows and stay on one page.
    for (uint32_t i = 0; i < tables; ++i)  // every tenth table spans a few leaves
        sql += "CREATE TABLE s" + N(i) + kShapes[i % 3] + ";" + Series(i % 10 ? 3 : 60) +
               "INSERT INTO s" + N(i) + " SELECT " + kRows[i % 3] + " FROM c;";
    Exec(path, sql + "COMMIT;");
    SaveHealthy(path, healthy);
    Made made;
    // Four tables spread over the file: of several pages (a multiple of 10), or of one.
    auto pick = [&](uint32_t k, bool large) { return tables * k / 15 / 10 * 10 + (large ? 0 : 1); };
    if (damage == TableDamage::kSwap) {
        // Adding 1 to pick(2, false) keeps the index off a multiple of 10. With 150 tables this
        // gives s22 and s71, both one-page tables.
        const std::string a = "s" + N(pick(2, false) + 1), b = "s" + N(pick(7, false));
        const uint32_t pa = RootOf(path, a), pb = RootOf(path, b);
        const Bytes first = ReadPage(path, 512, pa);
        WritePage(path, 512, pa, ReadPage(path, 512, pb));
        WritePage(path, 512, pb, first);
        made.what = "the pages of " + a + " and " + b + " (two shapes) swapped among " + N(tables) +
                    " tables";
        // The rows of both tables are left unjudged, since each now sits under the other's
        // definition.
        made.unchecked = {a, b};
        return made;
    }
    if (damage == TableDamage::kSchemaPage) {
        const std::vector<uint32_t> schema = PagesOf(path, "sqlite_schema", "leaf");
        // The middle schema leaf is chosen, and the tables its cells define are recorded before it
        // is damaged.
        const uint32_t page = schema.at(schema.size() / 2);
        Sql db(path);
        for (const LeafCell& c : TableLeafCells(ReadPage(path, 512, page), page, 512))
            made.mayLose["s" + N(static_cast<uint64_t>(
                                   db.Int("SELECT substr(name, 2) FROM sqlite_master WHERE rowid=" +
                                          std::to_string(c.rowid) + ";")))] = {};
        // Cell content is packed at the page end, so 24 bytes starting 60 bytes before the end
        // land inside cells.
        Patch(path, At(512, page) + 512 - 60, Noise(24, 3));
        made.what = "24 bytes of garbage in a page of the schema of " + N(tables) + " tables";
        return made;
    }
    const char* where = damage == TableDamage::kPageHeaders ? "the headers of one-page tables"
                        : damage == TableDamage::kCells     ? "the cells of one-page tables"
                                                            : "the root pages of larger tables";
    // Four tables spread through the list at fractions 1/15, 5/15, 9/15 and 13/15 of `tables`.
    for (uint32_t k : {1u, 5u, 9u, 13u}) {
        const std::string t = "s" + N(pick(k, damage == TableDamage::kInteriorPages));
        // Offset 0 hits the page header. The cells variant writes 60 bytes before the page end,
        // among the packed cells.
        const int64_t at = damage == TableDamage::kCells ? 512 - 60 : 0;
        // The noise seed is the table's k, so each of the four tables gets different bytes.
        Patch(path, At(512, RootOf(path, t)) + at, Noise(24, k));
        made.mayLose[t] = {};
    }
    made.what = std::string("24 bytes of garbage in ") + where + ", 4 of " + N(tables) + " tables";
    return made;
}

}  // namespace rowmender::testing::hostile

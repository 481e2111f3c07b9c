/*
 * Makes damaged or mid-crash SQLite files for tests by editing raw bytes. File primitives carry
 * page reads and writes, and big-endian and varint codecs let TableLeafCells decode table leaves,
 * which FindRow scans in the order dbstat lists them. The Make*Input helpers copy a database and
 * its sidecar while a connection still holds them open. The Append* helpers then extend a sidecar
 * with recomputed checksums so SQLite still accepts it, and SaveHealthy reads any of these through
 * the backup API into a plain file.
 */
#include "HostileBytes.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace rowmender::testing::hostile {
namespace {

// Marked noreturn so FindRow can end on a Fail call without returning a value.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr size_t kWalHeader = 32;
constexpr size_t kWalFrameHeader = 24;

uint32_t Get32Le(const Bytes& b, size_t at) {
    return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8 |
           uint32_t{static_cast<uint8_t>(b[at + 2])} << 16 |
           uint32_t{static_cast<uint8_t>(b[at + 3])} << 24;
}

// The log's checksum over `n` bytes at `at` (a multiple of 8), continued from (s0, s1).
void WalSum(bool bigEndian, const Bytes& b, size_t at, size_t n, uint32_t& s0, uint32_t& s1) {
    // A tail under 8 bytes is skipped. Example: n = 24 runs rounds at at, at + 8 and at + 16; each
    // adds word one plus s1 to s0, then word two plus the new s0 to s1, modulo 2^32.
    for (size_t i = at; i + 8 <= at + n; i += 8) {
        s0 += (bigEndian ? Get32(b, i) : Get32Le(b, i)) + s1;
        s1 += (bigEndian ? Get32(b, i + 4) : Get32Le(b, i + 4)) + s0;
    }
}

// CopyFile throws on a missing source, so sidecars that may be absent come through here.
void CopyIfThere(const std::string& from, const std::string& to) {
    if (std::filesystem::exists(from))
        CopyFile(from, to);
}

}  // namespace

Bytes ReadAll(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // file_size signals an error with the largest value; sizing from 0 avoids allocating that
    // before the check below fails.
    Bytes b(ec ? 0 : size, '\0');
    if (ec || !in || !in.read(b.data(), static_cast<std::streamsize>(b.size())))
        Fail("cannot read " + path);
    return b;
}

void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        Fail("cannot write " + path);
}

void Patch(const std::string& path, int64_t offset, const Bytes& bytes) {
    // Without trunc, in | out neither creates nor shortens the file, so only the bytes at offset
    // change.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!f || !f.seekp(offset) ||
        !f.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        Fail("cannot patch " + path);
}

void Append(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        Fail("cannot append to " + path);
}

void CopyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        Fail("cannot copy " + from + ": " + ec.message());
}

uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t{static_cast<uint8_t>(b.at(at))} << 24 |
           uint32_t{static_cast<uint8_t>(b.at(at + 1))} << 16 |
           uint32_t{static_cast<uint8_t>(b.at(at + 2))} << 8 |
           uint32_t{static_cast<uint8_t>(b.at(at + 3))};
}

void Put32(Bytes& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) << 8 |
                                 static_cast<uint8_t>(b.at(at + 1)));
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<char>(v >> 8);
    b.at(at + 1) = static_cast<char>(v & 0xff);
}

Bytes Be32(uint32_t v) {
    Bytes b(4, '\0');
    Put32(b, 0, v);
    return b;
}

// A value over 56 bits takes the 9-byte form, whose last byte holds the low 8 bits whole.
// Otherwise 7-bit groups are collected low first, the first collected loses its continuation bit,
// and the string is reversed. Example: 300 collects 0xac and 0x82, clears the first to 0x2c, and
// gives 82 2c.
Bytes Varint(uint64_t v) {
    if (v >> 56) {
        Bytes b(9, '\0');
        b[8] = static_cast<char>(v & 0xff);
        v >>= 8;
        for (int i = 7; i >= 0; --i) {
            b[static_cast<size_t>(i)] = static_cast<char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        return b;
    }
    Bytes reversed;
    do {
        reversed += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    } while (v);
    reversed[0] = static_cast<char>(reversed[0] & 0x7f);
    return Bytes(reversed.rbegin(), reversed.rend());
}

// Reading stops at the first byte with its high bit clear; after eight bytes with it set, a ninth
// byte adds 8 bits whole. Example: 82 2c gives (2 << 7) | 0x2c = 300 and returns 2.
size_t ReadVarint(const Bytes& b, size_t at, uint64_t& v) {
    v = 0;
    for (size_t i = 0; i < 8; ++i) {
        const auto byte = static_cast<uint8_t>(b.at(at + i));
        v = (v << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            return i + 1;
    }
    v = (v << 8) | static_cast<uint8_t>(b.at(at + 8));
    return 9;
}

// sqlite3_open_v2 can return a handle even when it fails, so the handle is closed here: a throwing
// constructor never reaches the destructor.
Sql::Sql(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") !=
        SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db_);
        sqlite3_close(db_);
        Fail("cannot open " + path + ": " + why);
    }
}

Sql::~Sql() {
    sqlite3_close(db_);
}

void Sql::Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string why = err ? err : "?";
        sqlite3_free(err);
        Fail("on " + path_ + ": " + why + "\n" + sql.substr(0, 300));
    }
}

// Only the first statement of sql is prepared, and a NULL reads as 0. Finalizing before the last
// step's code is checked releases the statement when a step fails too.
std::vector<int64_t> Sql::Ints(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        Fail("on " + path_ + ": " + sqlite3_errmsg(db_) + "\n" + sql);
    std::vector<int64_t> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        out.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE)
        Fail("on " + path_ + ": " + sqlite3_errstr(rc) + "\n" + sql);
    return out;
}

int64_t Sql::Int(const std::string& sql) {
    const auto values = Ints(sql);
    if (values.empty())
        Fail("no row from " + sql);
    return values.front();
}

void Exec(const std::string& path, const std::string& sql) {
    Sql(path).Exec(sql);
}

uint32_t PageSizeOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char b[2];
    if (!in.seekg(16) || !in.read(b, 2))
        Fail("no header in " + path);
    // The value 1 means 65536, which 16 bits cannot hold; bytes 10 00 give 4096.
    const uint32_t size = uint32_t{static_cast<uint8_t>(b[0])} << 8 | static_cast<uint8_t>(b[1]);
    return size == 1 ? 65536 : size;
}

Bytes ReadPage(const std::string& path, uint32_t pageSize, uint32_t page) {
    std::ifstream in(path, std::ios::binary);
    Bytes b(pageSize, '\0');
    // Page p starts at (p - 1) * pageSize, computed in 64 bits: page 3 of 4096 starts at 8192.
    if (!in.seekg(int64_t{page - 1} * pageSize) || !in.read(b.data(), pageSize))
        Fail("cannot read page " + std::to_string(page) + " of " + path);
    return b;
}

void WritePage(const std::string& path, uint32_t pageSize, uint32_t page, const Bytes& bytes) {
    if (bytes.size() != pageSize)
        Fail("a page image of the wrong size");
    Patch(path, int64_t{page - 1} * pageSize, bytes);
}

void SetHeaderPageCount(const std::string& path, uint32_t pages) {
    Bytes head = ReadAll(path).substr(0, 100);
    Put32(head, 28, pages);
    // SQLite trusts the page count at 28 only while bytes 92..95 match the change counter;
    // otherwise it goes by the file size.
    Put32(head, 92, Get32(head, 24));
    Patch(path, 0, head);
}

std::vector<uint32_t> PagesOf(const std::string& path, const std::string& name,
                              const std::string& pageType) {
    std::vector<uint32_t> pages;
    for (int64_t p : Sql(path).Ints("SELECT pageno FROM dbstat WHERE name='" + name +
                                    "' AND pagetype='" + pageType + "' ORDER BY path;"))
        pages.push_back(static_cast<uint32_t>(p));
    return pages;
}

uint32_t RootOf(const std::string& path, const std::string& name) {
    return static_cast<uint32_t>(
        Sql(path).Int("SELECT rootpage FROM sqlite_master WHERE name='" + name + "';"));
}

size_t MinLocal(uint32_t usable) {
    // Example: usable 4096 gives 4084 * 32 / 255 - 23 = 512 - 23 = 489.
    return (usable - 12) * 32 / 255 - 23;
}

size_t LocalPayload(uint64_t payload, uint32_t usable) {
    // Up to usable - 35 bytes stay whole on the page. A larger payload keeps least + (payload -
    // least) mod (usable - 4) bytes if that does not exceed the maximum, else only least. Example
    // with usable 4096: most is 4061 and least 489, so a payload of 5000 keeps 489 + 4511 mod 4092
    // = 908.
    const uint64_t most = usable - 35, least = MinLocal(usable);
    if (payload <= most)
        return static_cast<size_t>(payload);
    const uint64_t k = least + (payload - least) % (usable - 4);
    return static_cast<size_t>(k <= most ? k : least);
}

std::vector<LeafCell> TableLeafCells(const Bytes& page, uint32_t pageNo, uint32_t usable) {
    // On page 1 the page header follows the 100-byte file header, but cell offsets still count
    // from the page start. Type 0x0d is a table leaf; the cell count is at header offset 3, and
    // the 2-byte cell pointers follow the 8-byte header.
    const size_t hdr = pageNo == 1 ? 100 : 0;
    if (static_cast<uint8_t>(page.at(hdr)) != 0x0d)
        Fail("page " + std::to_string(pageNo) + " is no table leaf");
    std::vector<LeafCell> cells;
    for (size_t i = 0, n = Get16(page, hdr + 3); i < n; ++i) {
        LeafCell c;
        c.offset = Get16(page, hdr + 8 + 2 * i);
        size_t at = c.offset + ReadVarint(page, c.offset, c.payload);
        uint64_t rowid = 0;
        at += ReadVarint(page, at, rowid);
        c.rowid = static_cast<int64_t>(rowid);
        c.payloadAt = at;
        c.local = LocalPayload(c.payload, usable);
        c.length = at - c.offset + c.local;
        // A spilled payload is followed by the 4-byte number of its first overflow page, which
        // counts toward the length.
        if (c.local < c.payload) {
            c.overflow = Get32(page, at + c.local);
            c.length += 4;
        }
        cells.push_back(c);
    }
    return cells;
}

Located FindRow(const std::string& path, const std::string& table, int64_t rowid) {
    const uint32_t pageSize = PageSizeOf(path);
    // Usable size drops the per-page reserved bytes named at header offset 20. The first cell with
    // the rowid, in tree order, wins.
    const uint32_t usable = pageSize - static_cast<uint8_t>(ReadPage(path, pageSize, 1)[20]);
    for (uint32_t p : PagesOf(path, table, "leaf"))
        for (const LeafCell& c : TableLeafCells(ReadPage(path, pageSize, p), p, usable))
            if (c.rowid == rowid)
                return {p, c};
    Fail("no row " + std::to_string(rowid) + " in " + table);
}

void MakeWalInput(const std::string& path, const std::string& setup, const std::string& inWal) {
    const std::string work = path + ".making";
    // setup runs before the switch, so it lands in the main file; WAL mode persists in the file,
    // so later connections log their writes.
    Exec(work, setup + "PRAGMA journal_mode=WAL;");
    {
        Sql hold(work);
        // With checkpoints off, each commit of inWal stays in the -wal while hold is open.
        hold.Exec("PRAGMA wal_autocheckpoint=0;" + inWal);
        // Copied while the log is not yet checkpointed, as a crash would leave them.
        CopyFile(work, path);
        CopyFile(work + "-wal", path + "-wal");
    }
    std::filesystem::remove(work);
}

void ResealWal(const std::string& walPath) {
    Bytes wal = ReadAll(walPath);
    if (wal.size() < kWalHeader)
        Fail(walPath + " has no header");
    // Bit 0 of the magic number picks big- or little-endian checksum words.
    const bool bigEndian = (Get32(wal, 0) & 1) != 0;
    const uint32_t pageSize = Get32(wal, 8);
    uint32_t s0 = 0, s1 = 0;
    WalSum(bigEndian, wal, 0, 24, s0, s1);
    Put32(wal, 24, s0);
    Put32(wal, 28, s1);
    const size_t frame = kWalFrameHeader + pageSize;
    // Checksums chain from the header through every earlier frame, so all whole frames are
    // resealed. Each frame also gets the header's salts, which a reader checks before trusting it.
    for (size_t at = kWalHeader; at + frame <= wal.size(); at += frame) {
        Put32(wal, at + 8, Get32(wal, 16));
        Put32(wal, at + 12, Get32(wal, 20));
        WalSum(bigEndian, wal, at, 8, s0, s1);
        WalSum(bigEndian, wal, at + kWalFrameHeader, pageSize, s0, s1);
        Put32(wal, at + 16, s0);
        Put32(wal, at + 20, s1);
    }
    WriteAll(walPath, wal);
}

void AppendWalFrame(const std::string& walPath, uint32_t page, uint32_t commitSize,
                    const Bytes& image) {
    const Bytes wal = ReadAll(walPath);
    const uint32_t pageSize = Get32(wal, 8);
    // The log must end on a frame boundary; with a page size of 4096, frames are 4120 bytes each
    // after the 32-byte header.
    if (image.size() != pageSize || (wal.size() - kWalHeader) % (kWalFrameHeader + pageSize))
        Fail("a frame that does not fit " + walPath);
    Append(walPath, Be32(page) + Be32(commitSize) + Bytes(16, '\0') + image);
    ResealWal(walPath);
}

void MakeHotJournalInput(const std::string& path, const std::string& setup,
                         const std::string& uncommitted) {
    const std::string work = path + ".making";
    Exec(work, setup);
    {
        Sql w(work);
        // Without syncs the journal's header says "records to the end of the file".
        w.Exec("PRAGMA synchronous=OFF; PRAGMA cache_size=1; BEGIN;" + uncommitted);
        // Taken as a crash would leave them, before any rollback.
        if (!std::filesystem::exists(work + "-journal"))
            Fail("the transaction did not spill a journal");
        CopyFile(work, path);
        CopyFile(work + "-journal", path + "-journal");
        w.Exec("ROLLBACK;");
    }
    std::filesystem::remove(work);
}

void AppendJournalRecord(const std::string& journalPath, uint32_t page, const Bytes& image) {
    const Bytes j = ReadAll(journalPath);
    if (j.size() < 28 || j.compare(0, 8, reinterpret_cast<const char*>(kJournalMagic), 8) != 0)
        Fail(journalPath + " has no journal header");
    const uint32_t nonce = Get32(j, 12), sector = Get32(j, 20), pageSize = Get32(j, 24);
    // All ones at offset 8 is the header that reads records to the end of the file. Records start
    // one sector in and are each pageSize + 8 bytes, so the file must end on a record boundary.
    if (Get32(j, 8) != 0xffffffffu || image.size() != pageSize ||
        (j.size() - sector) % (pageSize + 8) != 0)
        Fail(journalPath + " does not read its records to its end");
    // The checksum is the nonce plus the image byte at every 200th offset, counting down from
    // pageSize - 200 while positive: pageSize 1024 adds bytes 824, 624, 424, 224 and 24.
    uint32_t sum = nonce;
    for (int64_t i = int64_t{pageSize} - 200; i > 0; i -= 200)
        sum += static_cast<uint8_t>(image[static_cast<size_t>(i)]);
    Append(journalPath, Be32(page) + image + Be32(sum));
}

void SaveHealthy(const std::string& path, const std::string& to) {
    // SQLite applies or rolls back a -wal or hot -journal when it opens a database, so that
    // happens on a scratch copy and never on path's files.
    const std::string scratch = to + ".scratch";
    CopyFile(path, scratch);
    CopyIfThere(path + "-wal", scratch + "-wal");
    CopyIfThere(path + "-journal", scratch + "-journal");
    std::filesystem::remove(to);
    {
        Sql from(scratch);
        Sql into(to);
        sqlite3_backup* b = sqlite3_backup_init(into.Handle(), "main", from.Handle(), "main");
        if (!b)
            Fail("cannot back up " + path + ": " + sqlite3_errmsg(into.Handle()));
        const int rc = sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE)
            Fail("cannot back up " + path + ": " + sqlite3_errstr(rc));
        // Leaves `to` a rollback-journal file even when the source used WAL.
        into.Exec("PRAGMA journal_mode=DELETE;");
    }
    for (const char* suffix : {"", "-wal", "-journal", "-shm"})
        std::filesystem::remove(scratch + suffix);
}

}  // namespace rowmender::testing::hostile

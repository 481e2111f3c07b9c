// Byte-level tools for making hostile database files: file and page reads and writes,
// the varints of the file format, the cells of a table leaf, and the checksums of a
// -wal and of a hot -journal, so that a changed log still reads as valid. Standard C++
// and SQLite's C API only (no Qt), so that benchmarks can use them as the tests do.
// Every failure throws std::runtime_error saying what failed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rowmender::testing::hostile {

using Bytes = std::string;

Bytes ReadAll(const std::string& path);
void WriteAll(const std::string& path, const Bytes& bytes);
void Patch(const std::string& path, int64_t offset, const Bytes& bytes);
void Append(const std::string& path, const Bytes& bytes);
void CopyFile(const std::string& from, const std::string& to);

// Big-endian integers, as the file format stores them.
uint32_t Get32(const Bytes& b, size_t at);
void Put32(Bytes& b, size_t at, uint32_t v);
uint16_t Get16(const Bytes& b, size_t at);
void Put16(Bytes& b, size_t at, uint16_t v);
Bytes Be32(uint32_t v);

// The format's varints: 1 to 9 bytes, the ninth carrying 8 bits.
Bytes Varint(uint64_t v);
// Reads a varint at `at`; returns the bytes it took.
size_t ReadVarint(const Bytes& b, size_t at, uint64_t& v);

// A connection over SQLite's Unix VFS, creating the file. Thread ownership: the thread
// that made it.
class Sql {
  public:
    explicit Sql(const std::string& path);
    ~Sql();
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    void Exec(const std::string& sql);
    // The first column of every row, as integers.
    std::vector<int64_t> Ints(const std::string& sql);
    int64_t Int(const std::string& sql);
    sqlite3* Handle() const { return db_; }

  private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

void Exec(const std::string& path, const std::string& sql);

// The page size the header names (bytes 16..17), and whole pages (numbered from 1).
uint32_t PageSizeOf(const std::string& path);
Bytes ReadPage(const std::string& path, uint32_t pageSize, uint32_t page);
void WritePage(const std::string& path, uint32_t pageSize, uint32_t page, const Bytes& bytes);
// Sets the header's page count (bytes 28..31) and makes it count as valid (bytes 92..95
// equal to the change counter, bytes 24..27).
void SetHeaderPageCount(const std::string& path, uint32_t pages);

// Pages of a table or index by dbstat's page type ('leaf', 'internal', 'overflow'), in
// tree order.
std::vector<uint32_t> PagesOf(const std::string& path, const std::string& name,
                              const std::string& pageType);
uint32_t RootOf(const std::string& path, const std::string& name);

// The local part of a table-leaf payload, as SQLite keeps it (usable size U).
size_t LocalPayload(uint64_t payload, uint32_t usable);
// Smallest local part a spilled payload keeps (M).
size_t MinLocal(uint32_t usable);

// A cell of a table leaf page.
struct LeafCell {
    size_t offset = 0;     // where the cell starts on the page
    size_t length = 0;     // bytes the cell takes on the page
    uint64_t payload = 0;  // payload size it claims
    int64_t rowid = 0;
    size_t payloadAt = 0;   // where the payload's local part starts
    size_t local = 0;       // bytes of payload on the page
    uint32_t overflow = 0;  // first overflow page, 0 for none
};
std::vector<LeafCell> TableLeafCells(const Bytes& page, uint32_t pageNo, uint32_t usable);

// The leaf page holding `rowid` of `table`, and its cell there.
struct Located {
    uint32_t page = 0;
    LeafCell cell;
};
Located FindRow(const std::string& path, const std::string& table, int64_t rowid);

// `path` and `path-wal` as a program that stopped in WAL mode leaves them: `setup` in
// the database file, `inWal` committed only to the log.
void MakeWalInput(const std::string& path, const std::string& setup, const std::string& inWal);
// Recomputes the checksums of every frame of a -wal after its bytes were changed; the
// header's salts are kept, so every frame stays valid.
void ResealWal(const std::string& walPath);
// Appends a frame (sealed by ResealWal) for `page` with `commitSize` (0: no commit).
void AppendWalFrame(const std::string& walPath, uint32_t page, uint32_t commitSize,
                    const Bytes& image);

// `path` and a hot `path-journal` whose header says "records to the end of the file":
// `setup` committed, then `uncommitted` in a transaction that spilled and never ended.
void MakeHotJournalInput(const std::string& path, const std::string& setup,
                         const std::string& uncommitted);
// Appends a record for `page` with `image` and its checksum; needs a journal that
// reads records to its end.
void AppendJournalRecord(const std::string& journalPath, uint32_t page, const Bytes& image);

// The database as SQLite shows it (its -wal or hot -journal applied), written to `to`
// as a plain file; `path` and its sidecars are left as they were.
void SaveHealthy(const std::string& path, const std::string& to);

}  // namespace rowmender::testing::hostile

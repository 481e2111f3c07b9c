// Hostile database files: each maker builds a small healthy database with SQLite, saves
// it as it is (`healthy`, a plain file: what a sound salvage gives back), then damages
// bytes of `path` (and of its -wal or -journal) directly, crafted to make a reader do
// too much work, take too much memory or trust a size it should not. Standard C++ and
// SQLite only, so that benchmarks can make the same files as the tests.
//
// Every maker throws std::runtime_error when it cannot build its file (the damage is
// placed by reading the healthy file's own pages, and a layout it did not expect is an
// error, never a silently different file).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HostileBytes.h"

namespace rowmender::testing::hostile {

// What a maker did, and what a sound salvage may lose because of it.
struct Made {
    std::string what;  // one line for a log
    // Tables that may lose rows to the damage: an empty list of rowids means any row.
    std::map<std::string, std::vector<int64_t>> mayLose;
    // Tables whose rows cannot be judged (their pages were swapped with another's).
    std::vector<std::string> unchecked;
    // A table whose definition is gone with the damage: all its rows are expected in
    // tables of their own (`recovered_<page>`), as row_id, c0, c1, ...
    std::string inOwnTables;
};

inline constexpr uint32_t kHugePage = 2147483646;  // 2^31 - 2, the largest page number

// Bytes of a fixed pseudo-random sequence (the same for the same seed).
Bytes Noise(size_t size, unsigned seed);

// A record whose two serial types each claim about 2^63 bytes, their sum wrapping
// around 2^64 to exactly the payload's size.
Made SerialSizesWrap(const std::string& path, const std::string& healthy);
// A record header of `columns` NULL serial types (header size ~`columns` bytes, the
// payload spilled over an overflow chain): a valid record of that many columns.
Made HugeRecordHeader(const std::string& path, const std::string& healthy, uint32_t columns);

// The header's page count (valid by the change counter) claims 2^31-2 pages.
Made HeaderPageCount(const std::string& path, const std::string& healthy);
// A -wal, its checksums valid, with a commit frame for page 2^31-2 (`framePage`) or
// whose last commit says the database has 2^31-2 pages.
Made WalHugeClaim(const std::string& path, const std::string& healthy, bool framePage);
// A hot -journal with a valid record for `page` appended.
Made JournalRecordPage(const std::string& path, const std::string& healthy, uint32_t page);
// A hot -journal whose header says the database had 2^31-2 pages before the transaction.
Made JournalOriginalSize(const std::string& path, const std::string& healthy);

// The header's page size field alone names `claimed` bytes on a file of 4096-byte pages.
Made PageSizeField(const std::string& path, const std::string& healthy, uint32_t claimed);

// Page 1 (an interior page of the schema) destroyed, and `cells` schema-shaped cells on
// pages no tree reaches, all continuing into one overflow chain of about `chainBytes`.
Made SchemaCellsSharingChain(const std::string& path, const std::string& healthy, uint32_t cells,
                             uint32_t chainBytes);
// One table of about `leaves` leaves whose schema record and interior pages are gone:
// every leaf is an orphan of its own with no table it can go back to.
Made LoneOrphanLeaves(const std::string& path, const std::string& healthy, uint32_t leaves);
// `tables` tables; page 1 (an interior page of the schema) destroyed, so SQLite cannot
// read the schema and every table is listed from the schema's other pages.
Made TablesFromPages(const std::string& path, const std::string& healthy, uint32_t tables);
// The header zeroed and `trunks` pages shaped like freelist trunks: half of them all
// point at one trunk, from which the other half forms one long chain.
Made FreelistTrunkShapes(const std::string& path, const std::string& healthy, uint32_t trunks);
// `tables` tables of one shape (long names) and a larger one of that shape whose
// interior page is destroyed: its orphan rows fit every table.
Made ManyFittingTables(const std::string& path, const std::string& healthy, uint32_t tables);

// A child pointer of an interior page points back at the tree's root.
Made TreeCycle(const std::string& path, const std::string& healthy);
// `depth` interior pages, each with only a right child, chained below a table's root.
Made DeepInteriorChain(const std::string& path, const std::string& healthy, uint32_t depth);
// A leaf of 65536-byte pages whose cell count says `cells`: with `shared`, that many
// cell pointers all at one cell; else only the count changed (the pointers run past
// the page).
Made OverlappingCells(const std::string& path, const std::string& healthy, uint32_t cells,
                      bool shared);
// A leaf's free-block chain points at itself.
Made FreeblockLoop(const std::string& path, const std::string& healthy);
// The freelist's last trunk points back at its first.
Made FreelistTrunkLoop(const std::string& path, const std::string& healthy);
// A value's overflow chain: its last page points back at its first.
Made OverflowLoop(const std::string& path, const std::string& healthy);
// A cell claims a payload of `claim` bytes (its overflow page in range).
Made PayloadClaim(const std::string& path, const std::string& healthy, uint64_t claim);

// The last cell of a table's only page has its rowid (and the record's first bytes)
// overwritten with a key of 2^40: the table's largest rowid reads as 2^40.
Made HugeRowidKey(const std::string& path, const std::string& healthy);

enum class TableDamage {
    kPageHeaders,    // garbage over the page header of four one-page tables
    kCells,          // garbage in the cells of four one-page tables
    kInteriorPages,  // garbage over the root (interior) page of four tables of a few leaves
    kSchemaPage,     // garbage in the cells of a page of the schema
    kSwap,           // the pages of two one-page tables of different shapes swapped
};
// `tables` small tables (about 1 MB; every tenth one of a few leaves), damaged so.
Made ManyTablesDamaged(const std::string& path, const std::string& healthy, uint32_t tables,
                       TableDamage damage);

}  // namespace rowmender::testing::hostile

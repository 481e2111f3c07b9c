// The shape of a database file told from its pages, for when the 100-byte header at its
// start is unreadable or wrong.
//
// Contract:
// - ProbeHeader() reads the header and a sample of pages (the first ones and some
//   spread over the file) at every page size the format allows, and counts the pages
//   that are valid b-tree pages at that size: strictly parsed, and with cells, free
//   blocks and fragments filling the content area exactly up to the usable size (which
//   also gives the reserved bytes). It never reads the file whole.
// - kHeaderValid: the header is usable and the pages agree with its page size; the
//   fields below are the header's. kAssumed: the header is unreadable, not an SQLite
//   header, or names a page size no page agrees with, but the file holds valid b-tree
//   pages of one size: page size, reserved bytes, text encoding (from schema-shaped
//   records and the text found), pointer-map pages, the freelist (trunk pages found by
//   their shape, used only when they form one chain) and the page count (from the
//   file's size) are assumed, each assumption written out in `assumptions`.
//   kNoSqliteStructure: neither; `message` says "no SQLite structure". An image, a text
//   file, random bytes or an encrypted file read without its key (random bytes) or
//   with a wrong key (zeros through the file layer) always end here: a valid page needs
//   a b-tree flag, consistent cell pointers, an exactly filled content area and, for
//   one leaf at least, records whose headers account for their payloads.
// - Options() gives the PageSourceOptions that open the file with the assumed values.
// - Reads only; nothing throws. Thread ownership: the reader's (one thread at a time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/ByteReader.h"
#include "format/PageSource.h"

namespace rowmender::pages {

struct HeaderProbe {
    enum class Verdict : uint8_t { kHeaderValid, kAssumed, kNoSqliteStructure };
    Verdict verdict = Verdict::kNoSqliteStructure;
    uint32_t pageSize = 0;
    uint32_t reservedBytes = 0;
    TextEncoding encoding = TextEncoding::kUtf8;
    uint32_t pageCount = 0;
    uint32_t largestRootPage = 0;  // nonzero: auto-vacuum, with pointer-map pages
    uint32_t firstFreelistTrunk = 0;
    uint32_t freelistPages = 0;
    uint32_t pagesSampled = 0;  // at the page size chosen
    uint32_t validPages = 0;    // of those, valid b-tree pages
    std::string message;        // why the header was not used, or why the file is refused
    std::vector<std::string> assumptions;  // one line each, for the log

    bool Usable() const { return verdict != Verdict::kNoSqliteStructure; }
    PageSourceOptions Options(size_t cachePages = 64) const;
};

inline constexpr const char* kNoSqliteStructure = "no SQLite structure";

HeaderProbe ProbeHeader(ByteReader& main);

}  // namespace rowmender::pages

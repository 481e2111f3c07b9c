// What kind of file an input is, told from its first bytes, for the message that refuses
// a file SQLite cannot open.
//
// Contract:
// - ClassifyFile() reads at most the first 64 KiB through the reader; ClassifyBytes()
//   judges a buffer given the whole file's size. Neither writes nor throws.
// - kEmpty: 0 bytes. kSqliteHeader: begins with SQLite's header text (a database, maybe
//   damaged or encrypted with a plain header). kKnownFormat: the magic bytes of another
//   format (`what` names it: "a PNG image"). kText: printable text (ASCII or UTF-8, or a
//   UTF-16 byte order mark). kCiphertext: bytes as uniform as random ones (near 8 bits of
//   entropy per byte) and no magic: what an encrypted database looks like without its key.
//   kOtherData: none of these (binary data of some other kind). kUnreadable: the first
//   bytes could not be read (nothing is told from them).
// - PlainlyNotSqlite() is true for kEmpty, kKnownFormat, kText and kOtherData: no key
//   would make such a file a database. Description() is the reason in words, to follow
//   "This does not look like an SQLite database: ".
//
// Thread ownership: none (values; the reader is the caller's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/ByteReader.h"

namespace rowmender::pages {

struct FileKind {
    enum class Kind : uint8_t {
        kEmpty,
        kSqliteHeader,
        kKnownFormat,
        kText,
        kCiphertext,
        kOtherData,
        kUnreadable
    };
    Kind kind = Kind::kOtherData;
    std::string what;    // kKnownFormat: "a PNG image"
    double entropy = 0;  // bits per byte of the bytes judged

    bool PlainlyNotSqlite() const {
        return kind == Kind::kEmpty || kind == Kind::kKnownFormat || kind == Kind::kText ||
               kind == Kind::kOtherData;
    }
    std::string Description() const;
};

inline constexpr size_t kFileKindSample = 64 * 1024;

FileKind ClassifyBytes(const uint8_t* bytes, size_t length, int64_t fileSize);
FileKind ClassifyFile(ByteReader& file);

}  // namespace rowmender::pages

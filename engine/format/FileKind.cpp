/*
 * Classifies a file by a sample of its first bytes: empty, unreadable, starting with the SQLite
 * header, a known format found by its magic bytes, text, random-looking bytes such as ciphertext,
 * or other data. ClassifyFile reads up to kFileKindSample bytes from offset 0 and hands them to
 * ClassifyBytes, which tries these tests in a fixed order and stops at the first that fits.
 * Description turns the result into a clause such as "it is a PNG image".
 */
#include "format/FileKind.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace rowmender::pages {
namespace {

// `length` is given rather than measured because several magics hold zero bytes; `bytes` must
// match at `offset` in the sample.
struct Magic {
    size_t offset;
    const char* bytes;
    size_t length;
    const char* what;
};

// At least three fixed bytes each: a shorter magic would be found in ciphertext too often.
constexpr Magic kMagics[] = {
    {0, "\x89PNG\r\n\x1a\n", 8, "a PNG image"},
    {0, "\xff\xd8\xff", 3, "a JPEG image"},
    {0, "GIF87a", 6, "a GIF image"},
    {0, "GIF89a", 6, "a GIF image"},
    {0, "II*\0", 4, "a TIFF image"},
    {0, "MM\0*", 4, "a TIFF image"},
    {8, "WEBP", 4, "a WebP image"},
    {0, "%PDF-", 5, "a PDF document"},
    {0, "PK\x03\x04", 4, "a ZIP archive"},
    {0, "PK\x05\x06", 4, "a ZIP archive"},
    {0, "\x1f\x8b\x08", 3, "a gzip archive"},
    {0, "BZh", 3, "a bzip2 archive"},
    {0, "\xfd\x37zXZ\0", 6, "an xz archive"},
    {0, "7z\xbc\xaf\x27\x1c", 6, "a 7z archive"},
    {0, "\x28\xb5\x2f\xfd", 4, "a Zstandard archive"},
    {0, "Rar!\x1a\x07", 6, "a RAR archive"},
    {257, "ustar", 5, "a tar archive"},
    {0, "\177ELF", 4, "an ELF program"},
    {0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8, "an old Microsoft Office document"},
    {0, "\x37\x7f\x06\x82", 4, "an SQLite write-ahead log"},
    {0, "\x37\x7f\x06\x83", 4, "an SQLite write-ahead log"},
    {0, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8, "an SQLite rollback journal"},
};

constexpr char kSqliteHeader[] = "SQLite format 3";  // and its terminating zero: 16 bytes

// Shannon entropy in bits per byte, from 0 to 8; `length` must not be zero, which ClassifyBytes
// ensures by returning early on an empty sample.
double Entropy(const uint8_t* bytes, size_t length) {
    std::array<size_t, 256> counts{};
    for (size_t i = 0; i < length; ++i)
        ++counts[bytes[i]];
    double bits = 0;
    for (const size_t c : counts) {
        if (c == 0)
            continue;
        const double p = static_cast<double>(c) / static_cast<double>(length);
        bits -= p * std::log2(p);
    }
    return bits;
}

// The entropy a sample of `length` uniformly random bytes shows (fewer than 8 bits: a
// sample misses some values and repeats others), less a margin.
double RandomEntropyFloor(size_t length) {
    const double n = static_cast<double>(length);
    // The middle term is the known downward bias of entropy measured from counts, (256 - 1) / 2n
    // nats, turned into bits. For 4096 bytes: 8 - 0.045 - 0.25 ≈ 7.70; for 256 bytes: 8 - 0.72 -
    // 0.25 ≈ 7.03.
    return 8.0 - 255.0 / (2.0 * n * std::log(2.0)) - 0.25;
}

// Length of the UTF-8 sequence starting at bytes[i] (1 for ASCII), 0 when invalid. A
// sequence cut off by the end of the sample counts as valid.
size_t Utf8Sequence(const uint8_t* bytes, size_t length, size_t i) {
    const uint8_t b = bytes[i];
    size_t n = 0;
    if (b < 0x80)
        return 1;
    if (b >= 0xc2 && b <= 0xdf)
        n = 2;
    else if (b >= 0xe0 && b <= 0xef)
        n = 3;
    else if (b >= 0xf0 && b <= 0xf4)
        n = 4;
    else
        return 0;
    for (size_t k = 1; k < n && i + k < length; ++k)
        if ((bytes[i + k] & 0xc0) != 0x80)
            return 0;
    return n;
}

bool LooksLikeText(const uint8_t* bytes, size_t length) {
    if (length >= 2 &&
        ((bytes[0] == 0xff && bytes[1] == 0xfe) || (bytes[0] == 0xfe && bytes[1] == 0xff)))
        return true;  // a UTF-16 byte order mark
    // A byte that starts no valid sequence counts once and is skipped alone, and so does a control
    // byte other than tab, LF, CR, FF and ESC. A single NUL rejects the sample. At most one odd
    // byte in 50 is allowed: a 4096-byte sample passes with up to 81.
    size_t odd = 0;
    for (size_t i = 0; i < length;) {
        const uint8_t b = bytes[i];
        if (b == 0)
            return false;
        const size_t n = Utf8Sequence(bytes, length, i);
        if (n == 0) {
            ++odd;
            ++i;
            continue;
        }
        if (n == 1 && b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b)
            ++odd;
        i += n;
    }
    // A few stray bytes (a damaged line, one odd code page character) are still text.
    return odd * 50 <= length;
}

}  // namespace

// kOtherData, and any value the switch does not name, fall through to the closing sentence.
std::string FileKind::Description() const {
    switch (kind) {
        case Kind::kEmpty:
            return "it is empty";
        case Kind::kKnownFormat:
            return "it is " + what;
        case Kind::kText:
            return "it is a text file";
        case Kind::kSqliteHeader:
            return "it begins as one, but its pages cannot be read";
        case Kind::kCiphertext:
            return "its bytes look random, as an encrypted file's do";
        case Kind::kUnreadable:
            return "its first bytes cannot be read";
        case Kind::kOtherData:
            break;
    }
    return "it holds neither SQLite pages nor encrypted data";
}

FileKind ClassifyBytes(const uint8_t* bytes, size_t length, int64_t fileSize) {
    FileKind k;
    if (fileSize == 0 || length == 0) {
        k.kind = FileKind::Kind::kEmpty;
        return k;
    }
    // The entropy is set on every non-empty result, including those that match a header or magic.
    k.entropy = Entropy(bytes, length);
    // The SQLite header is tested before the magics, and the magics in table order: the first
    // match wins.
    if (length >= sizeof kSqliteHeader &&
        std::memcmp(bytes, kSqliteHeader, sizeof kSqliteHeader) == 0) {
        k.kind = FileKind::Kind::kSqliteHeader;
        return k;
    }
    for (const Magic& m : kMagics) {
        if (m.offset + m.length <= length &&
            std::memcmp(bytes + m.offset, m.bytes, m.length) == 0) {
            k.kind = FileKind::Kind::kKnownFormat;
            k.what = m.what;
            return k;
        }
    }
    // Text is tested before entropy. The ciphertext test needs at least 256 bytes, so a shorter
    // non-text sample is always other data.
    if (LooksLikeText(bytes, length))
        k.kind = FileKind::Kind::kText;
    else if (length >= 256 && k.entropy >= RandomEntropyFloor(length))
        k.kind = FileKind::Kind::kCiphertext;
    else
        k.kind = FileKind::Kind::kOtherData;
    return k;
}

FileKind ClassifyFile(ByteReader& file) {
    const int64_t size = file.Size();
    size_t length = kFileKindSample;
    // A negative size (unknown) keeps the full sample length, and that length is then passed on as
    // the file size.
    if (size >= 0 && static_cast<uint64_t>(size) < length)
        length = static_cast<size_t>(size);
    std::vector<uint8_t> bytes(length);
    // Only kIoError makes the file unreadable; on any other status the buffer, zeroed when
    // created, is classified as it stands.
    if (length > 0 && file.ReadAt(0, bytes.data(), length) == ReadStatus::kIoError) {
        FileKind unread;
        unread.kind = FileKind::Kind::kUnreadable;
        return unread;
    }
    return ClassifyBytes(bytes.data(), length, size < 0 ? static_cast<int64_t>(length) : size);
}

}  // namespace rowmender::pages

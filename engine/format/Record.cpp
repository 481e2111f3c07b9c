// Record decoding. Contract in Record.h: a record is accepted only when its header and
// column sizes account for its payload exactly; values are bit-exact. Any thread.
#include "format/Record.h"

#include <cstring>

#include "format/Format.h"

namespace rowmender::pages {
namespace {

// Bytes a serial type takes in the body; -1 for the reserved types 10 and 11.
int64_t SerialSize(uint64_t type) {
    // Sizes for serial types 0 to 11. Types 8 and 9 are the constants 0 and 1 and take no body
    // bytes, and -1 marks the reserved types so callers can reject them.
    static constexpr int64_t kFixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, -1, -1};
    if (type < 12)
        return kFixed[type];
    // From 12 up, even types are BLOBs and odd types are TEXT of (type - 12) / 2 bytes. For
    // example, 18 and 19 both mean 3 bytes, and 13 means empty text.
    return static_cast<int64_t>((type - 12) / 2);
}

// Makes `v` the value, in place: its text buffers are reused from one record to the next
// (a walk decodes millions of records into the same row).
void SetValue(Value& v, uint64_t type, const uint8_t* p, int64_t n, TextEncoding encoding) {
    // Every field is reset first so nothing from the previous record's value survives. clear()
    // keeps the string capacity for reuse.
    v.type = ValueType::kNull;
    v.integer = 0;
    v.real = 0;
    v.bytes.clear();
    v.utf8.clear();
    v.converted = false;
    if (type == 0)
        return;
    if (type == 8 || type == 9) {
        v.type = ValueType::kInteger;
        v.integer = type == 9 ? 1 : 0;
        return;
    }
    if (type <= 7) {
        // Types 1 to 7 always have n >= 1, so p[0] exists. Filling u with ones when the top bit is
        // set sign-extends the value. For example, a single byte 0xFF gives all ones, which is -1.
        // For 8-byte types the fill is shifted out entirely.
        uint64_t u = (p[0] & 0x80) ? ~uint64_t{0} : 0;  // sign-extend
        for (int64_t i = 0; i < n; ++i)
            u = (u << 8) | p[i];
        if (type == 7) {
            v.type = ValueType::kReal;
            // memcpy copies the 8 stored bytes into the double unchanged, so REAL keeps its exact
            // IEEE bits.
            std::memcpy(&v.real, &u, sizeof v.real);
        } else {
            v.type = ValueType::kInteger;
            v.integer = static_cast<int64_t>(u);
        }
        return;
    }
    v.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    if (type % 2 == 0) {
        v.type = ValueType::kBlob;
    } else {
        v.type = ValueType::kText;
        // UTF-8 TEXT is left only in `bytes`, and Text() returns it from there when `converted` is
        // false.
        if (encoding != TextEncoding::kUtf8) {
            v.utf8 = Utf16ToUtf8(v.bytes, encoding == TextEncoding::kUtf16be);
            v.converted = true;
        }
    }
}

Value MakeValue(uint64_t type, const uint8_t* p, int64_t n, TextEncoding encoding) {
    Value v;
    SetValue(v, type, p, n, encoding);
    return v;
}

// The serial types of a record header; false when the header is malformed or the
// sizes its types imply exceed `maxBody` (checked at each type, so no sum can wrap).
bool ReadHeader(const uint8_t* payload, uint64_t headerSize, uint64_t maxBody,
                std::vector<uint64_t>& types, uint64_t& bodySize, std::string* why) {
    if (headerSize > kMaxRecordHeader) {
        if (why)
            *why = "the record header is larger than any record's";
        return false;
    }
    const uint8_t* end = payload + headerSize;
    uint64_t skip = 0;
    // Skips the header-size varint itself. The callers have already checked that it decodes and
    // lies inside the header.
    const uint8_t* p = payload + GetVarint(payload, end, skip);
    bodySize = 0;
    while (p < end) {
        uint64_t type = 0;
        const int n = GetVarint(p, end, type);
        // A result of 0 means the varint did not end before `end`.
        if (n == 0) {
            if (why)
                *why = "a serial type runs past the record header";
            return false;
        }
        const int64_t size = SerialSize(type);
        if (size < 0) {
            if (why)
                *why = "serial type 10 or 11";
            return false;
        }
        // bodySize never exceeds maxBody, so the subtraction cannot wrap. For example, with
        // maxBody 10 and bodySize 8, a 4-byte type is rejected because 4 > 2.
        if (static_cast<uint64_t>(size) > maxBody - bodySize) {
            if (why)
                *why = "the record's column sizes do not add up to its payload";
            return false;
        }
        types.push_back(type);
        bodySize += static_cast<uint64_t>(size);
        p += n;
    }
    return true;
}

}  // namespace

// Any odd last byte is ignored because only whole 2-byte units are counted.
std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size());
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t units = bytes.size() / 2;
    auto unit = [&](size_t i) -> uint32_t {
        return bigEndian ? (uint32_t{b[2 * i]} << 8) | b[2 * i + 1]
                         : (uint32_t{b[2 * i + 1]} << 8) | b[2 * i];
    };
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = unit(i);
        // A high surrogate followed by a low one combines into one code point. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 &&
            unit(i + 1) <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
            ++i;
        } else if (c >= 0xd800 && c <= 0xdfff) {
            c = 0xfffd;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

bool DecodeRecord(const uint8_t* payload, size_t size, TextEncoding encoding,
                  std::vector<Value>& values, std::string* why) {
    uint64_t headerSize = 0;
    const int n = GetVarint(payload, payload + size, headerSize);
    // The header must be at least as long as its own size varint and must fit in the payload. This
    // also guarantees that size - headerSize below cannot wrap.
    if (n == 0 || headerSize < static_cast<uint64_t>(n) || headerSize > size) {
        values.clear();
        if (why)
            *why = "the record header does not fit the payload";
        return false;
    }
    // The serial types, in a list each thread keeps from one record to the next.
    thread_local std::vector<uint64_t> types;
    types.clear();
    uint64_t bodySize = 0;
    if (!ReadHeader(payload, headerSize, size - headerSize, types, bodySize, why)) {
        values.clear();
        return false;
    }
    // The match must be exact, so a payload with trailing bytes that no column accounts for is
    // also rejected.
    if (headerSize + bodySize != size) {
        values.clear();
        if (why)
            *why = "the record's column sizes do not add up to its payload";
        return false;
    }
    // The values are set in place: the caller's values keep their buffers.
    values.resize(types.size());
    const uint8_t* body = payload + headerSize;
    for (size_t i = 0; i < types.size(); ++i) {
        const int64_t len = SerialSize(types[i]);
        // Every len here is 0 or more, since ReadHeader rejected types 10 and 11. The lengths sum
        // to the body size, so `body` never passes the payload's end.
        SetValue(values[i], types[i], body, len, encoding);
        body += len;
    }
    return true;
}

bool ReadRecordTypes(const uint8_t* payload, size_t available, uint64_t size,
                     std::vector<uint64_t>& types) {
    types.clear();
    uint64_t headerSize = 0;
    const int n = GetVarint(payload, payload + available, headerSize);
    // The whole header must be within the bytes available, not just within the claimed payload
    // size.
    if (n == 0 || headerSize < static_cast<uint64_t>(n) || headerSize > available ||
        headerSize > size)
        return false;
    uint64_t bodySize = 0;
    if (!ReadHeader(payload, headerSize, size - headerSize, types, bodySize, nullptr) ||
        headerSize + bodySize != size) {
        // ReadHeader may have pushed some types before it failed, so the list is emptied to keep
        // the all-or-nothing result.
        types.clear();
        return false;
    }
    return true;
}

size_t DecodeRecordPrefix(const uint8_t* payload, size_t available, uint64_t size,
                          TextEncoding encoding, std::vector<Value>& values) {
    values.clear();
    uint64_t headerSize = 0;
    const int n = GetVarint(payload, payload + available, headerSize);
    if (n == 0 || headerSize < static_cast<uint64_t>(n) || headerSize > available ||
        headerSize > size)
        return 0;
    // Unlike DecodeRecord, this list is local, so it is allocated on each call.
    std::vector<uint64_t> types;
    uint64_t bodySize = 0;
    if (!ReadHeader(payload, headerSize, size - headerSize, types, bodySize, nullptr))
        return 0;
    uint64_t pos = headerSize;
    for (uint64_t type : types) {
        const auto len = static_cast<uint64_t>(SerialSize(type));
        // ReadHeader capped the sizes to size - headerSize, so pos + len cannot wrap. For example,
        // with available 20, a header of 3 bytes and three 8-byte types (size 27), the values at 3
        // to 11 and 11 to 19 are decoded, and the third stops the loop.
        if (pos + len > available || pos + len > size)
            break;
        values.push_back(MakeValue(type, payload + pos, static_cast<int64_t>(len), encoding));
        pos += len;
    }
    // This is the number of columns the header names, which may be more than values.size(); it is
    // 3 in the example above.
    return types.size();
}

}  // namespace rowmender::pages

// Small pieces of the database file format shared by the page reader: big-endian
// integers, varints, the limits the format sets.
//
// Contract: pure functions over caller-owned bytes; every read is bounded by an end
// pointer or length given by the caller, none allocates, none throws. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rowmender::pages {

inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 65536;
inline constexpr uint32_t kMaxPageNumber = 2147483646;      // 2^31 - 2
inline constexpr int64_t kLockBytePageOffset = 1073741824;  // 2^30: never a page of data
inline constexpr int kMaxVarintBytes = 9;
// The largest record header SQLite accepts: larger ones are refused as corrupt, so no
// record of a real file has one, and none costs memory beyond it.
inline constexpr uint64_t kMaxRecordHeader = 98307;

inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t Get32Le(const uint8_t* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

inline bool IsPowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Reads the varint at `p`, never past `end`. Returns its length (1 to 9), or 0 when
// the varint runs past `end`.
inline int GetVarint(const uint8_t* p, const uint8_t* end, uint64_t& value) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        if (p + i >= end)
            return 0;
        v = (v << 7) | (p[i] & 0x7f);
        if ((p[i] & 0x80) == 0) {
            value = v;
            return i + 1;
        }
    }
    if (p + 8 >= end)
        return 0;
    value = (v << 8) | p[8];
    return 9;
}

// The lock-byte page of a file of pages of `pageSize` bytes.
inline uint32_t LockBytePage(uint32_t pageSize) {
    return static_cast<uint32_t>(kLockBytePageOffset / pageSize + 1);
}

}  // namespace rowmender::pages

// Pieces shared by the damage of the main file (Damage.cpp) and of the logs
// (LogDamage.cpp): bounded big-endian fields and the per-file damage entry points.
//
// Contract: Get* read 0 past the end of the bytes, Put* write nothing there; every
// damage function returns the line that says what it did.
//
// Thread ownership: plain functions over the caller's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Fixtures.h"
#include "Random.h"

namespace rowmender::fuzz {

inline uint32_t Get16(const Bytes& b, size_t at) {
    return at + 2 <= b.size() ? (uint32_t{b[at]} << 8) | b[at + 1] : 0;
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    return at + 4 <= b.size() ? (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) |
                                    (uint32_t{b[at + 2]} << 8) | b[at + 3]
                              : 0;
}
inline void Put16(Bytes& b, size_t at, uint32_t v) {
    if (at + 2 > b.size())
        return;
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    if (at + 4 > b.size())
        return;
    for (size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A random value from 1 to `pages` (a page number that exists), at least 1.
inline uint32_t SomePage(Rng& rng, size_t pages) {
    return static_cast<uint32_t>(1 + rng.Below(pages == 0 ? 1 : pages));
}

// Bit flips, random bytes or a garbage fill of bytes [begin, end), described.
std::string ScrambleRange(Bytes& b, size_t begin, size_t end, Rng& rng);

std::string DamageMain(DatabaseFiles& files, Rng& rng);
std::string DamageWal(DatabaseFiles& files, Rng& rng);
std::string DamageJournal(DatabaseFiles& files, Rng& rng);

}  // namespace rowmender::fuzz

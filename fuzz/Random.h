// The fuzzer's random numbers: a splitmix64 sequence with its own range reduction, so that
// a seed and a case index give the same damage on every machine and standard library.
//
// Contract:
// - CaseRng(seed, index) depends on nothing but its two arguments: any case of a run can be
//   replayed alone (`--seed S --only I`).
// - Below(n) is in [0, n) (0 when n is 0); Between(a, b) in [a, b].
//
// Thread ownership: a plain value, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace rowmender::fuzz {

class Rng {
  public:
    explicit Rng(uint64_t seed) : mState(seed) {}

    uint64_t Next() {
        uint64_t z = (mState += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
    uint64_t Between(uint64_t a, uint64_t b) { return a + Below(b - a + 1); }
    bool OneIn(uint64_t n) { return Below(n) == 0; }
    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }
    template <typename T>
    T Pick(std::initializer_list<T> values) {
        return values.begin()[Below(values.size())];
    }

  private:
    uint64_t mState;
};

inline Rng CaseRng(uint64_t seed, uint64_t index) {
    Rng mix(seed * 0xD1B54A32D192ED03ULL ^ (index + 1) * 0x9E3779B97F4A7C15ULL);
    return Rng(mix.Next());
}

}  // namespace rowmender::fuzz

// The healthy databases the fuzzer damages, made with SQLite's C API in a scratch folder.
//
// Contract:
// - MakeFixtures() builds every kind afresh in `folder` (created when missing) and returns
//   their bytes; the files it wrote there are removed again. The same SQLite library gives
//   the same bytes every time: contents come from fixed expressions and SQLite's own
//   random numbers (WAL salts, journal nonce, randomblob) are seeded before each kind.
// - A fixture that does not come out as intended (no committed frame in the -wal, no hot
//   journal) is an error: MakeFixtures() returns false with the reason in `error`.
//
// Thread ownership: none; MakeFixtures() reseeds SQLite's process-wide random numbers,
// so it runs while no other thread uses SQLite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rowmender::fuzz {

using Bytes = std::vector<uint8_t>;

// A database as it lies on disk: the file and its sidecars (empty when absent).
struct DatabaseFiles {
    Bytes main, wal, journal;
    uint32_t pageSize = 0;  // the page size it was made with
};

struct Fixture {
    std::string name;  // short, used in finding names
    std::string what;  // one line: what it holds
    DatabaseFiles files;
};

// The whole content of a file; false (and `bytes` empty) when it cannot be read.
bool ReadFile(const std::string& path, Bytes& bytes);

// Writes `bytes` as the whole content of the file at `path`.
bool WriteFile(const std::string& path, const Bytes& bytes);

bool MakeFixtures(const std::string& folder, std::vector<Fixture>& fixtures, std::string& error);

}  // namespace rowmender::fuzz

// The damage the fuzzer does to a fixture's files: bytes, pages, header fields, b-tree
// structures, -wal frames and -journal records.
//
// Contract:
// - Damage() applies one to three kinds of damage, chosen and placed by `rng` alone, and
//   returns one line per damage saying what it did and where (page numbers are 1-based,
//   offsets in bytes from the start of the file named).
// - Damage that should survive SQLite's own checks is sometimes "re-signed": the -wal
//   frame checksums or -journal record checksums are recomputed after the change, so the
//   damaged content is read as committed data. The line says so.
// - It never grows a file beyond its size plus a few pages, and never empties the main
//   file on purpose except through the truncation damage.
//
// Thread ownership: plain functions over the caller's values.
#pragma once

#include <string>
#include <vector>

#include "Fixtures.h"
#include "Random.h"

namespace rowmender::fuzz {

std::vector<std::string> Damage(DatabaseFiles& files, Rng& rng);

}  // namespace rowmender::fuzz

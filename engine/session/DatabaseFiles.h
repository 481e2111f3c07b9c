// The files of one SQLite database on disk: the database file and the sidecars SQLite
// keeps beside it. This is the one place that knows the sidecars' names.
//
// Contract:
// - Nothing here throws; failures of the file system are swallowed where noted.
// - RemoveDatabaseFiles never removes a folder, whatever the paths name.
// - PlainFileName gives a name SQLite always takes as a file name, never as a URI.
//
// Thread ownership: no state; any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

namespace rowmender {

inline constexpr std::string_view kWalSuffix = "-wal";
inline constexpr std::string_view kJournalSuffix = "-journal";
inline constexpr std::string_view kShmSuffix = "-shm";
inline constexpr std::array<std::string_view, 3> kSidecarSuffixes = {kWalSuffix, kJournalSuffix,
                                                                     kShmSuffix};

// The sidecar of `database` with `suffix` (one of the above).
inline std::string Sidecar(const std::string& database, std::string_view suffix) {
    return database + std::string(suffix);
}

// The database whose sidecar `path` names; empty when `path` names no sidecar.
std::string SidecarOwner(std::string_view path);

// True when `path` is `database` or one of its sidecars: the same file on disk (links
// followed), or, for files that do not exist yet, the same absolute name.
bool IsFileOfDatabase(const std::string& path, const std::string& database);

// Removes the database file and its sidecars where they are files or links; a folder at
// one of those paths stays. Failures are ignored.
void RemoveDatabaseFiles(const std::string& database);

// The permissions a file made after `model` gets: the model's read and write bits, the
// owner's always set (0600 for a 0600 or 0400 model, 0644 for 0644). False when `model`
// cannot be looked at.
bool ModeAfter(const std::string& model, mode_t& mode);

// Creates a new file at `path` with `mode` from its creation on: created with it (the
// umask may narrow it then), then given exactly `mode` before anything is written, so
// it is never more open than `mode`. Never through a link, never over anything already
// there (fails with EEXIST). Returns the handle open for writing, or -1 with errno set.
int CreateWithMode(const std::string& path, mode_t mode);

// Creates an empty file at `path` with the permissions of `model` (ModeAfter), never
// more open than that at any moment. Nothing happens when something is at `path`
// already or `model` cannot be looked at: SQLite then creates the file as it always does.
void CreateFileWithModeOf(const std::string& path, const std::string& model);

// `path` made absolute (relative to the working folder), so that SQLite, which reads a
// name beginning with "file:" as a URI, always opens it as the file of that name.
std::string PlainFileName(const std::string& path);

}  // namespace rowmender

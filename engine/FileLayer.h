// The session's file layer: a thin SQLite VFS over the platform's default one.
//
// Contract:
// - Every database the sessions open goes through the VFS named kFileLayerName.
// - A read that the layer below reports as SQLITE_IOERR_CORRUPTFS (the Unix VFS's
//   answer to EIO, which SQLite would turn into "database corrupt") is reported as
//   SQLITE_IOERR_READ instead: an unreadable sector is an I/O error and costs only
//   the rows stored on it. Corruption that SQLite itself detects still reports 11.
// - Everything else is forwarded unchanged.
//
// Thread ownership: registration is process-wide and idempotent; EnsureFileLayer()
// may be called from any thread. SetFileLayerBase() is for tests and may only be
// called while no database is open through the layer.
#pragma once

struct sqlite3_vfs;

namespace rowmender {

inline constexpr const char* kFileLayerName = "rowmender";

// Registers the layer (once) and returns its name.
const char* EnsureFileLayer();

// Makes the layer forward to `base` instead of the default VFS (nullptr: back to
// the default). Used by tests to put a fault-injecting VFS underneath.
void SetFileLayerBase(sqlite3_vfs* base);

}  // namespace rowmender

// Fault injection under the session's file layer: a VFS over the default one that
// makes chosen byte ranges of chosen files unreadable or chosen files unwritable,
// refuses locks, and records which files were opened.
//
//   FaultVfs::Install();                       // put it under the file layer
//   FaultVfs::FailReads("in.db", off, len, FaultVfs::kEio);
//   ... open sessions, run ...
//   FaultVfs::Uninstall();                     // after every session has closed
//
// kEio answers as the Unix VFS answers a read that fails with EIO
// (SQLITE_IOERR_CORRUPTFS); kOtherIoError as it answers any other failed read.
//
// Thread ownership: configure from the test's thread while no run is in progress;
// the reads themselves may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rowmender::testing {

class FaultVfs {
  public:
    static const int kEio;
    static const int kOtherIoError;

    static void Install();
    static void Uninstall();
    // Reads of files whose path ends with `fileSuffix` that touch [offset, offset+length)
    // fail with `rc`.
    static void FailReads(const std::string& fileSuffix, int64_t offset, int64_t length, int rc);
    static void FailPage(const std::string& fileSuffix, int64_t pageNumber, int64_t pageSize,
                         int rc) {
        FailReads(fileSuffix, (pageNumber - 1) * pageSize, pageSize, rc);
    }
    // Writes to files whose path ends with `fileSuffix` fail with `rc` (SQLITE_FULL:
    // the disk is full).
    static void FailWrites(const std::string& fileSuffix, int rc);
    // Locks on files whose path ends with `fileSuffix` are refused (SQLITE_IOERR_LOCK), as
    // on a file system without locking.
    static void RefuseLocks(const std::string& fileSuffix);
    // Calls `hook` (on the reading thread) before every read of a file whose path ends
    // with `fileSuffix`.
    static void OnRead(const std::string& fileSuffix, std::function<void()> hook);
    static void Clear();
    // Failed reads served since the last Clear().
    static int64_t FailuresServed();
    // Paths of the main database files opened since the last Clear(), in order.
    static std::vector<std::string> OpenedDatabases();
};

}  // namespace rowmender::testing

// Where the page reader gets its bytes: a read-only byte source with three outcomes.
//
// Contract:
// - ReadAt() fills exactly `length` bytes: kOk, all read; kShort, the range reaches
//   past the end of the file and the bytes past the end are zeros; kIoError, the
//   source could not read the range (its bytes are unspecified). It never writes.
// - Size() is the source's length in bytes, or -1 when it cannot be told.
// - VfsFileReader opens a file through a named SQLite VFS (the session's file layer
//   "rowmender", a test VFS under it), read-only, as the kind of file it is (main
//   database, -wal or -journal), and closes it when destroyed. Its reads map
//   SQLITE_IOERR_SHORT_READ to kShort and every other failure to kIoError.
// - MemoryReader serves a buffer it owns (tests, small images).
//
// Thread ownership: one thread at a time per reader (as SQLite's own files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3_file;

namespace rowmender::pages {

enum class ReadStatus { kOk, kShort, kIoError };

class ByteReader {
  public:
    virtual ~ByteReader() = default;
    virtual ReadStatus ReadAt(int64_t offset, void* buffer, size_t length) = 0;
    virtual int64_t Size() = 0;
};

class MemoryReader : public ByteReader {
  public:
    explicit MemoryReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ReadStatus ReadAt(int64_t offset, void* buffer, size_t length) override;
    int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }

  private:
    std::vector<uint8_t> bytes_;
};

class VfsFileReader : public ByteReader {
  public:
    enum class FileKind { kMainDatabase, kWal, kJournal };

    // Opens `databasePath` (kMainDatabase) or its "-wal" / "-journal" through the VFS
    // named `vfsName` (nullptr: the default VFS). Null with `error` set on failure.
    static std::unique_ptr<VfsFileReader> Open(const std::string& databasePath, const char* vfsName,
                                               FileKind kind, std::string* error = nullptr);
    ~VfsFileReader() override;
    VfsFileReader(const VfsFileReader&) = delete;
    VfsFileReader& operator=(const VfsFileReader&) = delete;

    ReadStatus ReadAt(int64_t offset, void* buffer, size_t length) override;
    int64_t Size() override;

    // Passes "PRAGMA name=value" to the file as SQLite would (the file layer takes
    // "key" and "hexkey" this way). True when the VFS handled it.
    bool SendPragma(const std::string& name, const std::string& value);

  private:
    VfsFileReader() = default;
    std::vector<unsigned char> storage_;  // the VFS's sqlite3_file, szOsFile bytes
    sqlite3_file* file_ = nullptr;        // open while non-null
    const char* filename_ = nullptr;      // from sqlite3_create_filename, freed on close
};

}  // namespace rowmender::pages

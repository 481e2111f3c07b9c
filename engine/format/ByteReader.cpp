// Byte sources of the page reader. Contract in ByteReader.h: read-only, three outcomes
// per read, no throw; a VfsFileReader owns its sqlite3_file and closes it once.
// Thread ownership: one thread at a time per reader.
#include "format/ByteReader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace rowmender::pages {

// Copies the part of [offset, offset + length) that lies inside bytes_ and zero-fills the rest.
// Example: with 10 bytes held, offset 8 and length 4 copy 2 bytes, zero 2 and return kShort. A
// zero length returns kOk and writes nothing.
ReadStatus MemoryReader::ReadAt(int64_t offset, void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    const auto size = static_cast<int64_t>(bytes_.size());
    if (offset < 0)
        return ReadStatus::kIoError;
    // An offset past the end makes size - offset negative, which clamps to 0, so the whole buffer
    // is zeroed. The upper bound keeps the copy within the caller's length.
    const int64_t available = std::clamp<int64_t>(size - offset, 0, static_cast<int64_t>(length));
    if (available > 0)
        std::memcpy(out, bytes_.data() + offset, static_cast<size_t>(available));
    if (static_cast<size_t>(available) == length)
        return ReadStatus::kOk;
    std::memset(out + available, 0, length - static_cast<size_t>(available));
    return ReadStatus::kShort;
}

std::unique_ptr<VfsFileReader> VfsFileReader::Open(const std::string& databasePath,
                                                   const char* vfsName, FileKind kind,
                                                   std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return std::unique_ptr<VfsFileReader>();
    };
    sqlite3_vfs* vfs = sqlite3_vfs_find(vfsName);
    if (!vfs)
        return fail(std::string("no VFS named ") + (vfsName ? vfsName : "(default)"));
    // The reader exists before anything is allocated, so every later failure frees the filename
    // and closes the file through the destructor.
    std::unique_ptr<VfsFileReader> reader(new VfsFileReader());

    // A full path in SQLite's filename form, so that the VFS may ask it for the names
    // of the journal and WAL as it does of the names SQLite hands it.
    std::vector<char> full(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
    // The buffer holds mxPathname bytes plus one zero, so the resolved path always ends in a
    // terminator.
    if (vfs->xFullPathname(vfs, databasePath.c_str(), vfs->mxPathname, full.data()) != SQLITE_OK)
        return fail("cannot resolve " + databasePath);
    const std::string db = full.data();
    const std::string journal = db + "-journal", wal = db + "-wal";
    // The filename carries the -journal and -wal names so that sqlite3_filename_wal() and
    // sqlite3_filename_journal() below can find them. It must be released with
    // sqlite3_free_filename(), which the destructor does.
    sqlite3_filename name =
        sqlite3_create_filename(db.c_str(), journal.c_str(), wal.c_str(), 0, nullptr);
    if (!name)
        return fail("out of memory");
    reader->filename_ = name;

    int flags = SQLITE_OPEN_READONLY;
    sqlite3_filename openName = name;
    switch (kind) {
        case FileKind::kMainDatabase:
            flags |= SQLITE_OPEN_MAIN_DB;
            break;
        case FileKind::kWal:
            flags |= SQLITE_OPEN_WAL;
            openName = sqlite3_filename_wal(name);
            break;
        case FileKind::kJournal:
            flags |= SQLITE_OPEN_MAIN_JOURNAL;
            openName = sqlite3_filename_journal(name);
            break;
    }
    // Zeroed storage leaves pMethods null unless xOpen sets it, which the check after xOpen relies
    // on.
    reader->storage_.assign(static_cast<size_t>(vfs->szOsFile), 0);
    auto* file = reinterpret_cast<sqlite3_file*>(reader->storage_.data());
    int outFlags = 0;
    const int rc = vfs->xOpen(vfs, openName, file, flags, &outFlags);
    if (file->pMethods)
        reader->file_ = file;  // the VFS needs xClose whatever xOpen answered
    if (rc != SQLITE_OK)
        return fail(std::string("cannot open ") + openName + ": " + sqlite3_errstr(rc));
    return reader;
}

VfsFileReader::~VfsFileReader() {
    if (file_)
        file_->pMethods->xClose(file_);
    if (filename_)
        sqlite3_free_filename(filename_);
}

ReadStatus VfsFileReader::ReadAt(int64_t offset, void* buffer, size_t length) {
    if (offset < 0)
        return ReadStatus::kIoError;
    auto* out = static_cast<uint8_t*>(buffer);
    // Chunks of 2^30 bytes fit xRead's int length.
    constexpr size_t kChunk = size_t{1} << 30;  // xRead takes an int
    ReadStatus status = ReadStatus::kOk;
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(kChunk, length - done);
        const int rc = file_->pMethods->xRead(file_, out + done, static_cast<int>(n),
                                              offset + static_cast<int64_t>(done));
        // A short chunk does not stop the loop. The status stays kShort while later chunks are
        // still read; any other error ends the read at once.
        if (rc == SQLITE_IOERR_SHORT_READ)
            status = ReadStatus::kShort;
        else if (rc != SQLITE_OK)
            return ReadStatus::kIoError;
        done += n;
    }
    return status;
}

int64_t VfsFileReader::Size() {
    sqlite3_int64 size = 0;
    // A failed xFileSize becomes -1, as the contract asks.
    if (file_->pMethods->xFileSize(file_, &size) != SQLITE_OK)
        return -1;
    return size;
}

bool VfsFileReader::SendPragma(const std::string& name, const std::string& value) {
    std::string n = name, v = value;
    // This is the layout SQLITE_FCNTL_PRAGMA expects: slot 0 for a message back, then the name,
    // then the value. Copies are passed because the slots are non-const char*.
    char* args[4] = {nullptr, n.data(), v.data(), nullptr};
    const int rc = file_->pMethods->xFileControl(file_, SQLITE_FCNTL_PRAGMA, args);
    // Zeroes the copy of the value once the VFS has seen it, so the value does not stay in the
    // string's freed memory.
    std::fill(v.begin(), v.end(), '\0');
    return rc == SQLITE_OK;
}

}  // namespace rowmender::pages

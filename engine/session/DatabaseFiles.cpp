#include "session/DatabaseFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace rowmender {

std::string SidecarOwner(std::string_view path) {
    for (const std::string_view suffix : kSidecarSuffixes) {
        if (path.size() > suffix.size() && path.substr(path.size() - suffix.size()) == suffix)
            return std::string(path.substr(0, path.size() - suffix.size()));
    }
    return {};
}

bool IsFileOfDatabase(const std::string& path, const std::string& database) {
    auto same = [](const std::string& a, const std::string& b) {
        std::error_code ec;
        if (fs::exists(a, ec) && fs::exists(b, ec))
            return fs::equivalent(a, b, ec) && !ec;
        return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
    };
    // The sidecars of a link's target lie beside the target.
    std::error_code ec;
    const std::string target = fs::canonical(database, ec).string();
    for (const std::string& db : {database, ec ? database : target}) {
        if (same(path, db))
            return true;
        for (const std::string_view suffix : kSidecarSuffixes)
            if (same(Sidecar(db, suffix), path))
                return true;
    }
    return false;
}

void RemoveDatabaseFiles(const std::string& database) {
    auto removeFile = [](const std::string& path) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(path, ec)))
            fs::remove(path, ec);
    };
    removeFile(database);
    for (const std::string_view suffix : kSidecarSuffixes)
        removeFile(Sidecar(database, suffix));
}

bool ModeAfter(const std::string& model, mode_t& mode) {
    struct stat st {};
    if (stat(model.c_str(), &st) != 0)
        return false;
    mode = (st.st_mode & 0666) | 0600;
    return true;
}

int CreateWithMode(const std::string& path, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // Undoes the umask's narrowing; should that fail, the file stays narrower, never wider.
    if (fd >= 0)
        fchmod(fd, mode);
    return fd;
}

void CreateFileWithModeOf(const std::string& path, const std::string& model) {
    mode_t mode = 0;
    if (!ModeAfter(model, mode))
        return;
    const int fd = CreateWithMode(path, mode);
    if (fd >= 0)
        close(fd);
}

std::string PlainFileName(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? "./" + path : absolute.string();
}

}  // namespace rowmender

#include "core/services/pipeline_files.hpp"

#include "core/utils/ipc_socket.hpp"
#include "core/utils/write_all.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wek::services::executor {

namespace fs = std::filesystem;

fs::path pipelinesFolder() { return fs::temp_directory_path() / "wek" / "pipelines"; }

namespace {

// Another user must not be able to plant a configuration (it names plug-in code we run) or
// a handshake, so each level must be our own directory that nobody else can write into.
void ensurePrivateDirectory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("Cannot create pipelines folder " + dir.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        throw std::runtime_error("Cannot inspect pipelines folder " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw std::runtime_error("Pipelines folder " + dir.string() + " is not a directory owned by this user");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        throw std::runtime_error("Cannot make pipelines folder " + dir.string() + " private: " + std::strerror(errno));
    }
}

}  // namespace

fs::path ensurePipelinesFolder() {
    const fs::path base = fs::temp_directory_path();
    const fs::path wek = base / "wek";
    const fs::path pipelines = wek / "pipelines";
    ensurePrivateDirectory(wek);
    ensurePrivateDirectory(pipelines);
    return pipelines;
}

fs::path configFilePath(const fs::path& folder, const std::string& id) { return folder / (id + "-config.json"); }

fs::path handshakeFilePath(const fs::path& folder, const std::string& id) {
    return folder / (id + "-handshake.json");
}

fs::path pipelineLogPath(const fs::path& folder, const std::string& id) { return folder / (id + ".log"); }

std::optional<std::uintmax_t> regularFileSize(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

bool writePrivateFile(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && wek::utils::writeAll(fd, text);
    if (::close(fd) != 0) ok = false;
    // A part of the text is never left to be taken for the whole (a full disk, a file-size limit).
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::optional<std::string> readRegularFile(const fs::path& path, std::size_t limit) {
    // Non-blocking, so a FIFO put in the file's place cannot hold the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool isStaleOwnSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() &&
           !wek::utils::ipcSocketInUse(path);
}

bool removeStaleSocketFile(const std::string& path) {
    if (!isStaleOwnSocket(path)) return false;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        throw std::runtime_error("Cannot delete " + path + ": " + std::strerror(errno));
    }
    return true;
}

bool lockPipelinesFolder(const fs::path& folder, std::string& error) {
    const fs::path path = folder / "executor.lock";
    // Close-on-exec: a runner that inherited it would hold the folder after we are gone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "Cannot open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK
                    ? "Another executor_daemon is already running for the pipelines folder " + folder.string()
                    : "Cannot lock " + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock held, for the life of the process
}

}  // namespace wek::services::executor

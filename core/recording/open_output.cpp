/*
 * Opens output files without waiting on a FIFO or device, and turns each failure into text for the
 * caller. open_output opens and checks the type, empty_regular_file discards old content as a
 * separate step, and write_all fills the file. write_whole_file runs the three in that order, so a
 * path refused for its type is never truncated.
 */
#include "core/recording/open_output.hpp"

#include "core/utils/write_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ws_utils {

namespace {

// What a path that is no recording file is, for the reason given back.
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISBLK(mode)) return "a block device";
    // Null means acceptable: regular files and character devices end up here.
    return nullptr;
}

std::string not_a_file(const std::string& path, const char* kind) {
    return path + " is " + kind + ", not a regular file";
}

}  // namespace

int open_output(const std::string& path, bool& created, std::string& why) {
    created = false;
    why.clear();
    constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL keeps `created` exact: if another process makes the file between the two opens,
        // this one fails with EEXIST and the file is opened as an existing one.
        fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) created = true;
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);  // made meanwhile
    }
    if (fd < 0) {
        // The stat below may overwrite errno, which the caller still gets.
        const int error = errno;
        // A FIFO without a reader refuses a non-blocking open (ENXIO): say what it is.
        struct stat st {};
        const char* kind = ::stat(path.c_str(), &st) == 0 ? kind_of(st.st_mode) : nullptr;
        why = kind ? not_a_file(path, kind) : path + ": " + std::strerror(error);
        errno = error;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        why = path + ": " + std::strerror(error);
        ::close(fd);
        errno = error;
        return -1;
    }
    if (const char* kind = kind_of(st.st_mode)) {
        why = not_a_file(path, kind);
        ::close(fd);
        // fstat succeeded, so errno has to be set by hand here.
        errno = EINVAL;
        return -1;
    }
    // Writes wait for a slow device as they would have; only the open must never wait.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        why = path + ": " + std::strerror(error);
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool empty_regular_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Tested left to right: a device or an empty file gives true before ftruncate is reached.
    return !S_ISREG(st.st_mode) || st.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

std::string write_all(int fd, const char* data, std::size_t size) {
    return wek::utils::writeAll(fd, data, size) ? std::string() : std::string(std::strerror(errno));
}

std::string write_whole_file(const std::string& path, const std::string& text, bool& created) {
    std::string why;
    const int fd = open_output(path, created, why);
    if (fd < 0) return why;
    if (!empty_regular_file(fd)) {
        // The reason is read before close, which may overwrite errno.
        why = path + ": " + std::strerror(errno);
        ::close(fd);
        return why;
    }
    if (const std::string failed = write_all(fd, text.data(), text.size()); !failed.empty()) {
        ::close(fd);
        return path + ": " + failed;
    }
    // Some file systems report a failed write only at close, so success has to wait for it.
    if (::close(fd) != 0) return path + ": closing failed: " + std::strerror(errno);
    return {};
}

}  // namespace ws_utils

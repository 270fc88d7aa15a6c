/*
 * Holds a data file for one writer through two claims taken in a fixed order: the path key in the
 * process-wide table, then flock on the opened file. A failure at the second stage gives back the
 * key. release gives up both, and also runs at the start of acquire and on destruction.
 */
#include "core/recording/path_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/recording/open_output.hpp"
#include "core/recording/process_registry.hpp"

namespace ws_utils {

namespace {

// "records/csv/x.csv", "./records/csv/x.csv" and a symbolic link to the folder are one file.
std::string path_key(const std::string& path) {
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    // A path that cannot be resolved is compared by its text, with "." and ".." folded but links
    // not followed.
    if (ec) key = std::filesystem::absolute(path, ec).lexically_normal();
    return key.string();
}

}  // namespace

PathClaim::~PathClaim() { release(); }

bool PathClaim::acquire(const std::string& path) {
    release();
    failure_.clear();
    std::string key = path_key(path);
    // Claimed before the open, so a path already held in this process is neither opened nor
    // created.
    if (!claim_recording_path(key)) throw std::runtime_error("Recording file already in use: " + path);
    const int fd = open_output(path, created_, failure_);
    if (fd < 0) {
        const int error = errno;
        release_recording_path(key);
        errno = error;
        return false;
    }
    struct stat st {};
    // A file system without flock (errors other than EWOULDBLOCK) still gets the in-process claim.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        release_recording_path(key);
        throw std::runtime_error("Recording file already in use: " + path);
    }
    fd_ = fd;
    key_ = std::move(key);
    path_ = path;
    return true;
}

void PathClaim::abandon(bool emptied) {
    // Removed while still held, since after release another writer could own the path. A file that
    // existed before and kept its content stays.
    if (fd_ >= 0 && (created_ || emptied)) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    created_ = false;
    release();
}

bool PathClaim::release() {
    bool closed = true;
    if (fd_ >= 0) {
        closed = ::close(fd_) == 0;  // also ends the lock
        fd_ = -1;
    }
    if (!key_.empty()) {
        // Keeps the errno of a failed close for the caller.
        const int error = errno;
        release_recording_path(key_);
        key_.clear();
        errno = error;
    }
    return closed;
}

}  // namespace ws_utils

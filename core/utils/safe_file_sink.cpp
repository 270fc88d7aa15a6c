#include "core/utils/safe_file_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wek::utils {

int openRegularFileNoFollow(const std::string& path, int extraFlags, int mode) {
    // O_NONBLOCK so a planted FIFO cannot hang the open; cleared again below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags, mode);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("refusing to write " + path + ": not a regular file");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

// A shared lock, waiting only briefly for a starting writer that holds the exclusive one while
// it empties the file. Without the lock the sink still writes (appending), so a process that
// holds the file locked cannot keep our programs from starting.
void takeSharedLock(int fd) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
        ::usleep(1000);
    }
}

}  // namespace

SafeFileSink::SafeFileSink(const std::string& path) {
    fd_ = openRegularFileNoFollow(path, O_APPEND, 0644);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        // No live writer has the file open: this is a first start, which empties it.
        if (::ftruncate(fd_, 0) != 0) {
            // Not fatal: the file stays usable, only older content remains.
        }
    }
    takeSharedLock(fd_);  // converts the exclusive lock, or joins the running writers
}

SafeFileSink::~SafeFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void SafeFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* data = formatted.data();
    size_t left = formatted.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a full disk must not break the program that logs
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace wek::utils

#include "core/utils/wake_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace wek::utils {

WakePipe::WakePipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    read_ = fds[0];
    write_ = fds[1];
}

WakePipe::~WakePipe() {
    ::close(read_);
    ::close(write_);
}

void WakePipe::wake() const noexcept {
    // Called from signal handlers: the interrupted code's errno must survive the write.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(write_, &byte, 1);  // a full pipe wakes anyway
    errno = savedErrno;
}

void WakePipe::drain() const noexcept {
    char buffer[64];
    while (::read(read_, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace wek::utils

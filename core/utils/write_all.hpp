#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <unistd.h>

namespace wek::utils {

// Writes every byte to fd, going on after short writes and EINTR. False on any other failure
// (errno tells which); a write that returns 0 counts as a failure, so a full device never spins.
inline bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, std::string_view text) { return writeAll(fd, text.data(), text.size()); }

}  // namespace wek::utils

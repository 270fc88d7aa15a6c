// Kept apart: the kernel's tcp_info (with its byte counts) clashes with the C library's.
#include "core/auth/socket_bytes.hpp"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include <linux/sockios.h>
#include <linux/tcp.h>

namespace wek::auth {

std::optional<std::uint64_t> socketBytesRead(int fd) {
    struct tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // Kernels older than the counter give a shorter record.
    if (size < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    // Queued after the count was taken can only make this smaller: never more than was read.
    int queued = 0;
    if (::ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0) return std::nullopt;
    const std::uint64_t received = info.tcpi_bytes_received;
    return received > static_cast<std::uint64_t>(queued) ? received - static_cast<std::uint64_t>(queued) : 0;
}

}  // namespace wek::auth

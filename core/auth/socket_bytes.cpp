// Kept apart: the kernel's tcp_info (with its byte counts) clashes with the C library's.
#include "core/auth/socket_bytes.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/tcp.h>

namespace wek::auth {

std::optional<std::uint64_t> socketBytesReceived(int fd) {
    struct tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // Kernels older than the counter give a shorter record.
    if (size < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    return info.tcpi_bytes_received;
}

}  // namespace wek::auth

// Fuzz entry of the sign-in callback's HTTP reader: the input is what a browser (or anything
// else on the machine) sends to the callback listener, over a real loopback connection. The
// listener answers one HTTP/1.1 status line of the statuses it gives, or closes unanswered;
// never hangs past the deadline of its connection, never crashes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/auth/callback_server.hpp"

using wek::auth::CallbackServer;

namespace {

// A loopback port free a moment ago; the server's bind may still lose it to another program,
// so the caller tries again.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::abort();
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Listener {
    int port = 0;
    std::unique_ptr<CallbackServer> server;
    Listener() {
        CallbackServer::Limits limits;
        limits.requestDeadline = std::chrono::milliseconds(2000);
        for (int attempt = 0; !server; ++attempt) {
            port = freePort();
            try {
                server = std::make_unique<CallbackServer>(
                    CallbackServer::Address{"127.0.0.1", port, "/callback"},
                    [](const CallbackServer::Request& request) {
                        return CallbackServer::Reply{200, "text/plain", request.param("code").value_or("")};
                    },
                    limits);
            } catch (const std::runtime_error&) {
                if (attempt == 20) std::abort();
            }
        }
        server->start();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Listener listener;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    // The listener closes first, so each connection leaves a TIME_WAIT behind; thousands a second
    // would use up the ports of one source address. Sources across 127.0.0.0/8 spread them.
    static std::uint32_t connection = 0;
    ++connection;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000000u | (2 + connection % 0xFFFF00u));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(listener.port));
    // libFuzzer's timer signal interrupts calls: a connect then goes on, and ends when writable.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = errno == EINTR ? 0 : errno;
        socklen_t len = sizeof error;
        while (error == 0 && ::poll(&p, 1, 10000) < 0 && errno == EINTR) {
        }
        if (error == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error != 0 || (p.revents & POLLOUT) == 0) {
            std::fprintf(stderr, "connect to the callback listener: %s\n", std::strerror(error));
            std::abort();
        }
    }
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // answered and closed before the rest arrived
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    // The listener closes within the connection's deadline whatever was sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) std::abort();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.empty()) return 0;
    bool known = false;
    for (const char* status : {"200", "400", "404", "414", "431", "500"}) {
        known = known || reply.rfind(std::string("HTTP/1.1 ") + status + " ", 0) == 0;
    }
    if (!known || reply.find("\r\n\r\n") == std::string::npos) std::abort();
    return 0;
}

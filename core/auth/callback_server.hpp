#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/utils/wake_pipe.hpp"

namespace wek::auth {

// The browser's landing place after a sign-in: an HTTP/1.1 listener on a loopback address that
// answers one GET of its path per connection and closes it. One thread serves every connection, so no client can
// hold up another: each connection must deliver its request line and headers within the
// request deadline of its accept, whatever its byte rate, and at most maxConnections are open
// (a new one closes the one idle longest). Stopping closes every connection at once.
class CallbackServer {
public:
    struct Request {
        std::string path;
        std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
        // The first value of a query item; nothing when the item is absent.
        std::optional<std::string> param(const std::string& name) const;
    };
    struct Reply {
        int status = 200;
        std::string contentType = "text/plain";
        std::string body;
    };
    // Runs on the server's thread for a GET of the address's path; every other request is
    // answered 404.
    using Handler = std::function<Reply(const Request&)>;

    // Where to listen: a numeric IPv4 or IPv6 address, a port, and the one path served.
    struct Address {
        std::string host = "127.0.0.1";
        int port = 0;
        std::string path = "/";
        // "127.0.0.1:3000" or "[::1]:3000".
        std::string text() const;
    };

    struct Limits {
        std::chrono::milliseconds requestDeadline{10000};
        std::size_t maxConnections = 16;
        std::size_t maxRequestLine = 8192;  // longer: 414
        std::size_t maxHead = 16384;        // request line and headers; longer: 431
    };

    // Binds the address; throws std::runtime_error when it cannot listen.
    CallbackServer(const Address& address, Handler handler, Limits limits);
    CallbackServer(const Address& address, Handler handler) : CallbackServer(address, std::move(handler), Limits{}) {}
    // 127.0.0.1:port, path "/".
    CallbackServer(int port, Handler handler, Limits limits)
        : CallbackServer(Address{"127.0.0.1", port, "/"}, std::move(handler), limits) {}
    CallbackServer(int port, Handler handler) : CallbackServer(port, std::move(handler), Limits{}) {}
    ~CallbackServer();
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    // Starts serving on a thread of its own.
    void start();
    // Asks the server to close everything and end; returns at once. Safe from any thread.
    void requestStop() noexcept;
    // requestStop and wait for the server's thread; not from the handler.
    void stop();

private:
    struct Connection;
    void run();
    // The reply to what a connection has sent so far; nothing while its head is incomplete.
    std::optional<std::string> replyTo(const std::string& in) const;

    Handler handler_;
    Limits limits_;
    std::string path_;
    int listenFd_ = -1;
    wek::utils::WakePipe wake_;
    std::atomic<bool> stopping_{false};
    std::mutex joinMutex_;
    std::thread thread_;
};

// Percent-decoding of a query item ("+" is a blank); a "%" without two hex digits stays.
std::string decodeQueryText(const std::string& text);

}  // namespace wek::auth

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/auth/free_tcp_port.hpp"
#include "core/auth/callback_server.hpp"

using wek::auth::CallbackServer;
using namespace std::chrono_literals;

namespace {

int freePort() { return wek::authtest::freeTcpPort(); }

// One client connection to the server under test.
class Client {
public:
    explicit Client(int port, bool v6 = false) : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
        int connected;
        if (v6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(static_cast<std::uint16_t>(port));
            addr.sin6_addr = in6addr_loopback;
            connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        if (connected != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
    }
    ~Client() { ::close(fd_); }
    void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Everything the server sends until it closes the connection; throws when it stays open.
    std::string untilClosed(std::chrono::milliseconds limit = 10s) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                throw std::runtime_error("the server kept the connection open");
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the server has neither answered nor closed within the time given.
    bool stillOpen(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

private:
    int fd_;
};

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

struct Fixture {
    int port = freePort();
    std::vector<CallbackServer::Request> seen;
    CallbackServer server;
    explicit Fixture(CallbackServer::Limits limits = {})
        : server(port,
                 [this](const CallbackServer::Request& r) {
                     seen.push_back(r);
                     return CallbackServer::Reply{200, "text/html", "<p>ok</p>"};
                 },
                 limits) {
        server.start();
    }
};

}  // namespace

TEST(CallbackServer, AnswersOneGetPerConnectionAndDecodesTheQuery) {
    Fixture f;
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {"GET /?code=a%2Fb+c&state=s&code=second&flag HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /?" + std::string(9000, 'a') + " HTTP/1.1\r\n", "HTTP/1.1 414 URI Too Long"},
        {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'b'), "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        Client client(f.port);
        client.send(c.request);
        EXPECT_EQ(statusLine(client.untilClosed()), c.status) << c.request.substr(0, 40);
    }
    ASSERT_EQ(f.seen.size(), 1u);
    const CallbackServer::Request& r = f.seen[0];
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.param("code"), "a/b c");  // the first of two
    EXPECT_EQ(r.param("state"), "s");
    EXPECT_EQ(r.param("flag"), "");
    EXPECT_FALSE(r.param("missing").has_value());

    Client last(f.port);
    last.send("GET / HTTP/1.1\r\n\r\n");
    const std::string reply = last.untilClosed();
    EXPECT_NE(reply.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Content-Length: 9\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 9), "<p>ok</p>");
}

TEST(CallbackServer, SizeLimitsDoNotDependOnHowTheRequestArrivesOrOnItsLineEnds) {
    Fixture f;
    // A request line of exactly the limit, counted without its line end.
    const std::string line = "GET /?" + std::string(8192 - 15, 'a') + " HTTP/1.1";
    ASSERT_EQ(line.size(), 8192u);
    // Just over the head limit, its end in the last read; and far over it.
    const std::string overHead = "GET / HTTP/1.1\r\nX: " + std::string(16400 - 23, 'b') + "\r\n\r\n";
    const std::string bigHead = "GET / HTTP/1.1\r\nX: " + std::string(20480, 'b') + "\r\n\r\n";
    struct Case {
        std::string request;
        std::size_t piece;  // bytes per write, each write awaited a little
        std::string status;
    } cases[] = {
        {overHead, overHead.size(), "HTTP/1.1 431 Request Header Fields Too Large"},
        {overHead, 1000, "HTTP/1.1 431 Request Header Fields Too Large"},
        {bigHead, bigHead.size(), "HTTP/1.1 431 Request Header Fields Too Large"},
        {bigHead, 1000, "HTTP/1.1 431 Request Header Fields Too Large"},
        {line + "\r\n\r\n", 1 << 20, "HTTP/1.1 200 OK"},
        {line + "\n\n", 1 << 20, "HTTP/1.1 200 OK"},
        {"GET /?a" + line.substr(6) + "\r\n\r\n", 1 << 20, "HTTP/1.1 414 URI Too Long"},
        {"GET /?a" + line.substr(6) + "\n\n", 1 << 20, "HTTP/1.1 414 URI Too Long"},
    };
    for (const Case& c : cases) {
        Client client(f.port);
        for (std::size_t at = 0; at < c.request.size(); at += c.piece) {
            client.send(c.request.substr(at, c.piece));
            if (c.piece < c.request.size() && !client.stillOpen(5ms)) break;  // answered early
        }
        EXPECT_EQ(statusLine(client.untilClosed()), c.status) << c.request.size() << " bytes in pieces of " << c.piece;
    }
}

TEST(CallbackServer, ARequestNotCompleteInTimeIsClosedWhateverItsByteRate) {
    CallbackServer::Limits limits;
    limits.requestDeadline = 600ms;
    Fixture f(limits);
    Client drip(f.port);
    const auto start = std::chrono::steady_clock::now();
    // A byte every 100 ms, never a whole request: closed once the deadline has passed.
    int sent = 0;
    for (; sent < 100 && drip.stillOpen(100ms); ++sent) {
        drip.send("G");
        if (sent == 2) {
            // The dripping connection holds up nobody meanwhile.
            Client browser(f.port);
            browser.send("GET /?code=x HTTP/1.1\r\n\r\n");
            EXPECT_EQ(statusLine(browser.untilClosed()), "HTTP/1.1 200 OK");
        }
    }
    EXPECT_LT(sent, 100);
    EXPECT_EQ(drip.untilClosed(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST(CallbackServer, ANewConnectionClosesTheOneIdleLongestWhenAllAreTaken) {
    CallbackServer::Limits limits;
    limits.maxConnections = 3;
    Fixture f(limits);
    Client oldest(f.port);
    Client second(f.port);
    Client third(f.port);
    second.send("GE");  // activity: oldest and third are idle longer now
    ASSERT_TRUE(second.stillOpen(100ms));
    Client browser(f.port);
    EXPECT_EQ(oldest.untilClosed(), "");
    browser.send("GET /?code=x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusLine(browser.untilClosed()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(second.stillOpen(200ms));
    EXPECT_TRUE(third.stillOpen(0ms));
}

TEST(CallbackServer, StoppingClosesEveryConnectionAndThePort) {
    Fixture f;
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 5; ++i) open.push_back(std::make_unique<Client>(f.port));
    open[0]->send("GET / HT");
    ASSERT_TRUE(open[0]->stillOpen(100ms));
    f.server.stop();
    for (auto& c : open) EXPECT_EQ(c->untilClosed(1s), "");
    EXPECT_THROW(Client{f.port}, std::runtime_error);  // nobody listens any more
    f.server.stop();                                   // again: nothing happens
}

TEST(CallbackServer, APortInUseIsRefused) {
    Fixture f;
    EXPECT_THROW(CallbackServer(f.port, [](const CallbackServer::Request&) { return CallbackServer::Reply{}; }),
                 std::runtime_error);
}

namespace {

// True when this machine has an IPv6 loopback to listen on.
bool ipv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TEST(CallbackServer, ServesOnlyTheAddressesPathOnTheAddressesHost) {
    std::vector<std::string> seen;
    const auto handler = [&](const CallbackServer::Request& r) {
        seen.push_back(r.path);
        return CallbackServer::Reply{200, "text/plain", "ok"};
    };
    const int port = freePort();
    CallbackServer server(CallbackServer::Address{"127.0.0.1", port, "/callback"}, handler);
    server.start();
    struct Case {
        std::string target;
        std::string status;
    } cases[] = {
        {"/callback?code=x&state=s", "HTTP/1.1 200 OK"},
        {"/callback", "HTTP/1.1 200 OK"},
        {"/", "HTTP/1.1 404 Not Found"},
        {"/?code=x", "HTTP/1.1 404 Not Found"},
        {"/callback/", "HTTP/1.1 404 Not Found"},
        {"/callbackx?code=x", "HTTP/1.1 404 Not Found"},
        {"/CALLBACK?code=x", "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        Client client(port);
        client.send("GET " + c.target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusLine(client.untilClosed()), c.status) << c.target;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/callback", "/callback"}));

    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    const int port6 = freePort();
    CallbackServer server6(CallbackServer::Address{"::1", port6, "/"}, handler);
    server6.start();
    Client v6(port6, true);
    v6.send("GET /?code=x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusLine(v6.untilClosed()), "HTTP/1.1 200 OK");
    EXPECT_THROW(Client(port6, false), std::runtime_error);  // listened where the address says only
    try {
        CallbackServer again(CallbackServer::Address{"::1", port6, "/"}, handler);
        ADD_FAILURE() << "a port in use was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on [::1]:" + std::to_string(port6)), std::string::npos)
            << e.what();
    }
}

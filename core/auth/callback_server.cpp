/*
 * A small HTTP server for one address and one path, run by a single thread around poll(). The
 * constructor binds and listens, start() launches run(), and run() alone owns the connections: it
 * reads into a connection's buffer, asks replyTo() whether the request head is complete, writes
 * the reply and closes. The handler is called from replyTo() on that same thread, so it must
 * return quickly or the other connections wait. Other threads reach the loop through stopping_ and
 * wake_.
 */
#include "core/auth/callback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>

#include "core/utils/logger.hpp"

namespace wek::auth {

namespace logger = wek::utils::logger;
using Clock = std::chrono::steady_clock;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

std::string render(const CallbackServer::Reply& r) {
    return "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\nContent-Type: " + r.contentType +
           "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
}

CallbackServer::Reply plain(int status, std::string body = {}) { return {status, "text/plain", std::move(body)}; }

// "name=value&..." as decoded items, in order; empty items are skipped.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t start = 0;
    // The bound includes size(), and the step after the last item goes past it, which ends the
    // loop: a=1&&b yields (a, 1) and (b, empty), with the empty item between the two & skipped.
    while (start <= query.size()) {
        const auto amp = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, amp - start);
        if (!item.empty()) {
            const auto eq = item.find('=');
            items.emplace_back(decodeQueryText(item.substr(0, eq)),
                               eq == std::string::npos ? std::string() : decodeQueryText(item.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return items;
}

}  // namespace

// %2F becomes 2 * 16 + 15 = 47, a slash. A % not followed by two hex digits, as in %zz or a
// trailing %4, stays as it is.
std::string decodeQueryText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The first item of that name wins when a query repeats it; a name without a value gives an empty
// string, not nullopt.
std::optional<std::string> CallbackServer::Request::param(const std::string& name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

struct CallbackServer::Connection {
    int fd = -1;
    // Set when the connection is accepted and not extended by traffic, so a request trickling in
    // still ends on time. It covers writing the reply too.
    Clock::time_point deadline;
    Clock::time_point lastActivity;
    std::string in;
    std::string out;  // the reply still to be written; empty while the request is read
    std::size_t written = 0;
    bool answered = false;
};

std::string CallbackServer::Address::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Once this returns the kernel already queues connections, though they get no answer before
// start(). The host must be a numeric address: names are not looked up.
CallbackServer::CallbackServer(const Address& address, Handler handler, Limits limits)
    : handler_(std::move(handler)), limits_(limits), path_(address.path.empty() ? "/" : address.path) {
    const std::string failure = "cannot listen on " + address.text();
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(address.port));
        if (::inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr) != 1) throw std::runtime_error(failure);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(address.port));
        if (::inet_pton(AF_INET, address.host.c_str(), &a->sin_addr) != 1) throw std::runtime_error(failure);
        length = sizeof *a;
    }
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(failure + ": " + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(listenFd_, 64) != 0) {
        // Saved because close() may change errno. The socket is closed here since no destructor
        // runs for an object whose constructor threw.
        const int err = errno;
        ::close(listenFd_);
        throw std::runtime_error(failure + ": " + std::strerror(err));
    }
}

void CallbackServer::start() {
    std::lock_guard<std::mutex> lock(joinMutex_);
    thread_ = std::thread([this] { run(); });
}

CallbackServer::~CallbackServer() {
    stop();
    if (listenFd_ >= 0) ::close(listenFd_);  // never started
}

void CallbackServer::requestStop() noexcept {
    // Flag before wake: the other way round, the loop could wake, drain the signal, still see
    // false and go back to sleep.
    stopping_ = true;
    wake_.wake();
}

// Must not be called from the handler, which runs on the thread being joined. A second caller
// waits on the lock and then finds nothing to join.
void CallbackServer::stop() {
    requestStop();
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
}

// Gets everything received so far and starts over after each read; nullopt asks for more. The
// limits are tested before completeness, so an overlong request is answered without waiting for
// its end.
std::optional<std::string> CallbackServer::replyTo(const std::string& in) const {
    const auto lineEnd = in.find('\n');
    // The line is counted without its line end, whether that is CRLF or LF.
    std::size_t lineLength = std::min(lineEnd, in.size());
    if (lineLength > 0 && in[lineLength - 1] == '\r') --lineLength;
    if (lineLength > limits_.maxRequestLine) return render(plain(414));
    std::size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) headEnd = in.find("\n\n");
    // Whatever has arrived up to the end of the head counts, in one read or many.
    if (std::min(headEnd, in.size()) > limits_.maxHead) return render(plain(431));
    if (headEnd == std::string::npos) return std::nullopt;
    std::string line = in.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto sp1 = line.find(' ');
    // In GET /cb?code=x HTTP/1.1 the spaces are at 3 and 14, so the target is the 10 characters
    // from index 4.
    const auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0 || line[sp1 + 1] != '/') {
        return render(plain(400));
    }
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (const auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
    const auto q = target.find('?');
    if (line.compare(0, sp1, "GET") != 0 || target.substr(0, q) != path_) return render(plain(404));
    Request req;
    req.path = path_;
    if (q != std::string::npos) req.query = queryItems(target.substr(q + 1));
    try {
        // A std::exception from the handler becomes a 500 reply, so one failing callback does not
        // end the server's thread.
        return render(handler_(req));
    } catch (const std::exception& e) {
        logger::error("Sign-in callback failed: {}", e.what());
        return render(plain(500));
    }
}

void CallbackServer::run() {
    std::list<Connection> conns;
    const auto closeConn = [&](std::list<Connection>::iterator it) {
        ::close(it->fd);
        return conns.erase(it);
    };

    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        for (auto it = conns.begin(); it != conns.end();) {
            // A request line and headers not complete in time: closed unanswered.
            if (now >= it->deadline) {
                logger::debug("Sign-in callback connection closed: no complete request in time");
                it = closeConn(it);
            } else {
                ++it;
            }
        }
        std::vector<pollfd> fds;
        fds.push_back({wake_.readFd(), POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        Clock::time_point next = Clock::time_point::max();
        for (const Connection& c : conns) {
            fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            next = std::min(next, c.deadline);
        }
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            // Rounded up: 0.4 ms cut to 0 would make poll() return at once, again and again, until
            // the deadline.
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero())).count());
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            logger::error("Sign-in callback server: poll failed: {}", std::strerror(errno));
            break;
        }
        // Requests that became readable together with the stop are left unanswered.
        if (stopping_) break;
        wake_.drain();

        auto it = conns.begin();
        // Entries 0 and 1 are the wake-up and the listener, so fds[i] belongs to connection i - 2.
        // The list must keep its order and size in this loop, which is why closing waits until
        // after it and accepting comes last.
        for (std::size_t i = 2; i < fds.size(); ++i, ++it) {
            Connection& c = *it;
            if (fds[i].revents == 0) continue;
            c.lastActivity = Clock::now();
            if (c.out.empty()) {
                char buf[4096];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    c.answered = true;  // gone: closed below
                    continue;
                }
                if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
                if (auto reply = replyTo(c.in)) c.out = std::move(*reply);
            }
            if (!c.out.empty()) {
                // Tried in the same pass as the read; what does not fit stays for the next
                // POLLOUT, from written on. MSG_NOSIGNAL turns a closed peer into an error instead
                // of a SIGPIPE that could end the process.
                const ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
                if (n > 0) c.written += static_cast<std::size_t>(n);
                if (c.written == c.out.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) c.answered = true;
            }
        }
        for (auto c = conns.begin(); c != conns.end();) c = c->answered ? closeConn(c) : std::next(c);

        if (fds[1].revents != 0) {
            for (;;) {
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                if (conns.size() >= limits_.maxConnections) {
                    // The one idle longest makes room, so idle connections never lock the browser out.
                    auto idlest = std::min_element(conns.begin(), conns.end(), [](const Connection& a, const Connection& b) {
                        return a.lastActivity < b.lastActivity;
                    });
                    logger::debug("Sign-in callback server: {} connections open, closing the one idle longest",
                                  conns.size());
                    closeConn(idlest);
                }
                const Clock::time_point at = Clock::now();
                conns.push_back(Connection{fd, at + limits_.requestDeadline, at, {}, {}, 0, false});
            }
        }
    }
    // The port is free again as soon as the server has stopped.
    ::close(listenFd_);
    // Tells the destructor that the descriptor is gone, since its number may be in use again by
    // then.
    listenFd_ = -1;
    // Replies not fully written are cut off here, which is why the sign-in waits a moment before
    // it asks for a stop.
    for (auto c = conns.begin(); c != conns.end();) c = closeConn(c);
    logger::info("Local callback server stopped.");
}

}  // namespace wek::auth

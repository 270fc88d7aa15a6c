#include "core/auth/https_request.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "core/auth/request_cancel.hpp"
#include "core/auth/socket_bytes.hpp"

namespace wek::auth {

ServiceUrl parseServiceUrl(const std::string& baseUrl) {
    ServiceUrl url;
    std::string rest = baseUrl.rfind("https://", 0) == 0 ? baseUrl.substr(8) : baseUrl;
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        url.path = rest.substr(slash);
        rest.erase(slash);
        if (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
    }
    url.host = rest;
    if (const auto colon = rest.rfind(':'); colon != std::string::npos && colon + 1 < rest.size() &&
                                            rest.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        const int port = std::stoi(rest.substr(colon + 1));
        if (port > 0 && port < 65536) {
            url.host = rest.substr(0, colon);
            url.port = port;
        }
    }
    return url;
}

namespace {

// The request's socket, held open by a copy of its descriptor so that the watch can shut it
// down at any moment without reaching a descriptor that has been reused since.
class WatchedSocket {
public:
    ~WatchedSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    void adopt(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (shut_) ::shutdown(fd, SHUT_RD);
    }
    std::optional<std::uint64_t> bytesRead() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fd_ >= 0 ? socketBytesRead(fd_) : std::nullopt;
    }
    // Only the reading side: every wait of the library is a read (or a connect, which this
    // ends as well), and its writes after the stop then cannot raise SIGPIPE.
    void shut() {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
    }

private:
    std::mutex mutex_;
    int fd_ = -1;
    bool shut_ = false;
};

}  // namespace

HttpsReply sendHttps(const ServiceUrl& url, const HttpsRequest& request, const RequestCancel& cancel) {
    httplib::SSLClient client(url.host, url.port);
    if (!client.is_valid()) throw std::runtime_error("TLS context could not be set up");
    client.enable_server_certificate_verification(true);
    if (request.timeouts) {
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(10, 0);
    }
    if (!request.bearerToken.empty()) client.set_bearer_token_auth(request.bearerToken);
    WatchedSocket socket;
    client.set_socket_options([&socket](socket_t fd) { socket.adopt(fd); });

    httplib::Request req;
    req.method = request.method;
    req.path = request.path;
    for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
    if (!request.contentType.empty()) req.headers.emplace("Content-Type", request.contentType);
    req.body = request.body;
    std::string body;
    bool tooLarge = false;
    std::atomic<bool> bodyStarted{false};
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
        bodyStarted = true;
        if (n > kMaxReplyBytes - body.size()) {
            tooLarge = true;
            return false;
        }
        body.append(data, n);
        return true;
    };

    // Shuts the socket at the deadline, at a stop, or once more has come than a reply may
    // hold: the library keeps every header line in memory and bounds only their length, so
    // the bytes read from the socket before the body are what bounds the headers. Each read of the
    // library then fails.
    std::atomic<bool> finished{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    std::atomic<bool> oversized{false};
    const auto deadline = std::chrono::steady_clock::now() + request.deadline;
    const auto overLimit = [&] {
        const auto read = socket.bytesRead();
        if (!read) return false;
        return *read > (bodyStarted ? kMaxTransferBytes : kMaxHeaderBytes);
    };
    std::thread watch([&] {
        for (;;) {
            const auto step = std::min(deadline, std::chrono::steady_clock::now() + kWatchStep);
            const bool cancelled = cancel.waitUntil(step, [&] { return finished.load(); });
            if (finished) return;
            if (cancelled) {
                stopped = true;
            } else if (overLimit()) {
                oversized = true;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                late = true;
            } else {
                continue;
            }
            socket.shut();
            return;
        }
    });
    // Joined on every path, a throw from the library included.
    struct Joiner {
        std::thread& thread;
        std::atomic<bool>& finished;
        const RequestCancel& cancel;
        ~Joiner() {
            finished = true;
            cancel.wake();
            if (thread.joinable()) thread.join();
        }
    } joiner{watch, finished, cancel};
    httplib::Result result = cancel.cancelled() ? httplib::Result{nullptr, httplib::Error::Canceled} : client.send(req);
    finished = true;
    cancel.wake();
    watch.join();

    HttpsReply reply;
    if (!result) {
        reply.error = static_cast<int>(result.error());
        if (tooLarge) {
            reply.failure = "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
        } else if (oversized) {
            reply.failure = bodyStarted ? "reply larger than " + std::to_string(kMaxTransferBytes) + " bytes on the wire"
                                        : "reply headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
        } else if (late) {
            reply.failure = "no complete reply within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(request.deadline).count()) +
                            " s";
        } else if (stopped || cancel.cancelled()) {
            reply.failure = "stopped";
        }
        return reply;
    }
    reply.responded = true;
    reply.status = result->status;
    reply.body = std::move(body);
    return reply;
}

}  // namespace wek::auth

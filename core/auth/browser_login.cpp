#include "core/auth/browser_login.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "core/auth/auth_encoding.hpp"
#include "core/utils/logger.hpp"

namespace wek::auth {

namespace logger = wek::utils::logger;

// The library's stop() does nothing before listening has begun; closing the socket ourselves
// also ends a listen that has not started yet.
class CallbackServer : public httplib::Server {
public:
    void closeListeningSocket() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }
};

int BrowserLogin::callbackPort(const std::string& redirectUri) {
    std::string rest = redirectUri;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
    if (const auto slash = rest.find_first_of("/?#"); slash != std::string::npos) rest.erase(slash);
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon + 1 == rest.size()) return 80;
    const std::string digits = rest.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) {
        throw std::runtime_error("redirect URI has no valid port: " + redirectUri);
    }
    const int port = std::stoi(digits);
    if (port < 1 || port > 65535) throw std::runtime_error("redirect URI has no valid port: " + redirectUri);
    return port;
}

BrowserLogin::BrowserLogin(const Options& options, CodeHandler onCode)
    : options_(options), onCode_(std::move(onCode)), state_(randomToken(32)) {
    if (options_.pkce) verifier_ = randomToken(32);
    const int port = callbackPort(options_.redirectUri);
    server_ = std::make_unique<CallbackServer>();
    server_->set_keep_alive_max_count(1);  // one request per connection: stopping never waits for idle browsers
    server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("code")) {
            res.set_content("No code found.", "text/plain");
            return;
        }
        if (!req.has_param("state") || req.get_param_value("state") != state_) {
            logger::warn("Sign-in callback without this flow's state ignored");
            res.status = 400;
            res.set_content("This sign-in request was not started here.", "text/plain");
            return;
        }
        if (codeAccepted_.exchange(true)) {
            logger::warn("Sign-in callback after the flow's code was received ignored");
            res.status = 409;
            res.set_content("This sign-in has already been completed.", "text/plain");
            return;
        }
        logger::info("Authorization code received");
        res.set_content(options_.successPage, "text/html");
        onCallback(req.get_param_value("code"));
    });
    if (!server_->bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    logger::info("Starting local callback server on port {}...", port);
    // Under the stop lock: the thread's own descendants may call stopServer before the
    // assignment below would otherwise be visible to them.
    std::lock_guard<std::mutex> lock(stopMutex_);
    serverThread_ = std::thread([server = server_.get()] {
        server->listen_after_bind();
        logger::info("Local callback server stopped.");
    });
}

BrowserLogin::~BrowserLogin() {
    // Joining the server thread waits for its handlers, so exchangeThread_ is settled here.
    stop();
    if (exchangeThread_.joinable()) exchangeThread_.join();
}

std::string BrowserLogin::loginUrlSuffix() const {
    std::string s = "&state=" + state_;
    if (options_.pkce) s += "&code_challenge=" + pkceChallenge(verifier_) + "&code_challenge_method=S256";
    return s;
}

void BrowserLogin::stop() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        cancelled_ = true;
    }
    waitCv_.notify_all();
    stopServer();
}

void BrowserLogin::stopServer() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (server_) server_->closeListeningSocket();
    if (serverThread_.joinable()) serverThread_.join();
}

void BrowserLogin::onCallback(const std::string& code) {
    // Only the first valid code gets here, so the thread is started once.
    exchangeThread_ = std::thread([this, code] { exchange(code); });
}

void BrowserLogin::exchange(std::string code) {
    {
        // Give the browser its page before the server goes.
        std::unique_lock<std::mutex> lock(waitMutex_);
        if (waitCv_.wait_for(lock, std::chrono::seconds(1), [this] { return cancelled_; })) return;
    }
    stopServer();
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        if (cancelled_) return;
    }
    onCode_(code, verifier_);
}

}  // namespace wek::auth

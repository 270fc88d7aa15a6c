#include "core/auth/browser_login.hpp"

#include <chrono>
#include <stdexcept>

#include "core/auth/auth_encoding.hpp"
#include "core/auth/callback_server.hpp"
#include "core/utils/logger.hpp"

namespace wek::auth {

namespace logger = wek::utils::logger;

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
    server_ = std::make_unique<CallbackServer>(port, [this](const CallbackServer::Request& req) {
        CallbackServer::Reply reply;
        const auto code = req.param("code");
        // An empty code is no code: it would use up the flow for an exchange bound to fail.
        if (!code || code->empty()) {
            reply.body = "No code found.";
            return reply;
        }
        if (req.param("state") != state_) {
            logger::warn("Sign-in callback without this flow's state ignored");
            return CallbackServer::Reply{400, "text/plain", "This sign-in request was not started here."};
        }
        if (codeAccepted_.exchange(true)) {
            logger::warn("Sign-in callback after the flow's code was received ignored");
            return CallbackServer::Reply{409, "text/plain", "This sign-in has already been completed."};
        }
        logger::info("Authorization code received");
        onCallback(*code);
        return CallbackServer::Reply{200, "text/html", options_.successPage};
    });
    // Started once server_ is set: the exchange it may start uses server_.
    server_->start();
    logger::info("Starting local callback server on port {}...", port);
}

BrowserLogin::~BrowserLogin() {
    stop();
    // Only the server's thread starts the exchange, and it has ended.
    if (exchangeThread_.joinable()) exchangeThread_.join();
}

std::string BrowserLogin::loginUrlSuffix() const {
    std::string s = "&state=" + state_;
    if (options_.pkce) s += "&code_challenge=" + pkceChallenge(verifier_) + "&code_challenge_method=S256";
    return s;
}

void BrowserLogin::stop() {
    cancel_.cancel();
    server_->stop();
}

void BrowserLogin::onCallback(const std::string& code) {
    // Only the first valid code gets here, so the thread is started once.
    exchanging_ = true;
    exchangeThread_ = std::thread([this, code] {
        exchange(code);
        exchanging_ = false;
    });
}

void BrowserLogin::exchange(std::string code) {
    // Give the browser its page before the server goes.
    if (cancel_.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1))) return;
    // The server closes its connections on its own thread; the exchange does not wait for that.
    server_->requestStop();
    onCode_(code, verifier_, cancel_);
}

}  // namespace wek::auth

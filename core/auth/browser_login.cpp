/*
 * Runs one browser sign-in from the redirect URI to a code handed to the caller. The constructor
 * makes the state and verifier, then starts a callback server whose handler, on the server's
 * thread, turns away callbacks that carry the wrong state or come too late. The first accepted one
 * starts exchangeThread_, which waits briefly so that the browser gets its page, asks the server
 * to stop and calls onCode_ or onError_. stop() cancels cancel_, which ends that wait and is also
 * passed to onCode_ for the requests that follow.
 */
#include "core/auth/browser_login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "core/auth/auth_encoding.hpp"
#include "core/auth/callback_server.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

namespace wek::auth {

namespace logger = wek::utils::logger;

CallbackServer::Address BrowserLogin::callbackAddress(const std::string& redirectUri) {
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error("redirect URI " + wek::utils::logExcerpt(wek::utils::escapeLogControl(redirectUri), 256) +
                                  " " + why);
    };
    std::string lower = redirectUri.substr(0, 7);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "http://") throw refuse("must begin with http:// (the callback server speaks plain HTTP)");
    std::string rest = redirectUri.substr(7);
    if (rest.find('#') != std::string::npos) throw refuse("must not carry a fragment (#)");
    const auto end = rest.find_first_of("/?");
    std::string authority = rest.substr(0, end);
    CallbackServer::Address address;
    // For localhost:8080/cb?x=1 the authority ends at index 14 and the path is the 3 characters
    // /cb. Without a query, npos - end is still longer than the rest, so substr() takes everything
    // to the end.
    if (end != std::string::npos && rest[end] == '/') address.path = rest.substr(end, rest.find('?', end) - end);
    if (authority.find('@') != std::string::npos) throw refuse("must not carry a user name");
    std::string host = authority;
    std::string digits;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) throw refuse("has an unclosed [ in its host");
        host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') throw refuse("has text after its [host]");
        if (!after.empty()) digits = after.substr(1);
        in6_addr a6{};
        if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) {
            throw refuse("must name this machine: localhost, 127.0.0.1 or [::1]");
        }
        address.host = "::1";
    } else {
        // An IPv6 address without brackets ends up here too: ::1 splits into the host ":" and the
        // port "1", and that host is then refused.
        if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
            host = authority.substr(0, colon);
            digits = authority.substr(colon + 1);
        }
        std::string lowerHost = host;
        for (char& c : lowerHost) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        in_addr a4{};
        if (lowerHost == "localhost") {
            address.host = "127.0.0.1";
        } else if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) {
            address.host = host;
        } else {
            throw refuse("must name this machine: localhost, 127.0.0.1 or [::1]");
        }
    }
    address.port = 80;
    // A lone colon, as in localhost:, leaves digits empty and would pass for port 80. The
    // authority is not empty here, since an empty host was refused above.
    if (authority.back() == ':') throw refuse("has no valid port");
    if (!digits.empty()) {
        // At most five digits keep stoi() within an int: 99999 is converted and then refused by
        // the range check.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) {
            throw refuse("has no valid port");
        }
        address.port = std::stoi(digits);
        if (address.port < 1 || address.port > 65535) throw refuse("has no valid port");
    }
    return address;
}

BrowserLogin::BrowserLogin(const Options& options, CodeHandler onCode, ErrorHandler onError)
    : options_(options), onCode_(std::move(onCode)), onError_(std::move(onError)), state_(randomToken(32)) {
    if (options_.pkce) verifier_ = randomToken(32);
    const CallbackServer::Address address = callbackAddress(options_.redirectUri);
    server_ = std::make_unique<CallbackServer>(address, [this](const CallbackServer::Request& req) {
        CallbackServer::Reply reply;
        const auto code = req.param("code");
        const auto error = req.param("error");
        // An empty code is no code: it would use up the flow for an exchange bound to fail.
        if ((!code || code->empty()) && (!error || error->empty())) {
            reply.body = "No code found.";
            return reply;
        }
        // Checked before codeAccepted_ is touched, so a callback from elsewhere cannot use up the
        // flow. A missing state is an empty optional and differs as well.
        if (req.param("state") != state_) {
            logger::warn("Sign-in callback without this flow's state ignored");
            return CallbackServer::Reply{400, "text/plain", "This sign-in request was not started here."};
        }
        // exchange() sets the flag and returns its old value in one step: false for the first
        // callback, true from then on, for a code and an error alike.
        if (codeAccepted_.exchange(true)) {
            logger::warn("Sign-in callback after the flow's code was received ignored");
            return CallbackServer::Reply{409, "text/plain", "This sign-in has already been completed."};
        }
        // Without a code, error is set and not empty, as the first test let nothing else through;
        // with both, the code wins.
        if (!code || code->empty()) {
            // The provider's words are outside text: bounded, one line, and plain text to the browser.
            const auto bounded = [](const std::string& text, std::size_t limit) {
                return wek::utils::logExcerpt(wek::utils::escapeLogControl(text), limit);
            };
            std::string text = bounded(*error, kMaxProviderError);
            if (const auto description = req.param("error_description"); description && !description->empty()) {
                text += " (" + bounded(*description, kMaxProviderDescription) + ")";
            }
            logger::warn("Sign-in refused by the provider: {}", text);
            providerError(text);
            return CallbackServer::Reply{200, "text/plain",
                                         "Sign-in did not complete: " + text + "\nYou can close this window."};
        }
        logger::info("Authorization code received");
        // Returns at once: the exchange has its own thread, and this one still has to send the
        // page.
        onCallback(*code);
        return CallbackServer::Reply{200, "text/html", options_.successPage};
    });
    // Started once server_ is set: the exchange it may start uses server_.
    server_->start();
    logger::info("Starting local callback server on {}...", address.text());
}

BrowserLogin::~BrowserLogin() {
    stop();
    // Only the server's thread starts the exchange, and it has ended.
    if (exchangeThread_.joinable()) exchangeThread_.join();
}

std::string BrowserLogin::loginUrlSuffix() const {
    std::string s = "&state=" + state_;
    // The login URL carries just the hash of the verifier; the verifier itself goes to onCode_
    // together with the code.
    if (options_.pkce) s += "&code_challenge=" + pkceChallenge(verifier_) + "&code_challenge_method=S256";
    return s;
}

void BrowserLogin::stop() {
    // Cancelled first, so the exchange is already giving up while stop() waits for the server's
    // thread.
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

void BrowserLogin::providerError(std::string text) {
    exchanging_ = true;
    exchangeThread_ = std::thread([this, text = std::move(text)] {
        // The browser gets its page before the server goes; a stop meanwhile ends the flow
        // its own way.
        if (!cancel_.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
            server_->requestStop();
            if (onError_) onError_(text);
        }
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

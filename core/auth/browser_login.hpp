#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/auth/callback_server.hpp"
#include "core/auth/request_cancel.hpp"

namespace wek::auth {

// One browser sign-in: the local callback server at the redirect URI's loopback address, port
// and path, the flow's random state and PKCE verifier, and the thread that hands the first
// valid code on, or the provider's error redirect ("error", "error_description") that ends the
// flow. A callback without the flow's state, and any callback after the first valid code or
// error, starts nothing. The code's thread asks the server to stop and goes on without waiting for it.
// Stopping also ends the flow's requests to the service (see cancel), so destruction, which
// stops and waits for the code's thread, returns promptly whatever the service does.
class BrowserLogin {
public:
    // Runs on the exchange thread with the code, the PKCE verifier (empty without PKCE) and the
    // flow's stop, which the handler's requests to the service obey.
    using CodeHandler =
        std::function<void(const std::string& code, const std::string& verifier, const RequestCancel& cancel)>;

    // Runs on the exchange thread when the provider sent the browser back with an error instead
    // of a code; the text is the provider's error and description, bounded and escaped.
    using ErrorHandler = std::function<void(const std::string& providerError)>;

    struct Options {
        std::string redirectUri;
        bool pkce = true;
        std::string successPage;  // HTML answered to the browser with a valid code
    };

    // Binds the callback address before returning; throws std::runtime_error when it cannot,
    // or when the redirect URI is not one it can serve (see callbackAddress).
    BrowserLogin(const Options& options, CodeHandler onCode, ErrorHandler onError = {});
    ~BrowserLogin();
    BrowserLogin(const BrowserLogin&) = delete;
    BrowserLogin& operator=(const BrowserLogin&) = delete;

    // The query items that tie the login URL to this flow: "&state=..." and, with PKCE,
    // "&code_challenge=...&code_challenge_method=S256".
    std::string loginUrlSuffix() const;

    // Stops listening and closes every connection; a code not yet handed on is dropped and a
    // request of the exchange in flight is given up. Safe from any thread but the exchange
    // thread, and more than once.
    void stop();
    // True while the code's thread runs.
    bool exchanging() const { return exchanging_; }

    // Where an http redirect URI sends the browser: "http://" and a loopback host ("localhost"
    // and 127.x.x.x listen on 127.0.0.1 or that address, "[::1]" on ::1), an optional port (80
    // when it names none) and the path ("/" when it has none; a query is allowed and kept by the
    // provider, a fragment is not). Throws std::runtime_error saying why for any other URI.
    static CallbackServer::Address callbackAddress(const std::string& redirectUri);
    // The longest provider error and description kept.
    static constexpr std::size_t kMaxProviderError = 64;
    static constexpr std::size_t kMaxProviderDescription = 256;

private:
    void onCallback(const std::string& code);
    void exchange(std::string code);
    void providerError(std::string text);

    Options options_;
    CodeHandler onCode_;
    ErrorHandler onError_;
    std::string state_;
    std::string verifier_;
    std::unique_ptr<CallbackServer> server_;
    std::atomic<bool> codeAccepted_{false};
    std::atomic<bool> exchanging_{false};
    RequestCancel cancel_;
    std::thread exchangeThread_;
};

}  // namespace wek::auth

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/auth/request_cancel.hpp"

namespace wek::auth {

class CallbackServer;

// One browser sign-in: the local callback server on 127.0.0.1 at the redirect URI's port, the
// flow's random state and PKCE verifier, and the thread that hands the first valid code on.
// A callback without the flow's state, and any callback after the first valid code, starts
// nothing. The code's thread asks the server to stop and goes on without waiting for it.
// Stopping also ends the flow's requests to the service (see cancel), so destruction, which
// stops and waits for the code's thread, returns promptly whatever the service does.
class BrowserLogin {
public:
    // Runs on the exchange thread with the code, the PKCE verifier (empty without PKCE) and the
    // flow's stop, which the handler's requests to the service obey.
    using CodeHandler =
        std::function<void(const std::string& code, const std::string& verifier, const RequestCancel& cancel)>;

    struct Options {
        std::string redirectUri;
        bool pkce = true;
        std::string successPage;  // HTML answered to the browser with a valid code
    };

    // Binds the callback port before returning; throws std::runtime_error when it cannot.
    BrowserLogin(const Options& options, CodeHandler onCode);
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

    // The port of an http redirect URI (80 when it names none).
    static int callbackPort(const std::string& redirectUri);

private:
    void onCallback(const std::string& code);
    void exchange(std::string code);

    Options options_;
    CodeHandler onCode_;
    std::string state_;
    std::string verifier_;
    std::unique_ptr<CallbackServer> server_;
    std::atomic<bool> codeAccepted_{false};
    std::atomic<bool> exchanging_{false};
    RequestCancel cancel_;
    std::thread exchangeThread_;
};

}  // namespace wek::auth

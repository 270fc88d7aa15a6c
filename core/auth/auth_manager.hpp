#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/auth/auth_config.hpp"
#include "core/auth/browser_login.hpp"

namespace wek::auth {

// Browser sign-in and device-certificate provisioning without the device stub: one callback
// instead of status subscribers, a cached status, one key account for everyone.
class AuthManager {
public:
    enum class AuthStatus { Unauthenticated = 0, Authenticated = 1, Expired = 2, Invalid = 3 };
    using StateCallback = std::function<void(AuthStatus)>;

    AuthManager();
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    void setConfig(const AuthConfig& config);
    void setAuthStateCallback(StateCallback callback);
    // Starts the callback server (throws when its port cannot be bound or there is no store)
    // and returns the login URL.
    std::string startLoginFlow();
    // The cached status, computed on the first call.
    AuthStatus checkAuthStatus();
    // Ends a running sign-in (its browser tab can no longer sign in), then removes the key and
    // the certificate; the callback hears the status that follows, which is
    // read again when something could not be removed (logged as an error, never as success).
    void logout();
    void stopCallbackServer();

    std::string certificatePath() const;

private:
    void exchangeCodeForToken(const std::string& code, const std::string& verifier, const RequestCancel& cancel);
    void requestCertificate(const std::string& idToken, const RequestCancel& cancel);
    bool generatePrivateKey();
    std::string generateCSR();
    AuthStatus validateCertificate();
    void report(AuthStatus status);

    AuthConfig config_;
    std::atomic<bool> authFlowInProgress_{false};
    std::string authCode_;
    std::string keyStoragePath_;  // empty: no store (storeRefusal_ says why)
    std::string storeRefusal_ = "not configured";
    AuthStatus cachedStatus_ = AuthStatus::Unauthenticated;
    bool statusValid_ = false;
    std::mutex statusMutex_;
    std::mutex callbackMutex_;
    StateCallback stateCallback_;
    // Last: destroyed first, so no exchange outlives the members it uses.
    std::unique_ptr<BrowserLogin> login_;
};

}  // namespace wek::auth

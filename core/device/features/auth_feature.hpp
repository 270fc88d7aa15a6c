#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/auth/auth_config.hpp"
#include "core/auth/auth_paths.hpp"
#include "core/auth/browser_login.hpp"
#include "core/auth/certificate_validity.hpp"
#include "core/auth/device_key.hpp"
#include "core/device/features/client_subscriptions.hpp"
#include "core/device/i_device_stub.hpp"
#include "core/device/stub_feature.hpp"

namespace wek::device::stubs::kadrel::features {

// The "auth" feature of the built-in stub: sign-in status, sign-in and sign-out, the
// clients' status subscriptions, the cached profile, and the certificate, key and root
// certificate files of the secure device connection. The id token stays in memory only.
class AuthFeature : public IDeviceStub::IAuth, public ForwardingStubFeature<AuthFeature> {
public:
    using AuthConfig = wek::auth::AuthConfig;

    // Host, port (443 unless the URL names one) and base path of the certificate service.
    struct ParsedUrl {
        std::string host;
        std::string path;
        int port = 443;
    };

    // The most a profile field (name, e-mail) holds, from the service or a client: it goes
    // into every status push and answer.
    static constexpr std::size_t kMaxProfileField = 1024;
    // What a status with a certificate but no stored key says, and a sign-in whose key went.
    static constexpr const char* kDeviceKeyMissing = "The device key is missing";

    enum class AuthStatus : std::int32_t { Unauthenticated = 0, Authenticated = 1, Expired = 2, Invalid = 3 };
    static const char* statusText(AuthStatus status);

    AuthFeature();
    ~AuthFeature() override;
    AuthFeature(const AuthFeature&) = delete;
    AuthFeature& operator=(const AuthFeature&) = delete;

    // The sign-in gate: "authenticated" in development mode or while the stored certificate
    // is valid now and its key is stored; "unauthenticated" otherwise. Writes no log.
    std::string getStatus() const override;
    IDeviceStub::OperationResult signIn() override;
    IDeviceStub::OperationResult signOut() override;
    Subscription subscribe(DeviceStateCallback callback) override;
    void unsubscribe(Subscription subscription) override;

    // Stores the configuration, prepares the storage directory and loads stored credentials.
    void setConfig(const AuthConfig& config);
    // "sign_in", "sign_out", "get_status", "update_profile"; failures come back in the result.
    IDeviceStub::OperationResult executeOperation(const std::string& operation, const StringMap& params,
                                                  const std::string& transactionId);
    // Only "get_status"; the callback hears the current status before this returns.
    // clientId: the subscriber (the server's routing id); empty for none.
    Subscription subscribeToOperation(const std::string& operation, DeviceStateCallback callback,
                                      const StringMap& params, const std::string& transactionId,
                                      const std::string& clientId = {});
    // A client that went away: its subscriptions end.
    void clientDisconnected(const std::string& clientId) override;

    // The stub's router: every operation, every subscription.
    void routeUnsubscribe(const std::string&, Subscription subscription) override { unsubscribe(subscription); }

    AuthStatus validateCertificate() const;
    AuthStatus getAuthStatus() const { return validateCertificate(); }
    void notifySubscribers(AuthStatus status, const std::string& message);

    // The storage directory followed by "/certificate.crt"; the file need not exist. Empty
    // while the store is refused.
    std::string getCertificatePath() const;
    // The first existing root CA file, or empty.
    std::string getCaCertificatePath() const;
    // Writes the stored key to path, owner-only before any byte; false without a stored key.
    bool exportPrivateKey(const std::string& path) const;
    // The device certificate and its key as PEM text for the headset's mutual TLS, read through
    // the store's reader (never blocking, a regular file only) and judged as "get_status" judges
    // them: nothing unless they are authenticated now (a certificate that is expired, not yet
    // valid or for another key is not offered). status tells what was found.
    struct TlsCredentials {
        std::string certificatePem;
        std::string keyPem;
    };
    std::optional<TlsCredentials> tlsCredentials(AuthStatus& status) const;
    // One time-stamped line in the storage directory's "auth-debug.log" (none while the store
    // is refused); never throws.
    void debugLog(const std::string& message) const;

    ParsedUrl parseApiEndpoint() const;
    // The "sub" claim of an id token's payload; empty when there is none.
    static std::string extractUserIdFromToken(const std::string& token);

    // Copies of the identity, for tests and status answers.
    std::string userId() const;
    std::string storagePath() const;

private:
    IDeviceStub::OperationResult handleSignIn(const std::string& transactionId);
    IDeviceStub::OperationResult handleSignOut(const std::string& transactionId);
    IDeviceStub::OperationResult handleGetStatus(const std::string& transactionId);
    IDeviceStub::OperationResult handleUpdateProfile(const StringMap& params, const std::string& transactionId);

    struct CertificateCheck {
        AuthStatus status;
        bool keyMismatch = false;  // invalid because the certificate is for another key
        bool keyMissing = false;   // invalid because no key is stored
        bool operator==(const CertificateCheck&) const = default;
    };
    // A status read found the store other than last announced (another process signed out,
    // removed the key or replaced the certificate): the subscribers hear the new status, and a
    // user whose certificate is gone is signed out here too. True when that happened.
    // Nothing while a sign-in runs or an operation holds the operation lock (it announces its own).
    bool noticeStoreChange(const CertificateCheck& now);
    // validateCertificate, with or without its log lines (the gate logs nothing).
    CertificateCheck checkCertificate(bool log) const;
    // The status a certificate read from path and the stored key (nothing: none) make.
    CertificateCheck judgeCertificate(const std::string& path, const wek::auth::CertificateValidity& v,
                                      const std::optional<std::string>& key, bool log) const;
    // The secure store account of the current user's key.
    std::string keyAccount() const;
    bool storedKeyPresent() const;
    void addIdentity(StringMap& details) const;
    // Sign-out's file work: the certificates, exported keys, stored keys and profiles found;
    // returns each file that could not be removed, with why.
    std::vector<std::string> removeStoredCredentials(const std::vector<std::filesystem::path>& stored);
    // Held by "sign_in", "sign_out" and the destructor: the profile update in flight is given
    // up at once, and one waiting for the operation lock gives up when it gets it.
    class ProfileUpdatesGivenUp {
    public:
        explicit ProfileUpdatesGivenUp(AuthFeature& feature);
        ~ProfileUpdatesGivenUp();
        ProfileUpdatesGivenUp(const ProfileUpdatesGivenUp&) = delete;
        ProfileUpdatesGivenUp& operator=(const ProfileUpdatesGivenUp&) = delete;

    private:
        AuthFeature& feature_;
    };
    // At a new sign-in: the earlier flow is no longer current, its id token (and the identity
    // it set, with the storage going back to the base directory) is dropped.
    void forgetEarlierFlow(const std::string& base);

    // Takes the base directory prepared, or its refusal (then no file is used at all).
    void adoptStore(const wek::auth::AuthStore& store);
    // Why the store is refused, at start or now (the folder in use or the key folder replaced
    // by a link, say); empty when it is not.
    std::string storeRefusal() const;
    // The storage directory when every folder down to it stands as it should now; else empty,
    // with why in refusal (left empty when the folder is only gone).
    std::string checkedStoragePath(std::string* refusal = nullptr) const;
    void loadExistingCredentials();
    // Switches the user id and storage to the user's folder; false, with failure set and
    // nothing changed, when the folder is refused or cannot be made.
    bool updateStoragePathsForUser(const std::string& userId, std::string& failure);
    // Empty when saved; else why not.
    std::string saveUserProfile();
    void loadUserProfile();

    std::string startLoginFlow();
    void stopCallbackServer();
    // The exchange of one flow; what it keeps or announces is kept only while that flow is
    // still the current one (no sign-out, no newer sign-in), checked under flowMutex_.
    void exchangeCodeForToken(std::uint64_t flow, const std::string& code, const std::string& verifier,
                              const wek::auth::RequestCancel& cancel);
    // Runs step under flowMutex_ when flow is still the current one; false (and nothing run) otherwise.
    bool whileCurrent(std::uint64_t flow, const std::function<void()>& step);
    // Fails the flow if it is still the current one: debug log, flag cleared, subscribers told.
    void failFlow(std::uint64_t flow, const std::string& text);
    void failCurrentFlow(const std::string& text);
    void requestCertificate(std::uint64_t flow, const std::string& idToken, const wek::auth::RequestCancel& cancel);
    bool generatePrivateKey();
    std::string generateCSR();
    struct FetchedProfile {
        std::optional<std::string> email, name;  // what was read before any error
        bool complete = false;
    };
    FetchedProfile fetchUserProfile(const std::string& idToken, const wek::auth::RequestCancel& cancel) const;
    // PUT /me with the new name; true on 200 or 204.
    bool sendProfileName(const std::string& name, const std::string& idToken, const wek::auth::RequestCancel& cancel);

    AuthConfig config_;
    std::atomic<bool> authFlowInProgress_{false};
    std::string authCode_;
    std::string keyStoragePath_;
    std::string userId_;
    std::string idToken_;
    std::string userEmail_;
    std::string userName_;
    AuthStatus cachedStatus_ = AuthStatus::Unauthenticated;
    // Why the store was refused (keyStoragePath_ is empty then).
    std::string storeRefusal_;
    // The status last told to the subscribers, or found at start.
    CertificateCheck announced_{AuthStatus::Unauthenticated};
    // The identity fields were set by a flow's exchange (not loaded from the store): a newer
    // flow clears them.
    bool identityFromFlow_ = false;
    mutable std::mutex stateMutex_;
    std::recursive_mutex operationMutex_;
    std::mutex subscribersMutex_;
    ClientSubscriptions<DeviceStateCallback> subscribers_;
    std::atomic<std::uint64_t> nextSubscriptionId_{1};
    // The profile update's request to the service in flight, if any.
    std::mutex profileMutex_;
    std::shared_ptr<wek::auth::RequestCancel> profileCancel_;
    // Sign-ins and sign-outs running, and begun so far (see ProfileUpdatesGivenUp).
    std::atomic<int> resetsPending_{0};
    std::atomic<std::uint64_t> resetsSeen_{0};
    mutable wek::auth::CertificateValidityCache certificateCache_;
    mutable wek::auth::PublicKeyCache keyCache_;
    // Held by "sign_out" throughout and by an exchange while it keeps or announces anything;
    // guards flowId_, which each new flow and each sign-out advance. Taken after operationMutex_.
    // Also held while the key is exported, so no exported key appears after a sign-out.
    mutable std::mutex flowMutex_;
    std::uint64_t flowId_ = 0;
    // The flow started and not yet ended by a push to the subscribers (0: none). Whatever ends
    // it (its own outcome, a sign-out, a new sign-in) clears it and makes that one push.
    std::uint64_t openFlow_ = 0;
    // The current browser sign-in (callback server and exchange thread), and earlier ones whose
    // exchange still runs (it keeps nothing); destroyed first, so no exchange outlives the
    // members it uses. Guarded by operationMutex_.
    std::vector<std::unique_ptr<wek::auth::BrowserLogin>> retiredLogins_;
    std::unique_ptr<wek::auth::BrowserLogin> login_;
};

}  // namespace wek::device::stubs::kadrel::features

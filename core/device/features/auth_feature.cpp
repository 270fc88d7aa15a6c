// Operations, status and subscriptions of the sign-in feature.
#include "core/device/features/auth_feature.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/auth/auth_paths.hpp"
#include "core/auth/device_credentials.hpp"
#include "core/auth/secure_storage.hpp"
#include "core/device/features/auth_settings.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;
using wek::auth::CertificateValidity;
using wek::auth::SecureStorage;
using Result = IDeviceStub::OperationResult;

namespace {

constexpr const char* kKeyService = "com.wek.studio";
// The push that ends a sign-in that did not end by itself.
constexpr const char* kSignInCancelled = "Sign-in cancelled by a sign-out";
constexpr const char* kSignInRestarted = "Sign-in replaced by a new sign-in";

Result resultFor(const std::string& transactionId) {
    Result r;
    r.transactionId = transactionId;
    return r;
}

DeviceStateData statusRecord() {
    DeviceStateData d;
    d.state = DeviceState::Connected;
    d.lastUpdate = std::chrono::steady_clock::now();
    return d;
}

// The answer texts of one status: the full form (get_status, notifications).
const char* fullMessage(AuthFeature::AuthStatus s) {
    switch (s) {
        case AuthFeature::AuthStatus::Authenticated: return "Device is authenticated and ready to connect";
        case AuthFeature::AuthStatus::Expired: return "Authentication credentials have expired. Please login again.";
        case AuthFeature::AuthStatus::Invalid: return "Authentication credentials are invalid. Please login again.";
        case AuthFeature::AuthStatus::Unauthenticated: break;
    }
    return "Device requires authentication. Please login.";
}

}  // namespace

const char* AuthFeature::statusText(AuthStatus s) {
    switch (s) {
        case AuthStatus::Authenticated: return "authenticated";
        case AuthStatus::Expired: return "expired";
        case AuthStatus::Invalid: return "invalid";
        case AuthStatus::Unauthenticated: break;
    }
    return "unauthenticated";
}

AuthFeature::AuthFeature() = default;

AuthFeature::ProfileUpdatesGivenUp::ProfileUpdatesGivenUp(AuthFeature& feature) : feature_(feature) {
    feature_.resetsPending_.fetch_add(1);
    feature_.resetsSeen_.fetch_add(1);
    std::lock_guard<std::mutex> lock(feature_.profileMutex_);
    if (feature_.profileCancel_) feature_.profileCancel_->cancel();
}

AuthFeature::ProfileUpdatesGivenUp::~ProfileUpdatesGivenUp() { feature_.resetsPending_.fetch_sub(1); }

AuthFeature::~AuthFeature() {
    // Requests to the service in flight are given up, so nothing here waits on the service.
    const ProfileUpdatesGivenUp givenUp(*this);
    login_.reset();
    retiredLogins_.clear();
}

std::string AuthFeature::keyAccount() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return userId_.empty() ? std::string("auth.private_key") : "auth.private_key." + userId_;
}

void AuthFeature::addIdentity(StringMap& details) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!userId_.empty()) details["userId"] = userId_;
    if (!userEmail_.empty()) details["email"] = userEmail_;
    if (!userName_.empty()) details["name"] = userName_;
}

AuthFeature::CertificateCheck AuthFeature::checkCertificate(bool log) const {
    const std::string path = getCertificatePath();
    if (path.empty()) {
        if (log) logger::info("No auth storage: {}", storeRefusal());
        return {AuthStatus::Unauthenticated};
    }
    const CertificateValidity v = certificateCache_.read(path);
    // The key is looked up only for a certificate that can be valid.
    const bool keyNeeded = v.file == CertificateValidity::File::Read;
    return judgeCertificate(path, v, keyNeeded ? SecureStorage::load(kKeyService, keyAccount()) : std::nullopt, log);
}

AuthFeature::CertificateCheck AuthFeature::judgeCertificate(const std::string& path, const CertificateValidity& v,
                                                            const std::optional<std::string>& key, bool log) const {
    const std::time_t now = std::time(nullptr);
    switch (v.file) {
        case CertificateValidity::File::Missing:
            if (log) logger::info("No certificate found at {}", path);
            return {AuthStatus::Unauthenticated};
        case CertificateValidity::File::Unopenable:
            if (log) logger::error("Failed to open certificate file: {}", path);
            return {AuthStatus::Invalid};
        case CertificateValidity::File::Unparsable:
            if (log) logger::error("Failed to parse certificate from {}", path);
            return {AuthStatus::Invalid};
        case CertificateValidity::File::Read: break;
    }
    if (v.expiredAt(now)) {
        if (log) logger::warn("Certificate has expired");
        return {AuthStatus::Expired};
    }
    // A certificate that is not valid yet would be refused by the headset as well.
    if (v.notYetValidAt(now)) {
        if (log) logger::warn("Certificate is not valid yet");
        return {AuthStatus::Invalid};
    }
    // A key that does not read as one is no key.
    const auto publicKey = key ? keyCache_.of(*key) : std::nullopt;
    if (!publicKey) {
        if (log) logger::warn("Private key not found for certificate");
        return {AuthStatus::Invalid, false, true};
    }
    // The headset's mutual TLS fails with a certificate for another key.
    if (publicKey != v.publicKey) {
        if (log) logger::warn("{}", wek::auth::kCertificateKeyMismatch);
        return {AuthStatus::Invalid, true};
    }
    if (log) logger::info("Certificate is valid and not expired");
    return {AuthStatus::Authenticated};
}

AuthFeature::AuthStatus AuthFeature::validateCertificate() const { return checkCertificate(true).status; }

std::string AuthFeature::getStatus() const {
    if (wek::auth::developmentMode()) return "authenticated";
    return checkCertificate(false).status == AuthStatus::Authenticated ? "authenticated" : "unauthenticated";
}

Result AuthFeature::signIn() { return handleSignIn("auth-direct-signin"); }

Result AuthFeature::signOut() { return handleSignOut("auth-direct-signout"); }

Subscription AuthFeature::subscribe(DeviceStateCallback callback) {
    return subscribeToOperation("get_status", std::move(callback), {}, "");
}

Result AuthFeature::executeOperation(const std::string& operation, const StringMap& params,
                                     const std::string& transactionId) {
    if (operation == "sign_in") return handleSignIn(transactionId);
    if (operation == "sign_out") return handleSignOut(transactionId);
    if (operation == "get_status") return handleGetStatus(transactionId);
    if (operation == "update_profile") return handleUpdateProfile(params, transactionId);
    Result r = resultFor(transactionId);
    r.error = "Unknown operation: " + operation;
    return r;
}

Result AuthFeature::handleSignIn(const std::string& transactionId) {
    const ProfileUpdatesGivenUp givenUp(*this);
    std::lock_guard<std::recursive_mutex> op(operationMutex_);
    Result r = resultFor(transactionId);
    // Development mode is signed in as far as "get_status" and the gate go.
    if (wek::auth::developmentMode() || validateCertificate() == AuthStatus::Authenticated) {
        r.success = true;
        r.data = {{"message", "Already authenticated"}, {"status", "authenticated"}, {"action", "none"}};
        return r;
    }
    if (authFlowInProgress_) {
        logger::warn("Previous auth flow still in progress, restarting fresh...");
        stopCallbackServer();
        authFlowInProgress_ = false;
    }
    try {
        if (const std::string missing = AuthSettings::missingServiceSettings(config_); !missing.empty()) {
            throw std::runtime_error("Sign-in service not configured; missing: " + missing);
        }
        // The store is checked again: a folder refused now is refused for this sign-in.
        const wek::auth::AuthStore store = wek::auth::prepareAuthBaseDirectory();
        if (store.path.empty()) {
            adoptStore(store);
            throw std::runtime_error(store.refusal);
        }
        forgetEarlierFlow(store.path);
        const std::string url = startLoginFlow();
        r.success = true;
        r.data = {{"action", "open_url"},
                  {"loginUrl", url},
                  {"status", "authenticating"},
                  {"message", "Please complete login in your browser"}};
    } catch (const std::exception& e) {
        logger::error("Failed to start login flow: {}", e.what());
        r.error = std::string("Failed to start login flow: ") + e.what();
        r.data = {{"action", "error"}, {"message", r.error}, {"status", "error"}};
    }
    return r;
}

void AuthFeature::forgetEarlierFlow(const std::string& base) {
    bool told = false;
    {
        // The earlier flow stops being current first, so it can keep nothing after this.
        std::lock_guard<std::mutex> flowLock(flowMutex_);
        ++flowId_;
        told = openFlow_ != 0;
        openFlow_ = 0;
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A store refused before is in use from now on.
        if (keyStoragePath_.empty()) keyStoragePath_ = base;
        storeRefusal_.clear();
        idToken_.clear();
        if (identityFromFlow_) {
            userId_.clear();
            userEmail_.clear();
            userName_.clear();
            keyStoragePath_ = base;
            identityFromFlow_ = false;
        }
    }
    // The replaced sign-in ends as every sign-in does: its subscribers hear of it.
    if (told) notifySubscribers(AuthStatus::Unauthenticated, kSignInRestarted);
}

Result AuthFeature::handleSignOut(const std::string& transactionId) {
    const ProfileUpdatesGivenUp givenUp(*this);
    std::lock_guard<std::recursive_mutex> op(operationMutex_);
    // Whatever flow runs is over: once this answers, nothing of it is kept or announced.
    std::lock_guard<std::mutex> flowLock(flowMutex_);
    ++flowId_;
    // A sign-in started and not yet told to its subscribers ends with this sign-out's push.
    const bool cancelledFlow = openFlow_ != 0;
    openFlow_ = 0;
    Result r = resultFor(transactionId);
    debugLog("=== handleSignOut START ===");
    bool nobody;
    std::string user;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        nobody = userId_.empty() && cachedStatus_ == AuthStatus::Unauthenticated;
        user = userId_;
    }
    // Everything stored for the device goes, whoever it was stored for: a key left by a failed
    // sign-in or by a user of an earlier run included. Without a store nothing is touched.
    const bool noStore = storagePath().empty();
    const std::vector<fs::path> stored = noStore ? std::vector<fs::path>{} : wek::auth::deviceCredentialFiles(kKeyService);
    // Keys behind a folder replaced by a link are neither removed nor gone: never a success then.
    const std::vector<fs::path> unreachable = wek::auth::deviceKeysOutOfReach(kKeyService);
    if (nobody && stored.empty() && unreachable.empty() && !cancelledFlow) {
        debugLog("Already signed out, returning immediately");
        stopCallbackServer();
        authFlowInProgress_ = false;
        r.success = true;
        r.data = {{"message", "Already logged out."}, {"status", "unauthenticated"}};
        return r;
    }
    debugLog("Signing out user: " + user);
    std::vector<std::string> left = removeStoredCredentials(stored);
    if (!unreachable.empty()) {
        const wek::auth::StoreFolderCheck secure = wek::auth::checkStoreFolder(wek::auth::secureStoreDirectory());
        const std::string why = secure.refusal.empty() ? storeRefusal() : secure.refusal;
        for (const fs::path& key : unreachable) {
            logger::error("Sign-out could not remove {}: {}", key.string(), why);
            left.push_back(key.string() + " (" + why + ")");
        }
    }
    stopCallbackServer();
    authFlowInProgress_ = false;
    // What could not be removed is still what the status is made of: while the certificate is
    // there the user stays the one it belongs to, so "get_status" tells what a restart finds.
    const AuthStatus after = left.empty() ? AuthStatus::Unauthenticated : validateCertificate();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        idToken_.clear();
        if (after == AuthStatus::Unauthenticated) {
            userId_.clear();
            userEmail_.clear();
            userName_.clear();
            identityFromFlow_ = false;
            cachedStatus_ = AuthStatus::Unauthenticated;
        }
    }
    if (!left.empty()) {
        // Never success while anything of the sign-in, a key above all, is left on disk.
        std::string error = "Sign-out could not remove ";
        constexpr std::size_t kNamed = 5;
        for (std::size_t i = 0; i < left.size() && i < kNamed; ++i) error += (i ? "; " : "") + left[i];
        if (left.size() > kNamed) error += "; and " + std::to_string(left.size() - kNamed) + " more";
        debugLog("Notifying subscribers...");
        notifySubscribers(after, error);
        debugLog("=== handleSignOut END ===");
        r.error = error;
        r.data = {{"message", error}, {"status", statusText(after)}};
        return r;
    }
    debugLog("Notifying subscribers...");
    notifySubscribers(AuthStatus::Unauthenticated, cancelledFlow ? kSignInCancelled : "");
    debugLog("=== handleSignOut END ===");
    r.success = true;
    r.data = {{"message", "Logged out successfully."}, {"status", "unauthenticated"}};
    return r;
}

std::vector<std::string> AuthFeature::removeStoredCredentials(const std::vector<fs::path>& stored) {
    std::vector<std::string> left;
    bool keysAnnounced = false;
    for (const fs::path& file : stored) {
        const std::string name = file.filename().string();
        const bool key = file.extension() == ".bin";
        if (key && !keysAnnounced) {
            debugLog("Removing private key from secure storage...");
            keysAnnounced = true;
        }
        std::error_code ec;
        if (!fs::remove(file, ec) && ec) {
            debugLog("Failed to remove " + file.string() + ": " + ec.message());
            logger::error("Sign-out could not remove {}: {}", file.string(), ec.message());
            left.push_back(file.string() + " (" + ec.message() + ")");
            continue;
        }
        if (name == "certificate.crt") debugLog("Removed certificate: " + file.string());
    }
    if (keysAnnounced) debugLog("Secure storage remove done");
    return left;
}

Result AuthFeature::handleGetStatus(const std::string& transactionId) {
    Result r = resultFor(transactionId);
    r.success = true;
    if (wek::auth::developmentMode()) {
        r.data = {{"authenticated", "true"},
                  {"status", "authenticated"},
                  {"message", "Using development certificates (WEK_USE_DEV_CERTS=1)"}};
        return r;
    }
    const CertificateCheck check = checkCertificate(true);
    noticeStoreChange(check);
    const AuthStatus s = check.status;
    r.data["status"] = statusText(s);
    r.data["message"] = check.keyMismatch  ? wek::auth::kCertificateKeyMismatch
                        : check.keyMissing ? kDeviceKeyMissing
                                           : fullMessage(s);
    if (s != AuthStatus::Authenticated) r.data["required_action"] = "login";
    if (const std::string refusal = storeRefusal(); !refusal.empty()) r.data["error"] = refusal;
    addIdentity(r.data);
    return r;
}

Result AuthFeature::handleUpdateProfile(const StringMap& params, const std::string& transactionId) {
    Result r = resultFor(transactionId);
    const auto it = params.find("name");
    if (it == params.end()) {
        r.error = "Missing 'name' parameter";
        return r;
    }
    // The bound of the names the service sends: a name goes into every push and answer.
    if (it->second.size() > kMaxProfileField) {
        r.error = "Profile name longer than " + std::to_string(kMaxProfileField) + " bytes";
        return r;
    }
    // Counted before the lock: a sign-in or sign-out that comes while this waits for it, or
    // while the service is asked, ends this update at once.
    const std::uint64_t resets = resetsSeen_.load();
    std::lock_guard<std::recursive_mutex> op(operationMutex_);
    const auto cancel = std::make_shared<wek::auth::RequestCancel>();
    {
        std::lock_guard<std::mutex> lock(profileMutex_);
        profileCancel_ = cancel;
    }
    const auto givenUp = [&] { return resetsPending_.load() != 0 || resetsSeen_.load() != resets; };
    const auto finish = [&] {
        std::lock_guard<std::mutex> lock(profileMutex_);
        profileCancel_.reset();
    };
    if (givenUp()) cancel->cancel();
    // Nothing is written for a user whose sign-in was removed by someone else.
    if (noticeStoreChange(checkCertificate(false))) {
        finish();
        r.error = "Profile not saved: the user is no longer signed in (the sign-in store was changed outside this server)";
        return r;
    }
    const std::string& name = it->second;
    debugLog("update_profile: name=" + name);
    std::string token;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        token = idToken_;
    }
    // The name is saved locally whether or not the service takes it.
    const bool sent = !token.empty() && !cancel->cancelled() && sendProfileName(name, token, *cancel);
    if (givenUp() || cancel->cancelled()) {
        finish();
        debugLog("update_profile: given up by a sign-in or sign-out");
        r.error = "Profile update given up: a sign-in or sign-out came first, or the server is stopping";
        return r;
    }
    finish();
    if (token.empty()) debugLog("update_profile: no token cached, saving locally only");
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        previous = userName_;
        userName_ = name;
    }
    if (const std::string failure = saveUserProfile(); !failure.empty()) {
        // Nothing took the name: what is kept in memory stays what is on disk.
        if (!sent) {
            std::lock_guard<std::mutex> lock(stateMutex_);
            userName_ = previous;
        }
        r.error = sent ? "Profile name sent to the service but not saved: " + failure : "Profile not saved: " + failure;
        return r;
    }
    if (sent) notifySubscribers(AuthStatus::Authenticated, "");
    r.success = true;
    std::lock_guard<std::mutex> lock(stateMutex_);
    r.data = {{"name", userName_}, {"email", userEmail_}};
    return r;
}

Subscription AuthFeature::subscribeToOperation(const std::string& operation, DeviceStateCallback callback,
                                               const StringMap&, const std::string&, const std::string& clientId) {
    if (operation != "get_status") {
        throw std::runtime_error("Only 'get_status' operation supported for auth subscription");
    }
    const std::uint64_t id = nextSubscriptionId_.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(subscribersMutex_);
        subscribers_.add(id, clientId, callback);
    }
    DeviceStateData d = statusRecord();
    if (wek::auth::developmentMode()) {
        d.details = {{"status", "authenticated"}, {"message", "Using development certificates"}};
    } else {
        switch (validateCertificate()) {
            case AuthStatus::Authenticated:
                d.details = {{"status", "authenticated"}, {"message", "Device is authenticated and ready to connect"}};
                break;
            case AuthStatus::Expired:
                d.details = {{"status", "expired"}, {"message", "Authentication credentials have expired."}};
                break;
            default:
                d.details = {{"status", "unauthenticated"}, {"message", "Device requires authentication."}};
        }
    }
    addIdentity(d.details);
    try {
        if (callback) callback(d);
    } catch (...) {
    }
    Subscription s;
    s.id = id;
    s.valid = true;
    return s;
}

void AuthFeature::unsubscribe(Subscription subscription) {
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    subscribers_.remove(subscription.id);
}

void AuthFeature::clientDisconnected(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    subscribers_.removeClient(clientId);
}

bool AuthFeature::noticeStoreChange(const CertificateCheck& seen) {
    if (wek::auth::developmentMode() || authFlowInProgress_) return false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (seen == announced_) return false;
    }
    // Sign-in, sign-out and a profile update announce what they change themselves.
    std::unique_lock<std::recursive_mutex> op(operationMutex_, std::try_to_lock);
    if (!op.owns_lock() || authFlowInProgress_) return false;
    const CertificateCheck now = checkCertificate(false);
    // A folder refused is not a sign-out: what it holds may come back with it.
    const bool reachable = storeRefusal().empty();
    std::string text;
    bool signedOut = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (now == announced_) return false;
        // The certificate of the user went (another server's sign-out): signed out here too. A key
        // that went or cannot be read only makes the certificate invalid, as it says.
        const bool gone = reachable && now.status == AuthStatus::Unauthenticated;
        if (gone && !userId_.empty()) {
            logger::info("Sign-in of user {} removed outside this server", userId_);
            userId_.clear();
            userEmail_.clear();
            userName_.clear();
            idToken_.clear();
            identityFromFlow_ = false;
            cachedStatus_ = AuthStatus::Unauthenticated;
            // Nothing more lands in the user's folder: the storage is the base folder again.
            keyStoragePath_ = wek::auth::authBaseDirectory().string();
            signedOut = true;
        }
        const std::string changed = "The sign-in store was changed outside this server";
        // Time alone moves a certificate past its end (or into its period): nobody changed the store.
        if (now.status == AuthStatus::Authenticated) {
            text.clear();
        } else if (!reachable) {
            text = changed + ": a folder of it is refused";
        } else if (now.keyMissing) {
            text = changed + ": " + kDeviceKeyMissing;
        } else if (now.status == AuthStatus::Unauthenticated) {
            text = changed + ": the device certificate is missing";
        } else if (now.keyMismatch) {
            text = changed + ": " + wek::auth::kCertificateKeyMismatch;
        } else if (now.status == AuthStatus::Expired) {
            text = "The device certificate has expired";
        } else {
            text = changed;
        }
    }
    notifySubscribers(now.status, text);
    return signedOut;
}

void AuthFeature::notifySubscribers(AuthStatus status, const std::string& message) {
    {
        // What the store holds as this is told: a later status read that finds it otherwise
        // was changed by someone else.
        const CertificateCheck stored = checkCertificate(false);
        std::lock_guard<std::mutex> lock(stateMutex_);
        announced_ = stored;
    }
    DeviceStateData d = statusRecord();
    d.details["status"] = statusText(status);
    d.details["message"] = fullMessage(status);
    const bool ok = status == AuthStatus::Authenticated;
    if (!ok) d.details["required_action"] = "login";
    d.details["action"] = ok ? "none" : "login";
    addIdentity(d.details);
    if (!message.empty()) d.details["error"] = message;

    std::vector<std::pair<std::uint64_t, DeviceStateCallback>> copy;
    {
        std::lock_guard<std::mutex> lock(subscribersMutex_);
        for (const auto& [id, entry] : subscribers_.entries()) copy.emplace_back(id, entry.value);
    }
    logger::info("Notifying {} auth subscribers: status={}", copy.size(), d.details["status"]);
    for (const auto& [id, callback] : copy) {
        try {
            if (callback) callback(d);
        } catch (const std::exception& e) {
            logger::error("Error notifying subscriber {}: {}", id, e.what());
        } catch (...) {
            logger::error("Unknown error notifying subscriber {}", id);
        }
    }
}

}  // namespace wek::device::stubs::kadrel::features

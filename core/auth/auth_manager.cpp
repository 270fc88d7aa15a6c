/*
 * Signs a user in through the browser and ends with a certificate for the stored device key.
 * startLoginFlow hands BrowserLogin two callbacks and returns the login URL; the code callback
 * trades the code for an ID token, then sends that token with a certificate request made from the
 * key, and saves the returned certificate. Status is worked out from key and certificate, then
 * cached under statusMutex_ until a sign-in or logout replaces it. setConfig has to come first,
 * because it sets the storage path that the other steps depend on.
 */
#include "core/auth/auth_manager.hpp"

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/auth/auth_paths.hpp"
#include "core/auth/certificate_validity.hpp"
#include "core/auth/device_credentials.hpp"
#include "core/auth/device_key.hpp"
#include "core/auth/https_request.hpp"
#include "core/auth/owner_only_files.hpp"
#include "core/auth/reply_text.hpp"
#include "core/auth/secure_storage.hpp"
#include "core/auth/sign_in_requests.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace wek::auth {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;

namespace {

// Saving, loading and removing the device key all use this same pair. If one of them used other
// names, it would miss the key the others work with.
constexpr const char* kKeyService = "com.wek.studio";
constexpr const char* kKeyAccount = "auth.private_key";
// The script asks the window to close after 2 seconds; browsers may refuse that, so the text also
// tells the user to close it.
constexpr const char* kSuccessPage =
    "<html><body><h1>Authentication Successful!</h1><p>You can close this window. Returning to application...</p>"
    "<script>setTimeout(function(){window.close()}, 2000);</script></body></html>";

const char* statusName(AuthManager::AuthStatus s) {
    switch (s) {
        case AuthManager::AuthStatus::Authenticated: return "Authenticated";
        case AuthManager::AuthStatus::Expired: return "Expired";
        case AuthManager::AuthStatus::Invalid: return "Invalid";
        case AuthManager::AuthStatus::Unauthenticated: break;
    }
    return "Unauthenticated";
}

}  // namespace

AuthManager::AuthManager() = default;

// The login callbacks capture this and use the configuration, mutexes and state callback, so the
// login goes while all members still exist.
AuthManager::~AuthManager() { login_.reset(); }

// An empty path means there is no usable store; the refusal text is kept because startLoginFlow
// throws it later. Call this before checkAuthStatus, whose first answer is cached.
void AuthManager::setConfig(const AuthConfig& config) {
    config_ = config;
    const AuthStore store = prepareAuthBaseDirectory();
    keyStoragePath_ = store.path;
    storeRefusal_ = store.refusal;
    // A key whose write was killed before its rename is gone before anything else.
    if (!store.path.empty()) removeStaleStoreTemporaries();
    // A refusal has been logged by prepareAuthBaseDirectory.
    if (!store.path.empty()) logger::debug("Using auth storage path: {}", keyStoragePath_);
}

// An empty callback turns reports off. The current status is not reported on registration, just
// later changes by sign-in or logout.
void AuthManager::setAuthStateCallback(StateCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    stateCallback_ = std::move(callback);
}

void AuthManager::report(AuthStatus status) {
    StateCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = stateCallback_;
    }
    // Called on a copy with the mutex released, so the callback may itself call
    // setAuthStateCallback without deadlock.
    if (callback) callback(status);
}

std::string AuthManager::certificatePath() const {
    return keyStoragePath_.empty() ? std::string() : keyStoragePath_ + "/certificate.crt";
}

std::string AuthManager::startLoginFlow() {
    // Thrown before anything is touched, so a refused start leaves an earlier flow as it was.
    if (keyStoragePath_.empty()) throw std::runtime_error(storeRefusal_);
    if (authFlowInProgress_) {
        logger::warn("Auth flow already in progress.");
        stopCallbackServer();
    }
    // The previous flow goes first: its exchange, whose requests the stop has given up, is
    // waited for, so two never overlap.
    login_.reset();
    authFlowInProgress_ = true;
    authCode_.clear();
    BrowserLogin::Options options;
    options.redirectUri = config_.redirectUri;
    options.pkce = config_.pkce;
    options.successPage = kSuccessPage;
    try {
        // The code callback runs the whole exchange, certificate request included, and passes
        // cancel down so that a stop can give up either request.
        login_ = std::make_unique<BrowserLogin>(
            options, [this](const std::string& code, const std::string& verifier, const RequestCancel& cancel) {
                authCode_ = code;
                exchangeCodeForToken(code, verifier, cancel);
            },
            [this](const std::string& providerError) {
                // The flow is over: the next start needs no restart warning.
                logger::error("Sign-in refused by the provider: {}", providerError);
                authFlowInProgress_ = false;
            });
    } catch (...) {
        // Without this a failed start would make the next one warn about a flow that does not
        // exist.
        authFlowInProgress_ = false;
        throw;
    }
    // The suffix comes from the new login object, so the URL can be built only once that exists.
    return loginUrl(config_.authDomain, config_.clientId, "email+openid+phone", config_.redirectUri) +
           login_->loginUrlSuffix();
}

// Stops the login but keeps the object; the next startLoginFlow, logout or the destructor releases
// it. Does nothing when there is none.
void AuthManager::stopCallbackServer() {
    if (login_) login_->stop();
}

// Failures handled here are logged and end the exchange; there is no return value. The saved
// certificate and the cached status then stay as they were.
void AuthManager::exchangeCodeForToken(const std::string& code, const std::string& verifier,
                                       const RequestCancel& cancel) {
    logger::info("Exchanging code for token...");
    HttpsReply reply;
    try {
        reply = sendHttps(parseServiceUrl(config_.authDomain),
                          tokenRequest(config_.clientId, config_.clientSecret, true, code, config_.redirectUri, verifier),
                          cancel);
    } catch (const std::exception& e) {
        logger::error("Fatal error creating SSL client in AuthManager: {}", e.what());
        return;
    }
    // status counts only when a reply arrived. Without one the log shows the failure text, or
    // "Unknown" when that is empty.
    if (!reply.responded || reply.status != 200) {
        logger::error("Exhange Token Failed. Status: {}", reply.responded       ? std::to_string(reply.status)
                                                          : reply.failure.empty() ? std::string("Unknown")
                                                                                  : reply.failure);
        if (reply.responded) logger::error("Body: {}", replyExcerpt(reply.body));
        return;
    }
    // Nothing of a token reply is ever quoted: it holds the tokens.
    std::string idToken;
    try {
        const nlohmann::json doc = wek::utils::parseJsonLimited(reply.body);
        // An id_token that is not a string makes get throw a json exception, caught below like
        // broken JSON. A missing one leaves idToken empty for the later check.
        if (doc.is_object() && doc.contains("id_token")) idToken = doc.at("id_token").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        logger::error("JSON Parse Error on Token Exchange: {}", jsonFailure(e, reply.body.size()));
        return;
    }
    if (idToken.empty()) {
        logger::error("Token response has no id_token");
        return;
    }
    logger::info("✅ Successfully obtained ID Token");
    requestCertificate(idToken, cancel);
}

// An existing key is kept, so signing in again requests a certificate for the same key.
// GenerationFailed logs nothing here; requestCertificate logs the failure for every false.
bool AuthManager::generatePrivateKey() {
    switch (ensureStoredKey(kKeyService, kKeyAccount)) {
        case StoredKey::Existing:
            logger::info("Private Key already exists in Secure Storage");
            return true;
        case StoredKey::Created:
            logger::info("Generated and saved Private Key to Secure Storage");
            return true;
        case StoredKey::StoreBusy:
            logger::error("Secure storage is held by another process; no key made");
            return false;
        case StoredKey::SaveFailed:
            logger::error("Failed to save Private Key to Secure Storage");
            return false;
        case StoredKey::GenerationFailed:
            break;
    }
    return false;
}

// An empty string means failure, which requestCertificate checks before it sends anything.
std::string AuthManager::generateCSR() {
    const auto pem = wek::auth::loadDeviceKey(kKeyService, kKeyAccount);
    if (!pem) {
        logger::error("Private Key not found in Secure Storage");
        return {};
    }
    return makeCertificateRequestPem(*pem);
}

void AuthManager::requestCertificate(const std::string& idToken, const RequestCancel& cancel) {
    logger::info("Generating Key and CSR...");
    if (!generatePrivateKey()) return logger::error("Failed to generate private key");
    const std::string csr = generateCSR();
    if (csr.empty()) return logger::error("Failed to generate CSR");
    logger::info("Sending CSR to API...");
    // This one URL gives both the connection target and the path placed in the request.
    const ServiceUrl api = parseServiceUrl(config_.apiEndpoint);
    HttpsRequest request = certificateRequest(api.path, idToken, csr);
    request.timeouts = false;  // the whole-request deadline still holds
    HttpsReply reply;
    try {
        reply = sendHttps(api, request, cancel);
    } catch (const std::exception& e) {
        return logger::error("Fatal error creating SSL client for certificate request in AuthManager: {}", e.what());
    }
    if (!reply.responded || reply.status != 200) {
        logger::error("API Certificate Request Failed: {}", reply.responded       ? std::to_string(reply.status)
                                                            : reply.failure.empty() ? std::string("Unknown")
                                                                                    : reply.failure);
        if (reply.responded) logger::debug("Response: {}", replyExcerpt(reply.body));
        return;
    }
    std::string pem;
    try {
        const nlohmann::json doc = wek::utils::parseJsonLimited(reply.body);
        if (!doc.is_object()) return logger::error("Failed to parse API response");
        if (doc.contains("certificatePem")) pem = doc.at("certificatePem").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return logger::error("Failed to parse API response");
    }
    if (pem.empty()) return logger::error("Response missing certificatePem");
    // The certificate is checked against the stored key and the current time before the file is
    // replaced, so an unusable reply cannot overwrite a working certificate. A key that has
    // vanished meanwhile is passed as an empty string.
    const std::string unusable = unusableCertificateReason(
        pem, wek::auth::loadDeviceKey(kKeyService, kKeyAccount).value_or(std::string()), std::time(nullptr));
    if (!unusable.empty()) return logger::error("{}", unusable);
    const std::string path = certificatePath();
    if (!replaceOwnerOnlyFile(path, pem)) return logger::error("Failed to save certificate: {}", path);
    logger::info("✅ Certificate Saved to {}", path);
    // Cleared once the certificate is on disk, so the next startLoginFlow gives no warning of a
    // running flow.
    authFlowInProgress_ = false;
    // The cached status follows the new certificate, and the callback hears it.
    AuthStatus now;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        // Reads key and file back instead of assuming Authenticated, so the status reflects what
        // was really stored.
        cachedStatus_ = validateCertificate();
        statusValid_ = true;
        now = cachedStatus_;
    }
    // Reported after statusMutex_ is released: a callback that calls checkAuthStatus would
    // otherwise lock the same mutex twice.
    report(now);
}

// The first call validates and later ones return the cached answer without reading key or
// certificate. The lock is held while validating, so simultaneous first calls do the work once.
AuthManager::AuthStatus AuthManager::checkAuthStatus() {
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (!statusValid_) {
        cachedStatus_ = validateCertificate();
        statusValid_ = true;
        logger::info("Auth Status: {}", statusName(cachedStatus_));
    }
    return cachedStatus_;
}

// Takes no lock itself; its callers hold statusMutex_, so it must not call checkAuthStatus. A
// missing store, key or certificate file gives Unauthenticated, while a certificate that is
// present but fails a check gives Expired or Invalid.
AuthManager::AuthStatus AuthManager::validateCertificate() {
    if (keyStoragePath_.empty()) {
        logger::debug("No auth storage: {}", storeRefusal_);
        return AuthStatus::Unauthenticated;
    }
    const auto key = wek::auth::loadDeviceKey(kKeyService, kKeyAccount);
    if (!key) {
        logger::debug("Private Key missing in Secure Storage");
        return AuthStatus::Unauthenticated;
    }
    const std::string path = certificatePath();
    const CertificateValidity v = readCertificateValidity(path);
    // Taken once, so both date checks judge the same moment.
    const std::time_t now = std::time(nullptr);
    switch (v.file) {
        case CertificateValidity::File::Missing:
            logger::debug("Certificate file missing at {}", path);
            return AuthStatus::Unauthenticated;
        case CertificateValidity::File::Unopenable:
            logger::warn("Failed to open certificate file");
            return AuthStatus::Invalid;
        case CertificateValidity::File::Unparsable:
            logger::error("Failed to parse certificate");
            return AuthStatus::Invalid;
        case CertificateValidity::File::Read:
            break;
    }
    if (v.endedBefore(now)) {
        logger::warn("Certificate has expired.");
        return AuthStatus::Expired;
    }
    if (v.notYetValidAt(now)) {
        logger::warn("Certificate not yet valid (clock issue?).");
        return AuthStatus::Invalid;
    }
    // A certificate for another key would fail the headset's mutual TLS.
    if (publicKeyOf(*key) != v.publicKey) {
        logger::warn("{}", kCertificateKeyMismatch);
        return AuthStatus::Invalid;
    }
    logger::info("Certificate validation successful.");
    return AuthStatus::Authenticated;
}

void AuthManager::logout() {
    // A running sign-in ends first, as the server's sign-out ends one: its exchange, whose
    // requests the stop gives up, is waited for, so no certificate of it appears afterwards.
    if (login_) {
        // This has to happen before statusMutex_ is taken below: the exchange locks it when it
        // finishes, and waiting for it with the lock held would deadlock.
        login_->stop();
        login_.reset();
    }
    authFlowInProgress_ = false;
    // Without a store nothing on disk is ours: nothing is removed.
    std::string left;
    if (!keyStoragePath_.empty()) {
        if (!SecureStorage::remove(kKeyService, kKeyAccount)) left = "the device key";
        const std::string path = certificatePath();
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone is still found.
        // remove then deletes the link, not its target.
        if (fs::exists(fs::symlink_status(path, ec))) {
            if (fs::remove(path, ec) && !ec) {
                logger::info("Removed certificate file: {}", path);
            } else {
                // With both left over, the text reads like "the device key and <path> (<reason>)".
                left += (left.empty() ? "" : " and ") + path + " (" + ec.message() + ")";
            }
        }
    }
    // What could not be removed still decides the status: it is read again, not assumed.
    AuthStatus now = AuthStatus::Unauthenticated;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        // For example, if just the certificate remains, the missing key still makes this
        // Unauthenticated; if both remain, it can be Authenticated.
        if (!left.empty()) now = validateCertificate();
        cachedStatus_ = now;
        statusValid_ = true;
    }
    // The callback hears the status even when something could not be removed.
    report(now);
    if (!left.empty()) {
        logger::error("Logout could not remove {}", left);
        return;
    }
    logger::info("Logged out successfully.");
}

}  // namespace wek::auth

// Device key, certificate request and profile of the sign-in feature.
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/device/features/auth_feature.hpp"
#include "core/auth/certificate_validity.hpp"
#include "core/auth/device_key.hpp"
#include "core/auth/https_request.hpp"
#include "core/auth/owner_only_files.hpp"
#include "core/auth/reply_text.hpp"
#include "core/auth/secure_storage.hpp"
#include "core/auth/sign_in_requests.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using wek::auth::SecureStorage;

namespace {

// The service half of each secure-store lookup in these functions; keyAccount() supplies the other
// half. Both must match between storing and loading, or a stored key would not be found again.
constexpr const char* kKeyService = "com.wek.studio";

// ServiceUrl takes host, port, path, while ParsedUrl declares host, path, port, so the order is
// swapped here and swapped back in parseApiEndpoint.
wek::auth::ServiceUrl serviceUrl(const AuthFeature::ParsedUrl& p) { return {p.host, p.port, p.path}; }

}  // namespace

AuthFeature::ParsedUrl AuthFeature::parseApiEndpoint() const {
    const wek::auth::ServiceUrl url = wek::auth::parseServiceUrl(config_.apiEndpoint);
    return {url.host, url.path, url.port};
}

// Makes sure the current user has a stored key and returns true for an existing one as well as a
// new one, so repeating a sign-in reuses the key. Every false return reaches the user as the same
// "Failed to generate private key"; the log lines tell the store failures apart.
bool AuthFeature::generatePrivateKey() {
    switch (wek::auth::ensureStoredKey(kKeyService, keyAccount())) {
        case wek::auth::StoredKey::Existing:
            logger::info("Private Key already exists in Secure Storage for user: {}", userId());
            return true;
        case wek::auth::StoredKey::Created:
            logger::info("Generated and saved Private Key to Secure Storage");
            return true;
        case wek::auth::StoredKey::StoreBusy:
            logger::error("Secure storage is held by another process; no key made");
            return false;
        case wek::auth::StoredKey::SaveFailed:
            logger::error("Failed to save Private Key to Secure Storage");
            return false;
        // No log line is written for this case; it falls out of the switch to the common false
        // return.
        case wek::auth::StoredKey::GenerationFailed:
            break;
    }
    return false;
}

// Loads the key back from the store instead of taking it from generatePrivateKey, so the request
// is made for what was really stored. An empty string means failure, which requestCertificate
// tests for.
std::string AuthFeature::generateCSR() {
    const auto pem = wek::auth::loadDeviceKey(kKeyService, keyAccount());
    if (!pem) {
        logger::error("Private Key not found in Secure Storage");
        return {};
    }
    return wek::auth::makeCertificateRequestPem(*pem);
}

// Runs one flow from key to signed-in push: key and request text, POST, check and save of the
// certificate, profile fetch, announcement. Each step that stores or announces goes through
// whileCurrent or failFlow, while both network calls run outside flowMutex_, so a sign-out need
// not wait for the service. If the flow is overtaken, the method returns without a push, because
// whatever replaced the flow makes it.
void AuthFeature::requestCertificate(std::uint64_t flow, const std::string& idToken,
                                     const wek::auth::RequestCancel& cancel) {
    debugLog("=== requestCertificate START ===");
    debugLog("keyStoragePath=" + storagePath());
    debugLog("apiEndpoint=" + config_.apiEndpoint);
    // The key is stored only while the flow is current, so a sign-out leaves none behind.
    bool keyOk = false;
    std::string csr;
    // whileCurrent's result says only that the step ran, not that it succeeded, so success comes
    // out through keyOk and csr. Failures are reported after the call, when flowMutex_ is free
    // again for failFlow.
    if (!whileCurrent(flow, [&] {
            keyOk = generatePrivateKey();
            if (keyOk) csr = generateCSR();
        })) {
        return;
    }
    if (!keyOk) return failFlow(flow, "Failed to generate private key");
    debugLog("Private key OK");
    if (csr.empty()) return failFlow(flow, "Failed to generate CSR");
    debugLog("CSR generated (" + std::to_string(csr.size()) + " bytes)");
    const ParsedUrl api = parseApiEndpoint();
    const wek::auth::HttpsRequest request = wek::auth::certificateRequest(api.path, idToken, csr);
    debugLog("POST https://" + api.host + request.path);
    debugLog("Sending POST with Bearer token...");
    wek::auth::HttpsReply reply;
    try {
        // Exceptions and failures reported in the reply are separate paths: a throw ends the flow
        // in the catch, everything else is sorted out from the reply's fields below.
        reply = wek::auth::sendHttps(serviceUrl(api), request, cancel);
    } catch (const std::exception& e) {
        return failFlow(flow, std::string("SSL client creation failed: ") + e.what());
    }
    // The steps after the POST sit in a lambda called on the spot, so each early return inside it
    // still reaches the END line of the debug log.
    [&] {
        if (!reply.failure.empty()) return failFlow(flow, "POST /certificates failed: " + reply.failure);
        if (!reply.responded) {
            return failFlow(flow, "POST /certificates failed: status=No response (nullptr) body=N/A httplib error=" +
                                      std::to_string(reply.error));
        }
        // The body is quoted in log lines and in failure texts pushed to subscribers, so only its
        // first 500 bytes are used: a 2000-byte error page is cut to 500, a shorter or empty body
        // is taken whole.
        const std::string head = reply.body.substr(0, 500);
        if (reply.status != 200) {
            return failFlow(flow,
                            "POST /certificates failed: status=" + std::to_string(reply.status) + " body=" + head + " ");
        }
        debugLog("Response 200: " + head);
        std::string pem;
        try {
            const nlohmann::json doc = wek::utils::parseJsonLimited(reply.body);
            // Thrown by hand so that a reply such as an array ends in the same catch as malformed
            // JSON; contains() would merely return false for it and the failure would read as a
            // missing field.
            if (!doc.is_object()) throw nlohmann::json::type_error::create(302, "response is not an object", nullptr);
            // A value that is not a string, null included, throws in get and becomes a parse
            // error. An absent field or an empty string leaves pem empty and is reported as
            // missing.
            if (doc.contains("certificatePem")) pem = doc.at("certificatePem").get<std::string>();
        } catch (const nlohmann::json::exception& e) {
            return failFlow(flow, "Parse error: " + wek::auth::jsonFailure(e, reply.body.size()));
        }
        if (pem.empty()) return failFlow(flow, "Response missing 'certificatePem'. Body: " + head);
        bool saved = false;
        // Checked and saved under the lock that sign-out holds: after a sign-out nothing lands.
        if (!whileCurrent(flow, [&] {
                // Only a certificate that "get_status" will call valid is kept.
                const auto key = wek::auth::loadDeviceKey(kKeyService, keyAccount());
                // Removed meanwhile (another server's sign-out): said as such, not as a mismatch.
                if (!key) return failCurrentFlow(kDeviceKeyMissing);
                // The key was read again after the POST because the store may have changed during
                // it. If another process replaced the key meanwhile, the certificate no longer
                // fits and is refused here, before the write, so an earlier certificate file stays
                // as it was.
                const std::string unusable = wek::auth::unusableCertificateReason(pem, *key, std::time(nullptr));
                if (!unusable.empty()) {
                    logger::error("{}", unusable);
                    return failCurrentFlow(unusable);
                }
                // A certificate that cannot be saved must not be reported as a sign-in.
                std::string refusal;
                // An empty result has two meanings: with refusal set, the store is refused for
                // that reason; with refusal empty, the folder is gone, and the message names it.
                const std::string dir = checkedStoragePath(&refusal);
                if (dir.empty()) {
                    return failCurrentFlow("Failed to save certificate: " +
                                           (refusal.empty() ? storagePath() + " no longer exists" : refusal));
                }
                const std::string path = dir + "/certificate.crt";
                // flowMutex_ is held here and is not recursive, so failures inside this step use
                // failCurrentFlow; failFlow makes its own check of the flow under that lock.
                if (!wek::auth::replaceOwnerOnlyFile(path, pem)) return failCurrentFlow("Failed to save certificate: " + path);
                debugLog("Certificate saved to " + path);
                authFlowInProgress_ = false;
                // Set only after the file is written. Each failure above returns from the step
                // early, yet whileCurrent still returns true, so this flag is what stops the
                // profile fetch and the signed-in push.
                saved = true;
            }) ||
            !saved) {
            return;
        }
        // Fetched without flowMutex_, so a sign-out can come in between; the flow is therefore
        // checked once more before the profile is kept. A failed fetch does not undo the sign-in:
        // the cached fields stay and the push still goes out.
        const FetchedProfile profile = fetchUserProfile(idToken, cancel);
        whileCurrent(flow, [&] {
            {
                // The inner scope frees stateMutex_ before the profile is saved and the
                // subscribers are called.
                std::lock_guard<std::mutex> lock(stateMutex_);
                if (profile.email) userEmail_ = *profile.email;
                if (profile.name) userName_ = *profile.name;
            }
            // Signed in all the same, but a profile that is not on disk is gone at the next
            // start: the push says so.
            const std::string unsaved = profile.complete ? saveUserProfile() : std::string();
            // Marks the flow as ended under flowMutex_, together with its one push, so a later
            // sign-out or sign-in does not end it a second time.
            openFlow_ = 0;
            notifySubscribers(AuthStatus::Authenticated, unsaved.empty() ? "" : "Profile not saved: " + unsaved);
        });
    }();
    debugLog("=== requestCertificate END ===");
}

// Returns either both fields with complete set, or neither: they are assigned only after both were
// read and measured. The caller can thus apply whatever is present without mixing old and new
// values.
AuthFeature::FetchedProfile AuthFeature::fetchUserProfile(const std::string& idToken,
                                                          const wek::auth::RequestCancel& cancel) const {
    FetchedProfile out;
    logger::info("Fetching user profile from /me...");
    const ParsedUrl api = parseApiEndpoint();
    wek::auth::HttpsRequest request;
    request.method = "GET";
    request.path = api.path + "/me";
    request.bearerToken = idToken;
    wek::auth::HttpsReply reply;
    try {
        reply = wek::auth::sendHttps(serviceUrl(api), request, cancel);
    } catch (const std::exception& e) {
        logger::error("Failed to create SSL client for profile fetch: {}", e.what());
        return out;
    }
    if (!reply.failure.empty()) {
        logger::warn("Profile fetch failed: {}", reply.failure);
        return out;
    }
    if (!reply.responded || reply.status != 200) {
        logger::warn("Profile fetch failed. Status: {}", reply.responded ? std::to_string(reply.status) : "No response");
        if (reply.responded) logger::warn("Response body: {}", wek::auth::replyExcerpt(reply.body));
        return out;
    }
    try {
        const nlohmann::json doc = wek::utils::parseJsonLimited(reply.body);
        // A missing "profile" throws and lands in the catch below, like a body that is not JSON.
        const nlohmann::json& profile = doc.at("profile");
        if (!profile.is_object()) throw nlohmann::json::type_error::create(302, "profile is not an object", nullptr);
        // An absent field gives an empty string, which counts as read and replaces the cached
        // value. A field of another type, null included, throws, and the whole profile is dropped.
        std::string email = profile.value("email", std::string());
        std::string name = profile.value("name", std::string());
        // Whatever the service sends goes into every status push: a profile is names, not pages.
        if (email.size() > kMaxProfileField || name.size() > kMaxProfileField) {
            logger::warn("Profile fetch failed: a field is longer than {} bytes", kMaxProfileField);
            return out;
        }
        out.email = std::move(email);
        out.name = std::move(name);
        out.complete = true;
        logger::info("User profile fetched: name={}, email={}", *out.name, *out.email);
    } catch (const nlohmann::json::exception& e) {
        logger::error("Failed to parse /me response: {}", wek::auth::jsonFailure(e, reply.body.size()));
    }
    return out;
}

// Only sends the name; the cached profile is left untouched, and the result tells the caller
// whether the service accepted it. Failures go to the debug log, not to the subscribers.
bool AuthFeature::sendProfileName(const std::string& name, const std::string& idToken,
                                  const wek::auth::RequestCancel& cancel) {
    const ParsedUrl api = parseApiEndpoint();
    wek::auth::HttpsRequest request;
    request.method = "PUT";
    request.path = api.path + "/me";
    request.contentType = "application/json";
    // The replace handler turns invalid UTF-8 in the name into the replacement character. The
    // default handler would throw, and this line is outside the try block. The name Ann gives
    // {"name":"Ann"}.
    request.body = nlohmann::json{{"name", name}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.bearerToken = idToken;
    wek::auth::HttpsReply reply;
    try {
        reply = wek::auth::sendHttps(serviceUrl(api), request, cancel);
    } catch (const std::exception& e) {
        debugLog(std::string("update_profile: SSL client failed: ") + e.what());
        return false;
    }
    // The reply body is not read, since a 204 carries none. Any other status, even 201, counts as
    // failure.
    if (reply.responded && (reply.status == 200 || reply.status == 204)) {
        debugLog("update_profile: PUT /me success");
        return true;
    }
    debugLog("update_profile: PUT /me failed: status=" +
             (reply.responded ? std::to_string(reply.status)
                              : std::string("No response") + (reply.failure.empty() ? "" : " (" + reply.failure + ")")));
    return false;
}

}  // namespace wek::device::stubs::kadrel::features

// Browser sign-in and token exchange of the sign-in feature.
#include <nlohmann/json.hpp>

#include "core/auth/auth_encoding.hpp"
#include "core/device/features/auth_feature.hpp"
#include "core/auth/auth_paths.hpp"
#include "core/auth/https_request.hpp"
#include "core/auth/reply_text.hpp"
#include "core/auth/sign_in_requests.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;

namespace {

// Sent through Options::successPage; the script asks the browser to close the window after 2000
// ms, which leaves time to read the message.
constexpr const char* kSuccessPage =
    "<html><body><h1>Authentication Successful!</h1><p>Returning to application...</p>"
    "<script>setTimeout(function(){window.close()}, 2000);</script></body></html>";

}  // namespace

// Starts a browser sign-in and returns the URL to open. A flow is identified by the number drawn
// here; both callbacks carry it by value, so whatever arrives later is tested against flowId_ and
// counts only while that number is still the latest.
std::string AuthFeature::startLoginFlow() {
    // Only a warning: a second start is not refused, it replaces the running flow.
    if (authFlowInProgress_) logger::warn("Auth flow already in progress.");
    // The previous flow's server goes now; an exchange of it that still runs finishes on its
    // own and keeps nothing, since the flow is no longer the current one.
    if (login_) {
        login_->stop();
        retiredLogins_.push_back(std::move(login_));
    }
    // A retired login is kept while its exchange runs, because that exchange still uses what the
    // login owns; destruction waits for a later start that finds exchanging() false.
    std::erase_if(retiredLogins_, [](const auto& old) { return !old->exchanging(); });
    std::uint64_t flow;
    {
        // Drawing a new number is what makes older flows stale. If flow 4 is still exchanging when
        // 5 is drawn, whileCurrent(4, ...) compares 4 with 5 and drops the result.
        std::lock_guard<std::mutex> lock(flowMutex_);
        flow = ++flowId_;
    }
    authFlowInProgress_ = true;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        authCode_.clear();
    }
    wek::auth::BrowserLogin::Options options;
    options.redirectUri = config_.redirectUri;
    options.pkce = config_.pkce;
    options.successPage = kSuccessPage;
    try {
        login_ = std::make_unique<wek::auth::BrowserLogin>(
            options,
            [this, flow](const std::string& code, const std::string& verifier, const wek::auth::RequestCancel& cancel) {
                {
                    std::lock_guard<std::mutex> lock(stateMutex_);
                    authCode_ = code;
                }
                exchangeCodeForToken(flow, code, verifier, cancel);
            },
            [this, flow](const std::string& providerError) {
                failFlow(flow, "Sign-in refused by the provider: " + providerError);
            });
    } catch (...) {
        // No login object exists after a throw, so no callback will clear the flag; openFlow_ has
        // not been set for this flow either.
        authFlowInProgress_ = false;
        throw;
    }
    {
        // Started: from now on this flow ends with one push.
        std::lock_guard<std::mutex> lock(flowMutex_);
        // The lock was released after the number was drawn, so it is compared again: a flow
        // replaced in the meantime must not be marked as the open one.
        if (flowId_ == flow) openFlow_ = flow;
    }
    // The public client id wins when both are set. exchangeCodeForToken makes the same choice, and
    // the two must agree, since an authorization code is redeemable only by the client it was
    // issued to.
    const std::string clientId = config_.publicClientId.empty() ? config_.clientId : config_.publicClientId;
    // The suffix comes from the login object, so the URL can be built only after login_ is
    // constructed. The plus signs in the scope are encoded spaces between three scope names.
    return wek::auth::loginUrl(config_.authDomain, clientId, "email+openid+profile", config_.redirectUri) +
           login_->loginUrlSuffix();
}

// Leaves flowId_ and login_ as they are, so an exchange already running still counts as current.
void AuthFeature::stopCallbackServer() {
    if (login_) login_->stop();
}

// Runs step with flowMutex_ held, so the flow cannot be replaced between the test and the end of
// the step. The mutex is not recursive: a step must not call failFlow or whileCurrent, nor
// exportPrivateKey or tlsCredentials. True means that the step ran, not that it succeeded.
bool AuthFeature::whileCurrent(std::uint64_t flow, const std::function<void()>& step) {
    std::lock_guard<std::mutex> lock(flowMutex_);
    if (flow != flowId_) {
        logger::info("Sign-in flow ended before its exchange did; its result is dropped");
        return false;
    }
    step();
    return true;
}

// Expects flowMutex_ to be held, as it is inside whileCurrent, and stateMutex_ to be free, because
// debugLog takes it to find the storage folder.
void AuthFeature::failCurrentFlow(const std::string& text) {
    debugLog(text);
    authFlowInProgress_ = false;
    openFlow_ = 0;
    notifySubscribers(AuthStatus::Unauthenticated, text);
}

// For callers that do not hold flowMutex_; a failure of a replaced flow changes no state and
// reaches no subscriber.
void AuthFeature::failFlow(std::uint64_t flow, const std::string& text) {
    whileCurrent(flow, [&] { failCurrentFlow(text); });
}

// Trades the code for tokens, keeps the id token and goes on to the certificate. The network call
// runs without flowMutex_, so a new flow can start meanwhile; results are applied through
// whileCurrent.
void AuthFeature::exchangeCodeForToken(std::uint64_t flow, const std::string& code, const std::string& verifier,
                                       const wek::auth::RequestCancel& cancel) {
    debugLog("=== exchangeCodeForToken START ===");
    debugLog("authDomain=" + config_.authDomain);
    const wek::auth::ServiceUrl url = wek::auth::parseServiceUrl(config_.authDomain);
    // The default port is left out: 443 gives just the host, 8443 gives "host:8443".
    debugLog("Connecting to: " + url.host + (url.port == 443 ? "" : ":" + std::to_string(url.port)));
    const bool publicClient = !config_.publicClientId.empty();
    const wek::auth::HttpsRequest request =
        wek::auth::tokenRequest(publicClient ? config_.publicClientId : config_.clientId, config_.clientSecret,
                                !publicClient, code, config_.redirectUri, verifier);
    wek::auth::HttpsReply reply;
    try {
        reply = wek::auth::sendHttps(url, request, cancel);
    } catch (const std::exception& e) {
        failFlow(flow, std::string("SSL client creation failed: ") + e.what());
        return;
    }
    // Stays empty on every failure below, each of which has already been reported through
    // failFlow; the steps after the reply run only when it is filled.
    std::string idToken;
    if (!reply.failure.empty()) {
        failFlow(flow, "Token exchange failed: " + reply.failure);
    } else if (!reply.responded || reply.status != 200) {
        failFlow(flow, "Token exchange failed: status=" +
                           (reply.responded ? std::to_string(reply.status) : "No response") +
                           " body=" + wek::auth::replyExcerpt(reply.body, 300));
    } else {
        // Nothing of a token reply is ever quoted: it holds the tokens.
        try {
            const nlohmann::json doc = wek::utils::parseJsonLimited(reply.body);
            // An id_token that is not a string makes get throw, which is reported as a parse
            // error; an absent or empty one is reported as missing.
            if (doc.is_object() && doc.contains("id_token")) idToken = doc.at("id_token").get<std::string>();
            if (idToken.empty()) failFlow(flow, "Token response missing id_token");
        } catch (const nlohmann::json::exception& e) {
            failFlow(flow, "Token exchange parse error: " + wek::auth::jsonFailure(e, reply.body.size()));
        }
    }
    if (!idToken.empty()) {
        // Tells a refused user id or folder from success: whileCurrent returns true in both cases,
        // and only a step that reached its end sets this.
        bool kept = false;
        const bool current = whileCurrent(flow, [&] {
            debugLog("Token exchange OK, got id_token");
            const std::string userId = extractUserIdFromToken(idToken);
            std::string refused;
            // The key of such a user could not be stored: refused before anything is made.
            if (userId.size() > wek::auth::kMaxUserIdBytes) {
                return failCurrentFlow("The user id from the sign-in service is " + std::to_string(userId.size()) +
                                       " bytes long; the sign-in store takes at most " +
                                       std::to_string(wek::auth::kMaxUserIdBytes));
            }
            if (!wek::auth::isPlainDirectoryName(userId)) {
                debugLog("WARNING: Could not extract userId from token");
            } else if (!wek::auth::isUserFolderName(userId)) {
                // Its folder would be one of the store's own (the key folder): never used.
                logger::warn("User id from the token names a folder of the sign-in store; not used");
                debugLog("WARNING: userId names a folder of the sign-in store, not used");
            } else {
                debugLog("userId=" + userId);
                // Saving anywhere but the user's own folder would be lost at the next start.
                if (!updateStoragePathsForUser(userId, refused)) {
                    return failCurrentFlow("Failed to create user-specific auth directory: " + refused);
                }
            }
            // Taken only now because updateStoragePathsForUser and debugLog lock stateMutex_
            // themselves and would deadlock under it.
            std::lock_guard<std::mutex> lock(stateMutex_);
            idToken_ = idToken;
            identityFromFlow_ = true;
            kept = true;
        });
        // Called once whileCurrent has released flowMutex_; the flow number goes along because the
        // flow may be replaced from here on.
        if (current && kept) requestCertificate(flow, idToken, cancel);
    }
    debugLog("=== exchangeCodeForToken END ===");
}

// Returns the "sub" claim from the middle part of the token, or an empty string on failure. For
// "aa.bb.cc" the dots are at 2 and 5, so the part starts at 3 and is 5 - 2 - 1 = 2 characters
// long: "bb".
std::string AuthFeature::extractUserIdFromToken(const std::string& token) {
    const auto first = token.find('.');
    if (first == std::string::npos) {
        logger::error("Invalid JWT format: no dots found");
        return {};
    }
    const auto second = token.find('.', first + 1);
    if (second == std::string::npos) {
        logger::error("Invalid JWT format: only one dot found");
        return {};
    }
    std::string fault;
    const auto decoded = wek::auth::base64UrlDecode(token.substr(first + 1, second - first - 1), &fault);
    if (!decoded || decoded->empty()) {
        logger::error("Failed to decode JWT payload: {}", decoded ? std::string("it is empty") : fault);
        return {};
    }
    try {
        const nlohmann::json doc = wek::utils::parseJsonLimited(*decoded);
        if (!doc.is_object() || !doc.contains("sub")) {
            logger::warn("JWT payload missing 'sub' claim");
            return {};
        }
        // A "sub" that is not a string throws here and ends as an empty id, like malformed JSON.
        const std::string sub = doc.at("sub").get<std::string>();
        logger::info("Extracted user ID from token: {}", wek::utils::logExcerpt(sub));
        return sub;
    } catch (const nlohmann::json::exception& e) {
        logger::error("Failed to parse JWT payload JSON: {}", wek::auth::jsonFailure(e, decoded->size()));
        return {};
    }
}

}  // namespace wek::device::stubs::kadrel::features

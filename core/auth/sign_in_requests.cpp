/*
 * Builds the two HTTP requests and the login address of an OAuth authorization-code sign-in,
 * without sending anything. Each function depends on its arguments alone and keeps no state
 * between calls.
 */
#include "core/auth/sign_in_requests.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/auth_encoding.hpp"

namespace wek::auth {

HttpsRequest tokenRequest(const std::string& clientId, const std::string& clientSecret, bool sendSecret,
                          const std::string& code, const std::string& redirectUri, const std::string& verifier) {
    HttpsRequest r;
    r.method = "POST";
    r.path = "/oauth2/token";
    r.contentType = "application/x-www-form-urlencoded";
    // Each value is escaped by itself, since a raw & or = inside one would split the form in the
    // wrong place.
    r.body = "client_id=" + formEscape(clientId) + "&code=" + formEscape(code) +
             "&grant_type=authorization_code&redirect_uri=" + formEscape(redirectUri);
    // An empty verifier leaves the field out instead of sending it empty.
    if (!verifier.empty()) r.body += "&code_verifier=" + formEscape(verifier);
    if (sendSecret) r.headers.emplace_back("Authorization", "Basic " + base64Encode(clientId + ":" + clientSecret));
    return r;
}

HttpsRequest certificateRequest(const std::string& basePath, const std::string& idToken, const std::string& csrPem) {
    HttpsRequest r;
    r.method = "POST";
    r.path = basePath + "/certificates";
    r.contentType = "application/json";
    // dump() escapes the line breaks of the PEM text, which a JSON string may not hold raw.
    r.body = nlohmann::json{{"csr", csrPem}}.dump();
    r.bearerToken = idToken;
    return r;
}

std::string loginUrl(const std::string& authDomain, const std::string& clientId, const std::string& scope,
                     const std::string& redirectUri) {
    return authDomain + "/login?client_id=" + clientId + "&response_type=code&scope=" + scope +
           "&redirect_uri=" + redirectUri;
}

}  // namespace wek::auth

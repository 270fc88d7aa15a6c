#pragma once

#include <string>

#include "core/auth/https_request.hpp"

namespace wek::auth {

// The requests of a sign-in, shared by the sign-in feature and the standalone manager.

// POST "/oauth2/token" with client_id, code, grant_type, redirect_uri (and code_verifier with
// PKCE), form-escaped; with a client secret, HTTP Basic client authentication.
HttpsRequest tokenRequest(const std::string& clientId, const std::string& clientSecret, bool sendSecret,
                          const std::string& code, const std::string& redirectUri, const std::string& verifier);
// POST base path + "/certificates" with {"csr": pem} and the bearer token.
HttpsRequest certificateRequest(const std::string& basePath, const std::string& idToken, const std::string& csrPem);
// The login URL up to (and without) the flow's own items.
std::string loginUrl(const std::string& authDomain, const std::string& clientId, const std::string& scope,
                     const std::string& redirectUri);

}  // namespace wek::auth

#pragma once

#include <string>

namespace wek::auth {

// Deployment sign-in settings; nothing is built in but the redirect URI.
struct AuthConfig {
    std::string clientId;
    std::string clientSecret;
    // The device feature signs in as this public client when it is set; the standalone manager
    // always uses clientId.
    std::string publicClientId;
    std::string userPoolId;
    std::string region;
    std::string redirectUri = "http://localhost:3000";
    std::string apiEndpoint;
    std::string authDomain;
    // Proof key (PKCE, S256) on the login URL and the token request.
    bool pkce = true;
};

}  // namespace wek::auth

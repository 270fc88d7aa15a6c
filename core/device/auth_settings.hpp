#pragma once

#include <string>

namespace wek::device::stubs::kadrel::internal {

// The deployment's OAuth client settings for the sign-in feature. Nothing is built in:
// each value comes from the environment (WEK_AUTH_*), else from the JSON file named by
// WEK_AUTH_CONFIG_FILE or "wek/auth.json" in the user's configuration folder, else empty
// (the redirect URI defaults to "http://localhost:3000"). Never logged.
struct AuthSettings {
    std::string clientId;
    std::string clientSecret;
    std::string publicClientId;
    std::string userPoolId;
    std::string region;
    std::string redirectUri = "http://localhost:3000";
    std::string apiEndpoint;
    std::string authDomain;

    static AuthSettings load();
    // The settings file that load() reads (it need not exist).
    static std::string settingsFilePath();
};

}  // namespace wek::device::stubs::kadrel::internal

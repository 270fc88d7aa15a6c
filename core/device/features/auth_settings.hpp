#pragma once

#include <string>

#include "core/auth/auth_config.hpp"

namespace wek::device::stubs::kadrel::features {

// The deployment's sign-in settings. Nothing is built in: each value comes from the
// environment (WEK_AUTH_*), else from the JSON file named by WEK_AUTH_CONFIG_FILE or
// "wek/auth.json" in the user's configuration folder, else empty (the redirect URI keeps
// its default). PKCE is on unless "pkce" is false or WEK_AUTH_PKCE is "0". Never logged.
class AuthSettings {
public:
    using Config = wek::auth::AuthConfig;
    static Config load();
    // The settings file that load() reads (it need not exist).
    static std::string settingsFilePath();
    // The settings a browser sign-in needs that config lacks, named with their settings-file
    // keys and variables, joined by ", "; empty when none is missing.
    static std::string missingServiceSettings(const Config& config);
};

}  // namespace wek::device::stubs::kadrel::features

/*
 * Gathers the sign-in settings in layers: the defaults of Config, then a JSON file, then
 * environment variables, so a later source overrides an earlier one. One table ties each text
 * setting to its file key, its variable and its Config member, and both passes of load() walk it.
 * PKCE is a boolean and is handled beside the table in each pass. A missing or malformed file is
 * not an error, and completeness is judged separately by missingServiceSettings.
 */
#include "core/device/features/auth_settings.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/auth/owner_only_files.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;

namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// The pointer to member lets one loop write any of the text fields.
struct Setting {
    const char* key;      // member of the settings file
    const char* envName;  // environment variable
    std::string AuthSettings::Config::*member;
};

const Setting kSettings[] = {
    {"clientId", "WEK_AUTH_CLIENT_ID", &AuthSettings::Config::clientId},
    {"clientSecret", "WEK_AUTH_CLIENT_SECRET", &AuthSettings::Config::clientSecret},
    {"publicClientId", "WEK_AUTH_PUBLIC_CLIENT_ID", &AuthSettings::Config::publicClientId},
    {"userPoolId", "WEK_AUTH_USER_POOL_ID", &AuthSettings::Config::userPoolId},
    {"region", "WEK_AUTH_REGION", &AuthSettings::Config::region},
    {"redirectUri", "WEK_AUTH_REDIRECT_URI", &AuthSettings::Config::redirectUri},
    {"apiEndpoint", "WEK_AUTH_API_ENDPOINT", &AuthSettings::Config::apiEndpoint},
    {"authDomain", "WEK_AUTH_DOMAIN", &AuthSettings::Config::authDomain},
};

}  // namespace

// An empty variable counts as unset. With XDG_CONFIG_HOME=/x the result is /x/wek/auth.json;
// without HOME the path is relative to the working directory.
std::string AuthSettings::settingsFilePath() {
    if (const char* file = std::getenv("WEK_AUTH_CONFIG_FILE"); file && *file) return file;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/wek/auth.json";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.config/wek/auth.json";
}

std::string AuthSettings::missingServiceSettings(const Config& config) {
    std::string missing;
    // Puts the separator before every name but the first, so the list has no stray comma.
    const auto need = [&](bool present, const std::string& name) {
        if (!present) missing += (missing.empty() ? "" : ", ") + name;
    };
    need(!config.authDomain.empty(), "authDomain (WEK_AUTH_DOMAIN)");
    // Either client id is enough, so the two are reported as one entry.
    need(!config.clientId.empty() || !config.publicClientId.empty(),
         "clientId or publicClientId (WEK_AUTH_CLIENT_ID or WEK_AUTH_PUBLIC_CLIENT_ID)");
    need(!config.apiEndpoint.empty(), "apiEndpoint (WEK_AUTH_API_ENDPOINT)");
    return missing;
}

AuthSettings::Config AuthSettings::load() {
    Config settings;
    const std::string path = settingsFilePath();
    // Never waited on (a FIFO) nor read past what a settings file can be.
    if (const wek::auth::StoreFile file = wek::auth::readUserFile(path, kMaxSettingsBytes);
        file.status == wek::auth::StoreFile::Status::Read) {
        try {
            const nlohmann::json doc = wek::utils::parseJsonLimited(file.text);
            for (const Setting& s : kSettings) {
                const auto it = doc.find(s.key);
                // A value of another type is skipped and leaves the field as it was. If the
                // document is not an object, find returns end() and nothing is set.
                if (it != doc.end() && it->is_string()) settings.*(s.member) = it->get<std::string>();
            }
            if (const auto it = doc.find("pkce"); it != doc.end() && it->is_boolean()) settings.pkce = it->get<bool>();
            // A secret others can read is no secret: said, as for every other file of ours.
            struct stat st {};
            // Tested before the environment is read, so the secret judged is the file's own. Mode
            // 0640 warns and 0600 does not; the settings are used either way.
            if (!settings.clientSecret.empty() && ::stat(path.c_str(), &st) == 0 &&
                (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
                logger::warn("Sign-in settings file {} holds the client secret and is readable by other users; "
                             "make it owner-only (chmod 600)",
                             path);
            }
        } catch (const std::exception&) {
            logger::warn("Sign-in settings file {} is not valid JSON, ignored", path);
        }
    }
    for (const Setting& s : kSettings) {
        // An empty variable is ignored, so it cannot blank a value from the file.
        if (const char* v = std::getenv(s.envName); v && *v) settings.*(s.member) = v;
    }
    // Only the exact text "0" turns PKCE off; any other non-empty value, even "false", turns it
    // on.
    if (const char* v = std::getenv("WEK_AUTH_PKCE"); v && *v) settings.pkce = std::string(v) != "0";
    return settings;
}

}  // namespace wek::device::stubs::kadrel::features

#include "core/auth/auth_paths.hpp"

#include <cstdlib>
#include <system_error>

#include "core/auth/owner_only_files.hpp"
#include "core/utils/logger.hpp"

namespace wek::auth {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;

namespace {

const char* home() { return std::getenv("HOME"); }

bool fileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

fs::path authBaseDirectory() {
    if (!home()) return fs::path(".") / "auth_data";
    return fs::path(home()) / "Library" / "Application Support" / "WEK" / "Auth";
}

fs::path secureStoreDirectory() {
    if (!home()) return fs::path(".") / ".wek_auth_secure";
    return authBaseDirectory() / "Secure";
}

std::string prepareAuthBaseDirectory() {
    try {
        const fs::path base = authBaseDirectory();
        const bool existed = fs::exists(base);
        ensurePrivateDirectory(base);
        if (!existed) logger::info("Created auth storage directory: {}", base.string());
        return base.string();
    } catch (const std::exception& e) {
        logger::error("Failed to create auth storage directory: {}", e.what());
        return ".";
    }
}

std::string homeOrDot() { return home() ? std::string(home()) : std::string("."); }

std::string findCaCertificate() {
    if (const char* configured = std::getenv("WEK_CA_CERT_PATH"); configured && fileExists(configured)) {
        logger::debug("Found Root CA certificate via WEK_CA_CERT_PATH: {}", configured);
        return configured;
    }
    const std::string h = homeOrDot();
    for (const std::string& candidate : {h + "/.wek-interface/certs/root-ca.crt", h + "/.wek/certs/root-ca.crt",
                                         std::string("/usr/local/share/wek/certs/root-ca.crt")}) {
        if (fileExists(candidate)) {
            logger::debug("Found Root CA certificate at: {}", candidate);
            return candidate;
        }
    }
    logger::warn("Root CA certificate not found. Set WEK_CA_CERT_PATH env var or install certs.");
    return {};
}

bool developmentMode() {
    const char* v = std::getenv("WEK_USE_DEV_CERTS");
    return v == nullptr || std::string(v) == "1";
}

bool isPlainDirectoryName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace wek::auth

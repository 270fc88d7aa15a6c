/*
 * Turns HOME into the folders that hold sign-in material, and creates or checks those folders one
 * level at a time from the home folder down. baseFolders() and root() are the shared source: the
 * directory functions join them into a path without creating anything, while the prepare functions
 * walk the same list and let ensureSafeFolder() refuse a folder by throwing. checkStoreFolder()
 * walks a path again later without creating folders. No result is cached, so a changed HOME moves
 * the store at the next call.
 */
#include "core/auth/auth_paths.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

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

// The folders of one store below the root: those above the store itself only need to be
// safe, the store's own are owner-only.
struct Folders {
    std::vector<std::string> outer;
    std::vector<std::string> store;
};

Folders baseFolders() {
    if (!home()) return {{}, {"auth_data"}};
    return {{"Library", "Application Support", "WEK"}, {"Auth"}};
}

// HOME with its links resolved (as it is when it cannot be resolved), or ".".
fs::path root() {
    if (!home()) return ".";
    std::error_code ec;
    fs::path resolved = fs::canonical(home(), ec);
    return ec ? fs::path(home()) : resolved;
}

fs::path join(fs::path path, const Folders& folders) {
    for (const std::string& f : folders.outer) path /= f;
    for (const std::string& f : folders.store) path /= f;
    return path;
}

fs::path prepare(const Folders& folders) {
    if (home()) {
        std::error_code ec;
        fs::create_directories(home(), ec);  // a missing home folder is made, as any missing folder
    }
    // Resolved after the home folder was made: canonical() fails on a missing folder, and root()
    // would then keep HOME with its links unresolved.
    fs::path path = root();
    // The path grows by one name per call, so a parent has passed its check before anything is
    // made inside it; a throw leaves the rest uncreated.
    for (const std::string& f : folders.outer) ensureSafeFolder(path /= f, false);
    for (const std::string& f : folders.store) ensureSafeFolder(path /= f, true);
    // A write killed before its rename leaves its temporary file: gone when the store opens.
    removeStaleTemporaryFiles(path);
    return path;
}

}  // namespace

fs::path authBaseDirectory() { return join(root(), baseFolders()); }

fs::path secureStoreDirectory() {
    if (!home()) return fs::path(".") / ".wek_auth_secure";
    return authBaseDirectory() / "Secure";
}

fs::path prepareAuthFolder(const std::string& userId) {
    Folders folders = baseFolders();
    if (!userId.empty()) folders.store.push_back(userId);
    return prepare(folders);
}

fs::path prepareSecureStore() {
    Folders folders = baseFolders();
    if (home()) {
        folders.store.push_back("Secure");
    } else {
        // Replaces the list instead of adding to it: without HOME the secure store sits beside
        // auth_data, as in secureStoreDirectory().
        folders.store = {".wek_auth_secure"};
    }
    return prepare(folders);
}

AuthStore prepareAuthBaseDirectory() {
    try {
        std::error_code ec;
        // Looked up first, because afterwards the folder exists either way and a creation could
        // not be told from a plain check.
        const bool existed = fs::exists(authBaseDirectory(), ec);
        const fs::path base = prepareAuthFolder();
        if (!existed) logger::info("Created auth storage directory: {}", base.string());
        return {base.string(), {}};
    } catch (const std::exception& e) {
        logger::error("Failed to create auth storage directory: {}", e.what());
        return {{}, e.what()};
    }
}

StoreFolderCheck checkStoreFolder(const fs::path& folder) {
    const fs::path top = root();
    // Compared as text, without following links: below /Users/a, the folder /Users/a/Library/WEK
    // gives Library/WEK, while /Users/b gives ../b and is refused. The result is empty when one
    // path is absolute and the other relative.
    const fs::path below = folder.lexically_normal().lexically_relative(top.lexically_normal());
    if (below.empty() || *below.begin() == "..") {
        return {StoreFolderCheck::State::Refused, "sign-in folder refused: " + folder.string() + " is not below " +
                                                      top.string()};
    }
    try {
        fs::path path = top;
        for (const fs::path& part : below) {
            if (part == ".") continue;
            if (!checkSafeFolder(path /= part)) return {StoreFolderCheck::State::Missing, {}};
        }
        return {};
    } catch (const std::exception& e) {
        return {StoreFolderCheck::State::Refused, e.what()};
    }
}

std::string homeOrDot() { return home() ? std::string(home()) : std::string("."); }

std::string findCaCertificate() {
    // A configured path that does not exist is passed over without a message of its own, and the
    // usual places are tried.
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

bool isUserFolderName(const std::string& name) {
    if (!isPlainDirectoryName(name)) return false;
    // Compared without case: the store may sit on a file system that ignores it (macOS).
    const auto sameName = [&](const std::string& own) {
        // The sizes must match first, since std::equal reads as many characters from name as own
        // has. The casts keep tolower() defined for bytes above 127.
        return own.size() == name.size() && std::equal(own.begin(), own.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    for (const char* own : {"Secure", "certificate.crt", "certificate-key.pem", "profile.json", "auth-debug.log",
                            "auth-debug.1.log"}) {
        if (sameName(own)) return false;
    }
    return true;
}

bool isPlainDirectoryName(const std::string& name) {
    // Longer than a file name can be, it could never be a folder (and would only fill logs).
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    // The length 3 is given because the last of the three characters is NUL, where a plain C
    // string would end.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace wek::auth

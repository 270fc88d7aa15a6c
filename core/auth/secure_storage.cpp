/*
 * Keeps small secrets as one file per service and account. Each operation turns the pair into a
 * path through getSecurePath(), which prepares the store directory first, and then reads, writes
 * or removes that file. Exceptions, such as the one for a refused directory, are logged and become
 * false or an empty result, so a caller learns of a failure from the return value.
 */
#include "core/auth/secure_storage.hpp"

#include <filesystem>
#include <system_error>

#include "core/auth/auth_paths.hpp"
#include "core/auth/owner_only_files.hpp"
#include "core/utils/logger.hpp"

namespace wek::auth {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;

namespace {

// Keeps the name a single path component, so it cannot point into another folder: "a/b" becomes
// "a_b".
std::string sanitized(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == ':' || c == '\\') c = '_';
    }
    return name;
}

}  // namespace

std::string SecureStorage::getSecurePath(const std::string& service, const std::string& account) {
    // Never a fallback elsewhere: a key lives in the owner-only store or nowhere.
    return (prepareSecureStore() / sanitized(service + "." + account + ".bin")).string();
}

bool SecureStorage::save(const std::string& service, const std::string& account, const std::string& data) {
    try {
        return writeOwnerOnlyFile(getSecurePath(service, account), data);
    } catch (const std::exception& e) {
        logger::error("SecureStorage::save failed: {}", e.what());
        return false;
    }
}

std::optional<std::string> SecureStorage::load(const std::string& service, const std::string& account) {
    try {
        return readFileNoFollow(getSecurePath(service, account), kMaxEntryBytes);
    } catch (const std::exception& e) {
        logger::error("SecureStorage::load failed: {}", e.what());
        return std::nullopt;
    }
}

bool SecureStorage::remove(const std::string& service, const std::string& account) {
    try {
        std::error_code ec;
        const std::string path = getSecurePath(service, account);
        // symlink_status looks at the link itself, so a dangling link still counts as present and
        // is removed.
        if (!fs::exists(fs::symlink_status(path, ec))) return true;
        return fs::remove(path, ec) && !ec;
    } catch (const std::exception& e) {
        logger::error("SecureStorage::remove failed: {}", e.what());
        return false;
    }
}

}  // namespace wek::auth

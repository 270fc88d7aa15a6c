// Storage of the sign-in feature: directories, stored credentials, profile, debug log and
// the files of the secure device connection.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/device/features/auth_feature.hpp"
#include "core/auth/auth_paths.hpp"
#include "core/auth/owner_only_files.hpp"
#include "core/auth/secure_storage.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;
using wek::auth::SecureStorage;

namespace {

constexpr const char* kKeyService = "com.wek.studio";

}  // namespace

void AuthFeature::setConfig(const AuthConfig& config) {
    config_ = config;
    const std::string storage = wek::auth::prepareAuthBaseDirectory();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        keyStoragePath_ = storage;
    }
    logger::info("Using auth storage path: {}", storage);
    loadExistingCredentials();
}

void AuthFeature::loadExistingCredentials() {
    logger::info("Checking for existing credentials...");
    const fs::path base = wek::auth::authBaseDirectory();
    std::error_code ec;
    if (!fs::exists(base, ec)) {
        logger::info("No auth directory found, no credentials to load");
        return;
    }
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
            // Only real directories: a link could point at another user's files.
            if (entry.symlink_status().type() != fs::file_type::directory) continue;
            const std::string candidate = entry.path().filename().string();
            if (!fs::exists(entry.path() / "certificate.crt")) continue;
            if (!SecureStorage::load(kKeyService, "auth.private_key." + candidate)) continue;
            logger::info("Found existing credentials for user: {}", candidate);
            updateStoragePathsForUser(candidate);
            if (validateCertificate() == AuthStatus::Authenticated) {
                logger::info("✅ Successfully loaded credentials for user {}", candidate);
                loadUserProfile();
                std::lock_guard<std::mutex> lock(stateMutex_);
                cachedStatus_ = AuthStatus::Authenticated;
                return;
            }
            logger::warn("Credentials found but invalid/expired for user {}", candidate);
        }
        logger::info("No valid credentials found");
    } catch (const std::exception& e) {
        logger::error("Error loading existing credentials: {}", e.what());
    }
}

void AuthFeature::updateStoragePathsForUser(const std::string& userId) {
    if (userId.empty()) {
        logger::warn("Cannot update storage paths: userId is empty");
        return;
    }
    if (!wek::auth::isPlainDirectoryName(userId)) {
        logger::warn("Cannot update storage paths: userId is not a single directory name");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        userId_ = userId;
    }
    try {
        const fs::path dir = wek::auth::prepareAuthFolder(userId);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            keyStoragePath_ = dir.string();
        }
        logger::info("Updated auth storage path for user {}: {}", userId, dir.string());
    } catch (const std::exception& e) {
        logger::error("Failed to create user-specific auth directory: {}", e.what());
    }
}

void AuthFeature::saveUserProfile() {
    nlohmann::ordered_json profile;
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        profile["email"] = userEmail_;
        profile["name"] = userName_;
        profile["userId"] = userId_;
        dir = keyStoragePath_;
    }
    const fs::path path = fs::path(dir) / "profile.json";
    try {
        if (!wek::auth::replaceOwnerOnlyFile(path, profile.dump(2))) return;
        logger::info("Saved user profile to {}", path.string());
    } catch (const std::exception& e) {
        logger::error("Failed to save user profile: {}", e.what());
    }
}

void AuthFeature::loadUserProfile() {
    const fs::path path = fs::path(storagePath()) / "profile.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    try {
        std::ifstream in(path);
        const nlohmann::json doc = nlohmann::json::parse(in);
        const std::string email = doc.value("email", std::string());
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            userEmail_ = email;
        }
        const std::string name = doc.value("name", std::string());
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            userName_ = name;
        }
        logger::info("Loaded cached user profile: name={}, email={}", name, email);
    } catch (const std::exception& e) {
        logger::error("Failed to load cached user profile: {}", e.what());
    }
}

void AuthFeature::debugLog(const std::string& message) const {
    try {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        wek::auth::appendOwnerOnlyFile(fs::path(storagePath()) / "auth-debug.log",
                                       "[" + std::string(stamp) + "] " + message + "\n");
    } catch (...) {
    }
}

std::string AuthFeature::storagePath() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return keyStoragePath_;
}

std::string AuthFeature::userId() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return userId_;
}

std::string AuthFeature::getCertificatePath() const { return storagePath() + "/certificate.crt"; }

std::string AuthFeature::getCaCertificatePath() const { return wek::auth::findCaCertificate(); }

bool AuthFeature::exportPrivateKey(const std::string& path) const {
    const auto key = SecureStorage::load(kKeyService, keyAccount());
    if (!key) return false;
    return wek::auth::writeOwnerOnlyFile(path, *key);
}

}  // namespace wek::device::stubs::kadrel::features

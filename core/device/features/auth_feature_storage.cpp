// Storage of the sign-in feature: directories, stored credentials, profile, debug log and
// the files of the secure device connection.
#include <ctime>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/device/features/auth_feature.hpp"
#include "core/auth/auth_paths.hpp"
#include "core/auth/certificate_validity.hpp"
#include "core/auth/device_credentials.hpp"
#include "core/auth/owner_only_files.hpp"
#include "core/auth/secure_storage.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;
using wek::auth::SecureStorage;

namespace {

constexpr const char* kKeyService = "com.wek.studio";
// The debug log rotates at this size; each of its lines holds at most kMaxDebugLine bytes of message.
constexpr std::size_t kMaxDebugLog = 1024 * 1024;
constexpr std::size_t kMaxDebugLine = 4096;
// Two fields of at most kMaxProfileField bytes and a user id, each escaped at worst six-fold.
constexpr std::size_t kMaxProfileBytes = 64 * 1024;

}  // namespace

void AuthFeature::setConfig(const AuthConfig& config) {
    config_ = config;
    adoptStore(wek::auth::prepareAuthBaseDirectory());
    // A write killed before its rename left a whole file (a key) under a temporary name: gone
    // before anything else, in every folder of the store, whoever it was written for.
    if (storeRefusal().empty()) wek::auth::removeStaleStoreTemporaries();
    loadExistingCredentials();
    // What later status reads compare with to notice changes made by someone else.
    const CertificateCheck found = checkCertificate(false);
    std::lock_guard<std::mutex> lock(stateMutex_);
    announced_ = found;
}

void AuthFeature::adoptStore(const wek::auth::AuthStore& store) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        keyStoragePath_ = store.path;
        storeRefusal_ = store.refusal;
    }
    // A refusal has been logged by prepareAuthBaseDirectory.
    if (!store.path.empty()) logger::debug("Using auth storage path: {}", store.path);
}

std::string AuthFeature::storeRefusal() const {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!storeRefusal_.empty()) return storeRefusal_;
    }
    // Folders replaced since: the one in use, or the key folder.
    std::string refusal;
    checkedStoragePath(&refusal);
    if (!refusal.empty()) return refusal;
    const wek::auth::StoreFolderCheck secure = wek::auth::checkStoreFolder(wek::auth::secureStoreDirectory());
    return secure.state == wek::auth::StoreFolderCheck::State::Refused ? secure.refusal : std::string();
}

std::string AuthFeature::checkedStoragePath(std::string* refusal) const {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (keyStoragePath_.empty()) {
            if (refusal) *refusal = storeRefusal_;
            return {};
        }
        dir = keyStoragePath_;
    }
    const wek::auth::StoreFolderCheck check = wek::auth::checkStoreFolder(dir);
    if (check.state == wek::auth::StoreFolderCheck::State::Fine) return dir;
    if (refusal) *refusal = check.refusal;
    return {};
}

void AuthFeature::loadExistingCredentials() {
    logger::debug("Checking for existing credentials...");
    // A refused base directory may lead anywhere: nothing below it is looked at.
    if (!storeRefusal().empty()) return;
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
            if (!wek::auth::isUserFolderName(candidate)) continue;  // the key folder is nobody's
            if (!fs::exists(entry.path() / "certificate.crt")) continue;
            if (!wek::auth::loadDeviceKey(kKeyService, "auth.private_key." + candidate)) continue;
            logger::info("Found existing credentials for user: {}", candidate);
            std::string refused;
            if (!updateStoragePathsForUser(candidate, refused)) continue;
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

bool AuthFeature::updateStoragePathsForUser(const std::string& userId, std::string& failure) {
    if (userId.empty()) {
        failure = "Cannot update storage paths: userId is empty";
        logger::warn("{}", failure);
        return false;
    }
    if (userId.size() > wek::auth::kMaxUserIdBytes) {
        failure = "Cannot update storage paths: userId is longer than " + std::to_string(wek::auth::kMaxUserIdBytes) +
                  " bytes";
        logger::warn("{}", failure);
        return false;
    }
    if (!wek::auth::isPlainDirectoryName(userId)) {
        failure = "Cannot update storage paths: userId is not a single directory name";
        logger::warn("{}", failure);
        return false;
    }
    if (!wek::auth::isUserFolderName(userId)) {
        failure = "Cannot update storage paths: userId names a folder of the sign-in store";
        logger::warn("{}", failure);
        return false;
    }
    try {
        const fs::path dir = wek::auth::prepareAuthFolder(userId);
        // The id changes only with the folder: a key or certificate of this user is never
        // kept anywhere but in the user's own checked folder.
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            userId_ = userId;
            keyStoragePath_ = dir.string();
        }
        logger::info("Updated auth storage path for user {}: {}", userId, dir.string());
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
        logger::error("Failed to create user-specific auth directory: {}", failure);
        return false;
    }
}

std::string AuthFeature::saveUserProfile() {
    nlohmann::ordered_json profile;
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        profile["email"] = userEmail_;
        profile["name"] = userName_;
        profile["userId"] = userId_;
        dir = keyStoragePath_;
    }
    // Every folder down to it is checked again: one replaced by a link since is not written through.
    std::string refusal;
    if (dir.empty() || checkedStoragePath(&refusal) != dir) {
        if (refusal.empty() && !dir.empty()) return dir + " no longer exists";
        return refusal.empty() ? std::string("no auth storage") : refusal;
    }
    const fs::path path = fs::path(dir) / "profile.json";
    try {
        if (!wek::auth::replaceOwnerOnlyFile(path, profile.dump(2))) {
            logger::error("Failed to save user profile to {}", path.string());
            return "cannot write " + path.string();
        }
        logger::info("Saved user profile to {}", path.string());
        return {};
    } catch (const std::exception& e) {
        logger::error("Failed to save user profile: {}", e.what());
        return e.what();
    }
}

void AuthFeature::loadUserProfile() {
    const std::string dir = checkedStoragePath();
    if (dir.empty()) return;  // no store, or not as it should be
    const fs::path path = fs::path(dir) / "profile.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    try {
        const auto text = wek::auth::readFileNoFollow(path, kMaxProfileBytes);
        if (!text) return;
        const nlohmann::json doc = wek::utils::parseJsonLimited(*text);
        const std::string email = doc.value("email", std::string());
        const std::string name = doc.value("name", std::string());
        // Held to the bound of what is saved: such a field would go into every status push.
        if (email.size() > kMaxProfileField || name.size() > kMaxProfileField) {
            logger::error("Failed to load cached user profile: a field is longer than {} bytes", kMaxProfileField);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            userEmail_ = email;
        }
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
        const std::string dir = checkedStoragePath();
        if (dir.empty()) return;  // no store, or not as it should be
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        // One bounded line whatever outside text the message holds.
        const std::string text = wek::utils::logExcerpt(
            wek::utils::hasLogControl(message) ? wek::utils::escapeLogControl(message) : message, kMaxDebugLine);
        wek::auth::appendOwnerOnlyLog(fs::path(dir) / "auth-debug.log", "[" + std::string(stamp) + "] " + text + "\n",
                                      kMaxDebugLog);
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

std::string AuthFeature::getCertificatePath() const {
    std::string refusal;
    if (const std::string dir = checkedStoragePath(&refusal); !dir.empty()) return dir + "/certificate.crt";
    // A folder that is gone holds no certificate; a refused one is not looked into.
    const std::string dir = storagePath();
    return refusal.empty() && !dir.empty() ? dir + "/certificate.crt" : std::string();
}

std::string AuthFeature::getCaCertificatePath() const { return wek::auth::findCaCertificate(); }

bool AuthFeature::exportPrivateKey(const std::string& path) const {
    // One step with respect to a sign-out, which holds this lock throughout: the export comes
    // before it (and its file is removed) or after it (and finds no key).
    std::lock_guard<std::mutex> flowLock(flowMutex_);
    if (checkedStoragePath().empty()) return false;  // no store, or not as it should be
    const auto key = wek::auth::loadDeviceKey(kKeyService, keyAccount());
    if (!key) return false;
    return wek::auth::writeOwnerOnlyFile(path, *key);
}

std::optional<AuthFeature::TlsCredentials> AuthFeature::tlsCredentials(AuthStatus& status) const {
    // One step with respect to a sign-out, as the key export is.
    std::lock_guard<std::mutex> flowLock(flowMutex_);
    status = AuthStatus::Unauthenticated;
    const std::string path = getCertificatePath();
    if (path.empty()) return std::nullopt;  // no store
    // The bytes judged are the bytes offered: the file is read once.
    const wek::auth::StoreFile file = wek::auth::readStoreFile(path, wek::auth::kMaxCertificateBytes);
    wek::auth::CertificateValidity v;
    if (file.status == wek::auth::StoreFile::Status::Refused) v.file = wek::auth::CertificateValidity::File::Unopenable;
    if (file.status == wek::auth::StoreFile::Status::Read) v = wek::auth::certificateValidityOf(file.text);
    std::optional<std::string> key;
    if (v.file == wek::auth::CertificateValidity::File::Read) key = SecureStorage::load(kKeyService, keyAccount());
    status = judgeCertificate(path, v, key, false).status;
    if (status != AuthStatus::Authenticated) return std::nullopt;
    return TlsCredentials{file.text, *key};
}

}  // namespace wek::device::stubs::kadrel::features

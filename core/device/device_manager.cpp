/*
 * Finds device manifests below a directory and creates and owns at most one device stub from them.
 * discoveredManifests, keyed by device type, is filled by a scan at construction and at each
 * discoverStubs(); loadStub() searches the directory again for a type it lacks. loadStub() then
 * builds the built-in stub or opens the manifest's library, attaches callbacks and logger, and
 * only then stores the result in loadedStub. One mutex guards the manifests and the loaded stub,
 * and helpers ending in Locked expect it to be held. The stub's log entries come back through
 * onStubLog().
 */
#include "core/device/device_manager.hpp"

#include "core/device/builtin_stub.hpp"
#include "core/utils/config.hpp"
#include "core/utils/logger.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;

namespace wek::device {

namespace {

constexpr const char* kManifestFileName = "device-manifest.json";
constexpr const char* kBuiltinPrefix = "builtin:";

// Recursive walk that does not descend into linked folders; calls visit(path) for
// every regular file (or link to one) named device-manifest.json until it returns true.
template <typename Visit>
void walkManifests(const fs::path& dir, Visit&& visit) {
    // Stepping the iterator throws when a folder cannot be read, which ends the whole walk; the
    // callers catch that.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        // With an error code the check gives false instead of throwing, so a broken link is passed
        // over.
        if (it->path().filename() == kManifestFileName && fs::is_regular_file(it->path(), ec)) {
            if (visit(it->path())) return;
        }
    }
}

// The deleter is a std::function so that a built-in stub, freed with delete, and a library's stub,
// freed by that library's own function, fit the same member.
std::unique_ptr<IDeviceStub, std::function<void(IDeviceStub*)>> createBuiltInStub(const std::string& type,
                                                                                  const DeviceManifest& manifest,
                                                                                  const std::string& url,
                                                                                  const std::string& stubId) {
    if (type != "kadrel-orvane") {
        logger::error("Unknown built-in stub type: {}", type);
        throw std::runtime_error("Unknown built-in stub type: " + type);
    }
    std::unique_ptr<IDeviceStub> made = createKadrelOrvaneStub(url, stubId, &manifest);
    return {made.release(), [](IDeviceStub* s) { delete s; }};
}

const char* levelName(DeviceLogLevel level) {
    // Without a default case compilers can warn when a level is added and not named here. A value
    // outside the enumeration gets an empty name.
    switch (level) {
        case DeviceLogLevel::Trace: return "TRACE";
        case DeviceLogLevel::Debug: return "DEBUG";
        case DeviceLogLevel::Info: return "INFO";
        case DeviceLogLevel::Warn: return "WARN";
        case DeviceLogLevel::Error: return "ERROR";
        case DeviceLogLevel::Critical: return "CRITICAL";
    }
    return "";
}

}  // namespace

DeviceManager::LoadedStub& DeviceManager::LoadedStub::operator=(LoadedStub&& other) noexcept {
    // Without this check, moving an object onto itself would destroy its own stub. The old stub
    // then goes before its old loader, the same order as in the destructor.
    if (this != &other) {
        stub.reset();
        loader.reset();
        stub = std::move(other.stub);
        loader = std::move(other.loader);
        manifest = std::move(other.manifest);
    }
    return *this;
}

DeviceManager::LoadedStub::~LoadedStub() {
    // The library's destroy function must run while its code is still mapped.
    stub.reset();
    loader.reset();
}

DeviceManager::DeviceManager(const std::string& manifestDirectory) : manifestDir(manifestDirectory) {
    scanManifestDirectory();
}

DeviceManager::~DeviceManager() {
    std::lock_guard<std::mutex> lock(mutex);
    loadedStub.reset();
    loadedStubId.clear();
}

void DeviceManager::scanManifestDirectory() {
    std::lock_guard<std::mutex> lock(mutex);
    scanLocked();
}

// Expects the mutex to be held. The map is emptied first, so manifests whose files are gone
// disappear, and each early return leaves it empty.
void DeviceManager::scanLocked() {
    discoveredManifests.clear();
    if (!fs::exists(manifestDir)) {
        logger::warn("Device manifest directory does not exist: {}", manifestDir);
        return;
    }
    if (fs::is_regular_file(manifestDir)) {
        logger::info("Provided path is a file, using parent directory: {}", manifestDir);
        // manifestDir itself is rewritten, so later searches start from the folder too:
        // "devices/a/device-manifest.json" becomes "devices/a".
        manifestDir = fs::path(manifestDir).parent_path().string();
    }
    if (!fs::is_directory(manifestDir)) {
        logger::error("Path is not a directory: {}", manifestDir);
        return;
    }
    logger::debug("Scanning for device manifests in: {}", manifestDir);
    try {
        walkManifests(manifestDir, [&](const fs::path& path) {
            // Caught for each file, so one broken manifest does not end the scan for the others.
            try {
                DeviceManifest manifest = DeviceManifest::loadFromFile(path.string());
                if (manifest.isValid()) {
                    logger::debug("Found device manifest: {} ({})", manifest.deviceType, manifest.name);
                    // The key is read before the move assignment empties the manifest. When two
                    // files name the same type, the one visited last wins, and the order of a
                    // directory walk is unspecified.
                    discoveredManifests[manifest.deviceType] = std::move(manifest);
                } else {
                    logger::warn("Invalid manifest file: {}", path.string());
                }
            } catch (const std::exception& e) {
                logger::error("Failed to load manifest from {}: {}", path.string(), e.what());
            }
            // Keeps the walk going: a scan wants every manifest, while the searches further down
            // stop at the first match.
            return false;
        });
    } catch (const std::exception& e) {
        logger::error("Error scanning manifest directory: {}", e.what());
    }
}

std::vector<std::string> DeviceManager::discoverStubs() {
    std::lock_guard<std::mutex> lock(mutex);
    scanLocked();
    if (discoveredManifests.empty()) {
        logger::warn("No device stubs discovered");
        return {};
    }
    // At most one id comes back, the first key in the map, however many manifests were found;
    // getDiscoveredManifests() returns them all.
    const std::string id = discoveredManifests.begin()->first;
    logger::debug("Discovered device stub: {}", id);
    return {id};
}

std::vector<DeviceManifest> DeviceManager::getDiscoveredManifests() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Copies, so the caller's list stays valid when a later scan clears the map.
    std::vector<DeviceManifest> out;
    out.reserve(discoveredManifests.size());
    for (const auto& [type, manifest] : discoveredManifests) out.push_back(manifest);
    return out;
}

// Expects the mutex to be held. A known type is answered from the map without reading its file
// again; otherwise the directory is walked, which finds a manifest added since the last scan, and
// the hit is kept in the map.
std::optional<DeviceManifest> DeviceManager::searchManifestLocked(const std::string& deviceType) {
    if (auto it = discoveredManifests.find(deviceType); it != discoveredManifests.end()) return it->second;
    if (!fs::exists(manifestDir)) return std::nullopt;
    std::optional<DeviceManifest> found;
    try {
        walkManifests(manifestDir, [&](const fs::path& path) {
            try {
                DeviceManifest manifest = DeviceManifest::loadFromFile(path.string());
                if (manifest.isValid() && manifest.deviceType == deviceType) {
                    // Copied into the map before the next line moves the manifest away.
                    discoveredManifests[deviceType] = manifest;
                    found = std::move(manifest);
                    return true;
                }
            } catch (const std::exception& e) {
                logger::warn("Failed to load manifest from {}: {}", path.string(), e.what());
            }
            return false;
        });
    } catch (const std::exception& e) {
        logger::error("Error searching for manifest file {} in directory {}: {}", deviceType, manifestDir, e.what());
        return std::nullopt;
    }
    return found;
}

bool DeviceManager::loadStub(const std::string& stubId, const DeviceConfiguration& /*configuration*/) {
    std::lock_guard<std::mutex> lock(mutex);
    if (loadedStub) {
        // Asking for the loaded id again succeeds and changes nothing; another id is refused until
        // unloadStub() has run.
        if (loadedStubId == stubId) {
            logger::warn("Device stub already loaded: {}", stubId);
            return true;
        }
        logger::error("Cannot load stub {}: another stub ({}) is already loaded", stubId, loadedStubId);
        return false;
    }
    // Only the part before '@' selects the manifest, while the stub keeps the full id:
    // "kadrel-orvane@2" looks for "kadrel-orvane". Without an '@', find() returns npos and
    // substr() gives the whole id.
    const std::string deviceType = stubId.substr(0, stubId.find('@'));
    std::optional<DeviceManifest> manifest = searchManifestLocked(deviceType);
    if (!manifest) {
        logger::error("Device manifest not found: {}", stubId);
        return false;
    }
    try {
        // Assembled in a local object and moved into loadedStub after the last step that can fail.
        // An exception on the way destroys it and leaves the manager with no stub loaded.
        LoadedStub loaded;
        loaded.manifest = *manifest;
        // rfind() from position 0 can match only at the start, so this tests for a prefix.
        // "builtin:kadrel-orvane" then leaves the type "kadrel-orvane".
        if (loaded.manifest.libraryPath.rfind(kBuiltinPrefix, 0) == 0) {
            const std::string type = loaded.manifest.libraryPath.substr(std::string(kBuiltinPrefix).size());
            const char* envUrl = std::getenv("WEK_WEBSOCKET_URL");
            const std::string url =
                envUrl != nullptr && *envUrl != '\0' ? std::string(envUrl) : utils::config::get().websocketUrl;
            loaded.stub = createBuiltInStub(type, loaded.manifest, url, stubId);
            logger::debug("Created built-in stub: {} with WebSocket URL: {}", stubId, url);
        } else {
            // Kept beside the stub in the same object, because the stub's code lives in the
            // library and needs it loaded for as long as the stub exists.
            loaded.loader = std::make_unique<DynamicLibraryLoader>();
            auto [stub, destroy] = loaded.loader->loadLibrary(loaded.manifest.libraryPath, loaded.manifest.factorySymbol,
                                                              loaded.manifest.destroySymbol);
            // A plain copy to capture: clang before 16 refuses a structured binding in a capture.
            auto* const destroyFn = destroy;
            loaded.stub = {stub, [destroyFn](IDeviceStub* s) {
                               if (s != nullptr && destroyFn != nullptr) destroyFn(s);
                           }};
            logger::info("Loaded dynamic stub: {}", stubId);
        }
        setupDeviceCallbacks(stubId, loaded);
        setupDeviceLogger(stubId, loaded);
        loadedStub = std::move(loaded);
        loadedStubId = stubId;
        logger::info("Device stub loaded successfully: {}", stubId);
        return true;
    } catch (const std::exception& e) {
        logger::error("Failed to load stub for {}: {}", stubId, e.what());
        return false;
    }
}

void DeviceManager::unloadStub() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!loadedStub) return;
    // The stub is destroyed with the mutex held, so whatever it calls on its way down must not use
    // a method here that locks it.
    loadedStub.reset();
    // Moved out so that the log line can still name the stub; clear() then gives the moved-from
    // string a definite value, since getLoadedStubId() returns it as it is.
    const std::string id = std::move(loadedStubId);
    loadedStubId.clear();
    logger::info("Device stub unloaded: {}", id);
}

IDeviceStub* DeviceManager::getStub() const {
    std::lock_guard<std::mutex> lock(mutex);
    // The manager keeps ownership. The lock covers only this read, so the pointer must not be used
    // after unloadStub() or the manager's destruction.
    return loadedStub ? loadedStub->stub.get() : nullptr;
}

std::string DeviceManager::getLoadedStubId() const {
    std::lock_guard<std::mutex> lock(mutex);
    return loadedStubId;
}

bool DeviceManager::isStubLoaded() const {
    std::lock_guard<std::mutex> lock(mutex);
    return loadedStub.has_value();
}

void DeviceManager::setMessageCallback(MessageCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    messageCallback = std::move(callback);
    if (loadedStub) setupDeviceCallbacks(loadedStubId, *loadedStub);
}

void DeviceManager::setErrorCallback(ErrorCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    errorCallback = std::move(callback);
    if (loadedStub) setupDeviceCallbacks(loadedStubId, *loadedStub);
}

void DeviceManager::setLogCallback(LogCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    logCallback = std::move(callback);
}

std::string DeviceManager::findManifestFile(const std::string& stubId) const {
    std::string dir;
    {
        // Only the directory name is copied under the lock; the slow walk over the files runs
        // without it and does not hold up other callers.
        std::lock_guard<std::mutex> lock(mutex);
        dir = manifestDir;
    }
    std::error_code ec;
    if (fs::is_regular_file(dir, ec)) dir = fs::path(dir).parent_path().string();
    // An empty result means not found, also when the directory is missing or cannot be examined.
    if (!fs::exists(dir, ec) || !fs::is_directory(dir, ec)) return "";
    std::string found;
    try {
        walkManifests(dir, [&](const fs::path& path) {
            try {
                // The id is compared whole, so it has to be a plain device type without an '@'
                // part.
                if (DeviceManifest::loadFromFile(path.string()).deviceType == stubId) {
                    found = path.string();
                    return true;
                }
            } catch (const std::exception& e) {
                logger::warn("Failed to load manifest from {}: {}", path.string(), e.what());
            }
            return false;
        });
    } catch (const std::exception& e) {
        logger::error("Error searching for manifest file {} in directory {}: {}", stubId, dir, e.what());
    }
    return found;
}

void DeviceManager::setupDeviceCallbacks(const std::string& stubId, LoadedStub& loaded) {
    // With no error callback there is nothing to attach; setErrorCallback() comes back here for a
    // stub that is already loaded.
    if (!errorCallback) return;
    loaded.stub->setErrorCallback([this, stubId](const std::string& error) {
        if (errorCallback) errorCallback(stubId, error);
    });
}

void DeviceManager::setupDeviceLogger(const std::string& stubId, LoadedStub& loaded) {
    // The lambda holds this manager's address, so the logger must not be used after the manager is
    // gone. The verbose setting is read once, at load; a later change in the configuration does
    // not reach this logger by itself.
    auto deviceLogger = std::make_shared<DeviceLogger>(
        [this, stubId](const DeviceLogEntry& entry) { onStubLog(stubId, entry); }, stubId, loaded.manifest.deviceType,
        utils::config::get().deviceVerboseLogging);
    loaded.stub->setLogger(deviceLogger);
}

// Sends an entry to two places: the program's log at the matching level, and logCallback when one
// is set.
void DeviceManager::onStubLog(const std::string& stubId, const DeviceLogEntry& entry) const {
    const std::string name = levelName(entry.level);
    switch (entry.level) {
        case DeviceLogLevel::Trace: logger::trace("[Stub:{}] {}", stubId, entry.message); break;
        case DeviceLogLevel::Debug: logger::debug("[Stub:{}] {}", stubId, entry.message); break;
        case DeviceLogLevel::Info: logger::info("[Stub:{}] {}", stubId, entry.message); break;
        case DeviceLogLevel::Warn: logger::warn("[Stub:{}] {}", stubId, entry.message); break;
        case DeviceLogLevel::Error: logger::error("[Stub:{}] {}", stubId, entry.message); break;
        case DeviceLogLevel::Critical: logger::critical("[Stub:{}] {}", stubId, entry.message); break;
    }
    // Fields get a line of their own at debug level, whatever the level of the entry, so an
    // error's fields show only when debug output is on. They are joined as "a=1, b=2", in no fixed
    // order because the map is unordered.
    if (!entry.fields.empty()) {
        std::string text;
        for (const auto& [key, value] : entry.fields) {
            if (!text.empty()) text += ", ";
            text += key + "=" + value;
        }
        logger::debug("[Stub:{}] Fields: {}", stubId, text);
    }
    // The callback receives the fields as a map, not as the joined text, and a source such as
    // "device:kadrel-orvane".
    if (logCallback) logCallback(name, "device:" + stubId, entry.message, entry.fields);
}

}  // namespace wek::device

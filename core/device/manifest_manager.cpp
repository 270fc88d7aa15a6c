/*
 * Keeps one current manifest behind a mutex and derives the capabilities from it, searching a list
 * of folders when none is held. A manifest comes in through loadManifest or setManifest, or is
 * found on disk at the first getCapabilities call and then kept. The disk search itself touches
 * only the two identity strings and takes no lock, which is why it can run with the mutex held.
 */
#include "core/device/manifest_manager.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/device/capabilities_builder.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal::managers {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;

ManifestManager::ManifestManager(std::string deviceType, std::string deviceId)
    : deviceType_(std::move(deviceType)), deviceId_(std::move(deviceId)) {}

DeviceManifest ManifestManager::loadManifest(const DeviceManifest* manifest) {
    if (manifest == nullptr) return loadManifestFromFile();
    std::lock_guard<std::mutex> lock(mutex_);
    manifest_ = std::make_unique<DeviceManifest>(*manifest);
    // The copy for the caller is made before the lock is released, so another thread cannot
    // replace the manifest halfway through.
    return *manifest_;
}

// The order is the priority, as the first match ends the search: the environment's folder, the
// user's, the system-wide ones, then those relative to the working directory. The environment is
// read at each call.
std::vector<std::string> ManifestManager::getManifestSearchPaths() const {
    std::vector<std::string> paths;
    if (const char* dir = std::getenv("WEK_DEVICE_MANIFEST_DIR")) paths.emplace_back(dir);
    if (const char* home = std::getenv("HOME")) {
        paths.push_back((fs::path(home) / ".wek-interface" / "lib" / "wek-interface" / "devices").string());
    }
    for (const char* p : {"/usr/local/lib/wek-interface/devices", "/etc/wek-interface/devices",
                          "/opt/wek-interface/devices", "./devices", "../devices", "../../devices",
                          "../../../devices", "core/cpp/devices", "../core/cpp/devices",
                          "../../core/cpp/devices"}) {
        paths.emplace_back(p);
    }
    return paths;
}

DeviceManifest ManifestManager::loadManifestFromFile() const {
    for (const auto& entry : getManifestSearchPaths()) {
        std::error_code ec;
        // The error_code form reports an unreadable path as absent instead of throwing.
        if (!fs::exists(entry, ec)) continue;
        try {
            // The order within a folder is unspecified, so with two manifests of the same device
            // type under one entry either may be the one found.
            for (fs::recursive_directory_iterator it(entry), end; it != end; ++it) {
                if (it->path().filename() != "device-manifest.json" || !it->is_regular_file()) continue;
                const std::string file = it->path().string();
                DeviceManifest candidate;
                try {
                    candidate = DeviceManifest::loadFromFile(file);
                } catch (const std::exception& e) {
                    logger::debug("Failed to load manifest from {}: deviceId={}, error={}", file, deviceId_,
                                  std::string(e.what()));
                    // A broken manifest costs only itself; the walk goes on to the next file.
                    continue;
                }
                if (candidate.deviceType == deviceType_) {
                    logger::debug("Loaded manifest from {}: deviceId={}", file, deviceId_);
                    return candidate;
                }
            }
        } catch (const std::exception& e) {
            logger::debug("Error searching in {}: deviceId={}, error={}", entry, deviceId_, std::string(e.what()));
        }
    }
    logger::warn("Manifest not found, using fallback capabilities: deviceId={}, deviceType={}", deviceId_,
                 deviceType_);
    return DeviceManifest{};
}

DeviceCapabilities ManifestManager::getCapabilities() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The result is kept even when nothing was found, so later calls do not search again until
    // another manifest is set. Other callers wait on the mutex during the search.
    if (!manifest_) manifest_ = std::make_unique<DeviceManifest>(loadManifestFromFile());
    return CapabilitiesBuilder::build(*manifest_);
}

// Null is accepted and makes the next getCapabilities search the disk again.
void ManifestManager::setManifest(std::unique_ptr<DeviceManifest> manifest) {
    std::lock_guard<std::mutex> lock(mutex_);
    manifest_ = std::move(manifest);
}

const DeviceManifest* ManifestManager::getManifest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return manifest_.get();
}

}  // namespace wek::device::stubs::kadrel::internal::managers

#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device/device_manifest.hpp"
#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel::internal::managers {

// Holds the stub's manifest and finds one on disk when none was given.
class ManifestManager {
public:
    ManifestManager(std::string deviceType, std::string deviceId);

    // Null: search the disk and return what was found without keeping it.
    // Otherwise keep a copy as the current manifest and return another.
    DeviceManifest loadManifest(const DeviceManifest* manifest);
    // First "device-manifest.json" of this device type under the search paths;
    // an empty manifest when there is none.
    DeviceManifest loadManifestFromFile() const;
    std::vector<std::string> getManifestSearchPaths() const;
    // Searches the disk first when no manifest is held. Throws when the manifest has no deviceType.
    DeviceCapabilities getCapabilities() const;

    void setManifest(std::unique_ptr<DeviceManifest> manifest);
    // Valid until the next setManifest or loadManifest with a manifest.
    const DeviceManifest* getManifest() const;

private:
    std::string deviceType_;
    std::string deviceId_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<DeviceManifest> manifest_;
};

}  // namespace wek::device::stubs::kadrel::internal::managers

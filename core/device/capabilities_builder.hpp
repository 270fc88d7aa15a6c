#pragma once

#include "core/device/device_manifest.hpp"
#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel::internal {

// Manifest to DeviceCapabilities; reloads the protocol vocabulary on the way.
class CapabilitiesBuilder {
public:
    // Throws std::runtime_error when the manifest has no deviceType.
    static DeviceCapabilities build(const DeviceManifest& manifest);
};

}  // namespace wek::device::stubs::kadrel::internal

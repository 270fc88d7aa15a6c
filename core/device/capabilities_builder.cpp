/*
 * Copies a manifest's feature list into the capabilities that a stub reports, and on the way loads
 * the protocol strings from the same manifest. A missing device type throws before those strings
 * are touched, while an empty feature list is only logged.
 */
#include "core/device/capabilities_builder.hpp"

#include <stdexcept>

#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal {

DeviceCapabilities CapabilitiesBuilder::build(const DeviceManifest& manifest) {
    if (manifest.deviceType.empty()) {
        throw std::runtime_error("CapabilitiesBuilder::build: manifest.deviceType is empty");
    }
    if (manifest.capabilities.features.empty()) {
        wek::utils::logger::error("CapabilitiesBuilder::build: manifest.capabilities.features is empty");
    }
    ManifestDataAccessor accessor(manifest);
    KadrelOrvaneStrings::loadFromManifest(accessor);

    DeviceCapabilities caps;
    caps.features = manifest.capabilities.features;
    return caps;
}

}  // namespace wek::device::stubs::kadrel::internal

/*
 * Reads the headset's device manifest from the source tree, found through WEK_SOURCE_DIR or else
 * the working directory, and loads its protocol words.
 */
#pragma once

#include <cstdlib>
#include <string>

#include "core/device/device_manifest.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"

// The frame codecs need the protocol words of the headset's manifest.
inline void loadHeadsetVocabulary() {
    const char* src = std::getenv("WEK_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/devices/kadrel-orvane/device-manifest.json";
    // Static, so the file is read on the first call and reused later.
    static const auto manifest = wek::device::DeviceManifest::loadFromFile(path);
    wek::device::stubs::kadrel::internal::ManifestDataAccessor accessor(manifest);
    accessor.parseDeviceSpecificData();
    wek::device::stubs::kadrel::internal::KadrelOrvaneStrings::loadFromManifest(accessor);
}

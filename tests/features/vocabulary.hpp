/*
 * Reads the headset manifest from disk and passes it through an accessor to the string loader, so
 * tests that need the register names must call this first.
 */
#pragma once

#include <cstdlib>
#include <string>

#include "core/device/device_manifest.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"

// Register names on the wire come from the bundled headset manifest.
inline void loadBundledVocabulary() {
    const char* src = std::getenv("WEK_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/devices/kadrel-orvane/device-manifest.json";
    // Being static, the manifest is read once per process, so a later change of WEK_SOURCE_DIR has
    // no effect.
    static const auto manifest = wek::device::DeviceManifest::loadFromFile(path);
    wek::device::stubs::kadrel::internal::ManifestDataAccessor accessor(manifest);
    wek::device::stubs::kadrel::internal::KadrelOrvaneStrings::loadFromManifest(accessor);
}

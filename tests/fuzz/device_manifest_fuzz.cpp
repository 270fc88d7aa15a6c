// Fuzz entry of the device manifest: the input is a manifest file. It reads or is refused with
// an exception; a manifest read gives its metadata's register maps and command types to the
// accessor and the protocol words, which never throw, and to the capabilities.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "core/device/capabilities_builder.hpp"
#include "core/device/device_manifest.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace kadrel = wek::device::stubs::kadrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static wek::fuzz::MemoryFile file;
    wek::device::DeviceManifest manifest;
    try {
        manifest = wek::device::DeviceManifest::loadFromFile(file.hold(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    (void)manifest.isValid();
    kadrel::internal::ManifestDataAccessor accessor(manifest);
    for (const auto& [name, map] : accessor.getRegisterMaps()) {
        for (const auto& field : map.fields) (void)(field.end_bit - static_cast<long long>(field.start_bit));
    }
    (void)accessor.getMetadata("bridgeVersion");
    kadrel::internal::KadrelOrvaneStrings::loadFromManifest(accessor);
    try {
        (void)kadrel::internal::CapabilitiesBuilder::build(manifest);
    } catch (const std::runtime_error&) {
        // A manifest without a device type has no capabilities.
    }
    return 0;
}

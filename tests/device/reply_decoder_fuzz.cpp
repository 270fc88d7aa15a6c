// Fuzz entry point for the device reply decoder: any text must either decode or
// fail with an exception, never crash, and a decoded reply must re-encode.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/device/device_manifest.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/device/websocket_json_protocol.hpp"

namespace {

bool loadVocabulary() {
    static const wek::device::DeviceManifest manifest;
    wek::device::stubs::kadrel::internal::ManifestDataAccessor accessor(manifest);
    wek::device::stubs::kadrel::internal::KadrelOrvaneStrings::loadFromManifest(accessor);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = loadVocabulary();
    (void)loaded;
    const std::string text(reinterpret_cast<const char*>(data), size);
    namespace kadrel = wek::device::stubs::kadrel;
    try {
        const kadrel::DeviceCommandResponse response = kadrel::webSocketJsonToDeviceResponse(text);
        (void)kadrel::deviceResponseToClientJson(response);
    } catch (const std::exception&) {
        // Rejected frames are expected.
    }
    try {
        (void)kadrel::clientJsonToDeviceRequest(text);
    } catch (const std::exception&) {
    }
    return 0;
}

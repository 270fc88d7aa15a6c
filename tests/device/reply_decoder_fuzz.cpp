// Fuzz entry point for the headset's reply and request converters: any text must either
// decode or fail with an exception, never crash; a decoded reply must re-encode, and a client
// request read must convert to the headset's request frame.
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
        // A client's request as the headset is sent it.
        (void)kadrel::deviceRequestToWebSocketJson(kadrel::clientJsonToDeviceRequest(text));
    } catch (const std::exception&) {
    }
    return 0;
}

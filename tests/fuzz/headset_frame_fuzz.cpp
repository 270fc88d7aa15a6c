// Fuzz entry of the receiving end of the headset's command connection: every frame text of an
// input (a sequence, see fuzz_input.hpp) goes to the frame handler, with no command waiting, as
// a misbehaving headset would send them; nothing may escape it. The default words are loaded
// first.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/device/device_manifest.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/device/websocket_handler.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace kadrel = wek::device::stubs::kadrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = [] {
        static const wek::device::DeviceManifest manifest;
        kadrel::internal::ManifestDataAccessor accessor(manifest);
        kadrel::internal::KadrelOrvaneStrings::loadFromManifest(accessor);
        return true;
    }();
    (void)loaded;
    static wek::WebSocketClient client("ws://127.0.0.1:9");  // never connected
    static kadrel::internal::transport::WebSocketCommandExecutor executor(&client, "fuzz-device");
    static kadrel::internal::transport::WebSocketHandler handler(executor, nullptr, "fuzz-device",
                                                                 [](wek::device::DeviceState, const std::string&) {});
    // A frame that does not decode is handed on as it came, so the callback sees every kind.
    static const bool callback = [] {
        handler.setMessageCallback([](const std::string& clientJson) { (void)clientJson.size(); });
        return true;
    }();
    (void)callback;
    for (const std::string_view frame : wek::fuzz::messages(data, size)) handler.handleMessage(std::string(frame));
    return 0;
}

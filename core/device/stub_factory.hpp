#pragma once

#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs {

// The program's own stub-library entry points: the built-in headset stub without a manifest.
class StubFactory {
public:
    // URL from WEK_WEBSOCKET_URL (even when empty), else "wss://127.0.0.1:9250";
    // device id from WEK_DEVICE_ID (even when empty), else "kadrel-orvane".
    static IDeviceStub* createDeviceStub();
    // Null is ignored.
    static void destroyDeviceStub(IDeviceStub* stub);
};

}  // namespace wek::device::stubs

// Exported under these plain names by wek-interface-server itself.
extern "C" wek::device::IDeviceStub* createDeviceStub();
extern "C" void destroyDeviceStub(wek::device::IDeviceStub* stub);

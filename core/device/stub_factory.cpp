/*
 * Creates the headset stub either as an owning pointer from the caller's URL, id and manifest, or
 * through a plain C-linkage pair that reads the environment and hands out a raw pointer.
 */
#include "core/device/stub_factory.hpp"

#include <cstdlib>

#include "core/device/builtin_stub.hpp"
#include "core/device/kadrel_orvane_stub.hpp"
#include "core/utils/logger.hpp"

namespace wek::device {

std::unique_ptr<IDeviceStub> createKadrelOrvaneStub(const std::string& websocketUrl, const std::string& deviceId,
                                                    const DeviceManifest* manifest) {
    return std::make_unique<stubs::KadrelOrvaneStub>(websocketUrl, deviceId, manifest);
}

}  // namespace wek::device

namespace wek::device::stubs {

IDeviceStub* StubFactory::createDeviceStub() {
    const char* url = std::getenv("WEK_WEBSOCKET_URL");
    const char* id = std::getenv("WEK_DEVICE_ID");
    // The caller owns the result and gives it back through destroyDeviceStub.
    return new KadrelOrvaneStub(url ? url : "wss://127.0.0.1:9250", id ? id : "kadrel-orvane", nullptr);
}

void StubFactory::destroyDeviceStub(IDeviceStub* stub) { delete stub; }

}  // namespace wek::device::stubs

extern "C" wek::device::IDeviceStub* createDeviceStub() {
    // A caller using the exported symbol may not handle C++ exceptions, so a std::exception is
    // logged and becomes a null result.
    try {
        return wek::device::stubs::StubFactory::createDeviceStub();
    } catch (const std::exception& e) {
        wek::utils::logger::error("createDeviceStub failed: {}", e.what());
        return nullptr;
    }
}

extern "C" void destroyDeviceStub(wek::device::IDeviceStub* stub) {
    wek::device::stubs::StubFactory::destroyDeviceStub(stub);
}

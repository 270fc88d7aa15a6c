#pragma once

#include "core/device/i_device_stub.hpp"

#include <memory>
#include <string>

namespace wek::device {

// The program's own headset stub; the manifest may be null (it then finds its own),
// and is only read during the call.
std::unique_ptr<IDeviceStub> createKadrelOrvaneStub(const std::string& websocketUrl, const std::string& deviceId,
                                                    const DeviceManifest* manifest);

}  // namespace wek::device

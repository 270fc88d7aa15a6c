#include "core/device/builtin_stub.hpp"

#include <stdexcept>

namespace wek::device {

// Stands in until the built-in headset stub is linked into the program.
std::unique_ptr<IDeviceStub> createKadrelOrvaneStub(const std::string&, const std::string&, const DeviceManifest*) {
    throw std::runtime_error("Built-in stub kadrel-orvane is not available in this build");
}

}  // namespace wek::device

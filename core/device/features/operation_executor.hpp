#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel::features {

// How a feature reaches the stub's own router (sign-in gate included).
using OperationExecutor = std::function<IDeviceStub::OperationResult(
    const std::string& feature, const std::string& operation, const StringMap& parameters,
    const std::string& transactionId)>;
// The manifest part of the capabilities document.
using ManifestCapabilitiesGetter = std::function<nlohmann::json()>;

}  // namespace wek::device::stubs::kadrel::features

#pragma once

#include <string>

#include "core/device/i_device_stub.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::internal {
class StateManager;
}

namespace wek::device::stubs::kadrel::internal::managers {

// Health and diagnostics from the connection flag and the device-level state.
class HealthManager {
public:
    // Neither pointer is owned.
    HealthManager(WebSocketClient* client, StateManager* stateManager, std::string deviceId, std::string deviceType,
                  std::string firmwareVersion);

    bool isConnected() const;
    HealthStatus getHealthStatus() const;
    DiagnosticReport runDiagnostics() const;

private:
    WebSocketClient* client_;
    StateManager* stateManager_;
    std::string deviceId_;
    std::string deviceType_;
    std::string firmwareVersion_;
};

}  // namespace wek::device::stubs::kadrel::internal::managers

/*
 * Turns the WebSocket client's connection flag and the stored device state into a health status or
 * a diagnostic report. Both answers are built from scratch on each call and nothing is cached, so
 * they describe the moment of asking. A null client counts as disconnected, while a null state
 * manager only skips the check for the error state.
 */
#include "core/device/health_manager.hpp"

#include <utility>

#include "core/device/state_manager.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal::managers {

namespace logger = wek::utils::logger;

HealthManager::HealthManager(WebSocketClient* client, StateManager* stateManager, std::string deviceId,
                             std::string deviceType, std::string firmwareVersion)
    : client_(client),
      stateManager_(stateManager),
      deviceId_(std::move(deviceId)),
      deviceType_(std::move(deviceType)),
      firmwareVersion_(std::move(firmwareVersion)) {}

bool HealthManager::isConnected() const { return client_ && client_->isConnected(); }

HealthStatus HealthManager::getHealthStatus() const {
    HealthStatus status;
    const bool connected = isConnected();
    status.healthy = connected;
    status.score = connected ? 100 : 0;
    status.message = connected ? "Device is healthy" : "Device is disconnected";
    status.details["connection"] = isConnected() ? "connected" : "disconnected";
    return status;
}

// A report starts as passed and each failing check clears the flag and adds its own issue, so a
// disconnected device in the error state yields two issues.
DiagnosticReport HealthManager::runDiagnostics() const {
    DiagnosticReport report;
    report.timestamp = std::chrono::steady_clock::now();
    report.passed = true;
    report.summary = "Device diagnostics completed";
    const bool connected = isConnected();
    if (!connected) {
        report.passed = false;
        report.issues.emplace_back("WebSocket not connected");
    }
    if (stateManager_) {
        // Reads the entry that KadrelOrvaneStub::updateState writes; feature states are not
        // consulted.
        const DeviceStateData device = stateManager_->getState("");
        if (device.state == DeviceState::Error) {
            report.passed = false;
            report.issues.push_back("Device in error state: " + device.statusMessage);
        }
    }
    report.results["deviceId"] = deviceId_;
    report.results["deviceType"] = deviceType_;
    report.results["firmwareVersion"] = firmwareVersion_;
    report.results["connected"] = connected ? "true" : "false";
    // A failed report keeps the neutral summary set above; its reasons are in issues.
    if (report.passed) report.summary = "All diagnostics passed";
    logger::info("KadrelOrvaneStub diagnostics completed: deviceId={}, passed={}", deviceId_,
                 report.passed ? "true" : "false");
    return report;
}

}  // namespace wek::device::stubs::kadrel::internal::managers

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/device/feature_table.hpp"
#include "core/device/i_device_stub.hpp"
#include "core/device/memory_answers.hpp"
#include "core/device/started_operations.hpp"
#include "core/device/state_manager.hpp"
#include "core/device/stream_manager.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::features {
class AuthFeature;
class FirmwareFeature;
class EEGFeature;
class ImpedanceFeature;
class MotorFeature;
class RegistersFeature;
class StreamRestorer;
class SystemFeature;
}  // namespace wek::device::stubs::kadrel::features


namespace wek::device::stubs::kadrel::internal::managers {
class ConnectionManager;
class HealthManager;
class ManifestManager;
}  // namespace wek::device::stubs::kadrel::internal::managers

namespace wek::device::stubs::kadrel::internal::transport {
class WebSocketCommandExecutor;
class WebSocketHandler;
}  // namespace wek::device::stubs::kadrel::internal::transport

namespace wek::device::stubs {

// The built-in driver of the Kadrel Orvane headset. Owns the command connection, the
// managers, the command transport and the feature objects, and routes every operation
// by feature name. Nothing is connected until connect().
class KadrelOrvaneStub : public IDeviceStub, public IMemoryAnswers, public IStartedOperations {
public:
    // The manifest may be null: the stub then finds one itself. It is copied, not kept.
    KadrelOrvaneStub(std::string websocketUrl, std::string deviceId, const DeviceManifest* manifest);
    ~KadrelOrvaneStub() override;

    KadrelOrvaneStub(const KadrelOrvaneStub&) = delete;
    KadrelOrvaneStub& operator=(const KadrelOrvaneStub&) = delete;

    DeviceInfo getDeviceInfo() const override;
    nlohmann::json getCapabilities() const override;
    void initialize() override;
    void connect() override;
    void disconnect() override;
    void reset() override;
    bool isConnected() const override;
    IAuth* auth() override;
    OperationResult executeOperation(const std::string& feature, const std::string& operation,
                                     const StringMap& parameters, const std::string& transactionId,
                                     const std::string& clientId) override;
    Subscription subscribeToOperation(const std::string& feature, const std::string& operation,
                                      DeviceStateCallback callback, const StringMap& parameters,
                                      const std::string& transactionId, const std::string& clientId) override;
    void unsubscribeFromOperation(const std::string& feature, const std::string& operation,
                                  Subscription subscription, const std::string& clientId) override;
    void onClientDisconnected(const std::string& clientId) override;
    // The feature the table routes the name to starts it (a single register read: its frame
    // waits in the headset's line with no thread waiting on it).
    bool startOperation(const std::string& feature, const std::string& operation, const StringMap& parameters,
                        const std::string& transactionId, const std::string& clientId, Done&& done) override;
    // Asks the feature the table routes the name to.
    bool answersFromMemory(const std::string& feature, const std::string& operation) const override;
    void setErrorCallback(StubErrorCallback callback) override;
    HealthStatus getHealthStatus() const override;
    DiagnosticReport runDiagnostics() override;
    void setLogger(std::shared_ptr<DeviceLogger> logger) override;

    // Direct access to the command transport; throw DeviceStubException without one.
    kadrel::DeviceCommandResponse executeCommand(const kadrel::DeviceCommandRequest& request);
    void executeCommandAsync(const kadrel::DeviceCommandRequest& request,
                             std::function<void(const kadrel::DeviceCommandResponse&)> callback);

    // Features, limits and register counts from the bundled manifest file (or the loaded
    // manifest when no file is on the search paths), the base of the capabilities document.
    nlohmann::json manifestCapabilities() const;

    const std::string& rootTerminalUrl() const { return rootTerminalUrl_; }
    // The URL with its port replaced by 4444; empty when the port is missing or not all digits.
    static std::string deriveRootTerminalUrl(const std::string& websocketUrl);

private:
    void updateState(DeviceState state, const std::string& message);
    // Refreshes the system snapshot after a connection or state change.
    void lifecycleChanged();
    void installClientCallbacks();
    // Returns why no signed-in device certificate is offered to the headset; empty when one is.
    std::string configureTls();
    // The same TLS settings for the command connection and the root terminal.
    void applyTls(const std::string& cert, const std::string& key, const std::string& ca);
    // The same with the certificate and key as PEM text.
    void applyTlsCredentials(const std::string& certPem, const std::string& keyPem, const std::string& ca);
    // The sign-in gate: true when it refuses the request. A null entry is a generic feature.
    bool gateCloses(const kadrel::FeatureEntry* entry, const std::string& operation) const;
    OperationResult genericOperation(const std::string& feature, const std::string& operation,
                                     const StringMap& parameters, const std::string& transactionId);
    // The streams' side of a connection report (kadrel_orvane_stub_streams.cpp): after the
    // connection came back by itself, every stream is put back on the headset or ends.
    void streamsSeeConnection(DeviceState state);
    // At a disconnect: every started stream is stopped at the headset, within a short bound and
    // without waiting for the answers, then every stream, receiver and subscription goes.
    void endStreams();
    void stopStreamsOnHeadset();

    std::string deviceId_;
    std::string websocketUrl_;
    std::unique_ptr<WebSocketClient> deviceClient_;
    std::string rootTerminalUrl_;
    std::unique_ptr<WebSocketClient> rootTerminalClient_;
    // Only with a root-terminal URL; destroyed before both connections.
    std::unique_ptr<kadrel::features::FirmwareFeature> firmwareFeature_;
    std::atomic<std::uint64_t> nextSubscriptionId_{1};
    // The client of each subscription of the generic route: a client ends only its own.
    std::mutex genericOwnersMutex_;
    std::unordered_map<std::uint64_t, std::string> genericOwners_;
    kadrel::internal::StateManager stateManager_;
    kadrel::internal::StreamManager streamManager_;
    std::unique_ptr<kadrel::features::SystemFeature> systemFeature_;
    std::unique_ptr<kadrel::features::RegistersFeature> registersFeature_;
    std::unique_ptr<kadrel::features::EEGFeature> eegFeature_;
    std::unique_ptr<kadrel::features::ImpedanceFeature> impedanceFeature_;
    std::unique_ptr<kadrel::features::MotorFeature> motorFeature_;
    // Set when the headset connection went; a reconnection after it puts the streams back.
    std::atomic<bool> headsetLost_{false};
    // Ended first in the destructor: its work uses the stream features and the transport.
    std::unique_ptr<kadrel::features::StreamRestorer> streamRestorer_;
    // Routes every feature name to its object above; filled by the constructor only.
    kadrel::FeatureTable features_;
    std::unique_ptr<kadrel::features::AuthFeature> signIn_;
    std::unique_ptr<kadrel::internal::managers::ConnectionManager> connectionManager_;
    std::unique_ptr<kadrel::internal::managers::ManifestManager> manifestManager_;
    std::unique_ptr<kadrel::internal::transport::WebSocketCommandExecutor> commandTransport_;
    std::unique_ptr<kadrel::internal::managers::HealthManager> healthManager_;
    std::shared_ptr<DeviceLogger> deviceLogger_;
    std::unique_ptr<kadrel::internal::transport::WebSocketHandler> handler_;
    std::chrono::steady_clock::time_point startTime_;
    std::string bridgeVersion_ = "0.1.0";
    DeviceInfo deviceInfo_;
};

}  // namespace wek::device::stubs

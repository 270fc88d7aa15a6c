#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/features/client_subscriptions.hpp"
#include "core/device/i_device_stub.hpp"
#include "core/device/stub_feature.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::registers {

// Values of the motor register's two-bit "operation" field.
enum class MotorOperation : std::uint8_t { Stop = 0, Forward = 1, Backward = 2, Brake = 3 };

}  // namespace wek::device::stubs::kadrel::registers

namespace wek::device::stubs::kadrel::features {

class RegistersFeature;

// 0 read, 1 move, 2 stop, 3 brake, 4 calibrate, 5 anything else (djb2 match).
std::uint8_t getMotorOperationType(const std::string& name);
// 0 forward, 1 backward, 2 stop, 3 brake, 4 other (djb2 match).
std::uint8_t getMotorDirection(const std::string& text);
// "motor_id", else "id".
std::optional<std::string> getMotorIdParam(const StringMap& params);
StringMap buildMotorWriteParams(const std::string& motorId, const nlohmann::json& fields);
// Motor id to its record ("motor_id", "enabled", "current_position") from a batch read's results.
std::map<std::uint32_t, nlohmann::json> parseBatchReadResults(const nlohmann::json& results,
                                                              const std::vector<std::uint32_t>& requestedIds);
nlohmann::json buildCompleteResults(const std::vector<std::uint32_t>& requestedIds,
                                    const std::map<std::uint32_t, nlohmann::json>& records);
// Rewrites a successful read's data into the single entry "results".
void formatReadResult(IDeviceStub::OperationResult& result, const StringMap& requestParams);
bool shouldNotifySubscription(const StringMap& subscriptionParams, std::uint32_t motorId);
std::string prepareNotificationData(const StringMap& subscriptionParams, const IDeviceStub::OperationResult& read);
// The motor id of a text; throws for one the register's id bits cannot hold.
std::uint32_t motorIdFromText(const std::string& text);

// The feature "motors": positions, move, stop, brake and calibrate, all as motor register
// traffic through the registers feature, and position subscriptions told after every action.
class MotorFeature : public ForwardingStubFeature<MotorFeature> {
public:
    struct SubscriptionInfo {
        StringMap params;
        DeviceStateCallback callback;
    };

    // The client (may be null) is not owned; only asked whether it is connected.
    explicit MotorFeature(WebSocketClient* deviceClient);

    void setRegistersFeature(RegistersFeature* registersFeature);

    IDeviceStub::OperationResult executeOperation(const std::string& operation, const StringMap& params,
                                                  const std::string& transactionId);
    IDeviceStub::OperationResult handleRead(const StringMap& params, const std::string& transactionId);
    IDeviceStub::OperationResult handleMove(const StringMap& params, const std::string& transactionId);
    IDeviceStub::OperationResult handleCalibrate(const StringMap& params, const std::string& transactionId);
    IDeviceStub::OperationResult handleStop(const StringMap& params, const std::string& transactionId);
    IDeviceStub::OperationResult handleBrake(const StringMap& params, const std::string& transactionId);
    IDeviceStub::OperationResult handleMotorControl(const StringMap& params, const std::string& transactionId,
                                                    registers::MotorOperation operation, const std::string& name);

    // clientId: the subscriber (the server's routing id); empty for none.
    Subscription subscribeToOperation(const std::string& operation, DeviceStateCallback callback,
                                      const StringMap& params, const std::string& transactionId,
                                      const std::string& clientId = {});
    void unsubscribeFromOperation(Subscription subscription);
    // A client that went away: its subscriptions end.
    void clientDisconnected(const std::string& clientId) override;

    void sendInitialMotorPositions(const StringMap& params, const DeviceStateCallback& callback);
    void notifySubscribers(std::uint32_t motorId, const IDeviceStub::OperationResult& read);
    // Whether a subscription would be told of an action on the motor.
    bool followed(std::uint32_t motorId);
    DeviceStateData buildDeviceStateData(bool deviceConnected, const IDeviceStub::OperationResult& read) const;
    DeviceStateData prepareSubscriptionNotification(const StringMap& subscriptionParams, const DeviceStateData& base,
                                                    const IDeviceStub::OperationResult& read);
    nlohmann::json processMotorData(const StringMap& params) const;

    void routeUnsubscribe(const std::string&, Subscription subscription) override {
        unsubscribeFromOperation(subscription);
    }

private:
    bool deviceConnected() const;
    // Writes the motor register and, when asked to, reads it back for the subscribers.
    IDeviceStub::OperationResult writeMotor(const std::string& motorId, const nlohmann::json& fields,
                                            const std::string& transactionId, const char* notifyName);

    WebSocketClient* deviceClient_;
    RegistersFeature* registersFeature_ = nullptr;
    std::mutex subscriptionMutex_;
    ClientSubscriptions<SubscriptionInfo> subscriptions_;
    std::atomic<std::uint64_t> nextSubscriptionId_{1};
};

}  // namespace wek::device::stubs::kadrel::features

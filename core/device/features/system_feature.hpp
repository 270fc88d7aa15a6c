#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/device/features/client_subscriptions.hpp"
#include "core/device/features/operation_executor.hpp"
#include "core/device/i_device_stub.hpp"
#include "core/device/state_manager.hpp"
#include "core/device/stub_feature.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::features {

// The feature "system": a snapshot of the headset's overall state published under "system",
// refreshed every 500 ms while anybody is subscribed, and the capabilities document.
class SystemFeature : public StubFeature {
public:
    // The client (may be null), the state manager and the device record are not owned and must
    // outlive the feature.
    SystemFeature(WebSocketClient* deviceClient, internal::StateManager& stateManager, const DeviceInfo& deviceInfo,
                  const std::string& bridgeVersion, std::chrono::steady_clock::time_point startTime);
    ~SystemFeature() override;

    SystemFeature(const SystemFeature&) = delete;
    SystemFeature& operator=(const SystemFeature&) = delete;

    void setOperationExecutor(OperationExecutor executor);
    void setManifestCapabilitiesGetter(ManifestCapabilitiesGetter getter);

    IDeviceStub::OperationResult executeOperation(const std::string& operation, const StringMap& parameters,
                                                  DeviceStateCallback callback, std::uint64_t idHint,
                                                  const std::string& transactionId, const std::string& clientId = {});
    DeviceStateData getState() const;
    // Throws std::runtime_error without an operation executor.
    nlohmann::json getCapabilities() const;

    // clientId: the subscriber (the server's routing id); empty for none.
    Subscription subscribe(DeviceStateCallback callback, std::uint64_t id, const std::string& clientId = {});
    // Only "get_state"; a requested "subscriptionId" already in use is refused.
    Subscription subscribeToOperation(const std::string& operation, DeviceStateCallback callback,
                                      const StringMap& parameters, const std::string& transactionId,
                                      const std::string& clientId = {});
    // Acts only on ids this feature issued; with an owner, only on that client's.
    void unsubscribe(Subscription subscription, const std::string* owner = nullptr);
    // A client that went away: its subscriptions end.
    void clientDisconnected(const std::string& clientId) override;
    bool ownsSubscription(std::uint64_t id) const;

    // The connection or the stub's state changed: publish a fresh snapshot.
    // Refreshes the snapshot; it is published only when its state or message changed, so that
    // one change of the connection, however many parts report it, is pushed once.
    void onLifecycleChange();
    // Ends the refresh loop and waits for it, however long that takes.
    void stop();

    IDeviceStub::OperationResult routeOperation(const std::string& operation, const StringMap& parameters,
                                                const std::string& transactionId, const std::string&) override;
    Subscription routeSubscribe(const std::string& operation, DeviceStateCallback callback,
                                const StringMap& parameters, const std::string& transactionId,
                                const std::string& clientId) override;
    void routeUnsubscribe(const std::string& operation, Subscription subscription) override;
    // "get_state": the snapshot of the latest refresh.
    bool answersFromMemory(const std::string& operation) const override { return operation == "get_state"; }

private:
    // Builds and keeps a new snapshot and publishes it (with onlyChanges, only when its state or
    // message differs from the last one).
    void refresh(bool onlyChanges = false);
    DeviceStateData buildSnapshot() const;
    void loop();
    void ensureLoop();
    // Registers a subscriber under its id; the current snapshot goes to it alone.
    Subscription registerSubscriber(DeviceStateCallback callback, std::uint64_t id);
    void stopLoopIfIdle();
    // Inserts the id unless present; false when it was already in use.
    bool addSubscriptionId(std::uint64_t id, const std::string& clientId);

    WebSocketClient* deviceClient_;
    internal::StateManager& stateManager_;
    const DeviceInfo& deviceInfo_;
    std::string bridgeVersion_;
    std::chrono::steady_clock::time_point startTime_;
    std::optional<OperationExecutor> operationExecutor_;
    std::optional<ManifestCapabilitiesGetter> manifestCapabilitiesGetter_;

    mutable std::mutex stateMutex_;
    DeviceStateData lastSnapshot_;

    mutable std::mutex subscriptionMutex_;
    ClientSubscriptions<std::monostate> subscriptionIds_;
    // The size of subscriptionIds_, readable without its lock.
    std::atomic<std::size_t> subscriberCount_{0};

    // Guards the loop's thread handle and flags; never held while a snapshot is published.
    std::mutex loopMutex_;
    std::condition_variable loopCv_;
    bool stopRequested_ = false;
    bool loopRunning_ = false;
    // Set while a thread outside the loop is joining it; the joiner restarts the loop if needed.
    bool stopping_ = false;
    std::thread loopThread_;
};

}  // namespace wek::device::stubs::kadrel::features

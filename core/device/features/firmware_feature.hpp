#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/device/features/client_subscriptions.hpp"
#include "core/device/features/firmware_line_queue.hpp"
#include "core/device/i_device_stub.hpp"
#include "core/device/stub_feature.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::features {

// The update's waits and limits; the environment may shorten them (tests) or move them.
struct FirmwareSettings {
    std::uint32_t ackTimeoutMs = 15000;         // WEK_FIRMWARE_ACK_TIMEOUT_MS
    std::uint32_t porTimeoutMs = 30000;         // WEK_FIRMWARE_POR_TIMEOUT_MS
    std::uint32_t bootSettleMs = 3000;          // WEK_FIRMWARE_BOOT_SETTLE_MS
    std::uint32_t quietLimitMs = 600000;        // WEK_FIRMWARE_QUIET_LIMIT_MS: erase/flash without progress
    std::uint32_t deadlineMs = 1800000;         // WEK_FIRMWARE_DEADLINE_MS: the whole update, start to end
    std::uint32_t maxImageBytes = 64u << 20;    // WEK_FIRMWARE_MAX_IMAGE_BYTES
    static FirmwareSettings fromEnvironment();
};

// The feature "firmware": writes a firmware image into the headset over its root-terminal
// channel on a worker thread, selects the boot partition, and reports every step to subscribers.
class FirmwareFeature : public ForwardingStubFeature<FirmwareFeature> {
public:
    static constexpr const char* kDefaultImagePath = "/tmp/tamrik_firmware.bin";
    // Terminal lines kept for the update's waits; the oldest are dropped beyond either bound.
    static constexpr std::size_t kMaxQueuedLines = 4096;
    static constexpr std::size_t kMaxQueuedBytes = 4u << 20;

    // Neither connection is owned; both must outlive the feature.
    FirmwareFeature(WebSocketClient* deviceClient, WebSocketClient* rootTerminalClient,
                    FirmwareSettings settings = FirmwareSettings::fromEnvironment());
    // Cancels a running update and waits for its worker.
    ~FirmwareFeature() override;

    FirmwareFeature(const FirmwareFeature&) = delete;
    FirmwareFeature& operator=(const FirmwareFeature&) = delete;

    IDeviceStub::OperationResult executeOperation(const std::string& operation, const StringMap& params,
                                                  const std::string& transactionId);
    IDeviceStub::OperationResult handleStartUpdate(const StringMap& params);
    IDeviceStub::OperationResult handleGetPartitions();
    IDeviceStub::OperationResult handleBootPartition(const StringMap& params);

    // clientId: the subscriber (the server's routing id); empty for none.
    Subscription subscribeToOperation(const std::string& operation, DeviceStateCallback callback,
                                      const StringMap& params, const std::string& transactionId,
                                      const std::string& clientId = {});
    void unsubscribeFromOperation(Subscription subscription);
    // A client that went away: its subscriptions end.
    void clientDisconnected(const std::string& clientId) override;
    void routeUnsubscribe(const std::string&, Subscription subscription) override {
        unsubscribeFromOperation(subscription);
    }

    void emitProgress(const std::string& phase, std::int32_t percent, const std::string& message);
    void emitDone(bool success, const std::string& message);
    void emitLog(const std::string& line);
    void onTerminalMessage(const std::string& line);
    bool ensureTerminalConnected();

private:
    // The update sequence (firmware_ota_sequence.cpp).
    void runOtaSequence(std::string imagePath, std::string target);
    bool sendTmrk(const std::string& type, const std::string& value);
    void sendRootCommand(const std::string& command, const std::string& terminalCommand);
    bool waitForLine(const std::function<bool(const std::string&)>& predicate, std::int32_t timeoutMs);
    bool sendAndAwaitAck(const std::string& type, const std::string& value);
    // Ends the worker with a failed end event; past the update's deadline the message says so.
    void fail(const std::string& message);
    bool pastDeadline() const;
    // The erase and flash progress; true on a complete flash, false after fail() or a cancellation.
    bool followFlash();
    void deliver(const DeviceStateData& event);
    static void logDropTotal(std::uint64_t total);

    WebSocketClient* deviceClient_;
    WebSocketClient* rootTerminalClient_;
    FirmwareSettings settings_;

    std::mutex lineMutex_;
    std::condition_variable lineAvailable_;
    FirmwareLineQueue lines_{kMaxQueuedLines, kMaxQueuedBytes};  // guarded by lineMutex_

    // Counts the root terminal's losses; the flash ends when one comes while it runs. Shared
    // with the connection's listener, which may still be called after this feature is gone.
    struct TerminalWatch {
        std::mutex mutex;
        FirmwareFeature* feature = nullptr;  // null once the feature goes
        std::atomic<std::uint64_t> losses{0};
    };
    std::shared_ptr<TerminalWatch> terminalWatch_ = std::make_shared<TerminalWatch>();
    std::uint64_t flashLosses_ = 0;  // the losses before FLASHIMG; the worker's alone
    void terminalLost();

    std::atomic<bool> updateRunning_{false};
    std::thread updateThread_;
    // The running update's end at the latest; the worker's alone.
    std::chrono::steady_clock::time_point updateDeadline_{};

    std::mutex subscriberMutex_;
    ClientSubscriptions<DeviceStateCallback> subscribers_;
    std::atomic<std::uint64_t> nextSubscriptionId_{1};
};

}  // namespace wek::device::stubs::kadrel::features

#pragma once

#include "core/utils/counted_report.hpp"
#include "core/device/device_manager.hpp"
#include "core/server/client_table.hpp"
#include "core/server/request_pool.hpp"
#include "core/server/server_config.hpp"
#include "core/server/zmq_bridge.hpp"
#include "core/server/zmq_log_publisher.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace wek {

// The process's one server: client transport, log publisher, device manager, clients,
// their subscriptions, the request pool and the idle monitor.
class WekInterfaceServer {
public:
    using Config = WekInterfaceServerConfig;

    struct SubscriptionInfo {
        device::Subscription subscription;
        std::string transactionId;
        std::string feature;
        std::string operation;
    };

    static WekInterfaceServer* getInstance(Config config);
    static WekInterfaceServer* getInstance();
    static bool instanceExists();
    static void destroyInstance();

    ~WekInterfaceServer();
    WekInterfaceServer(const WekInterfaceServer&) = delete;
    WekInterfaceServer& operator=(const WekInterfaceServer&) = delete;

    bool start();
    void stop();
    bool isRunning() const;
    uint8_t getStatus() const { return status.load(); }
    size_t getClientCount() const;
    bool isDeviceConnected() const;
    device::IDeviceStub* getStub() const;
    std::string getLoadedStubId() const;

    void registerClient(const std::string& clientId);
    // Ends what the client holds: at the stub, and its subscriptions.
    void unregisterClient(const std::string& clientId);
    bool isClientRegistered(const std::string& clientId) const;

    // Request entry point, run on a thread of the request pool (stub operations: see answerInPlace).
    void handleZmqMessage(const std::string& clientId, const std::string& payload);
    void handleDeviceMessage(const std::string& stubId, const std::string& message);

    void connect();
    void disconnect();
    void reset();

    void storeSubscriptionInfo(const std::string& clientId, device::Subscription subscription,
                               const std::string& transactionId, const std::string& feature,
                               const std::string& operation);
    // Removes the client's record only when it belongs to this feature and operation, so that a
    // request naming another leaves both the record and the stub's subscription alone.
    device::Subscription findAndRemoveSubscription(const std::string& clientId, const std::string& feature,
                                                   const std::string& operation, const std::string& idText);

    // One of the system operations connect, disconnect, reset and its reply texts.
    struct SystemAction {
        void (WekInterfaceServer::*call)();
        const char* entry;
        const char* success;
        const char* errorLog;
        const char* errorPrefix;
    };

private:
    explicit WekInterfaceServer(Config config);
    void runSystemAction(const std::string& clientId, const nlohmann::json& request, const SystemAction& action);

    // Request handlers: each sends its own reply.
    void handleCapabilitiesQuery(const std::string& clientId, const nlohmann::json& request);
    void handleSystemConnect(const std::string& clientId, const nlohmann::json& request);
    void handleSystemDisconnect(const std::string& clientId, const nlohmann::json& request);
    void handleSystemReset(const std::string& clientId, const nlohmann::json& request);
    void handleDeviceScan(const std::string& clientId, const nlohmann::json& request);
    void handleFeatureOperation(const std::string& clientId, const std::string& feature, const std::string& operation,
                                const nlohmann::json& request);
    // The stub's answer to one operation, sent as the reply.
    void runFeatureOperation(device::IDeviceStub& stub, const std::string& clientId, const std::string& feature,
                             const std::string& operation, const nlohmann::json& request);
    void handleSubscribeToOperation(const std::string& clientId, const std::string& feature,
                                    const nlohmann::json& request);
    void handleUnsubscribeFromOperation(const std::string& clientId, const std::string& feature,
                                        const nlohmann::json& request);

    device::DeviceStateCallback makeNotificationCallback(const std::string& clientId, const std::string& transactionId,
                                                         const std::string& feature, const std::string& operation,
                                                         bool isoTimestamp);
    void sendStreamNotification(const std::string& clientId, const std::string& transactionId,
                                const std::string& feature, const std::string& operation,
                                const device::DeviceStateData& state);

    void sendJson(const std::string& clientId, const nlohmann::json& message);
    // A reply already written as text.
    void sendText(const std::string& clientId, std::string text);
    // The "Unsupported request format" reply to a request whose envelope cannot be read.
    void rejectUnreadable(const std::string& clientId, const std::string& payload, const nlohmann::json::exception& e);
    void sendSuccessResponse(const std::string& clientId, const nlohmann::json& request, nlohmann::json data,
                             const std::string& message);
    void sendErrorResponse(const std::string& clientId, const nlohmann::json& request, const std::string& message);
    void sendErrorResponse(const std::string& clientId, const std::string& message);

    void onRequest(const std::string& clientId, const std::string& payload);
    // Receiving thread: runs a stub operation itself instead of handing it to the pool (one at
    // a time; the bridge goes on receiving on another thread if it takes long); false when the
    // pool must take the request.
    bool answerInPlace(const std::string& clientId, const std::string& payload, uint64_t generation);
    // Takes no further request in place and waits, at most until the deadline, for the one that
    // runs; that one is returned if it still runs.
    std::optional<RequestPool::Request> closeInPlace(std::chrono::steady_clock::time_point deadline);
    // Whether the request goes to the stub's executeOperation (every route but the server's own).
    static bool isStubOperation(const std::string& feature, const std::string& operation);
    // Around every request that runs: the client's lifetime bookkeeping for its generation.
    void beginRequest(const std::string& clientId, uint64_t generation);
    void endRequest(const std::string& clientId, uint64_t generation);
    // An error reply for a request that got no handler (busy, or the server is stopping).
    void answerUnstarted(const std::string& clientId, const std::string& payload, const std::string& message);
    // Within the stop bound: every request taken from a client gets an answer.
    void answerTakenRequests();
    void stopMonitor();
    // A request read while the server starts waits until the start has succeeded or failed.
    void awaitStart();
    void finishStart();
    void cleanupAsyncFutures();
    void monitorLoop();
    void setupLogForwarding();
    void forwardLogToClients(const std::string& level, const std::string& source, const std::string& message,
                             const std::unordered_map<std::string, std::string>& fields);
    void handleDeviceError(const std::string& stubId, const std::string& error);

    // Gone clients are unregistered off the sending thread (which may be a stub's
    // stream thread that the removal would tear down).
    void queueClientRemoval(const std::string& clientId, uint64_t generation);
    void removalLoop();
    // A request of a client whose removal is queued or running waits for it, so a client that
    // comes back after its end was noticed starts afresh instead of racing its own clean-up.
    void awaitClientRemoval(const std::string& clientId);
    // stop: the worker finishes the removal it is in and takes no further one until resumed.
    void pauseClientRemovals();
    void resumeClientRemovals();
    // Under removalMutex: publishes how many removals are queued or running.
    void countRemovals();

    // Subscriptions the server issued to each client: (subscription key feature.operation, id).
    bool ownsSubscription(const std::string& clientId, const std::string& feature, uint64_t id) const;
    void forgetIssued(const std::string& clientId, const std::string& feature, uint64_t id);

    static std::unique_ptr<WekInterfaceServer> instance_;
    static std::mutex instanceMutex_;
    static std::once_flag instanceFlag_;

    Config config;
    std::mutex lifecycleMutex;
    std::atomic<uint8_t> status{0};
    std::mutex startMutex;
    std::condition_variable startFinished;
    std::unique_ptr<ZmqBridge> bridge;
    std::unique_ptr<ZmqLogPublisher> logPublisher;
    std::unique_ptr<device::DeviceManager> deviceManager;
    mutable std::mutex stubIdMutex;
    mutable std::string loadedStubId;
    ClientTable clients;
    mutable std::mutex subscriptionsMutex;
    std::unordered_map<std::string, std::unordered_map<std::string, SubscriptionInfo>> clientSubscriptions;
    std::unordered_map<std::string, std::set<std::pair<std::string, uint64_t>>> issuedSubscriptions;
    std::atomic<bool> monitorRunning{false};
    std::atomic<std::size_t> shutdownAnswers{0};  // requests answered "Server shutting down" by a stop
    // Lines a client can cause with every request, let through at most once a second.
    CountedReport unreadableRequests;
    CountedReport thrownOperations;
    std::atomic<bool> idleTimerActive{false};
    std::atomic<bool> idleTimeoutReached{false};
    std::chrono::steady_clock::time_point idleStartTime;
    std::mutex monitorWakeMutex;
    std::condition_variable monitorWake;
    std::mutex futuresMutex;
    std::deque<std::future<void>> asyncFutures;
    std::unique_ptr<RequestPool> requests;
    // While running: the loaded stub, so the receiving thread never waits for the device
    // manager's lock (see answerInPlace).
    std::atomic<device::IDeviceStub*> inPlaceStub{nullptr};
    std::mutex inPlaceMutex;
    std::condition_variable inPlaceDone;
    bool inPlaceOpen = false;                             // under inPlaceMutex
    std::optional<RequestPool::Request> inPlaceRequest;  // under inPlaceMutex: the one running

    std::mutex removalMutex;
    std::condition_variable removalWake;
    std::map<std::string, uint64_t> pendingRemovals;  // client -> the generation to remove
    bool removalRunning = true;
    bool removalBusy = false;
    std::string removing;  // the client whose removal is running
    bool removalPaused = false;
    // Removals queued or running, readable without removalMutex.
    std::atomic<std::size_t> removalsOutstanding{0};
    std::thread removalThread;
};

}  // namespace wek

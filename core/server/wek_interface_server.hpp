#pragma once

#include "core/utils/counted_report.hpp"
#include "core/device/device_manager.hpp"
#include "core/device/memory_answers.hpp"
#include "core/device/started_operations.hpp"
#include "core/server/client_removals.hpp"
#include "core/server/client_table.hpp"
#include "core/server/idle_monitor.hpp"
#include "core/server/in_place_requests.hpp"
#include "core/server/request_envelope.hpp"
#include "core/server/pooled_request.hpp"
#include "core/server/recent_failures.hpp"
#include "core/server/server_config.hpp"
#include "core/server/start_wait.hpp"
#include "core/server/zmq_bridge.hpp"
#include "core/server/zmq_log_publisher.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// How much of an outside text (a stub's error, which may quote a client's names) a reply quotes.
constexpr std::size_t kReplyExcerptBytes = 1024;
std::string replyExcerpt(const std::string& text);

// The text of a successful operation's reply data: the result's entries, text that parses as a
// JSON object or array stored as that value, and "stateData" when the state is known.
std::string successDataText(const device::IDeviceStub::OperationResult& result);

// The process's one server: client transport, log publisher, device manager, clients,
// their subscriptions, the request pool and the idle monitor.
class WekInterfaceServer {
public:
    using Config = WekInterfaceServerConfig;
    using SubscriptionInfo = wek::SubscriptionInfo;
    using Client = ClientTable::Record;

    // What one client may make: subscriptions held at once, requests waiting for a thread.
    static constexpr std::size_t kMaxSubscriptionsPerClient = 256;
    static constexpr std::size_t kMaxQueuedRequestsPerClient = 1000;
    // Longest feature or operation name a subscription may be made for (its record keeps them).
    static constexpr std::size_t kMaxNameBytes = 256;
    // The refusal of a request whose "transactionId" is longer than kMaxNameBytes.
    static std::string transactionIdTooLong();

    // Whether the stop left requests running inside the stub (which stayed loaded): the process
    // must then end without running its exit handlers (std::_Exit), as they would meet them.
    static bool requestsLeftRunning();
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

    // Request entry point, run on a thread of the request pool (stub operations: see answerInPlace).
    void handleZmqMessage(const std::string& clientId, const std::string& payload);
    // The same for a request read in that client's life.
    void handleZmqMessage(const Client& client, const std::string& payload);
    void handleDeviceMessage(const std::string& stubId, const std::string& message);

    void connect();
    void disconnect();
    void reset();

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
    void runFeatureOperation(device::IDeviceStub& stub, const std::string& clientId, const RequestEnvelope& request);
    void answerOperation(const std::string& clientId, const RequestEnvelope& request,
                         const device::IDeviceStub::OperationResult& result);
    void handleSubscribeToOperation(const Client& client, const std::string& feature, const nlohmann::json& request);
    void handleUnsubscribeFromOperation(const Client& client, const std::string& feature,
                                        const nlohmann::json& request);

    device::DeviceStateCallback makeNotificationCallback(const Client& client, const std::string& transactionId,
                                                         const std::string& feature, const std::string& operation,
                                                         bool isoTimestamp);
    void sendStreamNotification(const std::string& clientId, const std::string& transactionId,
                                const std::string& feature, const std::string& operation,
                                const device::DeviceStateData& state);

    void sendJson(const std::string& clientId, const nlohmann::json& message);
    // A reply already written as text: the answer of the request this thread runs, if any (a
    // second answer is dropped); false when it is not sent.
    bool sendText(const std::string& clientId, std::string text);
    // One check of the envelope for every request: answers the one whose envelope is unusable
    // (not an object, no text "feature" or "operation", a "transactionId" that is not text).
    bool rejectsEnvelope(const std::string& clientId, const nlohmann::json& request, const std::string& payload);
    // The "Unsupported request format" reply to a request whose envelope cannot be read.
    void rejectUnreadable(const std::string& clientId, const std::string& payload, const nlohmann::json::exception& e);
    void sendSuccessResponse(const std::string& clientId, const nlohmann::json& request, nlohmann::json data,
                             const std::string& message);
    void sendErrorResponse(const std::string& clientId, const nlohmann::json& request, const std::string& message);
    void sendErrorResponse(const std::string& clientId, const std::string& message);

    // Receiving thread, for each message read.
    void onRequest(const std::string& clientId, const std::string& payload);
    // Receiving thread: runs a stub operation itself instead of handing it to the pool (one at
    // a time; the bridge goes on receiving on another thread if it takes long); false when the
    // pool must take the request (with the envelope read, when it is a stub operation).
    bool answerInPlace(RequestPool::Request& r);
    // Receiving thread: starts a stub operation that no thread waits for; its completion sends
    // the reply. False when the stub does not start it this way.
    bool startInPlace(const RequestPool::Request& r, const RequestEnvelope& request,
                      device::IStartedOperations& stub);
    // Whether the request goes to the stub's executeOperation (every route but the server's own).
    static bool isStubOperation(const std::string& feature, const std::string& operation);
    // Runs one request read in the client's life, its one answer bound to the ticket.
    void runRequest(const RequestPool::Request& r);
    // Around every request that runs: the bookkeeping of its client's life.
    void beginRequest(const Client& client);
    void endRequest(const Client& client);
    // The one way every request runs, whichever thread runs it: its answer bound to its ticket,
    // its client's life kept (begun here unless the caller began it), what it throws answered or
    // logged. `run` is what differs between the pool, the receiving thread and a completion.
    enum class Begun { No, Yes };
    template <typename Run>
    void runAnswered(const RequestPool::Request& r, Begun begun, Run&& run);
    void logReceived(const RequestPool::Request& r);
    // An error reply for a request that got no handler (busy, or the server is stopping); true
    // when it went out (its ticket, if any, was not claimed before).
    bool answerUnstarted(const RequestPool::Request& r, const std::string& message);
    // Within the stop bound: every request taken from a client gets an answer.
    void answerTakenRequests();
    // A request read while the server starts waits until the start has succeeded or failed.
    void awaitStart();
    void setupLogForwarding();
    void forwardLogToClients(const std::string& level, const std::string& source, const std::string& message,
                             const std::unordered_map<std::string, std::string>& fields);
    void handleDeviceError(const std::string& stubId, const std::string& error);
    // The device errors told lately: the reconnection's retries after a headset went away fail
    // alike, one event told once.
    RecentFailures recentDeviceErrors{std::chrono::minutes(1)};

    // Ends what a gone client's record holds: at the stub, and its subscriptions (on the removal worker).
    void removeClient(const Client& client);
    // Ends every subscription the records hold, at the stub, with an empty client id.
    void endSubscriptions(const std::vector<Client>& records, device::IDeviceStub& stub);

    static std::unique_ptr<WekInterfaceServer> instance_;
    static std::mutex instanceMutex_;
    // Set by a stop that left requests running inside the stub past its bound.
    static std::atomic<bool> requestsLeftRunning_;

    Config config;
    std::mutex lifecycleMutex;
    std::atomic<uint8_t> status{0};
    StartWait startWait;
    std::unique_ptr<ZmqBridge> bridge;
    std::unique_ptr<ZmqLogPublisher> logPublisher;
    std::unique_ptr<device::DeviceManager> deviceManager;
    mutable std::mutex stubIdMutex;
    mutable std::string loadedStubId;

    ClientTable clients;
    std::atomic<std::size_t> shutdownAnswers{0};  // requests answered "Server shutting down" by a stop
    // Lines a client can cause with every request, let through at most once a second.
    CountedReport unreadableRequests;
    CountedReport thrownOperations;
    std::unique_ptr<IdleMonitor> idle;
    std::unique_ptr<RequestPool> requests;
    // While running: the loaded stub, so the receiving thread never waits for the device
    // manager's lock (see answerInPlace), and what it answers from memory, if it says.
    std::atomic<device::IDeviceStub*> inPlaceStub{nullptr};
    std::atomic<const device::IMemoryAnswers*> memoryAnswers{nullptr};
    // Requests of a client with its bound waiting already, refused "Server busy": one line a second.
    CountedReport refusedBusy;
    std::atomic<device::IStartedOperations*> startedOperations{nullptr};
    InPlaceRequests inPlace;

    std::unique_ptr<ClientRemovals> removals;
};

}  // namespace wek

#pragma once

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace wek::stream {
class StreamNotification;
}

namespace wek::utils {

// Client side of wek-interface-server's socket: synchronous requests with a time-out,
// subscriptions whose notifications reach callbacks on a receive thread, and stream
// frames decoded into JSON. One DEALER socket, one receive thread.
class WekZmqClient {
public:
    using JsonCallback = std::function<void(const nlohmann::json&)>;
    using ProtobufCallback = std::function<void(const wek::stream::StreamNotification&)>;

    explicit WekZmqClient(std::string endpoint, int32_t timeoutMs = 5000);
    ~WekZmqClient();
    WekZmqClient(const WekZmqClient&) = delete;
    WekZmqClient& operator=(const WekZmqClient&) = delete;

    bool connect();
    void disconnect();

    // Sends one request (its "transactionId" is replaced by a fresh one) and returns the
    // reply. Throws when not connected, on a malformed request, a failed send or a time-out.
    nlohmann::json sendLogical(const nlohmann::json& request);

    // Callbacks run on the receive thread with the subscription tables locked: they must
    // not subscribe, unsubscribe or disconnect, and cannot wait for a reply.
    std::string subscribe(const std::string& feature, const std::string& operation, JsonCallback callback,
                          const nlohmann::json& payload = nullptr);
    std::string subscribeProtobuf(const std::string& feature, const std::string& operation, ProtobufCallback callback,
                                  const nlohmann::json& payload = nullptr);
    void unsubscribe(const std::string& subscriptionId);
    void clearSubscriptions();

    static nlohmann::json protobufNotificationToJson(const wek::stream::StreamNotification& notification);

private:
    using Key = std::pair<std::string, std::string>;  // feature, operation

    std::string subscribeWith(const std::string& feature, const std::string& operation, JsonCallback jsonCallback,
                              ProtobufCallback protobufCallback, const nlohmann::json& payload, bool protobuf);
    void receiveLoop();
    void handleMessage(const std::string& text);
    void handleProtobufMessage(const std::string& bytes);
    std::string generateTransactionId();

    std::string endpoint;
    int32_t timeoutMs;
    std::atomic<bool> connected{false};
    std::atomic<bool> running{false};
    zmq::context_t context;
    std::unique_ptr<zmq::socket_t> socket;
    std::thread receiveThread;

    std::mutex pendingMutex;
    std::unordered_map<std::string, std::promise<nlohmann::json>> pendingRequests;

    std::mutex subscriptionMutex;
    std::unordered_map<std::string, Key> subscriptions;
    std::unordered_map<std::string, JsonCallback> jsonCallbacks;
    std::unordered_map<std::string, ProtobufCallback> protobufCallbacks;
    // The server's "subscriptionId" per feature and operation; unsubscribe must name it.
    std::map<Key, std::string> serverSubscriptionIds;
    // Serialises the subscribe/unsubscribe exchanges with the server, so the local tables
    // and the server's subscriptions never disagree about a feature and operation.
    std::mutex subscribeExchangeMutex;

    std::atomic<uint64_t> transactionCounter{0};
    std::atomic<bool> loopReady{false};
    std::mutex socketMutex;
    // Senders waiting for socketMutex; the receive loop steps aside for them.
    std::atomic<int> sendersWaiting{0};
};

}  // namespace wek::utils

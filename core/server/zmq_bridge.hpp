#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "core/server/client_connections.hpp"
#include "core/server/drop_counter.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace wek {

struct ZmqBridgeImpl;

// Client-facing ROUTER socket: a receive thread hands each (client id, payload) to the
// message callback; any thread may send a reply back by routing id.
class ZmqBridge {
public:
    using MessageCallback = std::function<void(const std::string& clientId, const std::string& payload)>;
    // Told when a send finds the client unreachable, and when the client's connection ends
    // (it closed its socket or its process ended), whether or not anything is sent to it.
    using DisconnectCallback = std::function<void(const std::string& clientId)>;

    // Throws zmq::error_t when the context or socket cannot be made or configured. A client
    // message larger than maxMessageBytes (0: no limit) makes ZeroMQ drop that connection.
    explicit ZmqBridge(std::string address, uint32_t maxMessageBytes = 16u << 20);
    ~ZmqBridge();

    ZmqBridge(const ZmqBridge&) = delete;
    ZmqBridge& operator=(const ZmqBridge&) = delete;

    bool start();
    void stop();
    bool isRunning() const;

    // True when all three frames were handed to ZeroMQ. A full client queue drops the
    // message at once, unless waitWhenFull allows retrying for that long (replies use it,
    // so a burst of requests from a reading client loses no answer).
    bool sendResponse(const std::string& clientId, std::string payload,
                      std::chrono::milliseconds waitWhenFull = std::chrono::milliseconds(0));

    // Messages to this client lost to its full queue since it was last seen gone.
    uint64_t droppedFrames(const std::string& clientId) const { return drops.total(clientId); }

    void setMessageCallback(MessageCallback callback);
    void setDisconnectCallback(DisconnectCallback callback);

private:
    void run();
    void handleMessage(const std::string& clientId, const std::string& payload);
    // Connection events since the last call; the clients they ended go to `ended`.
    void readConnectionEvents(std::vector<std::string>& ended);
    // `sender`: the client whose message is handled next, empty when none.
    void reportEnded(const std::vector<std::string>& ended, const std::string& sender);
    enum class SendOutcome { Sent, QueueFull, Failed };
    SendOutcome trySend(const std::string& clientId, std::string& payload);

    std::string address;
    int64_t maxMessageBytes;
    std::atomic<bool> running{false};
    std::unique_ptr<std::thread> receiveThread;
    std::mutex socketMutex;
    MessageCallback messageCallback;
    DisconnectCallback disconnectCallback;
    DropCounter drops;
    ClientConnections connections;  // receive thread only
    // Clients reported gone and not heard from since (under socketMutex, the oldest forgotten
    // first): a send that then fails does not report them a second time.
    std::unordered_set<std::string> reportedGone;
    std::deque<std::string> reportedGoneOrder;
    void noteReportedGone(const std::string& clientId);
    std::unique_ptr<ZmqBridgeImpl> impl;
};

}  // namespace wek

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "core/server/client_connections.hpp"
#include "core/server/drop_counter.hpp"
#include "core/server/receiver_handover.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wek {

struct ZmqBridgeImpl;

// Client-facing ROUTER socket: a receive thread hands each (client id, payload) to the
// message callback; any thread may send a reply back by routing id. A second thread stands by
// to take over receiving while a callback that said it may overrun runs long.
class ZmqBridge {
public:
    using MessageCallback = std::function<void(const std::string& clientId, const std::string& payload)>;
    // Told when a send finds the client unreachable, and when the client's connection has
    // certainly ended (it closed its socket or its process ended), whether or not anything is
    // sent to it. Always called on the receiving thread, in order with the messages it hands on:
    // a client's messages read before its end come first, and one read after a failed send
    // (a new connection) means that send's report is not made.
    using DisconnectCallback = std::function<void(const std::string& clientId)>;

    // Throws zmq::error_t when the context or socket cannot be made or configured. A client
    // message larger than maxMessageBytes (0: no limit) makes ZeroMQ drop that connection.
    // Messages of 1 KiB or more wait in a client's queue only while it holds at most
    // maxQueuedBytes of them (0: no limit); further ones are dropped as for a full queue.
    static constexpr uint64_t kDefaultMaxQueuedBytes = uint64_t{64} << 20;
    explicit ZmqBridge(std::string address, uint32_t maxMessageBytes = 16u << 20,
                       uint64_t maxQueuedBytes = kDefaultMaxQueuedBytes);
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

    enum class SendOutcome { Sent, QueueFull, Failed };
    // One attempt that never waits: on QueueFull the payload is left as it was and nothing is
    // counted as dropped, so the caller can hand the reply to a thread that may wait.
    SendOutcome trySendResponse(const std::string& clientId, std::string& payload);

    // Messages to this client lost to its full queue since it was last seen gone.
    uint64_t droppedFrames(const std::string& clientId) const { return drops.total(clientId); }
    // Bytes of this client's messages that ZeroMQ still holds (those of 1 KiB or more).
    uint64_t queuedBytesOf(const std::string& clientId) const;

    void setMessageCallback(MessageCallback callback);
    void setDisconnectCallback(DisconnectCallback callback);

    // From inside the message callback: what follows may take long. If it does, another thread
    // goes on receiving (and calling the callbacks) meanwhile. Does nothing on other threads.
    void mayOverrun() { handover.mayOverrun(); }

private:
    // A receive thread: receives while it holds that turn, else stands by to take it over.
    void threadMain(bool receiving);
    // The receive loop; true when a long callback handed receiving to the other thread.
    bool run();
    void handleMessage(const std::string& clientId, const std::string& payload);
    // Connection events since the last call; the clients they ended go to `ended`.
    void readConnectionEvents(std::vector<std::string>& ended);
    // Receive thread: the clients found gone, each told to the disconnect callback.
    void reportEnded(const std::vector<std::string>& ended);
    void reportGone(const std::string& clientId);
    void reportUnreachable();
    void endIdleUncertain(std::chrono::steady_clock::time_point now, std::vector<std::string>& ended);
    SendOutcome trySend(const std::string& clientId, std::string& payload);

    std::string address;
    int64_t maxMessageBytes;
    uint64_t maxQueuedBytes;
    std::atomic<bool> running{false};
    // Two threads take turns at receiving (see ReceiverHandover).
    ReceiverHandover handover;
    std::vector<std::thread> receiveThreads;
    // Left by a stop inside a long callback; joined once it has returned (destruction, next start).
    std::vector<std::thread> lingering;
    mutable std::mutex socketMutex;
    // Per client (under socketMutex): bytes of its messages that ZeroMQ still holds.
    std::unordered_map<std::string, std::shared_ptr<std::atomic<uint64_t>>> queuedBytes;
    std::shared_ptr<std::atomic<uint64_t>> queuedCounter(const std::string& clientId);
    void forgetQueued(const std::string& clientId);
    // Forgets a gone client's drops, logging their final total.
    void forgetDrops(const std::string& clientId);
    MessageCallback messageCallback;
    DisconnectCallback disconnectCallback;
    DropCounter drops;
    // Which clients can still have a connection (the receiving thread only; its size is read by
    // senders only as a hint).
    ClientConnections connections;
    // Under socketMutex: messages taken so far; clients a send found unreachable, each with the
    // count of messages taken by then; when a send last reached each client.
    uint64_t received = 0;
    // Under socketMutex: the receiving thread found nothing and may be waiting for ZeroMQ's signal.
    bool receiverIdle = false;
    std::unordered_map<std::string, uint64_t> unreachable;
    std::atomic<bool> anyUnreachable{false};  // written under socketMutex; read without it
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> reachedAt;
    // The receiving thread only: the count at each client's latest message.
    std::unordered_map<std::string, uint64_t> heardAt;
    // The receiving thread only: the monitor may hold events its descriptor no longer signals (before
    // the first full read, and after a read that did not reach the end).
    bool monitorUndrained = true;
    std::unique_ptr<ZmqBridgeImpl> impl;
};

}  // namespace wek

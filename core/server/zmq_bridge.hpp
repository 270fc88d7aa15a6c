#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/server/client_connections.hpp"
#include "core/utils/counted_report.hpp"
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

    // True when all three frames were handed to ZeroMQ. A full client queue drops the message
    // at once (counted, and logged at most once a second): for pushes, which must never wait.
    bool sendResponse(const std::string& clientId, std::string payload);
    // A reply: never waits either, but a full client queue holds it (a bounded number per
    // client, sent in order as room comes back), so a reading client that bursts loses no
    // answer and one that does not read holds no thread. False only when it is lost.
    bool sendReply(const std::string& clientId, std::string payload);
    // Replies held for this client.
    std::size_t heldReplies(const std::string& clientId) const;
    // Messages (replies and pushes) dropped for this client because it did not read them, since
    // its connection was first seen; 0 for a client not known.
    uint64_t droppedMessages(const std::string& clientId) const;

    // Messages to this client lost to its full queue since it was last seen gone.
    uint64_t droppedFrames(const std::string& clientId) const;
    // Bytes of this client's messages that ZeroMQ still holds (those of 1 KiB or more).
    uint64_t queuedBytesOf(const std::string& clientId) const;

    // Ends receiving (every message read so far has been handed to the callback) while replies
    // can still be sent; stop then closes the socket.
    void stopReceiving();

    void setMessageCallback(MessageCallback callback);
    void setDisconnectCallback(DisconnectCallback callback);

    // From inside the message callback: what follows may take long. If it does, another thread
    // goes on receiving (and calling the callbacks) meanwhile. Does nothing on other threads.
    void mayOverrun() { handover.mayOverrun(); }

private:
    // A receive thread: receives while it holds that turn, else stands by to take it over.
    void threadMain(bool receiver);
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
    enum class SendOutcome { Sent, QueueFull, Failed };
    // Under socketMutex: one attempt that never waits; on QueueFull the payload is left as it was.
    SendOutcome trySend(const std::string& clientId, std::string& payload);
    // Under socketMutex: sends what is held while room lasts; true when any went.
    bool sendHeld();
    // Under socketMutex: counts a message lost to a full queue, logging at most once a second.
    void countDrop(const std::string& clientId);

    // What the bridge knows of one client, from its first message (or send) until it is found
    // gone; everything goes with it then.
    struct Peer {
        // Bytes of its messages that ZeroMQ still holds (shared with the messages themselves).
        std::shared_ptr<std::atomic<uint64_t>> queued = std::make_shared<std::atomic<uint64_t>>(0);
        // The count of messages taken at its latest message (receiving thread).
        uint64_t heardAt = 0;
        // When a send last reached it.
        std::optional<std::chrono::steady_clock::time_point> reachedAt;
        // A send found it unreachable, with the count of messages taken by then.
        std::optional<uint64_t> unreachableAsOf;
        // Replies waiting for room in its queue, and their bytes.
        std::deque<std::string> held;
        uint64_t heldBytes = 0;
        // Messages lost to its full queue.
        CountedReport drops;
    };

    std::string address;
    int64_t maxMessageBytes;
    uint64_t maxQueuedBytes;
    std::atomic<bool> running{false};
    std::atomic<bool> receiving{false};
    // Two threads take turns at receiving (see ReceiverHandover).
    ReceiverHandover handover;
    std::vector<std::thread> receiveThreads;
    // Left by a stop inside a long callback; joined once it has returned (destruction, next start).
    std::vector<std::thread> lingering;
    mutable std::mutex socketMutex;
    // Under socketMutex.
    std::unordered_map<std::string, Peer> peers;
    Peer& peer(const std::string& clientId);
    MessageCallback messageCallback;
    DisconnectCallback disconnectCallback;
    // Which clients can still have a connection (the receiving thread only).
    ClientConnections connections;
    // Under socketMutex: messages taken so far.
    uint64_t received = 0;
    // Under socketMutex: the receiving thread found nothing and may be waiting for ZeroMQ's signal.
    bool receiverIdle = false;
    // Under socketMutex: sends made while the receiver was idle, since its latest receive; and
    // whether it now looks at the socket again soon without waiting for a signal (sends came
    // fast, so that costs less than a look after each of them).
    unsigned sendsWhileIdle = 0;
    bool receiverPolling = false;
    // Under socketMutex: when the latest count of those sends (for the waking) began.
    std::chrono::steady_clock::time_point idleSendsSince{};
    std::atomic<bool> anyUnreachable{false};  // written under socketMutex; read without it
    // Under socketMutex: the clients with replies held; their count is read without it.
    std::unordered_set<std::string> holding;
    std::atomic<std::size_t> peersHolding{0};
    // The receiving thread: how long it waits before looking for room again (longer while none
    // comes, so a client that never reads costs little).
    int heldRetryMs = 1;
    // Sends that found a client unreachable: one line a second.
    CountedReport unreachableSends;
    // The receiving thread only: the monitor may hold events its descriptor no longer signals (before
    // the first full read, and after a read that did not reach the end).
    bool monitorUndrained = true;
    std::unique_ptr<ZmqBridgeImpl> impl;
};

}  // namespace wek

#include "core/server/zmq_bridge.hpp"

#include "core/utils/client_id.hpp"
#include "core/utils/ipc_socket.hpp"
#include "core/utils/logger.hpp"
#include "core/utils/router_frames.hpp"
#include "core/utils/wake_pipe.hpp"

#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <zmq.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define WEK_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WEK_TSAN_HANDOFF 1
#endif
#endif
#ifdef WEK_TSAN_HANDOFF
#include <sanitizer/tsan_interface.h>
#endif

namespace wek {

namespace logger = utils::logger;

struct ZmqBridgeImpl {
    zmq::context_t context{1, 1023};
    zmq::socket_t socket;
    // ZeroMQ's notification descriptor of the bound socket; the receive thread waits on it
    // (outside the socket mutex) instead of sleeping blindly while idle.
    zmq::fd_t notifyFd = -1;
    // Wakes the receive thread: on stop, and when a sender's socket calls took the signal
    // of a message that is now waiting (ZeroMQ signals its descriptor only once).
    utils::WakePipe wakeup;
    utils::IpcSocketFile socketFile;  // removed again on stop
    // The ROUTER socket's monitor: accept and disconnect events with the connection's
    // descriptor. Read by the receive thread alone.
    zmq::socket_t monitor;
    zmq::fd_t monitorFd = -1;
    unsigned monitorCount = 0;  // a fresh inproc name for each start
};

namespace {

// Payloads at least this long are handed to ZeroMQ without copying.
constexpr std::size_t kZeroCopyThreshold = 1024;
// Outbound messages queued per client before further ones are dropped (and the bytes: see
// the constructor).
constexpr int kClientQueueMessages = 1000;
// Replies held per client while its queue is full; beyond them (or beyond the byte bound) a
// reply is lost, counted like a dropped push.
constexpr std::size_t kHeldRepliesPerClient = 4096;
// While replies are held, the receive loop looks for room this often, and up to the longer
// period while none comes.
constexpr int kHeldRetryMs = 1;
constexpr int kHeldRetryMaxMs = 64;
// Pause after a receive error before the next attempt.
constexpr int kIdleWaitMs = 1;
// Longest idle wait: ZeroMQ's descriptor and the wake-up end it as soon as anything happens;
// this bound only limits how long a lost signal could go unnoticed.
constexpr int kIdlePollMs = 1000;
// Sends at least this many in one idle wait of the receiver: it waits at most kBusyPoll next,
// and the sends meanwhile need not look for a request whose signal they took (a request then
// waits at most that long). As many as kWakeToPollSends at that rate in a longer wait wake it
// to do so. Below the rate a look after each send costs less than the receiver's wake-ups.
constexpr unsigned kBusySends = 4;
constexpr auto kBusyPoll = std::chrono::microseconds(250);
constexpr unsigned kWakeToPollSends = 64;
constexpr auto kWakeToPollWithin = kBusyPoll * (kWakeToPollSends / kBusySends);
// How long the answers queued when the bridge stops (the "Server shutting down" ones among
// them) may still take to be written; a client that does not read can hold the exit this long.
constexpr int kStopLingerMs = 2000;
// A client whose connection cannot be told from another's is ended after this long without a
// message from it or a send that reached it.
constexpr auto kUncertainIdle = std::chrono::seconds(30);
constexpr auto kIdleCheckPeriod = std::chrono::seconds(1);

// ZeroMQ numbers the routing ids it generates for anonymous clients from rand(), and aborts
// when a generated one is already taken by a client that announced it. Unseeded, the sequence
// is the same in every run (the first id is 00 6b 8b 45 67), so any local process could take
// the next one; a seed nobody can read makes the next generated id unguessable.
void seedGeneratedRoutingIds() {
    static std::once_flag once;
    std::call_once(once, [] {
        unsigned int seed = 0;
        if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
            seed = static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   static_cast<unsigned int>(::getpid());
        }
        std::srand(seed);
    });
}

zmq::socket_t makeRouter(zmq::context_t& context) {
    seedGeneratedRoutingIds();
    return zmq::socket_t(context, zmq::socket_type::router);
}

void configureRouter(zmq::socket_t& socket, int64_t maxMessageBytes) {
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::maxmsgsize, maxMessageBytes);
    socket.set(zmq::sockopt::rcvtimeo, 100);
    socket.set(zmq::sockopt::router_mandatory, 1);
    // Room for ordinary scheduling hiccups of a reading client at stream rates (kHz); a
    // client that stops reading still loses what does not fit instead of holding us up.
    socket.set(zmq::sockopt::sndhwm, kClientQueueMessages);
    socket.set(zmq::sockopt::rcvhwm, 10);
}

// Watches the socket's connections; without it a gone client is noticed only by a failed send.
void startMonitor(ZmqBridgeImpl& impl, const void* owner) {
    const std::string endpoint = "inproc://wek-bridge-monitor-" +
                                 std::to_string(reinterpret_cast<std::uintptr_t>(owner)) + "-" +
                                 std::to_string(++impl.monitorCount);
    try {
        constexpr int kEvents = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED;
        if (zmq_socket_monitor(impl.socket.handle(), endpoint.c_str(), kEvents) != 0) throw zmq::error_t();
        impl.monitor = zmq::socket_t(impl.context, zmq::socket_type::pair);
        impl.monitor.set(zmq::sockopt::linger, 0);
        // No limit: a full monitor queue would stall ZeroMQ's I/O thread, which sends the events.
        impl.monitor.set(zmq::sockopt::rcvhwm, 0);
        impl.monitor.connect(endpoint);
        impl.monitorFd = impl.monitor.get(zmq::sockopt::fd);
    } catch (const zmq::error_t& e) {
        logger::warn("Client connection monitor unavailable ({}): a gone client is noticed only when a send "
                     "to it fails",
                     e.what());
        zmq_socket_monitor(impl.socket.handle(), nullptr, 0);
        if (impl.monitor.handle() != nullptr) impl.monitor.close();
        impl.monitorFd = -1;
    }
}

void stopMonitor(ZmqBridgeImpl& impl) {
    if (impl.monitor.handle() == nullptr) return;
    zmq_socket_monitor(impl.socket.handle(), nullptr, 0);
    impl.monitor.close();
    impl.monitorFd = -1;
}

// The descriptor of the connection a message came on, -1 when unknown. Not from the routing-id
// frame: when a socket call prefetches a message, ZeroMQ rebuilds that frame without one.
int sourceDescriptor(std::vector<zmq::message_t>& frames) {
    for (std::size_t i = frames.size(); i-- > 0;) {
        const int fd = zmq_msg_get(frames[i].handle(), ZMQ_SRCFD);
        if (fd >= 0) return fd;
    }
    return -1;
}

// A payload handed to ZeroMQ without copying; its bytes count as queued for its client until
// ZeroMQ lets it go.
struct QueuedPayload {
    std::string bytes;
    std::shared_ptr<std::atomic<uint64_t>> queued;
    QueuedPayload(std::string payload, std::shared_ptr<std::atomic<uint64_t>> counter)
        : bytes(std::move(payload)), queued(std::move(counter)) {
        queued->fetch_add(bytes.size());
    }
    ~QueuedPayload() { queued->fetch_sub(bytes.size()); }
    QueuedPayload(const QueuedPayload&) = delete;
    QueuedPayload& operator=(const QueuedPayload&) = delete;
};

// ZeroMQ frees a zero-copy payload on its I/O thread once written. Its queues are invisible to
// ThreadSanitizer (libzmq is not instrumented), so the hand-off is stated here: everything this
// thread did to the payload happens before the free, and a real race on it is still reported.
zmq::message_t payloadMessage(std::string payload, std::shared_ptr<std::atomic<uint64_t>> queued) {
    if (payload.size() < kZeroCopyThreshold) return zmq::message_t(payload.data(), payload.size());
    auto* owned = new QueuedPayload(std::move(payload), std::move(queued));
    zmq::message_t message(
        owned->bytes.data(), owned->bytes.size(),
        [](void*, void* hint) {
#ifdef WEK_TSAN_HANDOFF
            __tsan_acquire(hint);
#endif
            delete static_cast<QueuedPayload*>(hint);
        },
        owned);
#ifdef WEK_TSAN_HANDOFF
    __tsan_release(owned);  // after our last look at it
#endif
    return message;
}

}  // namespace

ZmqBridge::ZmqBridge(std::string address, uint32_t maxMessageBytes, uint64_t maxQueuedBytes)
    : address(std::move(address)),
      maxMessageBytes(maxMessageBytes == 0 ? -1 : static_cast<int64_t>(maxMessageBytes)),
      maxQueuedBytes(maxQueuedBytes),
      impl(std::make_unique<ZmqBridgeImpl>()) {
    impl->socket = makeRouter(impl->context);
    configureRouter(impl->socket, this->maxMessageBytes);
}

ZmqBridge::~ZmqBridge() {
    stop();
    for (auto& thread : lingering) thread.join();
    if (impl->socket.handle() != nullptr) impl->socket.close();
    impl->context.close();  // retries while interrupted (EINTR)
}

bool ZmqBridge::start() {
    if (running) {
        logger::warn("ZMQ bridge already running");
        return true;
    }
    std::string bound = address;
    try {
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            if (impl->socket.handle() == nullptr) {
                impl->socket = makeRouter(impl->context);
                configureRouter(impl->socket, maxMessageBytes);
            }
            // Owner-only before any client can connect; a mode that cannot be set fails the start.
            impl->socketFile = utils::bindOwnerOnly(impl->socket, address);
            // What clients reach: the port chosen for "tcp://HOST:*", the file for "ipc://*".
            bound = impl->socket.get(zmq::sockopt::last_endpoint);
            impl->notifyFd = impl->socket.get(zmq::sockopt::fd);
            startMonitor(*impl, this);
            monitorUndrained = true;
            receiverIdle = false;
        }
        logger::info("ZMQ bridge bound to {}", bound);
        // A thread a stop left in a long callback is out of it by now (its owner waited for that).
        for (auto& thread : lingering) thread.join();
        lingering.clear();
        handover.restart();
        running = true;
        receiving = true;
        logger::debug("ZMQ bridge thread started");
        try {
            receiveThreads.emplace_back(&ZmqBridge::threadMain, this, true);
            receiveThreads.emplace_back(&ZmqBridge::threadMain, this, false);
        } catch (...) {
            // Out of threads: the one that started ends again before the start fails.
            running = false;
            receiving = false;
            handover.stop();
            impl->wakeup.wake();
            for (auto& thread : receiveThreads) thread.join();
            receiveThreads.clear();
            throw;
        }
        return true;
    } catch (const zmq::error_t& e) {
        logger::error("ZMQ bind failed: {} (error code: {})", e.what(), e.num());
        logger::error("Tip: Check if the address is valid and you have permission to bind to it");
        logger::error("Tip: Try a loopback TCP endpoint instead, for example --zmq-address tcp://127.0.0.1:5555");
    } catch (const std::exception& e) {
        logger::error("ZMQ bind exception: {}", e.what());
    } catch (...) {
        logger::error("ZMQ bind failed with unknown error");
        logger::error("Tip: This might be a macOS permission issue. Try running with:");
        logger::error("  WEK_ENABLE_LOGGING=1 wek-interface-server (logging is on by default; =0 would hide the cause)");
    }
    running = false;
    return false;
}

void ZmqBridge::stopReceiving() {
    if (!receiving.exchange(false)) return;
    handover.stop();
    impl->wakeup.wake();
    // A thread inside a long callback is not waited for here: it leaves the socket alone from now
    // on, and its owner decides how long to wait for what it runs.
    for (auto& thread : receiveThreads) {
        if (handover.inLongCallback(thread.get_id())) {
            lingering.push_back(std::move(thread));
        } else {
            thread.join();
        }
    }
    receiveThreads.clear();
    logger::info("ZMQ bridge thread stopped");
}

void ZmqBridge::stop() {
    stopReceiving();
    if (!running.exchange(false)) return;
    connections.clear();
    std::size_t lostHeld = 0;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        sendHeld();  // a last chance for what waits for room
        for (auto& [id, p] : peers) {
            lostHeld += p.held.size();
            const uint64_t lost = p.drops.total() + p.held.size();
            if (lost != 0) logger::warn("Client {}: {} message(s) dropped in all", utils::clientLogKey(id), lost);
        }
        peers.clear();
        holding.clear();
        peersHolding = 0;
        anyUnreachable = false;
        stopMonitor(*impl);
        // Linger 0 would drop answers ZeroMQ has taken but not yet written.
        impl->socket.set(zmq::sockopt::linger, kStopLingerMs);
        impl->socket.close();
        impl->socketFile.remove();
        impl->notifyFd = -1;
    }
    if (lostHeld != 0) logger::warn("{} repl(ies) still waiting for room were not sent", lostHeld);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logger::info("ZMQ bridge stopped");
}

bool ZmqBridge::isRunning() const { return running; }

void ZmqBridge::setMessageCallback(MessageCallback callback) {
    std::lock_guard<std::mutex> lock(socketMutex);
    messageCallback = std::move(callback);
}

void ZmqBridge::setDisconnectCallback(DisconnectCallback callback) {
    std::lock_guard<std::mutex> lock(socketMutex);
    disconnectCallback = std::move(callback);
}

void ZmqBridge::threadMain(bool receiver) {
    std::vector<std::string> ended;
    for (;;) {
        if (!receiver) {
            if (!handover.standBy(ended)) return;
            // The relieved callback's message is handed on: what was due after it comes now.
            reportEnded(ended);
            ended.clear();
        }
        if (!run()) return;
        receiver = false;
    }
}

bool ZmqBridge::run() {
    // Waits until ZeroMQ signals activity on the socket or a sender or stop wakes us; true when
    // the monitor has events waiting. The descriptors are only polled at the OS level; the
    // socket is touched under the mutex alone.
    const auto idleWait = [this](bool polling) {
        pollfd entries[3] = {{impl->notifyFd, POLLIN, 0}, {impl->wakeup.readFd(), POLLIN, 0}, {impl->monitorFd, POLLIN, 0}};
        if (entries[0].fd < 0 || !receiving) return false;
        using std::chrono::microseconds;
        using std::chrono::milliseconds;
        microseconds wait = milliseconds(peersHolding != 0 ? heldRetryMs : kIdlePollMs);
        if (polling) wait = std::min(wait, kBusyPoll);
        const timespec timeout{static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000};
        if (::ppoll(entries, entries[2].fd < 0 ? 2 : 3, &timeout, nullptr) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
            return false;
        }
        if (entries[1].revents & POLLIN) impl->wakeup.drain();
        return entries[2].fd >= 0 && (entries[2].revents & POLLIN) != 0;
    };
    utils::RouterFrames message;
    std::vector<zmq::message_t>& frames = message.frames;
    std::vector<std::string> ended;
    auto nextIdleCheck = std::chrono::steady_clock::now() + kIdleCheckPeriod;
    while (receiving) {
        frames.clear();
        ended.clear();
        try {
            // Before the next message: a client a send found gone ends unless heard from since.
            reportUnreachable();
            uint64_t sequence = 0;
            bool polling = false;
            {
                std::lock_guard<std::mutex> lock(socketMutex);
                receiverIdle = false;
                // Room for held replies: looked for again at once while it comes, less often while not.
                if (peersHolding != 0) heldRetryMs = sendHeld() ? kHeldRetryMs : std::min(heldRetryMs * 2, kHeldRetryMaxMs);
                utils::receiveRouterFrames(impl->socket, message);
                if (message.complete()) {
                    sequence = ++received;
                    peer(frames[0].to_string()).heardAt = sequence;
                }
                // From this receive that found nothing until the next attempt, a sender's socket
                // calls may take the signal of a request that comes meanwhile: it then wakes us.
                receiverIdle = frames.empty();
                receiverPolling = polling = receiverIdle && sendsWhileIdle >= kBusySends;
                sendsWhileIdle = 0;
            }
            // After the receive: the events of the connection this message came on are then
            // all waiting (ZeroMQ reports an accept before it reads from the connection).
            if (!frames.empty()) readConnectionEvents(ended);
            if (const auto now = std::chrono::steady_clock::now(); now >= nextIdleCheck) {
                endIdleUncertain(now, ended);
                nextIdleCheck = now + kIdleCheckPeriod;
            }
            if (!message.complete()) {  // nothing waiting, or a lone routing id
                if (frames.empty() && idleWait(polling)) readConnectionEvents(ended);
                reportEnded(ended);
                continue;
            }
            std::string clientId = frames[0].to_string();
            const int sourceFd = sourceDescriptor(frames);
            if (sourceFd >= 0 && impl->monitor.handle() != nullptr) {
                for (auto& id : connections.message(sourceFd, clientId)) ended.push_back(std::move(id));
            }
            std::string payload = message.body().to_string();
            frames.clear();
            // No yield after it: the worker it woke runs elsewhere, and a yield here cost a
            // context switch per request whenever that worker was still runnable.
            const uint64_t callback = handover.begin(ended);
            try {
                handleMessage(clientId, payload);
            } catch (const std::exception& e) {
                logger::error("ZMQ bridge exception: {}", e.what());
            } catch (...) {
                logger::error("ZMQ bridge exception: {}", "unknown exception");
            }
            // Relieved (or stopped) meanwhile: the other thread receives, and made the reports.
            if (!handover.end(callback, ended)) return true;
            // After the message: one read after its connection closed ends its client behind it.
            reportEnded(ended);
        } catch (const zmq::error_t& e) {
            if (e.num() != EAGAIN && e.num() != ETERM)
                logger::error("ZMQ receive error: {} (code: {})", e.what(), e.num());
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
        } catch (const std::exception& e) {
            logger::error("ZMQ bridge exception: {}", e.what());
        } catch (...) {
            logger::error("ZMQ bridge exception: {}", "unknown exception");
        }
    }
    return false;
}

void ZmqBridge::readConnectionEvents(std::vector<std::string>& ended) {
    if (impl->monitor.handle() == nullptr) return;
    // Once drained, the monitor's descriptor signals the next event (ZeroMQ signals a reader
    // that found its queue empty), so an unreadable one means nothing waits.
    if (!monitorUndrained) {
        pollfd entry{impl->monitorFd, POLLIN, 0};
        if (::poll(&entry, 1, 0) == 0) return;
    }
    monitorUndrained = true;  // until a receive finds it empty
    for (;;) {
        zmq::message_t event;
        if (!impl->monitor.recv(event, zmq::recv_flags::dontwait)) {
            monitorUndrained = false;
            return;
        }
        // [event (16 bits), value (32 bits)][endpoint]: the value is the connection's descriptor.
        bool more = event.more();
        while (more) {
            zmq::message_t rest;
            if (!impl->monitor.recv(rest, zmq::recv_flags::dontwait)) break;
            more = rest.more();
        }
        if (event.size() < sizeof(uint16_t) + sizeof(uint32_t)) continue;
        uint16_t kind = 0;
        uint32_t value = 0;
        std::memcpy(&kind, event.data(), sizeof kind);
        std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof kind, sizeof value);
        const int fd = static_cast<int>(value);
        std::vector<std::string> gone;
        if (kind == ZMQ_EVENT_ACCEPTED) {
            gone = connections.accepted(fd);
        } else if (kind == ZMQ_EVENT_DISCONNECTED) {
            gone = connections.disconnected(fd);
        }
        for (auto& id : gone) ended.push_back(std::move(id));
    }
}

void ZmqBridge::reportEnded(const std::vector<std::string>& ended) {
    if (ended.empty()) return;
    for (const auto& id : ended) {
        logger::debug("Client {} disconnected (connection closed), will trigger cleanup", utils::clientLogKey(id));
        reportGone(id);
    }
}

void ZmqBridge::reportGone(const std::string& clientId) {
    DisconnectCallback onGone;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (const auto it = peers.find(clientId); it != peers.end()) {
            const uint64_t lost = it->second.drops.total() + it->second.held.size();
            if (lost != 0) logger::warn("Client {} is gone: {} message(s) dropped in all", utils::clientLogKey(clientId), lost);
            peers.erase(it);
            holding.erase(clientId);
            peersHolding = holding.size();
        }
        onGone = disconnectCallback;
    }
    if (onGone) onGone(clientId);
}

void ZmqBridge::reportUnreachable() {
    if (!anyUnreachable) return;  // without the socket mutex, which every sender takes
    std::vector<std::string> found;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        anyUnreachable = false;
        for (auto& [id, p] : peers) {
            if (!p.unreachableAsOf) continue;
            // A message read after the failed send came on a connection ZeroMQ let in later.
            if (p.heardAt <= *p.unreachableAsOf) found.push_back(id);
            p.unreachableAsOf.reset();
        }
    }
    for (const auto& id : found) {
        connections.forget(id);
        reportGone(id);
    }
}

void ZmqBridge::endIdleUncertain(std::chrono::steady_clock::time_point now, std::vector<std::string>& ended) {
    std::lock_guard<std::mutex> lock(socketMutex);
    for (auto& id : connections.idle(now - kUncertainIdle, [this](const std::string& id, auto heard) {
             const auto it = peers.find(id);
             return it != peers.end() && it->second.reachedAt && *it->second.reachedAt >= heard;
         })) {
        ended.push_back(std::move(id));
    }
}

ZmqBridge::Peer& ZmqBridge::peer(const std::string& clientId) { return peers[clientId]; }

uint64_t ZmqBridge::droppedFrames(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(socketMutex);
    const auto it = peers.find(clientId);
    return it == peers.end() ? 0 : it->second.drops.total();
}

uint64_t ZmqBridge::queuedBytesOf(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(socketMutex);
    const auto it = peers.find(clientId);
    return it == peers.end() ? 0 : it->second.queued->load();
}

std::size_t ZmqBridge::heldReplies(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(socketMutex);
    const auto it = peers.find(clientId);
    return it == peers.end() ? 0 : it->second.held.size();
}

uint64_t ZmqBridge::droppedMessages(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(socketMutex);
    const auto it = peers.find(clientId);
    return it == peers.end() ? 0 : it->second.drops.total();
}

void ZmqBridge::handleMessage(const std::string& clientId, const std::string& payload) {
    const auto shownId = utils::clientLogKey(clientId);
    logger::debug("📥 ZMQ bridge received message from client {}: {}", shownId, payload);
    if (messageCallback) {
        logger::debug("Calling message callback for client {}", shownId);
        messageCallback(clientId, payload);
    } else {
        logger::warn("No message callback registered!");
    }
}

bool ZmqBridge::sendResponse(const std::string& clientId, std::string payload) {
    if (!running) {
        logger::error("Cannot send response: ZMQ bridge not running");
        return false;
    }
    std::lock_guard<std::mutex> lock(socketMutex);
    const SendOutcome outcome = trySend(clientId, payload);
    if (outcome == SendOutcome::QueueFull) countDrop(clientId);
    return outcome == SendOutcome::Sent;
}

bool ZmqBridge::sendReply(const std::string& clientId, std::string payload) {
    if (!running) {
        logger::error("Cannot send response: ZMQ bridge not running");
        return false;
    }
    std::lock_guard<std::mutex> lock(socketMutex);
    const auto it = peers.find(clientId);
    // Behind what is held already, so its replies keep their order.
    if (it == peers.end() || it->second.held.empty()) {
        const SendOutcome outcome = trySend(clientId, payload);
        if (outcome != SendOutcome::QueueFull) return outcome == SendOutcome::Sent;
    }
    Peer& p = peer(clientId);
    const bool withinBytes = p.held.empty() || maxQueuedBytes == 0 || p.heldBytes + payload.size() <= maxQueuedBytes;
    if (p.held.size() >= kHeldRepliesPerClient || !withinBytes) {
        countDrop(clientId);
        return false;
    }
    holding.insert(clientId);
    peersHolding = holding.size();
    p.heldBytes += payload.size();
    p.held.push_back(std::move(payload));
    if (!receiving) sendHeld();  // no receive loop to look for room: the stop's last answers
    impl->wakeup.wake();  // the receive loop now looks for room
    return true;
}

bool ZmqBridge::sendHeld() {
    bool progress = false;
    for (auto it = holding.begin(); it != holding.end();) {
        const auto found = peers.find(*it);
        if (found == peers.end()) {
            it = holding.erase(it);
            continue;
        }
        Peer& p = found->second;
        while (!p.held.empty()) {
            const std::size_t size = p.held.front().size();
            const SendOutcome outcome = trySend(*it, p.held.front());
            if (outcome == SendOutcome::QueueFull) break;
            if (outcome == SendOutcome::Failed) countDrop(*it);
            p.heldBytes -= size;
            p.held.pop_front();
            progress = true;
        }
        it = p.held.empty() ? holding.erase(it) : std::next(it);
    }
    peersHolding = holding.size();
    return progress;
}

void ZmqBridge::countDrop(const std::string& clientId) {
    if (const auto n = peer(clientId).drops.count())
        logger::warn("Client {} is not reading: dropped {} message(s), {} in all", utils::clientLogKey(clientId), *n,
                     peer(clientId).drops.total());
}

ZmqBridge::SendOutcome ZmqBridge::trySend(const std::string& clientId, std::string& payload) {
    bool clientGone = false;
    SendOutcome outcome = SendOutcome::Failed;
    {
        if (impl->socket.handle() == nullptr) return SendOutcome::Failed;
        // Bytes of a client that does not read: held like a full count, until ZeroMQ lets some go.
        // A message larger than the bound alone goes when none of the client's bytes are queued.
        std::shared_ptr<std::atomic<uint64_t>> queued;
        if (payload.size() >= kZeroCopyThreshold) {
            queued = peer(clientId).queued;
            const uint64_t already = queued->load();
            if (maxQueuedBytes != 0 && already != 0 && already + payload.size() > maxQueuedBytes)
                return SendOutcome::QueueFull;
        }
        const auto shownId = utils::clientLogKey(clientId);
        logger::debug("📤 Sending ZMQ response: clientId={}, messageSize={}", shownId, payload.size());
        // Every frame without waiting: a client that stops reading must not block the
        // sender with the socket mutex held. Only the first frame can hit a full queue.
        constexpr auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
        try {
            zmq::message_t routing(clientId.data(), clientId.size());
            bool admitted = impl->socket.send(routing, more).has_value();
            if (!admitted) {
                // ZeroMQ may not yet have taken in the client's latest read count (a command
                // it processes now and then): reading the events makes it do so, so the queue of
                // a client that reads every reply is not taken for full.
                (void)impl->socket.get(zmq::sockopt::events);
                admitted = impl->socket.send(routing, more).has_value();
            }
            if (!admitted) {
                outcome = SendOutcome::QueueFull;
            } else if (impl->socket.send(zmq::message_t(), more) &&
                       impl->socket.send(payloadMessage(std::move(payload), std::move(queued)),
                                         zmq::send_flags::dontwait)) {
                logger::debug("✅ ZMQ response sent successfully to client {}", shownId);
                outcome = SendOutcome::Sent;
                peer(clientId).reachedAt = std::chrono::steady_clock::now();
            }
        } catch (const zmq::error_t& e) {
            if (e.num() == EHOSTUNREACH) {
                if (const auto n = unreachableSends.count()) {
                    if (*n > 1) {
                        logger::info("Client {} disconnected (EHOSTUNREACH), will trigger cleanup ({} such sends "
                                     "since the last line)",
                                     shownId, *n);
                    } else {
                        logger::info("Client {} disconnected (EHOSTUNREACH), will trigger cleanup", shownId);
                    }
                }
                // Ended by the receive thread, in order with the messages it hands on.
                std::optional<uint64_t>& asOf = peer(clientId).unreachableAsOf;
                asOf = std::max(asOf.value_or(0), received);
                anyUnreachable = true;
                clientGone = true;
            } else {
                logger::error("ZMQ send error: {} (code: {})", e.what(), e.num());
            }
        } catch (const std::exception& e) {
            logger::error("ZMQ send error: {} (code: {})", e.what(), -1);
        }
        // Our socket calls may have taken the signal of a request that arrived meanwhile. That
        // matters only while the receive thread waits on that signal: otherwise its next
        // receive, after these calls, finds the request anyway. While sends come fast it looks
        // again within kBusyPoll by itself; else one look at the events here (a system call).
        if (clientGone) {
            impl->wakeup.wake();
        } else if (receiverIdle && !receiverPolling) {
            const unsigned sends = ++sendsWhileIdle;
            bool fast = false;
            if (sends == 1 || sends == kWakeToPollSends) {
                const auto now = std::chrono::steady_clock::now();
                fast = sends == kWakeToPollSends && now - idleSendsSince < kWakeToPollWithin;
                if (sends == 1 || !fast) {
                    idleSendsSince = now;  // the count starts again from here
                    sendsWhileIdle = 1;
                }
            }
            if (fast) {
                impl->wakeup.wake();  // it receives now, and then polls while the sends go on
            } else {
                try {
                    if (impl->socket.get(zmq::sockopt::events) & ZMQ_POLLIN) impl->wakeup.wake();
                } catch (const zmq::error_t&) {
                    impl->wakeup.wake();
                }
            }
        } else if (receiverIdle) {
            ++sendsWhileIdle;
        }
    }
    return outcome;
}

}  // namespace wek

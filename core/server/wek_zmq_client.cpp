/*
 * Matches requests to replies and fans notifications out to callbacks over a single ZeroMQ DEALER
 * socket. The caller's thread writes to the socket while a receive thread polls it, so both take
 * socketMutex for every use. sendLogical files a promise under a fresh transaction id and waits on
 * its future; receiveLoop hands incoming text to handleMessage, which either completes that
 * promise or runs the callbacks registered for the feature and operation. connect must come before
 * requests and subscriptions, and disconnect completes the requests still waiting before it joins
 * the receive thread.
 */
#include "core/server/wek_zmq_client.hpp"

#include "core/server/stream_decoder.hpp"
#include "core/utils/dealer_request.hpp"
#include "core/utils/json_limits.hpp"
#include "wek_stream.pb.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace wek::utils {

namespace {

// Wall-clock time can jump backwards when the system clock is set, so it serves only to build ids
// here; deadlines use steady_clock.
int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Logging must never take a client call down, even with spdlog's registry emptied.
std::shared_ptr<spdlog::logger> defaultLogger() {
    auto logger = spdlog::default_logger();
    // A spdlog logger built from a name alone has no sinks, so it swallows its messages and
    // callers need no null check.
    return logger ? logger : std::make_shared<spdlog::logger>("WekZmqClient-null");
}

// Prefers a logger registered as "WekZmqClient" and looks it up on each call, so one registered
// later is picked up by the next request. The receive thread asks once, when it starts.
std::shared_ptr<spdlog::logger> transportLogger() {
    auto logger = spdlog::get("WekZmqClient");
    return logger ? logger : defaultLogger();
}

// Two clients made on one thread within one millisecond would otherwise share a routing
// id, and the server's ROUTER refuses the second connection.
int64_t uniqueRoutingMillis() {
    // Shared by every client in the process, not held per client, because the clash is between
    // clients.
    static std::atomic<int64_t> last{0};
    int64_t now = systemMillis();
    int64_t prev = last.load();
    while (true) {
        // Strictly increasing even when the clock stands still or steps back: with last at 1000
        // and now at 1000 the pick is 1001, and another call in the same millisecond gets 1002.
        const int64_t pick = now > prev ? now : prev + 1;
        // A failed exchange loads the current value into prev, so the next round picks above
        // whatever another thread has just stored.
        if (last.compare_exchange_weak(prev, pick)) return pick;
    }
}

// Strict on purpose of type: only a JSON boolean true counts. A missing field, the number 1 or the
// string "true" is a failure, and a non-object reply is rejected before find is used.
bool replySucceeded(const nlohmann::json& reply) {
    if (!reply.is_object()) return false;
    auto it = reply.find("success");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

bool sameKey(const std::pair<std::string, std::string>& key, const std::string& feature, const std::string& operation) {
    return key.first == feature && key.second == operation;
}

}  // namespace

// Only stores the settings and creates a ZeroMQ context with one I/O thread and room for 1023
// sockets; nothing is connected until connect is called.
WekZmqClient::WekZmqClient(std::string endpoint_, int32_t timeoutMs_)
    : endpoint(std::move(endpoint_)), timeoutMs(timeoutMs_), context(1, 1023) {}

// disconnect returns at once for a client that is not connected, so the tables and the socket are
// cleared here again; after a full disconnect these steps find nothing left. The socket must be
// closed before the context, because closing a context blocks while sockets in it are open.
WekZmqClient::~WekZmqClient() {
    disconnect();
    {
        std::lock_guard<std::mutex> lock(subscriptionMutex);
        subscriptions.clear();
        jsonCallbacks.clear();
        protobufCallbacks.clear();
        serverSubscriptionIds.clear();
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (socket) {
            socket->close();
            socket.reset();
        }
    }
    context.close();  // retries while interrupted
}

// Joins the time and a per-client counter in hex: millisecond 255 with counter 10 gives "ff-a".
// The counter keeps ids distinct within a millisecond. Local subscription ids come from here as
// well.
std::string WekZmqClient::generateTransactionId() {
    const uint64_t n = transactionCounter.fetch_add(1);
    return fmt::format("{:x}-{:x}", static_cast<uint64_t>(systemMillis()), n);
}

bool WekZmqClient::connect() {
    if (connected) {
        defaultLogger()->warn("WekZmqClient: Already connected");
        return true;
    }
    try {
        std::ostringstream routingId;
        // The thread id and the process-wide unique time together form the name under which the
        // server's ROUTER addresses this client.
        routingId << "client_" << std::this_thread::get_id() << "_" << uniqueRoutingMillis();
        // A send that cannot be queued (server gone, queue full) fails instead of hanging.
        auto fresh = std::make_unique<zmq::socket_t>(wek::utils::connectDealer(
            context, endpoint, 0, std::max<int32_t>(timeoutMs, 0), routingId.str()));
        {
            // The socket is built in a local first and published under the lock, so a failed
            // connect leaves the member untouched.
            std::lock_guard<std::mutex> lock(socketMutex);
            socket = std::move(fresh);
        }
        // Both flags must be set before the thread starts, since receiveLoop tests them on entry
        // and would otherwise end at once.
        connected = true;
        running = true;
        loopReady = false;
        receiveThread = std::thread(&WekZmqClient::receiveLoop, this);
        const auto started = std::chrono::steady_clock::now();
        // Gives the receive thread up to 500 ms to report that it runs. The wait is only a
        // courtesy: when it expires, connect still succeeds, and a reply arriving early stays
        // queued in the socket.
        while (!loopReady && std::chrono::steady_clock::now() - started < std::chrono::milliseconds(500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        defaultLogger()->debug("WekZmqClient: Connected to bridge at {}", endpoint);
        return true;
    } catch (const zmq::error_t& e) {
        defaultLogger()->error("WekZmqClient: Failed to connect: {} (code: {})", e.what(), e.num());
        connected = false;
        running = false;
        return false;
    }
}

// The order matters. Clearing running first turns new requests away and ends the loop, then
// waiting callers are released, then the thread is joined, and only then is the socket closed.
// connected is cleared last, and a later call returns at the first check.
void WekZmqClient::disconnect() {
    if (!connected) return;
    running = false;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        for (auto& [id, promise] : pendingRequests) {
            // Waiting callers get an ordinary reply with success false rather than an exception,
            // so sendLogical returns normally in this case and its caller has to look at
            // "success".
            promise.set_value({{"success", false},
                               {"status", "error"},
                               {"error", {{"message", "Client disconnected"}}},
                               {"transactionId", id}});
        }
        pendingRequests.clear();
    }
    clearSubscriptions();
    if (receiveThread.joinable()) receiveThread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (socket) {
            socket->close();
            socket.reset();
        }
    }
    connected = false;
    defaultLogger()->debug("WekZmqClient: Disconnected from bridge");
}

// The promise is filed before the text is sent, because the receive thread may handle the reply
// before this thread gets to wait for it. It must not run on the receive thread, which is the one
// that completes the promise.
nlohmann::json WekZmqClient::sendLogical(const nlohmann::json& request) {
    if (!connected) throw std::runtime_error("WekZmqClient: Not connected to bridge");
    if (!request.is_object() || !request.contains("feature") || !request.contains("operation")) {
        throw std::runtime_error("WekZmqClient: Request must have 'feature' and 'operation' fields");
    }
    const auto log = transportLogger();
    const std::string id = generateTransactionId();
    nlohmann::json message = request;
    message["transactionId"] = id;

    std::future<nlohmann::json> reply;
    {
        // The running check and the registration share one lock with disconnect's sweep. Either
        // this sees running cleared and throws, or the promise is in the table when disconnect
        // completes it, so no caller is left behind.
        std::lock_guard<std::mutex> lock(pendingMutex);
        // disconnect clears `running` before it completes the waiting requests.
        if (!running) throw std::runtime_error("WekZmqClient: Not connected to bridge");
        reply = pendingRequests[id].get_future();
    }
    // Erasing an id that is already gone does nothing, so it may run after the reply was
    // delivered, and twice on a time-out.
    auto forget = [this, &id] {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingRequests.erase(id);
    };

    try {
        const std::string text = message.dump();
        log->debug("WekZmqClient: 📤 Sending request (transactionId: {}): {}", id, text.substr(0, 200));
        zmq::send_result_t sent;
        {
            // Counted before asking for the lock and uncounted once it is held, so the receive
            // loop sees a waiting sender and stays off the mutex.
            sendersWaiting.fetch_add(1);
            std::unique_lock<std::mutex> lock(socketMutex);
            sendersWaiting.fetch_sub(1);
            // disconnect may have reset the socket after the running check above.
            if (!socket) throw std::runtime_error("WekZmqClient: Not connected to bridge");
            sent = socket->send(zmq::buffer(text), zmq::send_flags::none);
        }
        // cppzmq returns an empty result when the message could not be queued in time (EAGAIN);
        // other failures throw zmq::error_t.
        if (!sent) {
            log->error("WekZmqClient: ❌ Failed to send ZMQ message - send returned no value");
            throw std::runtime_error("Failed to send ZMQ message");
        }
        log->debug("WekZmqClient: ✅ Request sent successfully (bytes: {})", *sent);

        // The clock starts after the send, so time spent waiting for the socket or in the send
        // comes on top of timeoutMs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (reply.wait_until(deadline) == std::future_status::ready) return reply.get();
        // With the entry removed, a reply that comes later finds no promise in handleMessage and
        // is dropped.
        forget();
        throw std::runtime_error(fmt::format("Request timed out after {}ms", timeoutMs));
    } catch (...) {
        forget();
        throw;
    }
}

std::string WekZmqClient::subscribe(const std::string& feature, const std::string& operation, JsonCallback callback,
                                    const nlohmann::json& payload) {
    return subscribeWith(feature, operation, std::move(callback), nullptr, payload, false);
}

std::string WekZmqClient::subscribeProtobuf(const std::string& feature, const std::string& operation,
                                            ProtobufCallback callback, const nlohmann::json& payload) {
    return subscribeWith(feature, operation, nullptr, std::move(callback), payload, true);
}

// Only the first subscription to a feature and operation asks the server; later ones, JSON or
// protobuf, just add a callback, and their payload is not sent. subscribeExchangeMutex is held
// across the whole exchange, so another subscribe or unsubscribe may wait as long as the request
// takes.
std::string WekZmqClient::subscribeWith(const std::string& feature, const std::string& operation,
                                        JsonCallback jsonCallback, ProtobufCallback protobufCallback,
                                        const nlohmann::json& payload, bool protobuf) {
    const Key key{feature, operation};
    std::lock_guard<std::mutex> exchange(subscribeExchangeMutex);

    bool shared = false;
    {
        std::lock_guard<std::mutex> lock(subscriptionMutex);
        shared = std::any_of(subscriptions.begin(), subscriptions.end(),
                             [&](const auto& entry) { return entry.second == key; });
    }
    nlohmann::json request;
    // Built before anything is registered, so a payload that makes it throw leaves no entry
    // behind. A null payload turns into an object on the first assignment.
    if (!shared) {
        nlohmann::json params = payload;
        params["operation"] = operation;  // throws for a payload that is neither null nor an object
        request = {{"feature", feature}, {"operation", "subscribe_to_operation"}, {"payload", std::move(params)}};
    }

    // Registered before the request goes out: the server may push the first notification
    // ahead of its reply, and that notification belongs to this callback.
    const std::string id = generateTransactionId();
    {
        std::lock_guard<std::mutex> lock(subscriptionMutex);
        subscriptions[id] = key;
        if (protobuf) protobufCallbacks[id] = std::move(protobufCallback);
        else jsonCallbacks[id] = std::move(jsonCallback);
    }
    // Undoes the registration when the server was not reached or refused.
    auto drop = [this, &id] {
        std::lock_guard<std::mutex> lock(subscriptionMutex);
        subscriptions.erase(id);
        jsonCallbacks.erase(id);
        protobufCallbacks.erase(id);
    };

    if (!shared) {
        nlohmann::json reply;
        try {
            reply = sendLogical(request);
        } catch (...) {
            drop();
            throw;
        }
        if (!replySucceeded(reply)) {
            drop();
            // Only a string "message" at the top level of the reply is quoted; otherwise the text
            // is "Unknown error".
            auto message = reply.is_object() ? reply.find("message") : reply.end();
            const bool hasMessage = reply.is_object() && message != reply.end() && message->is_string();
            throw std::runtime_error("Failed to subscribe: " +
                                     (hasMessage ? message->get<std::string>() : std::string("Unknown error")));
        }
        std::string serverId;
        // find is valid here because replySucceeded has established that the reply is an object.
        // Without a string id, serverId stays empty and unsubscribe falls back to the local one.
        if (auto data = reply.find("data"); data != reply.end() && data->is_object()) {
            if (auto sid = data->find("subscriptionId"); sid != data->end() && sid->is_string()) {
                serverId = sid->get<std::string>();
            }
        }
        {
            std::lock_guard<std::mutex> lock(subscriptionMutex);
            // Gone already when a disconnect raced with the reply.
            if (subscriptions.count(id) != 0 && !serverId.empty()) serverSubscriptionIds[key] = serverId;
        }
        if (protobuf) defaultLogger()->debug("WekZmqClient: Sent subscribe_to_operation for {}/{} (protobuf)", feature, operation);
        else defaultLogger()->debug("WekZmqClient: Sent subscribe_to_operation for {}/{}", feature, operation);
    }
    if (protobuf) {
        defaultLogger()->debug("WekZmqClient: Subscribed (protobuf) to {}/{} (subscriptionId: {})", feature, operation, id);
    } else {
        defaultLogger()->debug("WekZmqClient: Subscribed to {}/{} (subscriptionId: {})", feature, operation, id);
    }
    return id;
}

// An unknown or already removed id is ignored. The server is told only when the last local
// subscriber of the key leaves: with two subscribers, the first call just drops a callback and the
// second sends the request.
void WekZmqClient::unsubscribe(const std::string& subscriptionId) {
    std::lock_guard<std::mutex> exchange(subscribeExchangeMutex);
    Key key;
    bool last = false;
    std::string serverId;
    {
        std::lock_guard<std::mutex> lock(subscriptionMutex);
        auto it = subscriptions.find(subscriptionId);
        if (it == subscriptions.end()) return;
        // Copied before the erase, which invalidates the iterator; the count that follows must no
        // longer see this entry.
        key = it->second;
        subscriptions.erase(it);
        jsonCallbacks.erase(subscriptionId);
        protobufCallbacks.erase(subscriptionId);
        last = std::none_of(subscriptions.begin(), subscriptions.end(),
                            [&](const auto& entry) { return entry.second == key; });
        if (last) {
            auto sid = serverSubscriptionIds.find(key);
            serverId = sid != serverSubscriptionIds.end() ? sid->second : subscriptionId;
            if (sid != serverSubscriptionIds.end()) serverSubscriptionIds.erase(sid);
        }
    }
    if (last) {
        // Sent with subscriptionMutex released: the receive thread needs that mutex to deliver
        // notifications, and while blocked on it could not read the reply awaited here. The local
        // entry is already gone, so a failure is logged and not passed on.
        try {
            sendLogical({{"feature", key.first},
                         {"operation", "unsubscribe_from_operation"},
                         {"payload", {{"operation", key.second}, {"subscriptionId", serverId}}}});
            defaultLogger()->info("WekZmqClient: Sent unsubscribe_from_operation for {}/{}", key.first, key.second);
        } catch (const std::exception& e) {
            defaultLogger()->warn("WekZmqClient: Failed to send unsubscribe request: {}", e.what());
        }
    }
    defaultLogger()->info("WekZmqClient: Unsubscribed (subscriptionId: {})", subscriptionId);
}

// Forgets the subscriptions locally without telling the server. Callbacks run under the same
// mutex, so this waits for a dispatch in progress, and afterwards no earlier callback is still
// running.
void WekZmqClient::clearSubscriptions() {
    std::lock_guard<std::mutex> lock(subscriptionMutex);
    subscriptions.clear();
    jsonCallbacks.clear();
    protobufCallbacks.clear();
    serverSubscriptionIds.clear();
}

// Each round takes the socket lock, polls briefly, reads at most one message and releases the lock
// before handling it. Errors are logged or skipped so that one bad message does not end the
// thread.
void WekZmqClient::receiveLoop() {
    const auto log = transportLogger();
    log->info("WekZmqClient: 🔄 Receive loop started");
    log->info("WekZmqClient: Receive loop entering main loop, shouldRun: {}, connected: {}", running.load(),
              connected.load());
    loopReady = true;

    while (running && connected) {
        // A mutex is not fair: without stepping aside the loop could re-take it for every
        // poll and keep a sender waiting indefinitely.
        while (sendersWaiting.load() > 0 && running) std::this_thread::sleep_for(std::chrono::microseconds(50));

        std::optional<std::string> text;
        try {
            std::lock_guard<std::mutex> lock(socketMutex);
            // A missing socket ends the loop, since there is nothing left to read.
            if (!socket) break;
            zmq::pollitem_t items[] = {{socket->handle(), 0, ZMQ_POLLIN, 0}};
            // The lock is held during the poll, so its 10 ms bound is also roughly how long a
            // sender waits for an idle loop, and how soon a cleared running flag is noticed.
            zmq::poll(items, 1, std::chrono::milliseconds(10));
            if ((items[0].revents & ZMQ_POLLIN) == 0) continue;

            zmq::message_t first;
            if (!socket->recv(first, zmq::recv_flags::dontwait)) {
                log->warn("WekZmqClient: Poll said message available but recv failed");
                continue;
            }
            if (first.more()) {
                // The first frame is the server's empty delimiter.
                zmq::message_t second;
                // ZeroMQ delivers a multipart message as a whole, so the second frame is available
                // without waiting. For the frames "" and "{...}", text becomes the second.
                const auto received = socket->recv(second, zmq::recv_flags::dontwait);
                if (received && second.size() > 0) text = second.to_string();
                else log->error("WekZmqClient: Failed to receive second part");
            } else if (first.size() > 0) {
                text = first.to_string();
            }
        } catch (const zmq::error_t& e) {
            // ETERM means the context is being terminated, after which no receive can succeed.
            // EAGAIN and ENOTSOCK are passed over without a log line.
            if (e.num() == ETERM) break;
            if (e.num() != EAGAIN && e.num() != ENOTSOCK) log->error("WekZmqClient: ZMQ error: {}", e.what());
            continue;
        } catch (const std::exception& e) {
            log->error("WekZmqClient: Exception: {}", e.what());
            continue;
        }
        // Handled outside the socket lock, so other threads can send while a callback runs.
        if (text) {
            try {
                handleMessage(*text);
            } catch (const std::exception& e) {
                log->error("WekZmqClient: Exception: {}", e.what());
            }
        }
    }
}

void WekZmqClient::handleMessage(const std::string& text) {
    if (text.empty()) return;
    // The first byte picks the format. A protobuf message starts with a field tag, and '{' is 0x7B
    // = 123 = 15*8+3, the start of a group in field 15, so a message without such a group cannot
    // begin with it. JSON with leading white space would go to the protobuf parser.
    if (text.front() != '{') {
        handleProtobufMessage(text);
        return;
    }
    nlohmann::json message;
    try {
        message = utils::parseJsonLimited(text);
    } catch (const std::exception& e) {
        defaultLogger()->error("WekZmqClient: Failed to parse message: {}", e.what());
        return;
    }
    try {
        if (message.is_object() && message.contains("feature") && message.contains("operation")) {
            const std::string type = message.contains("type") ? message.at("type").get<std::string>() : "";
            // A reply may carry feature and operation too, so the type decides; other types fall
            // through to the transactionId lookup.
            if (type == "subscription") {
                const auto feature = message.at("feature").get<std::string>();
                const auto operation = message.at("operation").get<std::string>();
                std::lock_guard<std::mutex> lock(subscriptionMutex);
                for (const auto& [id, key] : subscriptions) {
                    if (!sameKey(key, feature, operation)) continue;
                    auto cb = jsonCallbacks.find(id);
                    // Protobuf subscribers have no entry in jsonCallbacks and are skipped for a
                    // JSON notification.
                    if (cb == jsonCallbacks.end() || !cb->second) continue;
                    // Caught per callback, so one that throws does not keep the notification from
                    // the remaining subscribers.
                    try {
                        cb->second(message);
                    } catch (const std::exception& e) {
                        defaultLogger()->error("WekZmqClient: Subscription callback error: {}", e.what());
                    }
                }
                // A notification carries its subscribe request's transactionId; it must never
                // stand in for that request's reply.
                return;
            }
        }
        if (message.is_object() && message.contains("transactionId")) {
            const auto id = message.at("transactionId").get<std::string>();
            std::lock_guard<std::mutex> lock(pendingMutex);
            auto it = pendingRequests.find(id);
            if (it != pendingRequests.end()) {
                // Completed and erased under one lock, so disconnect cannot set the same promise a
                // second time, which would throw. The id was copied out earlier because the
                // message is moved away here.
                it->second.set_value(std::move(message));
                pendingRequests.erase(it);
            }
        }
    } catch (const std::exception& e) {
        defaultLogger()->error("WekZmqClient: Error handling message: {}", e.what());
    }
}

// Serves both kinds of subscriber from one frame: protobuf callbacks get the parsed message, JSON
// callbacks its converted form. Both are references to locals, valid only during the call.
void WekZmqClient::handleProtobufMessage(const std::string& bytes) {
    wek::stream::StreamNotification notification;
    if (!notification.ParseFromString(bytes)) {
        defaultLogger()->error("WekZmqClient: Failed to parse protobuf message ({} bytes)", bytes.size());
        return;
    }
    std::optional<nlohmann::json> converted;  // built once, for the first JSON callback
    std::lock_guard<std::mutex> lock(subscriptionMutex);
    for (const auto& [id, key] : subscriptions) {
        if (!sameKey(key, notification.feature(), notification.operation())) continue;
        try {
            if (auto pb = protobufCallbacks.find(id); pb != protobufCallbacks.end() && pb->second) {
                pb->second(notification);
            } else if (auto js = jsonCallbacks.find(id); js != jsonCallbacks.end() && js->second) {
                // If the conversion throws, converted stays empty; the error is logged and the
                // next JSON subscriber tries again.
                if (!converted) converted = protobufNotificationToJson(notification);
                js->second(*converted);
            }
        } catch (const std::exception& e) {
            defaultLogger()->error("WekZmqClient: Protobuf subscription callback error: {}", e.what());
        }
    }
}

// Produces the envelope of a JSON subscription notification, so a JSON callback can read
// "feature", "operation" and "type" whichever format arrived. The success, status and state values
// are constants, not taken from the notification.
nlohmann::json WekZmqClient::protobufNotificationToJson(const wek::stream::StreamNotification& notification) {
    // The decoder's second argument is true only for the feature "impedance".
    nlohmann::json details = {
        {"featureName", notification.feature_name()},
        {"stream_id", notification.stream_id()},
        {"payload", decodeStreamData(notification.raw_stream_data(), notification.feature() == "impedance")}};
    return {{"success", true},
            {"status", "success"},
            {"type", "subscription"},
            {"feature", notification.feature()},
            {"operation", notification.operation()},
            {"transactionId", notification.transaction_id()},
            {"data", {{"state", "connected"}, {"statusMessage", "Stream data received"}, {"details", std::move(details)}}}};
}

}  // namespace wek::utils

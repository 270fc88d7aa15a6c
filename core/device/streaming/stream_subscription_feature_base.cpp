// A stream feature: its operations, the stub's subscription route and its state; one receiver
// per source and the fan-out of its payloads to the subscriptions.
#include "core/device/streaming/stream_subscription_feature_base.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/device/delivery_outcome.hpp"
#include "core/device/streaming/stream_destination.hpp"
#include "core/device/streaming/stream_names.hpp"
#include "core/device/streaming/stream_params.hpp"
#include "core/device/streaming/stream_reassembly.hpp"
#include "core/device/streaming/stream_results.hpp"
#include "core/device/streaming/udp_client.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using Result = IDeviceStub::OperationResult;
using Lock = std::lock_guard<std::mutex>;
using json = nlohmann::json;

namespace {

// "EEG" and "Impedance" in the subscription errors.
std::string subscriptionName(const std::string& featureName) {
    // Only the two known types get a fixed spelling; any other feature name goes into the error
    // text as it was given.
    switch (parseStreamType(featureName)) {
        case StreamType::Eeg:
            return "EEG";
        case StreamType::Impedance:
            return "Impedance";
        default:
            return featureName;
    }
}

// The source whose payload this thread is delivering, so that a subscriber that ends the
// last subscription from inside its callback never makes the receiver wait for itself.
thread_local const void* tDelivering = nullptr;

// The close reason of a frame over the WebSocket message limit.
constexpr const char* kOverLimitReason = "exceeded the locally configured limit";

// How long a subscription waits for receivers that are still closing.
constexpr auto kHandOffWait = std::chrono::seconds(2);

// Where a receiver listens or connects.
StreamDestination receiverEndpoint(const json& config) { return destinationOf(config, {"127.0.0.1", 9000}); }

// No value when the key is absent, which leaves the default to chooseStreamTransport. A protocol
// that is present but not a string makes get throw; subscribe catches that around the making of a
// receiver and rethrows it once its records are undone.
std::optional<std::string> protocolOf(const json& config) {
    const auto it = config.find("protocol");
    if (it == config.end()) return std::nullopt;
    return it->get<std::string>();
}

// The string_view handed on points into the local protocol string, which lives until the call has
// returned.
StreamTransport transportOf(const json& config) {
    const auto protocol = protocolOf(config);
    return chooseStreamTransport(protocol ? std::optional<std::string_view>(*protocol) : std::nullopt);
}

}  // namespace

// The disconnects belong in this body because members are destroyed in reverse order of
// declaration: the counters, mutexes and chunk slots would go before udp and webSocket, while a
// receiver's thread could still use them. destinationHold also goes after the body, so the
// destination is held until the receiver has stopped.
StreamSubscriptionFeatureBase::StreamClient::~StreamClient() {
    // The receivers' threads use this entry, their own receiver included: each has ended
    // (disconnect waits for it) before any member goes.
    if (udp) udp->disconnect();
    if (webSocket) webSocket->disconnect();
}

// featureName_ is declared before streamFeature_ and so is initialized first; the StreamFeature is
// given the member because the parameter has been moved from by then. deviceConnection_ is not
// owned and may be null: connectReceiver checks it before asking for its URL.
StreamSubscriptionFeatureBase::StreamSubscriptionFeatureBase(WebSocketClient* deviceConnection,
                                                             internal::StreamManager* streamManager,
                                                             std::string featureName,
                                                             StreamFeature::ConnectionProbe probe)
    : featureName_(std::move(featureName)),
      streamFeature_(std::make_unique<StreamFeature>(deviceConnection, streamManager, featureName_, std::move(probe))),
      deviceConnection_(deviceConnection) {}

// The order matters: clearing may itself hand receivers to a thread, so the wait comes after it,
// and the parked receivers are taken last, when no hand-off is left that could use this object.
// Not for a receiver's own thread, since the wait could then be for that very thread.
StreamSubscriptionFeatureBase::~StreamSubscriptionFeatureBase() {
    // Nobody is told: the callbacks' owners may be going too.
    clearAllStreamClientsAndSubscriptions(std::nullopt);
    // A receiver handed to a thread of its own may still be delivering, which uses this feature.
    std::vector<std::unique_ptr<StreamClient>> parked;
    {
        std::unique_lock lock(handOffMutex_);
        // Without a time limit, unlike the wait in subscribe: a hand-off thread still locks
        // handOffMutex_ and touches handOffs_ at its end, so these members must outlive it.
        handOffDone_.wait(lock, [this] { return handOffs_ == 0; });
        // Swapped into a local declared outside this block, so the receivers are disconnected
        // after handOffMutex_ is released.
        parked.swap(parked_);
    }
}

void StreamSubscriptionFeatureBase::setCommandExecutor(CommandExecutor executor) {
    streamFeature_->setCommandExecutor(std::move(executor));
}

// Reaches only secure receivers made after this call; connectReceiver takes a copy of the files
// when it makes one.
void StreamSubscriptionFeatureBase::setReceiverTls(ReceiverTls tls) {
    std::lock_guard lock(tlsMutex_);
    receiverTls_ = std::move(tls);
}

// "unsubscribe" and "get_state" are answered here from the computer's side; every other operation
// goes to the StreamFeature. The sweep for receivers without a stream then runs whether the
// operation succeeded or not, as a failed one can also reveal that a stream is gone.
Result StreamSubscriptionFeatureBase::executeOperation(const std::string& operation, const StringMap& parameters,
                                                       const std::string& transactionId, const std::string& clientId) {
    if (operation == "unsubscribe") {
        const auto it = parameters.find("subscriptionId");
        if (it == parameters.end()) {
            return failedResult(transactionId, "subscriptionId parameter required for unsubscribe");
        }
        try {
            // An id that is unknown, already ended or another client's ends nothing and throws
            // nothing, so the answer below is still success. Only text that does not parse as an
            // id gives a failure.
            unsubscribeClientStream({parseUnsignedParameter("subscriptionId", it->second), true}, clientId);
        } catch (const std::exception& e) {
            return failedResult(transactionId, std::string("Invalid subscriptionId: ") + e.what());
        }
        Result r = succeededResult(transactionId);
        r.data["message"] = "Unsubscribed successfully";
        return r;
    }
    // Returns before the sweep below, so reading the state never ends a receiver.
    if (operation == "get_state") return streamState(transactionId, clientId);

    Result r = streamFeature_->executeOperation(operation, parameters, transactionId, clientId);
    // A stream that went (removed, refused, or unknown to the headset) takes its receiver and
    // subscriptions with it, and its subscribers hear why.
    const bool removed = operation == "remove_stream" && r.success;
    endReceiversWithoutStream([&](const std::string& sourceId) {
        (void)sourceId;
        // For example, a remove_stream that fails but leaves a receiver without its stream gives
        // "the headset no longer has it (remove_stream)"; the first text is kept for a removal
        // that succeeded.
        return removed ? std::string("removed by remove_stream")
                       : "the headset no longer has it (" + operation + ")";
    });
    return r;
}

// The subscription has no client and no end callback: endClientSubscriptions never picks it, and
// it ends without notice when its stream goes. On failure the error text is dropped and id 0 is
// returned; ids start at 1, so a later unsubscribe with 0 finds nothing.
Subscription StreamSubscriptionFeatureBase::subscribeToStream(std::uint32_t streamId, StreamDataCallback callback,
                                                              const std::string&) {
    return {subscribe(streamId, std::move(callback), std::string()).id, true};
}

// Wraps the server's state callback in a payload callback and an end callback, and registers both
// through subscribe under the client's id. Every failure leaves as an exception, never as a
// subscription with id 0.
Subscription StreamSubscriptionFeatureBase::routeSubscribe(const std::string& operation, DeviceStateCallback callback,
                                                           const StringMap& parameters, const std::string&,
                                                           const std::string& clientId) {
    if (operation != "stream") throw std::runtime_error("Unsupported operation for subscription: " + operation);
    const auto it = parameters.find("stream_id");
    if (it == parameters.end()) {
        throw std::runtime_error("stream_id parameter required for " + subscriptionName(featureName_) +
                                 " stream subscription");
    }
    const auto streamId = parseStreamId(it->second);

    // One record per subscription, reused for every payload; the payload is swapped in and
    // back out, so the server encodes it straight from the receiver's buffer.
    auto state = std::make_shared<DeviceStateData>();
    // The fields that stay the same are filled once here; after that a payload changes only the
    // payload slot and lastUpdate.
    state->state = DeviceState::Connected;
    state->stateName = "connected";
    state->statusMessage = "Stream data received";
    state->details["featureName"] = featureName_;
    state->details["stream_id"] = std::to_string(streamId);
    // Map entries stay where they are: the per-payload work is one swap in, one swap out.
    std::string* const feature = &state->details["featureName"];
    std::string* const stream = &state->details["stream_id"];
    // Creates the entry now, with an empty text, so no payload has to insert into the map. The
    // pointers stay good because the callback below also holds the shared record they point into.
    std::string* const slot = &state->details["payload"];
    StreamDataCallback data = [callback, state, feature, stream, slot](
                                  const std::string& featureName, const std::string& streamIdText,
                                  std::string& payload) {
        // A subscription normally sees the same two names on every payload, so the comparison
        // spares a string copy each time.
        if (*feature != featureName) *feature = featureName;
        if (*stream != streamIdText) *stream = streamIdText;
        slot->swap(payload);
        // Swapping back in a destructor covers a callback that throws as well. Without it the
        // payload would stay in this record, and the next subscriber in deliver's loop would be
        // handed the empty text that was in the slot.
        struct SwapBack {
            std::string& a;
            std::string& b;
            ~SwapBack() { a.swap(b); }
        } restore{*slot, payload};
        state->lastUpdate = std::chrono::steady_clock::now();
        if (callback) callback(*state);
    };
    // The end of the stream is pushed as a state without payload.
    auto ended = [callback, feature = featureName_, streamId](const std::string& reason) {
        // A fresh record rather than the reused one: when a stream is ended from inside a
        // delivery, the reused record may be holding the lent payload at this very moment.
        DeviceStateData end;
        end.state = DeviceState::Disconnected;
        end.stateName = "disconnected";
        // Stream 3 ended by a successful remove_stream reads "Stream 3 ended: removed by
        // remove_stream"; the bare reason is repeated under "reason" for programs.
        end.statusMessage = "Stream " + std::to_string(streamId) + " ended: " + reason;
        end.details["featureName"] = feature;
        end.details["stream_id"] = std::to_string(streamId);
        end.details["event"] = "stream_ended";
        end.details["reason"] = reason;
        end.lastUpdate = std::chrono::steady_clock::now();
        if (callback) callback(end);
    };
    const Subscribed made = subscribe(streamId, std::move(data), clientId, std::move(ended));
    // An id of 0 would read as a subscription to the client; say why there is none.
    if (made.id == 0) throw std::runtime_error(made.error);
    return {made.id, true};
}

// No owner is checked here; routeClientUnsubscribe is the route that compares the client.
void StreamSubscriptionFeatureBase::routeUnsubscribe(const std::string&, Subscription subscription) {
    unsubscribeFromStream(subscription);
}

void StreamSubscriptionFeatureBase::routeClientUnsubscribe(const std::string&, Subscription subscription,
                                                           const std::string& clientId) {
    if (clientId.empty()) {
        unsubscribeFromStream(subscription);
    } else {
        unsubscribeClientStream(subscription, clientId);
    }
}

// The client's own subscriptions end first and silently, then its stream references go. The sweep
// comes last because dropping references may have removed streams on which other clients still
// have subscriptions; those are told.
void StreamSubscriptionFeatureBase::onClientDisconnected(const std::string& clientId) {
    // Also the subscriptions whose server record a disconnect or reset forgot: a receiver and a
    // port held for a client that is gone would never be freed.
    endClientSubscriptions(clientId);
    streamFeature_->onClientDisconnected(clientId);
    endReceiversWithoutStream(
        [](const std::string&) { return std::string("removed when the last client that held it went away"); });
}

// Clears the StreamFeature's registries only. Receivers and subscriptions are left as they are;
// clearAllStreamClientsAndSubscriptions is the call that takes those too.
void StreamSubscriptionFeatureBase::clearRegistries() { streamFeature_->clearRegistries(); }

std::size_t StreamSubscriptionFeatureBase::receiverCount() const {
    std::lock_guard lock(receiverMutex_);
    return receivers_.size();
}

// Builds the counters as text details, keyed by source id. The receiver lock is held for the whole
// walk, so no entry can be retired while its counters are read; each source's list lock is taken
// inside it, in the class's lock order.
Result StreamSubscriptionFeatureBase::streamState(const std::string& transactionId, const std::string& asking) const {
    Result r = succeededResult(transactionId);
    DeviceStateData& s = r.stateData;
    std::uint64_t dropped = 0;
    std::uint64_t kernelDropped = 0;
    {
        std::lock_guard lock(receiverMutex_);
        for (const auto& [sourceId, client] : receivers_) {
            // Read once, so that the source's own figure and the total at the end agree even while
            // payloads are still being lost.
            std::uint64_t lost = client->dropped;
            s.details[sourceId + ".delivered"] = std::to_string(client->delivered.load());
            s.details[sourceId + ".dropped"] = std::to_string(lost);
            s.details[sourceId + ".duplicate_chunks"] = std::to_string(client->duplicateChunks.load());
            if (client->udp) {
                const std::uint64_t kernel = client->udp->kernelDroppedDatagrams();
                s.details[sourceId + ".datagrams"] = std::to_string(client->udp->receivedDatagrams());
                s.details[sourceId + ".rejected"] = std::to_string(client->udp->rejectedDatagrams());
                s.details[sourceId + ".kernel_dropped"] = std::to_string(kernel);
                kernelDropped += kernel;
            }
            // Entries reach receivers_ only once connected, so one without a UDP client has a
            // WebSocket URL to show.
            s.details[sourceId + ".receiver"] = client->udp ? "udp" : client->url;
            dropped += lost;

            std::shared_ptr<const SubscriberList> list;
            {
                std::lock_guard guard(client->listMutex);
                // Only the pointer is copied under the lock. A published list is never changed,
                // just replaced, so the walk below needs no lock and does not hold up deliver.
                list = client->subscribers;
            }
            // Per client, the sum over its subscriptions of this source.
            std::map<std::string, std::array<std::uint64_t, 3>> perClient;
            // Two subscriptions of one client on this source with 10 and 5 payloads sent are shown
            // as one "sent" of 15. An empty asking id matches the subscriptions made without a
            // client, which then appear as "self".
            for (const auto& sub : *list) {
                // Another client's routing id is never shown: it is named by an opaque key.
                auto& counts = perClient[sub->clientId == asking ? std::string("self")
                                                                 : wek::utils::opaqueClientKey(sub->clientId)];
                const auto now = sub->counts.read();
                counts[0] += now.sent;
                counts[1] += now.delivered;
                counts[2] += now.dropped;
            }
            for (const auto& [id, counts] : perClient) {
                const std::string prefix = sourceId + ".clients." + id;
                s.details[prefix + ".sent"] = std::to_string(counts[0]);
                s.details[prefix + ".delivered"] = std::to_string(counts[1]);
                s.details[prefix + ".dropped"] = std::to_string(counts[2]);
            }
        }
        // Connected means that at least one source has a receiver; it says nothing about the
        // headset connection or about data arriving.
        s.state = receivers_.empty() ? DeviceState::Disconnected : DeviceState::Connected;
        s.statusMessage = std::to_string(receivers_.size()) + " stream receiver(s)";
    }
    s.stateName = s.state == DeviceState::Connected ? "connected" : "disconnected";
    s.details["dropped"] = std::to_string(dropped);
    s.details["kernel_dropped"] = std::to_string(kernelDropped);
    s.lastUpdate = std::chrono::steady_clock::now();
    return r;
}

// Scheme, host and port, with no path. Anything other than a secure WebSocket gets "ws", so
// callers choose the transport before they use the result.
std::string StreamSubscriptionFeatureBase::buildStreamUrl(const json& config) const {
    const bool secure = transportOf(config).receiver == StreamReceiver::SecureWebSocket;
    const StreamDestination e = receiverEndpoint(config);
    return std::string(secure ? "wss" : "ws") + "://" + e.host + ":" + std::to_string(e.port);
}

// Looks up the stream, waits for closing receivers, registers the subscription, then joins the
// source's receiver or makes it. If no receiver can be made, the registration is undone and the
// caller gets id 0 with a text, or the exception that the stream's config raised.
StreamSubscriptionFeatureBase::Subscribed StreamSubscriptionFeatureBase::subscribe(
    std::uint32_t streamId, StreamDataCallback callback, const std::string& clientId,
    std::function<void(const std::string&)> ended) {
    auto held = streamFeature_->holdDestination(streamId);
    // Moves out the config alone; the hold stays in held until a new receiver takes it over. When
    // the source already has a receiver, this second hold simply goes on return.
    const std::optional<json> config = held ? std::optional<json>(std::move(held->config)) : std::nullopt;
    if (!config) {
        logger::error("{}Feature: Stream {} not found. Call add_stream first.", featureName_, streamId);
        return {0, "Stream " + std::to_string(streamId) + " not found. Call add_stream first."};
    }
    // The stream type serves as the source id, so two stream ids of the same type share one
    // receiver and one subscriber list.
    const std::string sourceId = config->value("stream_type", std::string());
    if (sourceId.empty()) {
        logger::error("{}Feature: Stream {} has no stream_type", featureName_, streamId);
        return {0, "Stream " + std::to_string(streamId) + " has no stream_type"};
    }

    // A receiver ended from inside a delivery is still closing on a thread of its own: its port
    // is not free until then, and a port is never shared. Not waited for on a receiver's thread,
    // which that closing may itself wait for.
    if (tDelivering == nullptr) {
        std::unique_lock lock(handOffMutex_);
        // After two seconds the subscription goes on even if a receiver is still closing;
        // connecting then decides, and a port still in use comes back as the failure text.
        handOffDone_.wait_for(lock, kHandOffWait, [this] { return handOffs_ == 0; });
    }

    // Counting starts at 1, which keeps 0 free to mean "no subscription". A failed attempt uses up
    // its id.
    const std::uint64_t id = nextSubscriptionId_.fetch_add(1);
    // One const record is shared by the registry and by every list snapshot, so a delivery under
    // way keeps it alive after an unsubscribe. Its counts are the one mutable part and carry their
    // own lock.
    auto info = std::make_shared<const SubscriptionInfo>(
        SubscriptionInfo{id, streamId, sourceId, std::move(callback), std::to_string(streamId), clientId, {},
                         std::move(ended)});
    {
        // Registered before the receiver is looked up. If another subscriber of this source leaves
        // in between, endSubscription rebuilds the list from sourceLists_, finds this id and keeps
        // the receiver. The lock is released before the receiver lock is taken, because the order
        // is receiver first, then subscription.
        Lock subscriptions(subscriptionMutex_);
        subscriptions_[id] = info;
        sourceLists_[sourceId].push_back(id);
    }

    std::unique_ptr<StreamClient> failed;
    std::string error;
    std::exception_ptr configError;
    {
        // Held while connecting as well, so two first subscribers of one source cannot both make a
        // receiver and compete for the port.
        Lock receivers(receiverMutex_);
        auto found = receivers_.find(sourceId);
        if (found == receivers_.end()) {
            auto entry = std::make_unique<StreamClient>();
            entry->streamId = streamId;
            entry->sourceId = sourceId;
            entry->settings = StreamSettings::fromEnvironment();
            // From here the hold lives as long as the receiver, and it also goes with the entry if
            // connecting fails.
            entry->destinationHold = std::move(held->hold);
            bool connected = false;
            try {
                entry->protocol = protocolOf(*config).value_or("");
                connected = connectReceiver(*entry, *config);
            } catch (const std::exception&) {
                // Kept rather than let through, since the subscription registered above must be
                // removed first; it is thrown again at the very end.
                configError = std::current_exception();
            }
            if (connected) {
                found = receivers_.emplace(sourceId, std::move(entry)).first;
            } else {
                error = configError ? std::string() : "Failed to connect a receiver for stream " +
                                                          std::to_string(streamId) + " (source " + sourceId + ")";
                // The client hears why, such as a port another program holds.
                if (!configError && entry->udp && !entry->udp->failure().empty()) {
                    error += ": " + entry->udp->failure();
                }
                // Taken out of this block to be destroyed later without the receiver lock; failed
                // being set also skips the joining below.
                failed = std::move(entry);
            }
        }
        if (!failed) {
            StreamClient& client = *found->second;
            Lock list(client.listMutex);
            bool present = false;
            // The id can be in the list already when an endSubscription ran between the
            // registration and this point and rebuilt it. Adding it twice would hand this
            // subscriber every payload twice.
            for (const auto& s : *client.subscribers) present = present || s->id == id;
            if (!present) {
                // Copied, extended and then swapped in: a deliver already walking the old list
                // goes on undisturbed, and the new subscriber gets the payloads that follow.
                auto next = std::make_shared<SubscriberList>(*client.subscribers);
                next->push_back(info);
                client.subscribers = std::move(next);
            }
        }
    }
    if (!failed) return {id, {}};

    {
        // Undoes the registration, so the failed id appears in no later rebuild of this source's
        // list.
        Lock subscriptions(subscriptionMutex_);
        subscriptions_.erase(id);
        auto& ids = sourceLists_[sourceId];
        std::erase(ids, id);
    }
    // Outside the receiver lock: it may wait for the receiver's thread.
    std::vector<std::unique_ptr<StreamClient>> gone;
    gone.push_back(std::move(failed));
    retire(std::move(gone));
    if (configError) std::rethrow_exception(configError);
    return {0, error};
}

// Sets every callback before connecting, so nothing that arrives early finds a receiver without a
// handler. A payload that comes in before subscribe has published the first subscriber counts as
// dropped. On false the half-made receiver stays in client, where subscribe reads the failure text
// before it destroys the entry.
bool StreamSubscriptionFeatureBase::connectReceiver(StreamClient& client, const json& config) {
    const StreamTransport transport = transportOf(config);
    const StreamDestination e = receiverEndpoint(config);
    // The callbacks keep this raw pointer. It stays good when ownership moves into receivers_ or a
    // list of retired ones, because the unique_ptr moves and the object does not; ~StreamClient
    // stops the threads before the object goes.
    StreamClient* entry = &client;

    if (transport.receiver == StreamReceiver::Udp) {
        const StreamSettings& settings = client.settings;
        client.udp = std::make_unique<UdpClient>(e.host, e.port);
        client.udp->setAllowedSenders(
            allowedStreamSenders(deviceConnection_ ? deviceConnection_->url() : std::string(), settings));
        // The setter takes an int: a setting of 3,000,000,000 bytes is cut to 2,147,483,647
        // instead of turning negative in the cast.
        client.udp->setReceiveBufferBytes(static_cast<int>(std::min<std::uint32_t>(settings.udpReceiveBufferBytes,
                                                                                    INT32_MAX)));
        const std::string sourceId = client.sourceId;
        client.udp->setBinaryMessageCallback([this, entry, sourceId](std::string_view datagram) {
            if (feedUdpReassembler(*entry, sourceId, datagram)) return;
            // Subscribers need a string they can swap, and the datagram is only a view. One buffer
            // per thread keeps its capacity from datagram to datagram, as each subscriber swaps it
            // back.
            thread_local std::string payload;
            payload.assign(datagram);
            deliver(*entry, payload);
        });
        client.udp->setErrorCallback([this, sourceId](const std::string& text) {
            logger::error("{}Feature: UDP client error for source {}: {}", featureName_, sourceId, text);
        });
        if (!client.udp->connect()) {
            logger::error("{}Feature: Failed to connect UDP client to source {}", featureName_, client.sourceId);
            return false;
        }
        logger::debug("{}Feature: UDP client connected for source {} ({}:{})", featureName_, client.sourceId, e.host,
                     e.port);
        return true;
    }
    // Ends before anything is made, so the caller's error has no receiver failure to add.
    if (transport.receiver == StreamReceiver::Unsupported) {
        logger::error("{}Feature: Protocol {} is not supported for receiving (source {})", featureName_,
                      client.protocol, client.sourceId);
        return false;
    }

    client.url = buildStreamUrl(config);
    client.webSocket = std::make_unique<WebSocketClient>(client.url);
    if (transport.receiver == StreamReceiver::SecureWebSocket) {
        ReceiverTls files;
        {
            Lock tls(tlsMutex_);
            // Copied so that findCaFile runs after tlsMutex_ is released; it is the setter's code
            // and may take its time.
            files = receiverTls_;
        }
        const std::string ca = files.findCaFile ? files.findCaFile() : files.caFile;
        client.webSocket->setTlsOptions(files.certFile, files.keyFile, ca);
    }
    client.webSocket->setMessageCallback([this, entry](const std::string& message) {
        thread_local std::string payload;
        // The message is const, while the subscribers' callbacks swap the payload, hence the copy
        // into a buffer of this thread.
        payload.assign(message);
        deliver(*entry, payload);
    });
    // A frame over the message limit (16 MiB) ends the connection and is lost with it: counted as
    // a refused datagram is. The connection is made again by itself.
    client.webSocket->setConnectionListener([this, entry](bool connected) {
        // Only closings are of interest. The close reason is then searched for the limit text, so
        // a connection that ends for another cause adds nothing to the dropped count.
        if (connected || !entry->webSocket) return;
        if (entry->webSocket->lastCloseReason().find(kOverLimitReason) == std::string::npos) return;
        countDropped(*entry, 1, "a WebSocket frame over the 16 MiB message limit");
    });
    if (!client.webSocket->connect()) {
        logger::error("{}Feature: Failed to connect WebSocket client to source {}", featureName_, client.sourceId);
        return false;
    }
    logger::info("{}Feature: WebSocket client connected for source {} ({})", featureName_, client.sourceId,
                 client.url);
    return true;
}

// Ends the subscription whoever owns it; an invalid one is ignored.
void StreamSubscriptionFeatureBase::unsubscribeFromStream(Subscription subscription) {
    if (subscription.valid) endSubscription(subscription.id, nullptr);
}

void StreamSubscriptionFeatureBase::unsubscribeClientStream(Subscription subscription, const std::string& clientId) {
    if (subscription.valid) endSubscription(subscription.id, &clientId);
}

void StreamSubscriptionFeatureBase::endClientSubscriptions(const std::string& clientId) {
    if (clientId.empty()) return;  // no client: not every subscription made without one
    // The ids are collected first because endSubscription takes the same lock, which is not
    // recursive, and erases from the map being walked. An id that ends in the meantime is simply
    // not found later.
    std::vector<std::uint64_t> ids;
    {
        Lock subscriptions(subscriptionMutex_);
        for (const auto& [id, info] : subscriptions_) {
            if (info->clientId == clientId) ids.push_back(id);
        }
    }
    for (const std::uint64_t id : ids) endSubscription(id, &clientId);
}

// Works in two steps: the record goes under the subscription lock, then the source's list is
// rebuilt under the receiver lock. The subscriber is not told, as it or its client asked for this.
// A null owner skips the ownership check.
void StreamSubscriptionFeatureBase::endSubscription(std::uint64_t subscriptionId, const std::string* owner) {
    std::string sourceId;
    {
        Lock subscriptions(subscriptionMutex_);
        const auto it = subscriptions_.find(subscriptionId);
        // A second call for the same id stops here, so ending a subscription twice does no harm.
        if (it == subscriptions_.end()) return;
        if (owner != nullptr && it->second->clientId != *owner) return;
        sourceId = it->second->sourceId;
        subscriptions_.erase(it);
        std::erase(sourceLists_[sourceId], subscriptionId);
    }
    std::vector<std::unique_ptr<StreamClient>> gone;
    {
        Lock receivers(receiverMutex_);
        const auto found = receivers_.find(sourceId);
        if (found == receivers_.end()) return;
        StreamClient& client = *found->second;
        bool empty = false;
        {
            Lock list(client.listMutex);
            Lock subscriptions(subscriptionMutex_);
            auto next = std::make_shared<SubscriberList>();
            // Rebuilt from the registry instead of removing one entry, so a subscription that is
            // registered but has not yet joined is included, in the order of subscribing. Ids
            // without a record are skipped.
            for (const std::uint64_t id : sourceLists_[sourceId]) {
                if (const auto s = subscriptions_.find(id); s != subscriptions_.end()) next->push_back(s->second);
            }
            empty = next->empty();
            // A delivery that took the old list before this swap may still call the ended
            // subscriber once more, even after this method has returned, if the receiver stays for
            // others.
            client.subscribers = std::move(next);
        }
        // Decided and removed under one hold of the receiver lock, so no new subscriber can join a
        // receiver on its way out; the next one makes a fresh receiver.
        if (empty) {
            gone.push_back(std::move(found->second));
            receivers_.erase(found);
        }
    }
    retire(std::move(gone));
}

// Empties the maps under both locks, then does the slow and outward parts without them: clearing
// the registries, ending the receivers and last telling the subscribers, whose callbacks may call
// back into this feature.
void StreamSubscriptionFeatureBase::clearAllStreamClientsAndSubscriptions(const std::optional<std::string>& reason) {
    std::vector<std::unique_ptr<StreamClient>> gone;
    std::vector<std::shared_ptr<const SubscriptionInfo>> told;
    {
        Lock receivers(receiverMutex_);
        Lock subscriptions(subscriptionMutex_);
        for (auto& [sourceId, client] : receivers_) gone.push_back(std::move(client));
        for (auto& [id, info] : subscriptions_) told.push_back(std::move(info));
        receivers_.clear();
        subscriptions_.clear();
        sourceLists_.clear();
    }
    streamFeature_->clearRegistries();
    retire(std::move(gone));
    if (reason) tellEnded(told, [&](const std::string&) { return *reason; });
}

void StreamSubscriptionFeatureBase::endReceiversWithoutStream(
    const std::function<std::string(const std::string& sourceId)>& why) {
    std::vector<std::unique_ptr<StreamClient>> gone;
    std::vector<std::shared_ptr<const SubscriptionInfo>> told;
    {
        // The registry's lock comes after the receiver lock, never before it.
        Lock receivers(receiverMutex_);
        for (auto it = receivers_.begin(); it != receivers_.end();) {
            if (streamFeature_->getStreamConfigBySourceId(it->first)) {
                ++it;
                continue;
            }
            // Copied because the erase two lines on destroys the key, and the id is still needed
            // to find the subscriptions.
            const std::string sourceId = it->first;
            gone.push_back(std::move(it->second));
            it = receivers_.erase(it);
            Lock subscriptions(subscriptionMutex_);
            for (const std::uint64_t id : sourceLists_[sourceId]) {
                if (const auto s = subscriptions_.find(id); s != subscriptions_.end()) {
                    // Kept in told before the registry entry goes, so the record and its end
                    // callback survive until tellEnded.
                    told.push_back(s->second);
                    subscriptions_.erase(s);
                }
            }
            sourceLists_.erase(sourceId);
        }
    }
    // Both calls come after the locks are gone: retire may wait for a receiver's thread, and an
    // end callback may call this feature again. Outside a delivery the receivers have stopped by
    // the time the subscribers hear of it.
    retire(std::move(gone));
    tellEnded(told, why);
}

// Each subscriber is called on its own, and a failure is only logged, so one callback that throws
// does not keep the rest from hearing.
void StreamSubscriptionFeatureBase::tellEnded(const std::vector<std::shared_ptr<const SubscriptionInfo>>& subscribers,
                                              const std::function<std::string(const std::string& sourceId)>& why) {
    for (const auto& s : subscribers) {
        if (!s->ended) continue;
        try {
            s->ended(why(s->sourceId));
        } catch (const std::exception& e) {
            logger::warn("StreamFeature: telling a subscriber of stream {} that it ended failed: {}", s->streamId,
                         e.what());
        } catch (...) {
            logger::warn("StreamFeature: telling a subscriber of stream {} that it ended failed", s->streamId);
        }
    }
}

// Takes the reason for each lost stream from the StreamFeature's list and ends the matching
// receivers. When that list is empty, no sweep is made.
void StreamSubscriptionFeatureBase::restoreAfterReconnection(const std::function<bool()>& cancelled) {
    const std::vector<StreamFeature::EndedStream> ended = streamFeature_->restoreAfterReconnection(cancelled);
    if (ended.empty()) return;
    endReceiversWithoutStream([&](const std::string& sourceId) {
        for (const auto& e : ended) {
            if (e.sourceId == sourceId) return e.reason;
        }
        // Reached for a source whose stream is gone from the registry although it is not among the
        // ended ones reported.
        return std::string("the headset connection came back, but the stream did not");
    });
}

// The thread decides the way. Off a delivery the receivers are destroyed right here, which waits
// for their threads; inside one they go to a detached thread, or are parked if none can be
// started.
void StreamSubscriptionFeatureBase::retire(std::vector<std::unique_ptr<StreamClient>> clients) {
    if (tDelivering == nullptr) {
        clients.clear();
        // Taken even when clients was empty, so any later call off a delivery clears what was
        // parked. Declared outside the locked block, so their disconnects run without
        // handOffMutex_.
        std::vector<std::unique_ptr<StreamClient>> parked;
        {
            Lock guard(handOffMutex_);
            parked.swap(parked_);
        }
        return;  // the parked ones go here, off every receiver's thread
    }
    if (clients.empty()) return;
    // Ended from inside a delivery: this receiver's thread cannot wait for itself, nor for
    // another receiver that may be waiting for it. The feature's destructor waits instead.
    {
        Lock guard(handOffMutex_);
        // Counted before the thread starts; otherwise the destructor or a waiting subscribe could
        // see zero while a receiver is still closing. The count is of batches, not of receivers.
        ++handOffs_;
    }
    // Held outside the thread's function, so a thread that cannot start destroys nothing here.
    auto batch = std::make_shared<std::vector<std::unique_ptr<StreamClient>>>(std::move(clients));
    try {
        std::thread([this, batch] {
            // Destroyed before the count goes down, so whoever waits for zero finds the ports
            // free.
            batch->clear();
            Lock guard(handOffMutex_);
            // Notified while the lock is held: the destructor cannot wake, finish and destroy the
            // condition variable until this thread has released the mutex, and after that the
            // thread no longer uses the feature.
            if (--handOffs_ == 0) handOffDone_.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        logger::error("{}Feature: no thread to end {} receiver(s) on ({}); they end with the next unsubscribe "
                      "off a receiver's thread",
                      featureName_, batch->size(), e.what());
        Lock guard(handOffMutex_);
        for (auto& client : *batch) parked_.push_back(std::move(client));
        // No thread will take this batch's count back, so it is done here; otherwise the
        // destructor would wait forever.
        if (--handOffs_ == 0) handOffDone_.notify_all();
    }
}

// Feeds one payload in by source id, past the receiver and the reassembly. A source without a
// receiver is ignored and nothing is counted; the copy gives the subscribers a string they may
// swap.
void StreamSubscriptionFeatureBase::handleStreamData(const std::string& sourceId, std::string_view payload) {
    StreamClient* client = nullptr;
    {
        Lock receivers(receiverMutex_);
        const auto found = receivers_.find(sourceId);
        if (found == receivers_.end()) return;
        client = found->second.get();
    }
    std::string owned(payload);
    deliver(*client, owned);
}

// Calls the subscribers one after another on the calling thread with the same payload, lent to
// each in turn. No lock is held during the callbacks, so a subscriber may unsubscribe or subscribe
// from inside one.
void StreamSubscriptionFeatureBase::deliver(StreamClient& client, std::string& payload) {
    std::shared_ptr<const SubscriberList> list;
    {
        Lock guard(client.listMutex);
        list = client.subscribers;
    }
    if (list->empty()) {
        countDropped(client, 1, "no subscriber");
        return;
    }
    // The former value is put back at the end rather than null, so a delivery nested in another
    // leaves the thread still marked as delivering for the outer one.
    const void* outer = tDelivering;
    tDelivering = &client;
    bool reached = false;
    try {
        for (const auto& s : *list) {
            bool taken = false;
            // Called anew before every callback, so an outcome left by one subscriber is not read
            // for the next. A callback that throws leaves taken false and counts as dropped for
            // that subscriber.
            DeliveryOutcome::expect();
            try {
                s->callback(featureName_, s->streamIdText, payload);
                taken = DeliveryOutcome::taken();
            } catch (const std::exception& e) {
                logger::warn("{}Feature: Callback exception for stream {}: {}", featureName_, s->streamId, e.what());
            } catch (...) {
                logger::warn("{}Feature: Unknown callback exception for stream {}", featureName_, s->streamId);
            }
            s->counts.count(taken);
            // The source counts a payload once, however many took it. With three subscribers of
            // which one takes it, the source's delivered rises by 1 and its dropped stays, while
            // the other two subscriptions each count one dropped.
            reached = reached || taken;
        }
    } catch (const std::exception& e) {
        logger::error("{}Feature: Stream data error: {}", featureName_, e.what());
    }
    tDelivering = outer;
    if (reached) {
        ++client.delivered;
    } else {
        countDropped(client, 1, "no client took it");
    }
}

void StreamSubscriptionFeatureBase::countDropped(StreamClient& client, std::uint64_t count, const char* why) {
    // The atomic += returns the new value, so with 7 lost before and 3 now the warning says 10
    // even if another thread adds at the same time.
    const std::uint64_t total = client.dropped += count;
    // The throttle limits only the log. Losses that are not reported are still in the total, which
    // the next warning shows.
    if (client.dropReport.due()) {
        logger::warn("{}Feature: source {} lost {} datagram(s) or payload(s) in all (latest: {})", featureName_,
                     client.sourceId, total, why);
    }
}

// Lets reassemble judge the datagram, then books the losses it found and passes on a message if
// one is complete. Losses are counted first, so a get_state made from inside the delivery already
// includes them.
bool StreamSubscriptionFeatureBase::feedUdpReassembler(StreamClient& client, const std::string&,
                                                       std::string_view datagram) {
    FramedDatagram framed = reassemble(client, datagram);
    for (const FramedDatagram::Loss& loss : framed.losses) countDropped(client, loss.count, loss.why);
    // An empty payload means there is nothing to deliver from this datagram, as when more chunks
    // are awaited. The result is a separate matter: false sends the caller on to deliver the
    // datagram whole.
    if (!framed.payload.empty()) deliver(client, framed.payload);
    return framed.framed;
}

}  // namespace wek::device::stubs::kadrel::features

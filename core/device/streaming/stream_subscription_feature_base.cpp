// Operations, the stub's subscription route and the state of a stream feature.
#include "core/device/streaming/stream_subscription_feature_base.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/device/streaming/stream_params.hpp"
#include "core/device/streaming/stream_results.hpp"
#include "core/device/streaming/udp_client.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using Result = IDeviceStub::OperationResult;
using Lock = std::lock_guard<std::mutex>;

namespace {

// "EEG" and "Impedance" in the subscription errors.
std::string subscriptionName(const std::string& featureName) {
    switch (parseStreamType(featureName)) {
        case StreamType::Eeg:
            return "EEG";
        case StreamType::Impedance:
            return "Impedance";
        default:
            return featureName;
    }
}

}  // namespace

StreamSubscriptionFeatureBase::StreamClient::~StreamClient() {
    // The receivers' threads use this entry, their own receiver included: each has ended
    // (disconnect waits for it) before any member goes.
    if (udp) udp->disconnect();
    if (webSocket) webSocket->disconnect();
}

StreamSubscriptionFeatureBase::StreamSubscriptionFeatureBase(WebSocketClient* deviceConnection,
                                                             internal::StreamManager* streamManager,
                                                             std::string featureName,
                                                             StreamFeature::ConnectionProbe probe)
    : featureName_(std::move(featureName)),
      streamFeature_(std::make_unique<StreamFeature>(deviceConnection, streamManager, featureName_, std::move(probe))),
      deviceConnection_(deviceConnection) {}

StreamSubscriptionFeatureBase::~StreamSubscriptionFeatureBase() {
    // Nobody is told: the callbacks' owners may be going too.
    clearAllStreamClientsAndSubscriptions(std::nullopt);
    // A receiver handed to a thread of its own may still be delivering, which uses this feature.
    std::vector<std::unique_ptr<StreamClient>> parked;
    {
        std::unique_lock lock(handOffMutex_);
        handOffDone_.wait(lock, [this] { return handOffs_ == 0; });
        parked.swap(parked_);
    }
}

void StreamSubscriptionFeatureBase::setCommandExecutor(CommandExecutor executor) {
    streamFeature_->setCommandExecutor(std::move(executor));
}

void StreamSubscriptionFeatureBase::setReceiverTls(ReceiverTls tls) {
    std::lock_guard lock(tlsMutex_);
    receiverTls_ = std::move(tls);
}

Result StreamSubscriptionFeatureBase::executeOperation(const std::string& operation, const StringMap& parameters,
                                                       const std::string& transactionId, const std::string& clientId) {
    if (operation == "unsubscribe") {
        const auto it = parameters.find("subscriptionId");
        if (it == parameters.end()) {
            return failedResult(transactionId, "subscriptionId parameter required for unsubscribe");
        }
        try {
            unsubscribeClientStream({parseUnsignedParameter("subscriptionId", it->second), true}, clientId);
        } catch (const std::exception& e) {
            return failedResult(transactionId, std::string("Invalid subscriptionId: ") + e.what());
        }
        Result r = succeededResult(transactionId);
        r.data["message"] = "Unsubscribed successfully";
        return r;
    }
    if (operation == "get_state") return streamState(transactionId, clientId);

    Result r = streamFeature_->executeOperation(operation, parameters, transactionId, clientId);
    // A stream that went (removed, refused, or unknown to the headset) takes its receiver and
    // subscriptions with it, and its subscribers hear why.
    const bool removed = operation == "remove_stream" && r.success;
    endReceiversWithoutStream([&](const std::string& sourceId) {
        (void)sourceId;
        return removed ? std::string("removed by remove_stream")
                       : "the headset no longer has it (" + operation + ")";
    });
    return r;
}

Subscription StreamSubscriptionFeatureBase::subscribeToStream(std::uint32_t streamId, StreamDataCallback callback,
                                                              const std::string&) {
    return {subscribe(streamId, std::move(callback), std::string()).id, true};
}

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
    state->state = DeviceState::Connected;
    state->stateName = "connected";
    state->statusMessage = "Stream data received";
    state->details["featureName"] = featureName_;
    state->details["stream_id"] = std::to_string(streamId);
    // Map entries stay where they are: the per-payload work is one swap in, one swap out.
    std::string* const feature = &state->details["featureName"];
    std::string* const stream = &state->details["stream_id"];
    std::string* const slot = &state->details["payload"];
    StreamDataCallback data = [callback, state, feature, stream, slot](
                                  const std::string& featureName, const std::string& streamIdText,
                                  std::string& payload) {
        if (*feature != featureName) *feature = featureName;
        if (*stream != streamIdText) *stream = streamIdText;
        slot->swap(payload);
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
        DeviceStateData end;
        end.state = DeviceState::Disconnected;
        end.stateName = "disconnected";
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

void StreamSubscriptionFeatureBase::onClientDisconnected(const std::string& clientId) {
    // Also the subscriptions whose server record a disconnect or reset forgot: a receiver and a
    // port held for a client that is gone would never be freed.
    endClientSubscriptions(clientId);
    streamFeature_->onClientDisconnected(clientId);
    endReceiversWithoutStream(
        [](const std::string&) { return std::string("removed when the last client that held it went away"); });
}

void StreamSubscriptionFeatureBase::clearRegistries() { streamFeature_->clearRegistries(); }

std::size_t StreamSubscriptionFeatureBase::receiverCount() const {
    std::lock_guard lock(receiverMutex_);
    return receivers_.size();
}

Result StreamSubscriptionFeatureBase::streamState(const std::string& transactionId, const std::string& asking) const {
    Result r = succeededResult(transactionId);
    DeviceStateData& s = r.stateData;
    std::uint64_t dropped = 0;
    std::uint64_t kernelDropped = 0;
    {
        std::lock_guard lock(receiverMutex_);
        for (const auto& [sourceId, client] : receivers_) {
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
            s.details[sourceId + ".receiver"] = client->udp ? "udp" : client->url;
            dropped += lost;

            std::shared_ptr<const SubscriberList> list;
            {
                std::lock_guard guard(client->listMutex);
                list = client->subscribers;
            }
            // Per client, the sum over its subscriptions of this source.
            std::map<std::string, std::array<std::uint64_t, 3>> perClient;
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
        s.state = receivers_.empty() ? DeviceState::Disconnected : DeviceState::Connected;
        s.statusMessage = std::to_string(receivers_.size()) + " stream receiver(s)";
    }
    s.stateName = s.state == DeviceState::Connected ? "connected" : "disconnected";
    s.details["dropped"] = std::to_string(dropped);
    s.details["kernel_dropped"] = std::to_string(kernelDropped);
    s.lastUpdate = std::chrono::steady_clock::now();
    return r;
}

}  // namespace wek::device::stubs::kadrel::features

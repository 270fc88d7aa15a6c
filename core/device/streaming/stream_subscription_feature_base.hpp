#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/i_device_stub.hpp"
#include "core/utils/report_throttle.hpp"
#include "core/device/streaming/stream_feature.hpp"
#include "core/device/streaming/stream_settings.hpp"
#include "core/device/stub_feature.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek {
class UdpClient;
class WebSocketClient;
}  // namespace wek

namespace wek::device::stubs::kadrel::internal {
class StreamManager;
}

namespace wek::device::stubs::kadrel::features {

// A subscriber's view of one payload: feature name, its stream id in decimal, and the payload.
// The payload is lent for the call: the callee may swap it into a record of its own (so it is
// never copied on the way) but must put it back before it returns.
using StreamDataCallback =
    std::function<void(const std::string& featureName, const std::string& streamId, std::string& payload)>;

// Files for the secure WebSocket receivers; empty texts: no client certificate, system trust store.
// findCaFile, when set, is asked for the CA file in place of caFile each time a secure receiver
// is made, and only then: looking for a CA that plain receivers never use would only warn.
struct ReceiverTls {
    std::string certFile;
    std::string keyFile;
    std::string caFile;
    std::function<std::string()> findCaFile;
};

// One stream feature of the stub ("eeg" or "impedance"): owns its StreamFeature, which talks
// to the headset, and adds the computer's side: client subscriptions to stream data, one
// receiver per source (a UDP listener with datagram reassembly, or a WebSocket client), and
// the fan-out of every payload to the subscribers of its source.
//
// Locks: receiver, then a source's list lock, then subscription; a source's reassembly lock is
// held alone. No receiver is disconnected under any of them.
class StreamSubscriptionFeatureBase : public StubFeature {
public:
    // Payloads handed to a subscriber's callback, taken by its client's socket, and not taken
    // (the client's queue was full, or the callback failed): sent = delivered + dropped, in
    // every reading, since a payload is counted once its outcome is known and all three are
    // read together.
    class DeliveryCounts {
    public:
        struct Snapshot {
            std::uint64_t sent = 0;
            std::uint64_t delivered = 0;
            std::uint64_t dropped = 0;
        };
        DeliveryCounts() = default;
        DeliveryCounts(const DeliveryCounts& other) : counts_(other.read()) {}
        DeliveryCounts& operator=(const DeliveryCounts&) = delete;
        void count(bool taken) {
            std::lock_guard lock(mutex_);
            ++counts_.sent;
            ++(taken ? counts_.delivered : counts_.dropped);
        }
        Snapshot read() const {
            std::lock_guard lock(mutex_);
            return counts_;
        }

    private:
        mutable std::mutex mutex_;
        Snapshot counts_;
    };
    struct SubscriptionInfo {
        std::uint64_t id = 0;
        std::uint32_t streamId = 0;
        std::string sourceId;
        StreamDataCallback callback;
        std::string streamIdText;
        // The server's routing id of the subscriber; empty when none was given.
        std::string clientId{};
        mutable DeliveryCounts counts{};
        // Told why, once, when the stream ends under the subscription; may be empty.
        std::function<void(const std::string& reason)> ended{};
    };
    using SubscriberList = std::vector<std::shared_ptr<const SubscriptionInfo>>;

    // Per source; counters are readable through "get_state".
    struct StreamClient {
        std::unique_ptr<WebSocketClient> webSocket;
        std::unique_ptr<UdpClient> udp;
        std::uint32_t streamId = 0;
        std::string url;
        std::string sourceId;
        std::string protocol;
        // Read from the environment when the entry is made.
        StreamSettings settings;
        // Keeps the stream's destination where the receiver listens (released after it ends).
        StreamFeature::DestinationHold destinationHold;
        std::shared_ptr<const SubscriberList> subscribers = std::make_shared<const SubscriberList>();
        std::mutex listMutex;
        // Reassembly of framed datagrams.
        std::uint32_t messageId = 0;
        std::uint32_t expectedChunks = 0;
        std::uint32_t receivedChunks = 0;
        std::vector<std::string> chunkSlots;
        std::size_t collectedBytes = 0;
        bool active = false;
        // The current message was delivered: its late copies of chunks are repeats, not losses.
        bool completed = false;
        std::mutex reassemblyMutex;
        // Payloads that reached at least one client's socket; the source's datagrams or
        // payloads known lost (framing, caps, or no client took them); repeated chunks, which
        // lose nothing. What the kernel drops for a full buffer is the listener's own count:
        // its sender is unknown.
        std::atomic<std::uint64_t> delivered{0};
        std::atomic<std::uint64_t> dropped{0};
        std::atomic<std::uint64_t> duplicateChunks{0};
        ReportThrottle dropReport;

        ~StreamClient();
    };

    StreamSubscriptionFeatureBase(WebSocketClient* deviceConnection, internal::StreamManager* streamManager,
                                  std::string featureName, StreamFeature::ConnectionProbe probe = nullptr);
    ~StreamSubscriptionFeatureBase() override;

    StreamSubscriptionFeatureBase(const StreamSubscriptionFeatureBase&) = delete;
    StreamSubscriptionFeatureBase& operator=(const StreamSubscriptionFeatureBase&) = delete;

    void setCommandExecutor(CommandExecutor executor);
    void setReceiverTls(ReceiverTls tls);

    IDeviceStub::OperationResult executeOperation(const std::string& operation, const StringMap& parameters,
                                                  const std::string& transactionId, const std::string& clientId);
    // Id 0 (valid) when no subscription was made.
    Subscription subscribeToStream(std::uint32_t streamId, StreamDataCallback callback,
                                   const std::string& transactionId);
    void unsubscribeFromStream(Subscription subscription);
    // The same, only for a subscription of this client (the server's routing id): a request
    // naming another client's subscription ends nothing.
    void unsubscribeClientStream(Subscription subscription, const std::string& clientId);
    void handleStreamData(const std::string& sourceId, std::string_view payload);
    // True when the datagram belongs to the framing (used or dropped); false: deliver it whole.
    bool feedUdpReassembler(StreamClient& client, const std::string& sourceId, std::string_view datagram);
    std::string buildStreamUrl(const nlohmann::json& config) const;

    // Ends the client's subscriptions (with their receivers when they were the last) and drops
    // its stream references (which may stop or remove streams on the headset).
    void onClientDisconnected(const std::string& clientId);
    void clearRegistries();
    // Every receiver and subscription goes, then the registries; used when the headset
    // connection closes. The subscribers are told why, unless there is no reason (the feature goes).
    void clearAllStreamClientsAndSubscriptions(
        const std::optional<std::string>& reason = std::string("the headset was disconnected"));
    // After the headset connection came back by itself (see StreamFeature): streams the headset
    // does not take back end, and their subscribers are told.
    void restoreAfterReconnection(const std::function<bool()>& cancelled);

    // The stub's feature table.
    IDeviceStub::OperationResult routeOperation(const std::string& operation, const StringMap& parameters,
                                                const std::string& transactionId,
                                                const std::string& clientId) override {
        return executeOperation(operation, parameters, transactionId, clientId);
    }
    // "stream" with "stream_id"; a subscription that cannot be made is an error here.
    Subscription routeSubscribe(const std::string& operation, DeviceStateCallback callback,
                                const StringMap& parameters, const std::string& transactionId,
                                const std::string& clientId) override;
    void routeUnsubscribe(const std::string& operation, Subscription subscription) override;
    // Ends the subscription only when it is that client's (any, for the server itself).
    void routeClientUnsubscribe(const std::string& operation, Subscription subscription,
                                const std::string& clientId) override;
    void clientDisconnected(const std::string& clientId) override { onClientDisconnected(clientId); }

    const std::string& featureName() const { return featureName_; }
    StreamFeature& streams() { return *streamFeature_; }
    // Number of sources with a receiver.
    std::size_t receiverCount() const;

private:
    struct Subscribed {
        std::uint64_t id = 0;
        std::string error;
    };
    Subscribed subscribe(std::uint32_t streamId, StreamDataCallback callback, const std::string& clientId,
                         std::function<void(const std::string&)> ended = {});
    // Ends every receiver and subscription of a source whose stream is gone from the registry,
    // telling each subscriber why(source id).
    void endReceiversWithoutStream(const std::function<std::string(const std::string& sourceId)>& why);
    static void tellEnded(const std::vector<std::shared_ptr<const SubscriptionInfo>>& subscribers,
                          const std::function<std::string(const std::string& sourceId)>& why);
    // Creates and connects the source's receiver; the caller holds the receiver lock.
    bool connectReceiver(StreamClient& client, const nlohmann::json& config);
    // Hands one payload to every subscriber of the source.
    void deliver(StreamClient& client, std::string& payload);
    void countDropped(StreamClient& client, std::uint64_t count, const char* why);
    // Disconnects and destroys receivers, never on a receiver's thread and never under a lock.
    void retire(std::vector<std::unique_ptr<StreamClient>> clients);
    // owner: only when the subscription is that client's.
    void endSubscription(std::uint64_t subscriptionId, const std::string* owner);
    void endClientSubscriptions(const std::string& clientId);
    // The asking client's own counts are listed under "self", every other client's under its
    // opaque key.
    IDeviceStub::OperationResult streamState(const std::string& transactionId, const std::string& asking) const;

    std::string featureName_;
    std::unique_ptr<StreamFeature> streamFeature_;
    WebSocketClient* deviceConnection_;
    mutable std::mutex receiverMutex_;
    std::unordered_map<std::string, std::unique_ptr<StreamClient>> receivers_;
    mutable std::mutex subscriptionMutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<const SubscriptionInfo>> subscriptions_;
    std::unordered_map<std::string, std::vector<std::uint64_t>> sourceLists_;
    std::atomic<std::uint64_t> nextSubscriptionId_{1};
    std::mutex tlsMutex_;
    ReceiverTls receiverTls_;
    // Receivers being destroyed on a thread of their own; the destructor waits for them.
    std::mutex handOffMutex_;
    std::condition_variable handOffDone_;
    std::size_t handOffs_ = 0;
    // Receivers whose hand-off thread could not start: destroyed by the next retire off a
    // receiver's thread, or by the destructor.
    std::vector<std::unique_ptr<StreamClient>> parked_;
};

class EEGFeature : public StreamSubscriptionFeatureBase {
public:
    EEGFeature(WebSocketClient* deviceConnection, internal::StreamManager* streamManager, std::string featureName)
        : StreamSubscriptionFeatureBase(deviceConnection, streamManager, std::move(featureName)) {}
};

class ImpedanceFeature : public StreamSubscriptionFeatureBase {
public:
    ImpedanceFeature(WebSocketClient* deviceConnection, internal::StreamManager* streamManager,
                     std::string featureName)
        : StreamSubscriptionFeatureBase(deviceConnection, streamManager, std::move(featureName)) {}
};

}  // namespace wek::device::stubs::kadrel::features

// The stream features' side of the headset connection: put back after a reconnection, stopped
// at the headset at a disconnect.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <vector>

#include "core/device/kadrel_orvane_stub.hpp"
#include "core/device/streaming/stream_restorer.hpp"
#include "core/device/streaming/stream_subscription_feature_base.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/device/websocket_json_protocol.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs {

namespace logger = wek::utils::logger;

namespace {

// The whole stop at a disconnect: the server's own stop is bounded by about 2 s, and its
// clean-up after this one needs some of that.
constexpr auto kStopSendBound = std::chrono::milliseconds(800);

// Hands the frame to the connection and waits until it is on the wire or the bound has passed.
bool sendWithin(WebSocketClient& client, const std::string& text, std::chrono::steady_clock::time_point until) {
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = written->get_future();
    const auto frame = client.queueSend(text, [written](bool ok) {
        try {
            written->set_value(ok);
        } catch (const std::future_error&) {
        }
    });
    if (!frame) return false;
    return outcome.wait_until(until) == std::future_status::ready && outcome.get();
}

}  // namespace

void KadrelOrvaneStub::streamsSeeConnection(DeviceState state) {
    if (state == DeviceState::Disconnected) {
        headsetLost_ = true;
        return;
    }
    // Stream ids and references do not survive a headset that restarted: the streams are put
    // back (or end) on a thread of their own, since their commands' answers come on the
    // connection's thread that reports this.
    if (state == DeviceState::Connected && headsetLost_.exchange(false) && streamRestorer_) {
        streamRestorer_->schedule();
    }
}

void KadrelOrvaneStub::stopStreamsOnHeadset() {
    if (!deviceClient_ || !commandTransport_ || !deviceClient_->isConnected()) return;
    kadrel::DeviceCommandRequest stops;
    stops.command_type = kadrel::CommandType::Communication;
    stops.communication_commands.emplace();
    std::uint16_t cmdId = 0;
    for (kadrel::features::StreamSubscriptionFeatureBase* feature :
         {static_cast<kadrel::features::StreamSubscriptionFeatureBase*>(eegFeature_.get()),
          static_cast<kadrel::features::StreamSubscriptionFeatureBase*>(impedanceFeature_.get())}) {
        for (const std::uint32_t streamId : feature->streams().startedStreams()) {
            kadrel::CommunicationCommandItem item;
            item.cmd_id = ++cmdId;
            item.command = "stop_stream";
            item.stream_id = streamId;
            stops.communication_commands->push_back(std::move(item));
        }
    }
    if (stops.communication_commands->empty()) return;
    kadrel::DeviceCommandRequest acquisitionOff;
    acquisitionOff.command_type = kadrel::CommandType::Tamrik;
    acquisitionOff.command = kadrel::TamrikCommand{1, kadrel::Operation::Write, kadrel::RegisterType::Features, 0,
                                                   std::string("0x0")};
    const auto until = std::chrono::steady_clock::now() + kStopSendBound;
    bool sent = true;
    // Not through the command queue: a request waiting there (or a silent headset) would hold
    // the stop. The answers come under batch ids nobody awaits and are dropped.
    for (kadrel::DeviceCommandRequest* request : {&stops, &acquisitionOff}) {
        request->batch_id = commandTransport_->getNextBatchId();
        try {
            sent = sendWithin(*deviceClient_, kadrel::deviceRequestToWebSocketJson(*request), until) && sent;
        } catch (const std::exception& e) {
            logger::warn("KadrelOrvaneStub::disconnect - stopping the streams at the headset failed: {}", e.what());
            sent = false;
        }
    }
    if (sent) {
        logger::info("KadrelOrvaneStub::disconnect - {} started stream(s) stopped at the headset, acquisition off",
                     stops.communication_commands->size());
    } else {
        logger::warn("KadrelOrvaneStub::disconnect - {} started stream(s) may still run at the headset: the stop "
                     "did not go out within {} ms",
                     stops.communication_commands->size(), kStopSendBound.count());
    }
}

void KadrelOrvaneStub::endStreams() {
    if (streamRestorer_) streamRestorer_->cancel();
    stopStreamsOnHeadset();
    eegFeature_->clearAllStreamClientsAndSubscriptions();
    impedanceFeature_->clearAllStreamClientsAndSubscriptions();
}

}  // namespace wek::device::stubs

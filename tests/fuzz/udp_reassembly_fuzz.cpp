// Fuzz entry of the stream datagram reassembly: one input is a sequence of datagrams (see
// fuzz_input.hpp) fed to one source. Small caps, so the fuzzer reaches them; a delivered
// payload never exceeds the size cap, and the partial message never exceeds either cap.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/device/streaming/stream_subscription_feature_base.hpp"
#include "core/device/streaming/udp_client.hpp"
#include "core/device/websocket_client.hpp"
#include "tests/fuzz/fuzz_input.hpp"

using namespace wek::device::stubs::kadrel::features;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static StreamSubscriptionFeatureBase feature{nullptr, nullptr, "eeg", [] { return true; }};
    StreamSubscriptionFeatureBase::StreamClient client;
    client.settings.maxChunks = 64;
    client.settings.maxMessageBytes = 4096;
    client.sourceId = "exg";
    std::size_t delivered = 0;
    auto list = std::make_shared<StreamSubscriptionFeatureBase::SubscriberList>();
    list->push_back(std::make_shared<const StreamSubscriptionFeatureBase::SubscriptionInfo>(
        StreamSubscriptionFeatureBase::SubscriptionInfo{
            1, 1, "exg",
            [&](const std::string&, const std::string&, std::string& payload) {
                if (payload.empty() || payload.size() > client.settings.maxMessageBytes) std::abort();
                ++delivered;
            },
            "1"}));
    client.subscribers = list;
    for (const std::string_view datagram : wek::fuzz::messages(data, size)) {
        (void)feature.feedUdpReassembler(client, "exg", datagram);
        if (client.collectedBytes > client.settings.maxMessageBytes) std::abort();
        if (client.chunkSlots.size() > client.settings.maxChunks) std::abort();
        if (client.receivedChunks > client.expectedChunks) std::abort();
        if (client.active != (client.expectedChunks != 0)) std::abort();
    }
    return 0;
}

// Encode and decode of one 15-command register batch, the largest batch sent in one frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/device/device_manifest.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/device/websocket_json_protocol.hpp"

namespace kadrel = wek::device::stubs::kadrel;

namespace {

// Times the JSON codec for register batches by itself, with no socket involved. Each benchmark
// first installs the protocol strings through loadVocabulary, which takes them from a
// default-constructed manifest, and prepares its input outside the loop. The encoder gets a
// request structure from batchOf15, the decoder a reply text written by replyOf15 with the same
// batch number, ids and values.
void loadVocabulary() {
    static const wek::device::DeviceManifest manifest;
    kadrel::internal::ManifestDataAccessor accessor(manifest);
    kadrel::internal::KadrelOrvaneStrings::loadFromManifest(accessor);
}

kadrel::DeviceCommandRequest batchOf15() {
    kadrel::DeviceCommandRequest request;
    request.batch_id = 4242;
    request.commands.emplace();
    for (std::uint16_t i = 0; i < 15; ++i) {
        // i + 1 is an int, and braces do not allow narrowing, hence the cast.
        request.commands->push_back({static_cast<std::uint16_t>(i + 1), kadrel::Operation::Write,
                                     kadrel::RegisterType::Motor, i, "0x00000000000A0105"});
    }
    return request;
}

std::string replyOf15() {
    std::string text = R"({"batch_id":4242,"command_type":"tamrik","results":[)";
    for (int i = 0; i < 15; ++i) {
        // The longest element, with its comma and two-digit ids, is 133 characters, so 200 leaves
        // room; longer fields need a new count, since snprintf would cut the text and break the
        // JSON.
        char element[200];
        // The first %s is empty for element 0 and a comma for the others, which keeps the array
        // valid.
        std::snprintf(element, sizeof element,
                      R"(%s{"cmd_id":%d,"id":%d,"operation":"write","requested":"0x00000000000A0105",)"
                      R"("response":"0x00000000000A0105","status":0,"type":"motor"})",
                      i ? "," : "", i + 1, i);
        text += element;
    }
    return text + "]}";
}

void BM_EncodeBatch15(benchmark::State& state) {
    loadVocabulary();
    const auto request = batchOf15();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kadrel::deviceRequestToWebSocketJson(request));
    }
}
BENCHMARK(BM_EncodeBatch15);

void BM_DecodeBatch15(benchmark::State& state) {
    setenv("WEK_ENABLE_LOGGING", "false", 1);  // the per-result trace line would dominate
    loadVocabulary();
    const std::string reply = replyOf15();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kadrel::webSocketJsonToDeviceResponse(reply));
    }
}
BENCHMARK(BM_DecodeBatch15);

}  // namespace

BENCHMARK_MAIN();

// Client-side cost of one stream frame: parsing the StreamNotification and decoding its
// raw_stream_data into JSON, for blocks of about 1, 8 and 64 KB.
#include "core/server/stream_decoder.hpp"
#include "core/server/wek_zmq_client.hpp"
#include "wek_stream.pb.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// Builds synthetic stream messages once per benchmark and times three things on them: the protobuf
// parse alone, the raw block decode alone, and the parse together with the conversion to JSON.
// eegBlock assembles the binary block, wireFrame wraps it in a serialized notification, and both
// are done before the timed loops. put is the base of the layout: it appends the low bytes of v,
// lowest first, whatever the host's byte order, so put(s, 0x1234, 2) appends 0x34 and then 0x12.
void put(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Frames of 8 channel blocks with 4 records each until the block reaches about `target` bytes.
std::string eegBlock(size_t target) {
    std::string frames;
    uint32_t frameCount = 0;
    // 12 is the size of the block header put in front at the end (4 + 2 + 2 + 4). A frame takes
    // 312 bytes, so a target of 1024 gives 4 frames and 1260 bytes: the block ends at or above the
    // target, by less than one frame.
    while (12 + frames.size() < target) {
        std::string frame;
        for (int block = 0; block < 8; ++block) {
            put(frame, 0, 2);
            // 32 is the byte length of the 4 records of 8 bytes that follow; it must change with
            // the record loop.
            put(frame, 32, 4);
            // r * 977 is at most 2931 and stays below bit 16, so it never runs into the block
            // number; odd records also have bit 55 set.
            for (int r = 0; r < 4; ++r) put(frame, 0x0080000000000000ULL * (r & 1) + (block << 16) + r * 977, 8);
        }
        put(frames, frameCount++, 2);
        put(frames, 8, 2);
        put(frames, frame.size(), 4);
        frames += frame;
    }
    // The header is built last because the frame count and total length are known only now.
    std::string out;
    put(out, 1, 4);
    put(out, 0, 2);
    put(out, frameCount, 2);
    put(out, frames.size(), 4);
    return out + frames;
}

std::string wireFrame(size_t target) {
    wek::stream::StreamNotification n;
    n.set_transaction_id("18bcfe56800-1a");
    n.set_feature("eeg");
    n.set_operation("stream");
    n.set_stream_id("1");
    n.set_feature_name("eeg");
    n.set_raw_stream_data(eegBlock(target));
    return n.SerializeAsString();
}

void BM_DecodeRawBlock(benchmark::State& state) {
    const std::string raw = eegBlock(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(wek::utils::decodeStreamData(raw, false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void BM_ParseAndConvertFrame(benchmark::State& state) {
    const std::string wire = wireFrame(static_cast<size_t>(state.range(0)));
    // One message object serves all iterations; ParseFromString clears it before each parse.
    wek::stream::StreamNotification n;
    for (auto _ : state) {
        n.ParseFromString(wire);
        benchmark::DoNotOptimize(wek::utils::WekZmqClient::protobufNotificationToJson(n));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_ParseFrameOnly(benchmark::State& state) {
    const std::string wire = wireFrame(static_cast<size_t>(state.range(0)));
    wek::stream::StreamNotification n;
    for (auto _ : state) benchmark::DoNotOptimize(n.ParseFromString(wire));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

}  // namespace

BENCHMARK(BM_ParseFrameOnly)->Arg(1024)->Arg(8192)->Arg(65536);
BENCHMARK(BM_DecodeRawBlock)->Arg(1024)->Arg(8192)->Arg(65536);
BENCHMARK(BM_ParseAndConvertFrame)->Arg(1024)->Arg(8192)->Arg(65536);
BENCHMARK_MAIN();

// Packets per second through each form of the stream packet parser for one 32-channel packet
// (one frame, one packet of 32 records: 282 bytes), each measured in turn with a plain memcpy
// of the same bytes (registered between them, so a drift of the machine shows in both).
#include "core/device/streaming/stream_parser.hpp"
#include "wek_stream.pb.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using wek::device::stubs::kadrel::internal::parsers::StreamParser;

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> packet32() {
    constexpr int kChannels = 32;
    std::vector<std::uint8_t> out;
    put(out, 1, 4);
    put(out, 0, 2);
    put(out, 1, 2);
    put(out, 8 + 6 + 8 * kChannels, 4);
    put(out, 7, 2);
    put(out, 1, 2);
    put(out, 6 + 8 * kChannels, 4);
    put(out, 0, 2);
    put(out, 8 * kChannels, 4);
    for (int c = 0; c < kChannels; ++c) {
        put(out, 0xA5A5, 2);
        put(out, 0, 1);
        put(out, static_cast<std::uint32_t>(c * 104729) & 0xFFFFFF, 3);
        put(out, static_cast<std::uint64_t>(c) | ((c & 1) << 7), 1);
        put(out, (c % 5 == 0) ? 0x81 : 0x00, 1);
    }
    return out;
}

const std::vector<std::uint8_t>& input() {
    static const std::vector<std::uint8_t> bytes = packet32();
    return bytes;
}

void BM_Memcpy(benchmark::State& state) {
    const auto& in = input();
    std::vector<std::uint8_t> copy(in.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), in.data(), in.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_ParseStream(benchmark::State& state) {
    const auto& in = input();
    for (auto _ : state) benchmark::DoNotOptimize(StreamParser::parseStream(in.data(), in.size()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_ParseStreamToJson(benchmark::State& state) {
    const auto& in = input();
    StreamParser::JsonBuffer text;
    for (auto _ : state) {
        StreamParser::parseStreamToJson(in.data(), in.size(), text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_ParseStreamToProtobuf(benchmark::State& state) {
    const auto& in = input();
    wek::stream::StreamData message;
    for (auto _ : state) {
        StreamParser::parseStreamToProtobuf(in.data(), in.size(), message);
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ParseStream);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ParseStreamToJson);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ParseStreamToProtobuf);
BENCHMARK(BM_Memcpy);
BENCHMARK_MAIN();

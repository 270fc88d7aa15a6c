// Each form of the stream packet parser on one 32-channel packet (one frame, one packet of 32
// records: 282 bytes), interleaved with a plain decoding loop written here (the same input to the
// same StreamPacket records, with only the bounds checks this input needs): every iteration times
// a batch of the form, then a batch of the plain loop. Counters: ns per packet of each and the
// form / plain ratio. The JSON and protobuf forms also encode, which the plain loop does not.
// Before timing, the plain loop must decode the same records as parseStream.
#include "core/device/streaming/stream_parser.hpp"
#include "wek_stream.pb.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using wek::device::stubs::kadrel::internal::parsers::StreamParser;

// Appends the low bytes of value, least significant first, and drops the rest: put(out, 270, 4)
// adds 0E 01 00 00. It writes the byte order that le() reads back.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> packet32() {
    constexpr int kChannels = 32;
    std::vector<std::uint8_t> out;
    put(out, 1, 4);
    put(out, 0, 2);
    put(out, 1, 2);
    // Each size counts what follows it, so the three nest: 256 bytes of records, 262 with the
    // 6-byte packet header, 270 with the 8-byte frame header. The 12-byte stream header is outside
    // the count. A change to the layout must keep all three in step.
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
        // The channel number takes the low seven bits. Bit 7, set for odd channels, is the lowest
        // bit of the error value, whose other bits come from the next byte.
        put(out, static_cast<std::uint64_t>(c) | ((c & 1) << 7), 1);
        put(out, (c % 5 == 0) ? 0x81 : 0x00, 1);
    }
    return out;
}

const std::vector<std::uint8_t>& input() {
    // Built on first use, which versusPlainLoop makes before its timed loop, so building the
    // packet is not measured.
    static const std::vector<std::uint8_t> bytes = packet32();
    return bytes;
}

using wek::device::stubs::kadrel::internal::parsers::EEGChannelData;
using wek::device::stubs::kadrel::internal::parsers::StreamPacket;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;

// Starts at the highest byte and shifts each lower one in below it, so 0E 01 gives 0x010E = 270.
// The result holds at most four bytes.
std::uint32_t le(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The baseline: header, frames, packets, 8-byte records, decoded in one straight loop.
StreamPacket plainDecode(const std::uint8_t* d, std::size_t n) {
    StreamPacket out;
    // Input too short for the stream header gives a default packet without frames.
    if (n < 12) return out;
    out.stream_id = le(d, 4);
    out.stream_type = static_cast<std::uint16_t>(le(d + 4, 2));
    out.frame_count = static_cast<std::uint16_t>(le(d + 6, 2));
    out.stream_size = le(d + 8, 4);
    std::size_t pos = 12;
    for (int f = 0; f < out.frame_count && pos + 8 <= n; ++f) {
        auto& frame = out.frames.emplace_back();
        frame.frame_id = static_cast<std::uint16_t>(le(d + pos, 2));
        frame.packet_count = static_cast<std::uint16_t>(le(d + pos + 2, 2));
        // Steps over the whole frame header. Its size field is not read: packet_count and the
        // packets' own sizes decide where the frame ends.
        pos += 8;
        for (int k = 0; k < frame.packet_count && pos + 6 <= n; ++k) {
            const std::size_t size = le(d + pos + 2, 4);
            pos += 6;
            // Checked before any record is read, so a packet whose size runs past the input adds
            // no records.
            if (pos + size > n) break;
            frame.channels.reserve(frame.channels.size() + size / 8);
            for (std::size_t at = pos; at + 8 <= pos + size; at += 8) {
                const std::uint8_t* r = d + at;
                EEGChannelData c;
                c.record_prefix = static_cast<std::uint16_t>(le(r, 2));
                const std::uint32_t raw = le(r + 3, 3);
                // Extends the 24-bit sample's sign to 32 bits: 0xFFFFFF becomes -1, while 0x7FFFFF
                // stays 8388607.
                c.adc_data = (raw & 0x800000u) ? static_cast<std::int32_t>(raw | 0xFF000000u) : static_cast<std::int32_t>(raw);
                c.channel_id = r[6] & 0x7F;
                c.channel_id_high = static_cast<std::uint8_t>((r[6] >> 3) & 0x0F);
                c.channel_id_low = r[6] & 0x07;
                // The error value straddles two bytes. Channel 5 is stored as 0x85 0x81: the low
                // seven bits of 0x81 give 1, shifted to 2, and bit 7 of 0x85 adds 1, making 3. Bit
                // 7 of 0x81 sets has_error instead.
                c.error_info = static_cast<std::uint8_t>(((r[7] & 0x7F) << 1) | (r[6] >> 7));
                c.has_error = (r[7] & 0x80) != 0;
                frame.channels.push_back(c);
            }
            pos += size;
        }
    }
    return out;
}

// Compares the stream id, the frame ids and five fields of each record. The sizes are compared
// before the elements, so indexing b with a's positions stays in range.
bool sameRecords(const StreamPacket& a, const StreamPacket& b) {
    if (a.stream_id != b.stream_id || a.frames.size() != b.frames.size()) return false;
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
        const auto& x = a.frames[f].channels;
        const auto& y = b.frames[f].channels;
        if (a.frames[f].frame_id != b.frames[f].frame_id || x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i].channel_id != y[i].channel_id || x[i].adc_data != y[i].adc_data ||
                x[i].error_info != y[i].error_info || x[i].has_error != y[i].has_error ||
                x[i].record_prefix != y[i].record_prefix)
                return false;
        }
    }
    return true;
}

// Times batches of form() and of the plain loop in turns.
template <class Form>
void versusPlainLoop(benchmark::State& state, Form&& form) {
    const auto& in = input();
    if (!sameRecords(plainDecode(in.data(), in.size()), StreamParser::parseStream(in.data(), in.size()))) {
        state.SkipWithError("the plain loop decodes other records than parseStream");
        return;
    }
    double ours = 0.0;
    double plain = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) form(in);
        // One reading ends the form's batch and starts the plain loop's. Timing whole batches
        // spreads the cost of the clock calls over kBatch packets.
        const auto t1 = Clock::now();
        for (int k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(plainDecode(in.data(), in.size()));
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
    }
    const double packets = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ours_ns_per_packet"] = ours / packets * 1e9;
    state.counters["plain_loop_ns_per_packet"] = plain / packets * 1e9;
    // Below 1 means that the form took less time than the plain loop.
    state.counters["ours_per_plain_loop"] = ours / plain;
}

void BM_ParseStream(benchmark::State& state) {
    versusPlainLoop(state, [](const std::vector<std::uint8_t>& in) {
        benchmark::DoNotOptimize(StreamParser::parseStream(in.data(), in.size()));
    });
}

void BM_ParseStreamToJson(benchmark::State& state) {
    // Declared outside the lambda, so one buffer serves every call and its construction is not
    // timed.
    StreamParser::JsonBuffer text;
    versusPlainLoop(state, [&](const std::vector<std::uint8_t>& in) {
        StreamParser::parseStreamToJson(in.data(), in.size(), text);
        benchmark::DoNotOptimize(text.data());
    });
}

void BM_ParseStreamToProtobuf(benchmark::State& state) {
    wek::stream::StreamData message;
    versusPlainLoop(state, [&](const std::vector<std::uint8_t>& in) {
        StreamParser::parseStreamToProtobuf(in.data(), in.size(), message);
        benchmark::DoNotOptimize(message);
    });
}

}  // namespace

// The fixed count gives 200 batches of 1000, or 200000 packets, for the form and as many for the
// plain loop.
BENCHMARK(BM_ParseStream)->Iterations(200);
BENCHMARK(BM_ParseStreamToJson)->Iterations(200);
BENCHMARK(BM_ParseStreamToProtobuf)->Iterations(200);
BENCHMARK_MAIN();

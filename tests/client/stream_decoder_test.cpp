/*
 * Builds stream blocks byte by byte and checks the JSON decodeStreamData makes of them, from exact
 * field values to false lengths and seeded noise. Packet writes the bytes, decodeExact passes them
 * on, and channelCount reduces a result to one number where only the amount matters. Packet never
 * computes or checks a length, so each test supplies its own and can make it wrong. The sizes used
 * throughout are 12 bytes for the packet header, 8 for a frame header, 6 for a block header and 8
 * for a record. Each length counts what follows its own header.
 */
#include "core/server/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

using nlohmann::json;
using wek::utils::decodeStreamData;

namespace {

// Little-endian packet builder for the headset's stream block layout.
struct Packet {
    std::string bytes;
    void u8(uint32_t v) { bytes += static_cast<char>(v & 0xFF); }
    void u16(uint32_t v) { u8(v); u8(v >> 8); }
    // Low half first, and u8 masks off the higher bits, so 0x01020304 is stored as 04 03 02 01.
    void u32(uint32_t v) { u16(v); u16(v >> 16); }
    void header(uint32_t streamNumber, uint32_t frameCount, uint32_t framesLength) {
        u32(streamNumber);
        u16(0xBEEF);  // not read
        u16(frameCount);
        u32(framesLength);
    }
    void frameHeader(uint32_t id, uint32_t blocks, uint32_t length) { u16(id); u16(blocks); u32(length); }
    void blockHeader(uint32_t length) { u16(0xAAAA); u32(length); }
    void record(std::initializer_list<uint8_t> b) { for (auto v : b) u8(v); }
};

// Decodes from a heap buffer of exactly the input's size, so a read past the end is a
// sanitizer finding rather than a read of string slack.
json decodeExact(const std::string& raw, bool impedance = false) {
    // Only an empty input gets an extra byte; the view below still has length 0. The view borrows
    // this buffer, which lives until the decoder has returned.
    std::unique_ptr<char[]> copy(new char[raw.size() + (raw.empty() ? 1 : 0)]);
    std::copy(raw.begin(), raw.end(), copy.get());
    return decodeStreamData(std::string_view(copy.get(), raw.size()), impedance);
}

size_t channelCount(const json& payload) {
    size_t n = 0;
    // The default array makes a result without "frames", such as the empty object for a short
    // input, count as 0 instead of throwing.
    for (const auto& f : payload.value("frames", json::array())) n += f.at("channels").size();
    return n;
}

}  // namespace

TEST(StreamDecoder, ShortAndEmptyBlocks) {
    EXPECT_EQ(decodeExact(""), json::object());
    // One byte short of a header gives an empty object, without even a stream_id. From 12 bytes
    // on, both keys are expected.
    EXPECT_EQ(decodeExact(std::string(11, '\x01')), json::object());

    Packet p;
    p.header(0x01020304, 3, 0);  // frames length 0
    EXPECT_EQ(decodeExact(p.bytes), json({{"stream_id", 0x01020304}, {"frames", json::array()}}));

    Packet noFrames;
    noFrames.header(9, 0, 8);  // frame count 0
    noFrames.frameHeader(1, 0, 0);
    EXPECT_EQ(decodeExact(noFrames.bytes)["frames"], json::array());

    // The area claims 9 bytes where 8 follow. It is refused as a whole, although the frame header
    // in it is complete.
    Packet overlong;
    overlong.header(9, 1, 9);  // one byte more than follows
    overlong.frameHeader(1, 0, 0);
    EXPECT_EQ(decodeExact(overlong.bytes)["frames"], json::array());
}

TEST(StreamDecoder, WellFormedEegBlock) {
    Packet p;
    // Two blocks, 6 + 16 and 6 + 8, make 36 bytes; with the 8-byte frame headers the two frames
    // fill 88.
    const uint32_t frameLen = 6 + 16 + 6 + 8;
    p.header(42, 2, 2 * (8 + frameLen));
    for (uint32_t frame = 0; frame < 2; ++frame) {
        p.frameHeader(100 + frame, 2, frameLen);
        p.blockHeader(16);
        // In this layout bytes 3 to 5 hold a signed 24-bit value, low byte first: FF FF 7F is
        // 8388607 and 00 00 80 is -8388608. The low seven bits of byte 6 are the channel, so 0x86
        // is channel 6 with the top bit set.
        p.record({0, 0, 0, 0xFF, 0xFF, 0x7F, 0x05, 0x00});   // max positive, channel 5
        p.record({0, 0, 0, 0x00, 0x00, 0x80, 0x86, 0xFF});   // min negative, channel 6, error bits set
        p.blockHeader(8);
        // The expected has_error is false although error_info is 4: the flag follows the top bit
        // of byte 6, clear in 0x7F, while 0x02 shifted left by one supplies the 4.
        p.record({0, 0, 0, 0x01, 0x00, 0x00, 0x7F, 0x02});   // 1, channel 127
    }
    const json out = decodeExact(p.bytes);
    ASSERT_EQ(out["stream_id"], 42);
    ASSERT_EQ(out["frames"].size(), 2u);
    for (uint32_t frame = 0; frame < 2; ++frame) {
        const json& f = out["frames"][frame];
        EXPECT_EQ(f["frame_id"], 100 + frame);
        ASSERT_EQ(f["channels"].size(), 3u);
        EXPECT_EQ(f["channels"][0],
                  json({{"channel_id", 5}, {"adc_data", 8388607}, {"has_error", false}, {"error_info", 0}}));
        EXPECT_EQ(f["channels"][1],
                  json({{"channel_id", 6}, {"adc_data", -8388608}, {"has_error", true}, {"error_info", 255}}));
        EXPECT_EQ(f["channels"][2],
                  json({{"channel_id", 127}, {"adc_data", 1}, {"has_error", false}, {"error_info", 4}}));
    }
}

TEST(StreamDecoder, RecordLayoutDependsOnFeature) {
    Packet p;
    p.header(1, 1, 8 + 6 + 8);
    p.frameHeader(7, 1, 6 + 8);
    p.blockHeader(8);
    // One record, two readings. With impedance set, the value is the first three bytes, -1, and
    // the expected channel 29 equals 3 * 8 + 5. Without it, 00 05 03 is the value, 0x030500 or
    // 197888, and 0x80 gives channel 0. The error fields agree in both.
    p.record({0xFF, 0xFF, 0xFF, 0x00, 0x05, 0x03, 0x80, 0x81});
    EXPECT_EQ(decodeExact(p.bytes, true)["frames"][0]["channels"][0],
              json({{"adc_data", -1}, {"channel_id", 29}, {"has_error", true}, {"error_info", 3}}));
    EXPECT_EQ(decodeExact(p.bytes, false)["frames"][0]["channels"][0],
              json({{"adc_data", 197888}, {"channel_id", 0}, {"has_error", true}, {"error_info", 3}}));
}

TEST(StreamDecoder, RejectedBlockSkipsOnlyItsHeader) {
    // A block length of 12 is no whole number of records: the next header is read 6 bytes on.
    Packet p;
    p.header(1, 1, 8 + 6 + 6 + 8);
    p.frameHeader(1, 2, 6 + 6 + 8);
    // Skipping the claimed 12 bytes as well would land 18 bytes into the 20-byte frame and lose
    // the record, so finding channel 3 proves that only the header was passed over.
    p.blockHeader(12);
    p.blockHeader(8);
    p.record({0, 0, 0, 2, 0, 0, 3, 0});
    const json channels = decodeExact(p.bytes)["frames"][0]["channels"];
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]["channel_id"], 3);
    EXPECT_EQ(channels[0]["adc_data"], 2);
}

TEST(StreamDecoder, FrameWithoutBlocksIsFollowedRightAfterItsHeader) {
    Packet p;
    p.header(1, 2, 8 + 8 + 6 + 8);
    // Skipping 99 bytes would run beyond the 30-byte area and lose frame 2. The empty frame itself
    // must still be reported.
    p.frameHeader(1, 0, 99);  // no blocks: its declared length is not skipped
    p.frameHeader(2, 1, 6 + 8);
    p.blockHeader(8);
    p.record({0, 0, 0, 0, 0, 0, 1, 0});
    const json frames = decodeExact(p.bytes)["frames"];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], json({{"frame_id", 1}, {"channels", json::array()}}));
    EXPECT_EQ(frames[1]["frame_id"], 2);
    EXPECT_EQ(frames[1]["channels"].size(), 1u);
}

TEST(StreamDecoder, LyingLengthsStayInsideTheData) {
    struct Case {
        const char* name;
        uint32_t frameCount, framesLength, frameLength, blockCount, blockLength;
        // Counts records only, so 0 does not tell a frame with no channels from no frame at all.
        size_t expectedChannels;
    };
    // Each packet physically holds one frame with one 16-byte block after a 12-byte header.
    const Case cases[] = {
        {"honest", 1, 8 + 6 + 16, 6 + 16, 1, 16, 2},
        {"frame count too high", 0xFFFF, 8 + 6 + 16, 6 + 16, 1, 16, 2},
        {"frame length to 4 GiB", 1, 8 + 6 + 16, 0xFFFFFFFF, 1, 16, 2},
        {"frame length past area", 1, 8 + 6 + 16, 6 + 16 + 1, 1, 16, 2},
        {"frame length cuts block", 1, 8 + 6 + 16, 6 + 15, 1, 16, 0},
        {"block length to 4 GiB", 1, 8 + 6 + 16, 6 + 16, 1, 0xFFFFFFF8, 0},
        {"block length past frame", 1, 8 + 6 + 16, 6 + 16, 1, 24, 0},
        {"block count too high", 1, 8 + 6 + 16, 6 + 16, 0xFFFF, 16, 2},
        {"frames length shorter than frame", 1, 8 + 6 + 8, 6 + 16, 1, 16, 0},
        {"frames length 4 GiB", 1, 0xFFFFFFFF, 6 + 16, 1, 16, 0},
    };
    // An excessive frame length is cut to the area, so its 16-byte block still yields 2 records. A
    // block that does not fit its frame is dropped whole: a frame of 21 bytes cannot hold 6 + 16,
    // and a block of 24 does not fit in the 16 left. 0xFFFFFFF8 is a multiple of 8, so only the
    // size check can refuse it; a 32-bit sum with the record offset 26 would wrap to 18.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        p.header(3, c.frameCount, c.framesLength);
        p.frameHeader(1, c.blockCount, c.frameLength);
        p.blockHeader(c.blockLength);
        p.record({1, 2, 3, 4, 5, 6, 7, 8});
        p.record({1, 2, 3, 4, 5, 6, 7, 8});
        EXPECT_EQ(channelCount(decodeExact(p.bytes)), c.expectedChannels);
    }
}

// Bounded, seeded random inputs: plausible packets with corrupted fields and plain noise.
// Run under AddressSanitizer this proves no read leaves the input.
TEST(StreamDecoder, RandomInputsKeepInvariants) {
    // The fixed seed repeats the run with the same standard library. Adding or moving a pick()
    // call changes the inputs that follow it.
    std::mt19937 rng(20240501);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    for (int iteration = 0; iteration < 20000; ++iteration) {
        Packet p;
        if (iteration % 4 == 0) {
            const size_t n = pick(0, 300);
            for (size_t i = 0; i < n; ++i) p.u8(pick(0, 255));
        } else {
            const uint32_t frames = pick(0, 4);
            // Built inside out, because each header needs the finished size of what it precedes.
            Packet body;
            for (uint32_t f = 0; f < frames; ++f) {
                Packet frame;
                const uint32_t blocks = pick(0, 4);
                for (uint32_t b = 0; b < blocks; ++b) {
                    const uint32_t records = pick(0, 3);
                    frame.blockHeader(records * 8);
                    for (uint32_t r = 0; r < records * 8; ++r) frame.u8(pick(0, 255));
                }
                body.frameHeader(f, blocks, static_cast<uint32_t>(frame.bytes.size()));
                body.bytes += frame.bytes;
            }
            p.header(pick(0, 0xFFFFFFFF), frames, static_cast<uint32_t>(body.bytes.size()));
            p.bytes += body.bytes;
            // Corrupt a few bytes (length fields included) and sometimes cut the tail.
            for (uint32_t k = pick(0, 3); k > 0 && !p.bytes.empty(); --k) {
                p.bytes[pick(0, static_cast<uint32_t>(p.bytes.size() - 1))] = static_cast<char>(pick(0, 255));
            }
            // The cut may leave anything from no bytes to all of them, so a packet can end up
            // shorter than its header.
            if (pick(0, 3) == 0 && !p.bytes.empty()) p.bytes.resize(pick(0, static_cast<uint32_t>(p.bytes.size())));
        }
        const bool impedance = iteration % 2 == 1;
        const json out = decodeExact(p.bytes, impedance);
        ASSERT_TRUE(out.is_object());
        if (p.bytes.size() < 12) {
            ASSERT_TRUE(out.empty());
            continue;
        }
        // Every record consumes 8 bytes of its own after the 12-byte header.
        ASSERT_LE(channelCount(out) * 8, p.bytes.size() - 12);
        // Read back from the final bytes because corruption may have changed the count, so the
        // generator's frames is no bound. The casts stop a negative char from sign-extending and
        // setting the upper bits.
        const uint32_t frameCount = static_cast<uint8_t>(p.bytes[6]) | (static_cast<uint8_t>(p.bytes[7]) << 8);
        ASSERT_LE(out["frames"].size(), frameCount);
        for (const auto& f : out["frames"]) {
            for (const auto& ch : f["channels"]) {
                ASSERT_LE(ch["channel_id"].get<int>(), 127);
                ASSERT_GE(ch["adc_data"].get<int>(), -8388608);
                ASSERT_LE(ch["adc_data"].get<int>(), 8388607);
                ASSERT_LE(ch["error_info"].get<int>(), 255);
            }
        }
    }
}

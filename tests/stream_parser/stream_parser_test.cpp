/*
 * Checks the binary stream parser with hand-built byte arrays, from single 8-byte channel records
 * over runs of records to whole packets. Where a packet is parsed into records, JSON text and a
 * protobuf message, the tests also look at what each output holds after a failure. Multi-byte
 * values in the arrays are little-endian.
 */
#include "core/device/streaming/stream_parser.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "wek_stream.pb.h"

using namespace wek::device::stubs::kadrel::internal::parsers;

namespace {

// The first two bytes are fixed and read as the prefix 0x1234. The caller chooses the rest: b3 to
// b5 are the 24-bit sample with its lowest byte first, and b6 and b7 hold the channel and error
// bits.
std::array<std::uint8_t, 8> record(std::uint8_t b3, std::uint8_t b4, std::uint8_t b5, std::uint8_t b6,
                                   std::uint8_t b7) {
    return {0x34, 0x12, 0x00, b3, b4, b5, b6, b7};
}

}  // namespace

TEST(StreamParser, ChannelRecordFields) {
    struct Case {
        std::array<std::uint8_t, 8> bytes;
        int adc;
        int channel, high, low, errorInfo;
        bool hasError;
    };
    // The first three cases cover sign extension of the 24-bit sample: FF FF FF is -1, and 00 00
    // 80 is the minimum, -8388608. In the fourth, b6 = 0x85 gives channel 5 from its low seven
    // bits, while its top bit becomes the lowest bit of the error info: 1 + 2 * 1 = 3, with the 1
    // taken from b7 = 0x81.
    const Case cases[] = {
        {record(0xFF, 0xFF, 0xFF, 0x00, 0x00), -1, 0, 0, 0, 0, false},
        {record(0x00, 0x00, 0x80, 0x00, 0x00), -8388608, 0, 0, 0, 0, false},
        {record(0xFF, 0xFF, 0x7F, 0x00, 0x00), 8388607, 0, 0, 0, 0, false},
        {record(0x01, 0x02, 0x03, 0x85, 0x81), 0x030201, 5, 0, 5, 3, true},
        {record(0x00, 0x00, 0x00, 0x3A, 0x00), 0, 58, 7, 2, 0, false},
        {record(0x00, 0x00, 0x00, 0xFF, 0xFF), 0, 127, 15, 7, 255, true},
    };
    for (const Case& c : cases) {
        const EEGChannelData d = StreamParser::parseChannel(c.bytes.data());
        EXPECT_EQ(d.adc_data, c.adc);
        EXPECT_EQ(d.channel_id, c.channel);
        EXPECT_EQ(d.channel_id_high, c.high);
        EXPECT_EQ(d.channel_id_low, c.low);
        // The channel number is split into a high part and a low part of three bits, for example 7
        // * 8 + 2 = 58.
        EXPECT_EQ(d.channel_id, d.channel_id_high * 8 + d.channel_id_low);
        EXPECT_EQ(d.error_info, c.errorInfo);
        EXPECT_EQ(d.has_error, c.hasError);
        EXPECT_EQ(d.record_prefix, 0x1234);
    }
    // The JSON form leaves out the record prefix and the two channel parts.
    EXPECT_EQ(StreamParser::channelToJson(StreamParser::parseChannel(cases[3].bytes.data())),
              (nlohmann::json{{"channel_id", 5}, {"adc_data", 0x030201}, {"has_error", true}, {"error_info", 3}}));
}

TEST(StreamParser, RecordRunsMustBeWholeRecords) {
    std::vector<std::uint8_t> bytes(24, 0);
    std::vector<EEGChannelData> out;
    StreamParser::parseEEGFrame(bytes.data(), 0, out);
    EXPECT_TRUE(out.empty());
    StreamParser::parseEEGFrame(bytes.data(), 24, out);
    EXPECT_EQ(out.size(), 3u);
    try {
        // 12 bytes are one and a half records. The parser must throw rather than drop the
        // remainder; FAIL is reached only if it does not.
        StreamParser::parseEEGFrame(bytes.data(), 12, out);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Packet size is not a multiple of channel data size (8 bytes)");
    }
}

// Failures leave the caller's buffer and message as the layout says: untouched for a short
// header, emptied for a size overrun.
TEST(StreamParser, FailuresLeaveOutputsAsDocumented) {
    // One byte less than the 12-byte header.
    const std::vector<std::uint8_t> shortData(11, 0);
    StreamParser::JsonBuffer text;
    text.append(std::string_view("kept"));
    wek::stream::StreamData message;
    message.set_stream_id(5);
    EXPECT_THROW(StreamParser::parseStream(shortData), std::runtime_error);
    EXPECT_THROW(StreamParser::parseStreamToJson(shortData.data(), shortData.size(), text), std::runtime_error);
    EXPECT_THROW(StreamParser::parseStreamToProtobuf(shortData.data(), shortData.size(), message), std::runtime_error);
    EXPECT_EQ(std::string(text.data(), text.size()), "kept");
    EXPECT_EQ(message.stream_id(), 5u);

    std::vector<std::uint8_t> overrun(12 + 50, 0);
    // Byte 8 is the lowest byte of stream_size. The text and the message still hold "kept" and 5
    // at this point, so the zeros expected below prove that they were cleared.
    overrun[8] = 100;  // stream_size 100, 50 bytes follow
    EXPECT_THROW(StreamParser::parseStreamToJson(overrun.data(), overrun.size(), text), std::runtime_error);
    EXPECT_THROW(StreamParser::parseStreamToProtobuf(overrun.data(), overrun.size(), message), std::runtime_error);
    EXPECT_EQ(text.size(), 0u);
    EXPECT_EQ(message.stream_id(), 0u);
}

// Counts far beyond the data never make the parser read or reserve past it.
TEST(StreamParser, HugeCountsStayInsideTheBuffer) {
    // The stream size of 14 is honest: 8 bytes of frame header plus 6 bytes of packet header
    // follow. Only the counts and sizes inside them are far too large.
    std::vector<std::uint8_t> bytes = {1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 14, 0, 0, 0,
                                       // frame: id 1, 65535 packets, frame_size 4 GiB - 1
                                       1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       // packet: records of 4 GiB - 1 bytes
                                       0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const StreamPacket p = StreamParser::parseStream(bytes);
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_TRUE(p.frames[0].channels.empty());
    StreamParser::JsonBuffer text;
    StreamParser::parseStreamToJson(bytes.data(), bytes.size(), text);
    // packet_count repeats the declared 65535 although no channel was read. Comparing the exact
    // text also fixes the member order and the lack of spaces.
    EXPECT_EQ(std::string(text.data(), text.size()),
              R"({"stream_id":1,"stream_size":14,"frames":[{"frame_id":1,"packet_count":65535,"channels":[]}]})");
}

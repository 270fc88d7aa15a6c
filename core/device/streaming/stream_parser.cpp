/*
 * Decodes a little-endian binary stream packet into records, JSON text or a protobuf message. Each
 * form first calls readHeader, which checks the 12-byte header and the size it declares, and then
 * walk, which reports frames and accepted record blocks through two callbacks. A frame is reported
 * before its records, so the callbacks can rely on a current frame. parseChannel decodes each
 * 8-byte record for all three forms, which keeps their field values equal. Nothing is kept between
 * calls.
 */
#include "core/device/streaming/stream_parser.hpp"

#include <stdexcept>

#include "wek_stream.pb.h"

namespace wek::device::stubs::kadrel::internal::parsers {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kFrameHeaderSize = 8;
constexpr std::size_t kPacketHeaderSize = 6;
constexpr std::size_t kRecordSize = 8;

struct Header {
    std::uint32_t streamId;
    std::uint16_t streamType;
    std::uint16_t frameCount;
    std::uint32_t streamSize;
};

// Step 1 and 2 of the walk; `checked` runs between them (the JSON form empties its buffer there).
template <typename Checked>
Header readHeader(const std::uint8_t* data, std::size_t length, Checked&& checked) {
    if (length < kHeaderSize) throw std::runtime_error("Stream data too small for header");
    // Data too short for a header throws before this point and leaves the caller's output as it
    // was. A bad stream size throws after it, when the output is already empty.
    checked();
    const Header h{StreamParser::readUint32LE(data), StreamParser::readUint16LE(data + 4),
                   StreamParser::readUint16LE(data + 6), StreamParser::readUint32LE(data + 8)};
    // The length check above keeps this subtraction from wrapping. Surplus bytes are allowed: 40
    // bytes leave 28 after the header, so a stream size of 20 passes and 29 throws.
    if (h.streamSize > length - kHeaderSize) throw std::runtime_error("Stream size exceeds available data");
    return h;
}

// The one frame and packet walk: every form renders what it finds, so the same bytes give the
// same frames and records in each. A packet is taken when it holds a whole number of records
// that fits the data (it may run past its frame's end); any other is skipped. Positions are
// 64-bit, so no count from the header can wrap them; every read is checked against `length`.
template <typename OnFrame, typename OnRecords>
void walk(const std::uint8_t* data, std::size_t length, const Header& h, OnFrame&& onFrame, OnRecords&& onRecords) {
    const std::uint64_t bodyEnd = kHeaderSize + static_cast<std::uint64_t>(h.streamSize);
    std::uint64_t pos = kHeaderSize;
    // Ends at the announced frame count or when no whole frame header fits the body, whichever
    // comes first. readHeader has made sure that bodyEnd lies within length, so the frame header
    // reads need no check of their own.
    for (std::uint32_t read = 0; read < h.frameCount && pos + kFrameHeaderSize <= bodyEnd; ++read) {
        const std::uint8_t* frame = data + pos;
        const std::uint16_t packetCount = StreamParser::readUint16LE(frame + 2);
        const std::uint32_t frameSize = StreamParser::readUint32LE(frame + 4);
        onFrame(StreamParser::readUint16LE(frame), packetCount);
        const std::uint64_t frameEnd = pos + kFrameHeaderSize + frameSize;
        std::uint64_t packet = pos + kFrameHeaderSize;
        // Without packets, or without room for one packet header, only the 8-byte frame header is
        // consumed. A frame at 12 with size 4 puts the next frame header at 20.
        if (packetCount == 0 || frameSize < kPacketHeaderSize) {
            pos = packet;
            continue;
        }
        for (std::uint32_t n = 0; n < packetCount; ++n) {
            if (packet >= frameEnd || packet + kPacketHeaderSize > frameEnd) break;
            if (packet + kPacketHeaderSize > length) break;  // the header itself is cut off
            const std::uint32_t packetLength = StreamParser::readUint32LE(data + packet + 2);
            const std::uint64_t records = packet + kPacketHeaderSize;
            const std::uint64_t recordsEnd = records + packetLength;
            // The callbacks step through the block 8 bytes at a time without bounds checks, so the
            // end and the whole number of records must be settled here. A length of 0 fails the
            // minimum.
            const bool accepted =
                recordsEnd <= length && packetLength >= kRecordSize && packetLength % kRecordSize == 0;
            if (!accepted) {
                // Only the 6 header bytes are passed over, and the search goes on right behind
                // them. For a packet at 20 with length 12, 12 % 8 is 4, so the next header is read
                // at 26. The skipped packet still uses up one of packetCount.
                packet = records;
                continue;
            }
            onRecords(data + records, static_cast<std::size_t>(packetLength));
            packet = recordsEnd;
        }
        // The next frame is read from where the packets stopped, not from frameEnd. A packet that
        // ran past its frame moves the next frame along with it.
        pos = packet;
    }
}

}  // namespace

// The caller must make sure that two bytes are readable. Bytes 34 12 (hex) give 0x1234.
std::uint16_t StreamParser::readUint16LE(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t StreamParser::readUint32LE(const std::uint8_t* p) {
    // Each byte is widened before its shift. A plain byte would be promoted to a signed int, and
    // shifting a high value by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Needs eight readable bytes and checks nothing itself. Byte 2 is not read.
EEGChannelData StreamParser::parseChannel(const std::uint8_t* r) {
    EEGChannelData c;
    c.record_prefix = readUint16LE(r);
    // The sample is stored low byte first. Bytes FF FF FF give 0xFFFFFF; flipping bit 23 leaves
    // 0x7FFFFF, and subtracting 0x800000 gives -1.
    const std::uint32_t raw = static_cast<std::uint32_t>(r[3]) | (static_cast<std::uint32_t>(r[4]) << 8) |
                              (static_cast<std::uint32_t>(r[5]) << 16);
    // Sign-extend from bit 23 without shifting a negative value.
    c.adc_data = static_cast<std::int32_t>(raw ^ 0x800000u) - 0x800000;
    // The same seven bits are kept whole and split in two. A byte of 0x2B gives channel 43, high
    // part 5 and low part 3, and 5 * 8 + 3 is 43 again.
    c.channel_id = r[6] & 0x7F;
    c.channel_id_high = static_cast<std::uint8_t>((r[6] >> 3) & 0x0F);
    c.channel_id_low = static_cast<std::uint8_t>(r[6] & 0x07);
    // The top bit of byte 6 becomes bit 0, below the seven low bits of byte 7. Bytes 0x80 and 0x85
    // give 5 * 2 + 1 = 11, and the top bit of 0x85 sets has_error.
    c.error_info = static_cast<std::uint8_t>(((r[7] & 0x7F) << 1) | (r[6] >> 7));
    c.has_error = (r[7] & 0x80) != 0;
    return c;
}

void StreamParser::parseEEGFrame(const std::uint8_t* records, std::size_t length, std::vector<EEGChannelData>& out) {
    // walk hands over only multiples of 8, so this throw concerns direct callers.
    if (length % kRecordSize != 0)
        throw std::runtime_error("Packet size is not a multiple of channel data size (8 bytes)");
    out.reserve(out.size() + length / kRecordSize);
    for (std::size_t at = 0; at < length; at += kRecordSize) out.push_back(parseChannel(records + at));
}

StreamPacket StreamParser::parseStream(const std::uint8_t* data, std::size_t length) {
    const Header h = readHeader(data, length, [] {});
    StreamPacket packet{h.streamId, h.streamType, h.frameCount, h.streamSize, {}};
    walk(
        data, length, h,
        [&](std::uint16_t frameId, std::uint16_t packetCount) {
            // The records callback looks up frames.back() on each call instead of keeping a
            // reference, because this push_back may move the frames in memory.
            packet.frames.push_back({frameId, packetCount, {}});
        },
        [&](const std::uint8_t* records, std::size_t size) { parseEEGFrame(records, size, packet.frames.back().channels); });
    return packet;
}

StreamPacket StreamParser::parseStream(const std::vector<std::uint8_t>& data) {
    return parseStream(data.data(), data.size());
}

nlohmann::json StreamParser::channelToJson(const EEGChannelData& c) {
    return {{"channel_id", c.channel_id}, {"adc_data", c.adc_data}, {"has_error", c.has_error},
            {"error_info", c.error_info}};
}

nlohmann::json StreamParser::toJson(const StreamPacket& packet) {
    nlohmann::json frames = nlohmann::json::array();
    for (const StreamFrame& f : packet.frames) {
        nlohmann::json channels = nlohmann::json::array();
        for (const EEGChannelData& c : f.channels) channels.push_back(channelToJson(c));
        frames.push_back({{"frame_id", f.frame_id}, {"packet_count", f.packet_count}, {"channels", std::move(channels)}});
    }
    return {{"stream_id", packet.stream_id},
            {"stream_type", packet.stream_type},
            {"frame_count", packet.frame_count},
            {"stream_size", packet.stream_size},
            {"frames", std::move(frames)}};
}

std::string StreamParser::toJsonString(const StreamPacket& packet) { return toJson(packet).dump(); }

void StreamParser::parseStreamToJson(const std::uint8_t* data, std::size_t length, JsonBuffer& out) {
    const Header h = readHeader(data, length, [&] { out.clear(); });
    auto it = fmt::appender(out);
    fmt::format_to(it, "{{\"stream_id\":{},\"stream_size\":{},\"frames\":[", h.streamId, h.streamSize);
    // walk does not report the end of a frame, so these flags place the punctuation. A frame is
    // closed when the next one starts or after the walk, and the first channel of each frame gets
    // no comma.
    bool firstFrame = true;
    bool firstChannel = true;
    walk(
        data, length, h,
        [&](std::uint16_t frameId, std::uint16_t packetCount) {
            // Doubled braces are fmt's escape for one, so this writes a closing bracket, one brace
            // and a comma.
            if (!firstFrame) fmt::format_to(it, "]}},");
            firstFrame = false;
            firstChannel = true;
            fmt::format_to(it, "{{\"frame_id\":{},\"packet_count\":{},\"channels\":[", frameId, packetCount);
        },
        [&](const std::uint8_t* records, std::size_t size) {
            for (std::size_t at = 0; at < size; at += kRecordSize) {
                const EEGChannelData c = parseChannel(records + at);
                fmt::format_to(it, "{}{{\"channel_id\":{},\"adc_data\":{},\"has_error\":{},\"error_info\":{}}}",
                               firstChannel ? "" : ",", c.channel_id, c.adc_data, c.has_error, c.error_info);
                firstChannel = false;
            }
        });
    // Closes the last frame only if there was one. Without frames the text ends in an empty array,
    // which is still valid JSON.
    fmt::format_to(it, "{}]}}", firstFrame ? "" : "]}");
}

void StreamParser::parseStreamToProtobuf(const std::uint8_t* data, std::size_t length, wek::stream::StreamData& out) {
    const Header h = readHeader(data, length, [&] { out.Clear(); });
    out.set_stream_id(h.streamId);
    // Points into the message, which owns the frame. It is null until the first frame is reported,
    // and walk reports no records before that.
    wek::stream::StreamFrame* frame = nullptr;
    walk(
        data, length, h,
        [&](std::uint16_t frameId, std::uint16_t) {
            frame = out.add_frames();
            frame->set_frame_id(frameId);
        },
        [&](const std::uint8_t* records, std::size_t size) {
            for (std::size_t at = 0; at < size; at += kRecordSize) {
                const EEGChannelData c = parseChannel(records + at);
                wek::stream::ChannelData* channel = frame->add_channels();
                channel->set_channel_id(c.channel_id);
                channel->set_adc_data(c.adc_data);
                channel->set_has_error(c.has_error);
                channel->set_error_info(c.error_info);
            }
        });
}

}  // namespace wek::device::stubs::kadrel::internal::parsers

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wek::stream {
class StreamData;
}

namespace wek::device::stubs::kadrel::internal::parsers {

// One 8-byte channel record of a stream packet.
struct EEGChannelData {
    std::uint16_t channel_id = 0;
    std::uint8_t channel_id_high = 0;  // bits 3-6 of the channel number
    std::uint8_t channel_id_low = 0;   // bits 0-2
    std::int32_t adc_data = 0;         // signed 24-bit sample, sign-extended
    std::uint16_t record_prefix = 0;   // stored, never emitted
    bool has_error = false;
    std::uint8_t error_info = 0;
};

struct StreamFrame {
    std::uint16_t frame_id = 0;
    std::uint16_t packet_count = 0;  // the header's value
    std::vector<EEGChannelData> channels;
};

struct StreamPacket {
    std::uint32_t stream_id = 0;
    std::uint16_t stream_type = 0;
    std::uint16_t frame_count = 0;  // the header's value, not the frames decoded
    std::uint32_t stream_size = 0;
    std::vector<StreamFrame> frames;
};

// Decodes the headset's stream packets: a 12-byte header, frames of packets of channel
// records. Never reads outside the given bytes, whatever the header's counts say; malformed
// input throws std::runtime_error with a fixed text or loses only the parts it spoils. The
// record form, the JSON text and the message come from one walk and hold the same frames.
class StreamParser {
public:
    using JsonBuffer = fmt::basic_memory_buffer<char, 250>;

    static std::uint16_t readUint16LE(const std::uint8_t* p);
    static std::uint32_t readUint32LE(const std::uint8_t* p);

    static EEGChannelData parseChannel(const std::uint8_t* record);
    // Appends one record per 8 bytes; a length that is no multiple of 8 throws.
    static void parseEEGFrame(const std::uint8_t* records, std::size_t length, std::vector<EEGChannelData>& out);

    static StreamPacket parseStream(const std::uint8_t* data, std::size_t length);
    static StreamPacket parseStream(const std::vector<std::uint8_t>& data);

    static nlohmann::json channelToJson(const EEGChannelData& channel);
    static nlohmann::json toJson(const StreamPacket& packet);
    static std::string toJsonString(const StreamPacket& packet);

    // Compact JSON straight into the buffer (stream_id, stream_size, frames; in that order).
    static void parseStreamToJson(const std::uint8_t* data, std::size_t length, JsonBuffer& out);
    static void parseStreamToProtobuf(const std::uint8_t* data, std::size_t length, wek::stream::StreamData& out);
};

}  // namespace wek::device::stubs::kadrel::internal::parsers

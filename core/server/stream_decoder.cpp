/*
 * Walks a binary block from its header through frames and channel blocks down to 8-byte records,
 * each level bounded by the end of the one around it. The read position only moves forward, and
 * damaged input shortens the result instead of raising an error. Records of all channel blocks in
 * a frame land in one flat "channels" array, in the order they were read.
 */
#include "core/server/stream_decoder.hpp"

#include <cstddef>
#include <cstdint>

namespace wek::utils {

namespace {

constexpr std::size_t kBlockHeader = 12;
constexpr std::size_t kFrameHeader = 8;
constexpr std::size_t kChannelHeader = 6;
constexpr std::size_t kRecord = 8;

// Callers check that [offset, offset + size) lies inside the data before reading.
uint32_t readU16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

// Each byte is widened to unsigned before shifting, as a top byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t readU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Bit 23 is the sign: bytes FE FF FF form 0xFFFFFE, and subtracting 2^24 gives -2.
int32_t signExtend24(uint32_t low, uint32_t mid, uint32_t high) {
    const uint32_t v = low | (mid << 8) | (high << 16);
    return (v & 0x800000u) != 0 ? static_cast<int32_t>(v) - 0x1000000 : static_cast<int32_t>(v);
}

}  // namespace

// Needs 8 readable bytes at b. The layout moves only the channel id and the sample; the error bits
// come from bytes 6 and 7 either way.
nlohmann::json decodeSampleRecord(const unsigned char* b, bool impedanceLayout) {
    uint32_t channelId;
    int32_t adc;
    if (impedanceLayout) {
        // Seven bits split over two bytes: b[4] = 0x05 and b[5] = 0x02 give 5 + 16 = 21.
        channelId = (b[4] & 0x07u) | ((b[5] & 0x0Fu) << 3);
        adc = signExtend24(b[0], b[1], b[2]);
    } else {
        channelId = b[6] & 0x7Fu;
        adc = signExtend24(b[3], b[4], b[5]);
    }
    const bool hasError = (b[7] & 0x80u) != 0;
    // The top bit of b[6] becomes bit 0: b[7] = 0x83 with b[6] = 0x80 gives 7, with has_error set.
    const uint32_t errorInfo = ((b[7] & 0x7Fu) << 1) | (static_cast<uint32_t>(b[6]) >> 7);
    // Filled member by member: an initializer list builds and re-checks temporary arrays.
    nlohmann::json out(nlohmann::json::value_t::object);
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    members.emplace("adc_data", adc);
    members.emplace("channel_id", channelId);
    members.emplace("error_info", errorInfo);
    members.emplace("has_error", hasError);
    return out;
}

nlohmann::json decodeStreamData(std::string_view raw, bool impedanceLayout) {
    const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
    // 64-bit positions: header lengths up to 2^32 added to offsets never wrap.
    const uint64_t n = raw.size();
    if (n < kBlockHeader) return nlohmann::json::object();

    nlohmann::json payload = nlohmann::json::object();
    payload["stream_id"] = readU32(data);
    nlohmann::json frames = nlohmann::json::array();

    const uint32_t frameCount = readU16(data + 6);
    const uint64_t framesLength = readU32(data + 8);
    // A frames area longer than the data yields an empty "frames" array. The subtraction cannot
    // wrap, since n is at least the header size here.
    if (framesLength >= 1 && framesLength <= n - kBlockHeader && frameCount >= 1) {
        const uint64_t areaEnd = kBlockHeader + framesLength;  // <= n
        uint64_t pos = kBlockHeader;
        for (uint32_t k = 0; k < frameCount; ++k) {
            if (pos + kFrameHeader > areaEnd) break;
            const uint32_t frameId = readU16(data + pos);
            const uint32_t blockCount = readU16(data + pos + 2);
            const uint64_t dataLength = readU32(data + pos + 4);
            const uint64_t dataStart = pos + kFrameHeader;
            // A frame claiming more bytes than the frames area holds is cut at the area's end.
            const uint64_t frameEnd = dataStart + dataLength < areaEnd ? dataStart + dataLength : areaEnd;

            nlohmann::json channels = nlohmann::json::array();
            uint64_t next = dataStart;
            // The loop below tests for room only after each block, so the first block header is
            // checked here.
            if (blockCount != 0 && dataLength != 0 && dataStart + kChannelHeader <= frameEnd) {
                uint64_t p = dataStart;
                for (uint32_t i = 0;;) {
                    const uint64_t blockLength = readU32(data + p + 2);
                    const uint64_t blockData = p + kChannelHeader;
                    // A length of 16 gives two records; 0, 12 or one running past the frame counts
                    // as malformed.
                    if (blockLength >= kRecord && blockLength % kRecord == 0 && blockData + blockLength <= frameEnd) {
                        for (uint64_t r = blockData; r < blockData + blockLength; r += kRecord) {
                            channels.push_back(decodeSampleRecord(data + r, impedanceLayout));
                        }
                        p = blockData + blockLength;
                    } else {
                        // A malformed block: only its header is skipped.
                        p = blockData;
                    }
                    ++i;
                    if (i >= blockCount || p >= frameEnd || p + kChannelHeader > frameEnd) break;
                }
                // The next frame is read from where the last channel block ended, not from the
                // frame's declared length.
                next = p;
            }
            nlohmann::json frame(nlohmann::json::value_t::object);
            auto& members = frame.get_ref<nlohmann::json::object_t&>();
            members.emplace("channels", std::move(channels));
            members.emplace("frame_id", frameId);
            frames.push_back(std::move(frame));
            if (next >= areaEnd) break;
            pos = next;
        }
    }
    payload["frames"] = std::move(frames);
    return payload;
}

}  // namespace wek::utils

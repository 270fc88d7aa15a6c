#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace wek::utils {

// Decodes one headset stream block (little-endian header, frames, channel blocks of
// 8-byte sample records) into {"stream_id", "frames": [{"frame_id", "channels": [...]}]}.
// Length fields are never trusted: every read stays inside `raw`. A block shorter than
// its 12-byte header gives an empty object.
nlohmann::json decodeStreamData(std::string_view raw, bool impedanceLayout);

// One 8-byte sample record as {"channel_id", "adc_data", "has_error", "error_info"}.
nlohmann::json decodeSampleRecord(const unsigned char* record, bool impedanceLayout);

}  // namespace wek::utils

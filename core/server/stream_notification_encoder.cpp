/*
 * Encodes in two passes: the first adds up the exact size for one reservation, the second appends.
 * The size and append helpers must skip and count alike, or the buffer may grow and copy the
 * payload again.
 */
#include "core/server/stream_notification_encoder.hpp"

#include <cstdint>

namespace wek {

namespace {

constexpr uint32_t kLengthDelimited = 2;

size_t varintSize(uint64_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// Seven bits per byte, lowest first, the high bit meaning more follow: 300 becomes AC 02.
void appendVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

size_t fieldSize(uint32_t number, std::string_view value) {
    if (value.empty()) return 0;
    return varintSize((number << 3) | kLengthDelimited) + varintSize(value.size()) + value.size();
}

void appendField(std::string& out, uint32_t number, std::string_view value) {
    if (value.empty()) return;  // proto3: a default value is not written
    // Number and wire type share the tag: field 7 gives 0x3A.
    appendVarint(out, (number << 3) | kLengthDelimited);
    appendVarint(out, value.size());
    out.append(value.data(), value.size());
}

}  // namespace

std::string encodeStreamNotification(const StreamNotificationFields& f) {
    // Array order is wire order; number 6 is not used here.
    const std::pair<uint32_t, std::string_view> fields[] = {
        {1, f.transactionId}, {2, f.feature}, {3, f.operation}, {4, f.streamId}, {5, f.featureName}, {7, f.rawStreamData},
    };
    size_t total = 0;
    for (const auto& [number, value] : fields) total += fieldSize(number, value);
    std::string out;
    out.reserve(total);
    for (const auto& [number, value] : fields) appendField(out, number, value);
    return out;
}

}  // namespace wek

#pragma once

#include <string>
#include <string_view>

namespace wek {

// The fields of one wek.stream.StreamNotification.
struct StreamNotificationFields {
    std::string_view transactionId;
    std::string_view feature;
    std::string_view operation;
    std::string_view streamId;
    std::string_view featureName;
    std::string_view rawStreamData;
};

// Protocol Buffers wire form of a StreamNotification, byte for byte what the generated class
// writes (ascending field numbers, empty fields left out), built with one copy of the payload.
std::string encodeStreamNotification(const StreamNotificationFields& fields);

}  // namespace wek

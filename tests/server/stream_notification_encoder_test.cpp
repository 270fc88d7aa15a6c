/*
 * Checks encodeStreamNotification against the protobuf class generated for the same message, by
 * comparing bytes for chosen fields and by parsing random payloads back.
 */
#include "core/server/stream_notification_encoder.hpp"

#include "wek_stream.pb.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using wek::encodeStreamNotification;
using wek::StreamNotificationFields;

namespace {

// The reference encoding. It sets every field, even an empty one, so the comparison also covers
// how empty fields are written.
std::string generated(const StreamNotificationFields& f) {
    wek::stream::StreamNotification n;
    n.set_transaction_id(std::string(f.transactionId));
    n.set_feature(std::string(f.feature));
    n.set_operation(std::string(f.operation));
    n.set_stream_id(std::string(f.streamId));
    n.set_feature_name(std::string(f.featureName));
    n.set_raw_stream_data(std::string(f.rawStreamData));
    std::string out;
    n.SerializePartialToString(&out);
    return out;
}

}  // namespace

TEST(StreamNotificationEncoder, MatchesTheGeneratedClassByteForByte) {
    // The explicit length keeps the zero bytes; without it the string would end at the first.
    const std::string zeros("\x00\x00\x7b\x00", 4);
    // Two varint bytes carry 14 bits, up to 16383.
    const std::string big(70000, '\x01');  // length needs a three-byte varint
    const StreamNotificationFields cases[] = {
        {},
        {"t1", "eeg", "stream", "7", "eeg", zeros},
        {"", "", "", "", "", zeros},
        {"t", "impedance", "stream", "12", "impedance", big},
        {std::string_view(), "eeg", std::string_view(), "3", std::string_view(), "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeStreamNotification(c), generated(c));
}

TEST(StreamNotificationEncoder, RandomPayloadsParseBackExactly) {
    // The fixed seed makes a failing payload come up again on the next run.
    std::mt19937 rng(1234);
    for (int i = 0; i < 200; ++i) {
        std::string payload(rng() % 3000, '\0');
        for (auto& b : payload) b = static_cast<char>(rng());
        const std::string streamId = std::to_string(rng() % 100000);
        const std::string bytes = encodeStreamNotification({"tx", "eeg", "stream", streamId, "eeg", payload});
        // '{' is 0x7b, whose low three bits are 3, while the tag of a length-delimited field ends
        // in 2.
        ASSERT_NE(bytes.front(), '{');  // never mistaken for a JSON message
        wek::stream::StreamNotification parsed;
        ASSERT_TRUE(parsed.ParseFromString(bytes));
        EXPECT_EQ(parsed.raw_stream_data(), payload);
        EXPECT_EQ(parsed.stream_id(), streamId);
        EXPECT_EQ(parsed.transaction_id(), "tx");
    }
}

TEST(StreamNotificationEncoder, AllEmptyIsZeroBytes) { EXPECT_TRUE(encodeStreamNotification({}).empty()); }

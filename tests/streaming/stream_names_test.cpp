/*
 * Table tests for the small functions that turn stream settings from text into codes, transports,
 * numbers and addresses. They fix what happens to unknown, empty and differently cased names as
 * well as to the valid ones. The destination tests depend partly on the computer's network, so
 * they compute some expectations at run time instead of writing them out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/device/streaming/stream_destination.hpp"
#include "core/device/streaming/stream_names.hpp"
#include "core/device/streaming/stream_params.hpp"

using wek::device::stubs::kadrel::StreamProtocol;
using namespace wek::device::stubs::kadrel::features;

TEST(StreamNames, OperationsFeaturesAndProtocols) {
    // Code 5 stands for every name that is not an operation. Matching is case-sensitive, so
    // "Add_stream" gets it too.
    const std::pair<const char*, int> operations[] = {{"add_stream", 0},  {"update_stream", 1}, {"remove_stream", 2},
                                                      {"start_stream", 3}, {"stop_stream", 4},  {"", 5},
                                                      {"unsubscribe", 5},  {"Add_stream", 5}};
    for (const auto& [name, code] : operations) EXPECT_EQ(getStreamOperation(name), code) << name;

    EXPECT_EQ(parseStreamType("eeg"), StreamType::Eeg);
    EXPECT_EQ(parseStreamType("impedance"), StreamType::Impedance);
    EXPECT_EQ(parseStreamType(""), StreamType::Unknown);
    EXPECT_EQ(getStreamTypeDisplayName(StreamType::Eeg), "EEG streaming");
    EXPECT_EQ(getStreamTypeDisplayName(StreamType::Impedance), "Impedance streaming");
    EXPECT_EQ(getStreamTypeDisplayName(StreamType::Unknown), "Streaming");
    EXPECT_EQ(defaultStreamType(StreamType::Eeg), "exg");
    EXPECT_EQ(defaultStreamType(StreamType::Impedance), "impedance");
    EXPECT_EQ(defaultStreamType(StreamType::Unknown), std::nullopt);

    // "wss" shares code 3 with unknown names here, while chooseStreamTransport in the next test
    // does recognise it.
    const std::pair<const char*, int> protocols[] = {{"tcp", 0}, {"udp", 1}, {"websocket", 2}, {"ws", 2},
                                                     {"wss", 3}, {"", 3},    {"UDP", 3}};
    for (const auto& [name, code] : protocols) EXPECT_EQ(getProtocolType(name), code) << name;
}

TEST(StreamNames, OneChoiceForTheHeadsetsProtocolAndTheReceiver) {
    struct Case {
        std::optional<std::string_view> protocol;
        StreamReceiver receiver;
        StreamProtocol wire;
    };
    // The receiver and the headset's protocol can differ: "wss" needs a secure receiver but is
    // plain WebSocket to the headset, and "tcp" has a protocol but no receiver. Absent, empty and
    // unknown names all fall back to UDP.
    const Case cases[] = {
        {std::nullopt, StreamReceiver::Udp, StreamProtocol::Udp},
        {"udp", StreamReceiver::Udp, StreamProtocol::Udp},
        {"", StreamReceiver::Udp, StreamProtocol::Udp},
        {"quic", StreamReceiver::Udp, StreamProtocol::Udp},
        {"ws", StreamReceiver::WebSocket, StreamProtocol::WebSocket},
        {"websocket", StreamReceiver::WebSocket, StreamProtocol::WebSocket},
        {"wss", StreamReceiver::SecureWebSocket, StreamProtocol::WebSocket},
        {"tcp", StreamReceiver::Unsupported, StreamProtocol::Tcp},
    };
    for (const auto& c : cases) {
        const StreamTransport t = chooseStreamTransport(c.protocol);
        EXPECT_EQ(t.receiver, c.receiver) << c.protocol.value_or("(absent)");
        EXPECT_EQ(t.wireProtocol, c.wire) << c.protocol.value_or("(absent)");
    }
}

TEST(StreamNames, NumberParametersNameTheirKey) {
    // Leading spaces are skipped and reading stops at the first character that is not a digit, so
    // "12abc" is 12.
    EXPECT_EQ(parseUnsignedParameter("stream_id", "12abc"), 12u);
    EXPECT_EQ(parseUnsignedParameter("stream_id", "  7"), 7u);
    // This is 2^32 + 1; a result cut to 32 bits would be 1.
    EXPECT_EQ(parseUnsignedParameter("stream_id", "4294967297"), 4294967297u);
    try {
        parseUnsignedParameter("port", "abc");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "port is not a number: 'abc'");
    }
    // Too large even for 64 bits, and reported with a different exception type than text that is
    // no number.
    EXPECT_THROW(parseUnsignedParameter("port", "99999999999999999999999"), std::out_of_range);
}

TEST(StreamDestination, DeviceHostFromUrl) {
    // The port and path are cut off. An address without a scheme, or a URL with nothing before the
    // port, gives an empty host.
    const std::pair<const char*, const char*> cases[] = {
        {"ws://192.168.4.20:8080/cmd", "192.168.4.20"}, {"wss://headset.local/x", "headset.local"},
        {"ws://10.0.0.1", "10.0.0.1"},                  {"10.0.0.1:80", ""},
        {"ws://:80", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(deviceHostFromUrl(url), host) << url;
}

TEST(StreamDestination, OnlyLoopbackAndEmptyHostsAreRewritten) {
    // Other loopback spellings and real addresses stay as the caller gave them.
    for (const char* kept : {"127.0.0.2", "::1", "192.168.4.7", "example.org"}) {
        EXPECT_EQ(rewriteDestinationHost(kept, "ws://127.0.0.1:9"), kept);
    }
    // On the route to a loopback headset this computer's address is the loopback address.
    for (const char* rewritten : {"", "0.0.0.0", "127.0.0.1", "localhost"}) {
        EXPECT_EQ(rewriteDestinationHost(rewritten, "ws://127.0.0.1:9"), "127.0.0.1") << rewritten;
    }
    EXPECT_EQ(routeLocalAddress("127.0.0.1"), "127.0.0.1");
    // Only a numeric address has a route to ask for; a host name or an empty string gives an empty
    // result.
    EXPECT_EQ(routeLocalAddress("headset.local"), "");
    EXPECT_EQ(routeLocalAddress(""), "");
    // A device named by a host name falls back to the first LAN address, or keeps the host.
    const std::string lan = detectLocalLanIp();
    EXPECT_EQ(rewriteDestinationHost("localhost", "ws://headset.local:9"), lan.empty() ? "localhost" : lan);
    if (!lan.empty()) {
        // rfind with position 0 matches only at the start, so this checks that the address does
        // not begin with the loopback prefix; the next line does the same for link-local
        // addresses.
        EXPECT_NE(lan.rfind("127.", 0), 0u);
        EXPECT_NE(lan.rfind("169.254.", 0), 0u);
    }
}

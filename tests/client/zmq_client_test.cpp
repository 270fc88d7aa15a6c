/*
 * Exercises WekZmqClient without a server. The first test takes one client through unconnected,
 * connected and disconnected states, so its steps depend on their order: the same ping request
 * fails with a different message in each state. The second converts a protobuf notification to
 * JSON through a static function and needs no client. Error texts are compared in full, so
 * rewording one in the client breaks these tests.
 */
#include "core/server/wek_zmq_client.hpp"
#include "wek_stream.pb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using nlohmann::json;
using wek::utils::WekZmqClient;

namespace {

// An ipc endpoint nobody listens on, unique per test process.
std::string lonelyEndpoint() {
    // The static initialiser runs once, so every call in a process gives the same path. mkdtemp
    // writes the unique suffix into its argument, hence a local array and not a literal.
    static const std::string dir = [] {
        char templ[] = "/tmp/wekcXXXXXX";
        return std::string(mkdtemp(templ));
    }();
    return "ipc://" + dir + "/none.sock";
}

std::string errorOf(WekZmqClient& client, const json& request) {
    try {
        client.sendLogical(request);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(WekZmqClient, RequestsFailBeforeSendingWhenUnusable) {
    // With a time-out of 0, the request that gets past the checks below fails without a noticeable
    // wait.
    WekZmqClient client(lonelyEndpoint(), 0);
    EXPECT_EQ(errorOf(client, {{"feature", "system"}, {"operation", "ping"}}), "WekZmqClient: Not connected to bridge");

    // ZeroMQ connects in the background, so this succeeds with nobody listening.
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(client.connect());  // second call keeps the first socket
    const std::string malformed = "WekZmqClient: Request must have 'feature' and 'operation' fields";
    EXPECT_EQ(errorOf(client, {{"feature", "system"}}), malformed);
    // Holding both words as array elements is not enough; they must be keys of an object.
    EXPECT_EQ(errorOf(client, json::array({"feature", "operation"})), malformed);
    EXPECT_EQ(errorOf(client, {{"feature", "system"}, {"operation", "ping"}}), "Request timed out after 0ms");

    // A payload that is neither null nor an object is refused before anything is sent.
    EXPECT_THROW(client.subscribe("eeg", "stream", [](const json&) {}, 5), json::type_error);

    client.disconnect();
    EXPECT_EQ(errorOf(client, {{"feature", "system"}, {"operation", "ping"}}), "WekZmqClient: Not connected to bridge");
    ASSERT_TRUE(client.connect());  // reconnects with a fresh socket
    client.disconnect();
}

TEST(WekZmqClient, StreamNotificationAsJson) {
    wek::stream::StreamNotification n;
    n.set_transaction_id("t-1");
    n.set_feature("impedance");
    n.set_operation("stream");
    n.set_stream_id("7");
    n.set_feature_name("impedance");
    // The lengths nest: 14 is 6 + 8, and 22 adds the 8-byte frame header. Stream number 1 differs
    // from the notification's "7" on purpose of the check below, where both appear at different
    // levels.
    const char raw[] = {1, 0, 0, 0, 0, 0, 1, 0, 22, 0, 0, 0,                // block header: stream 1, 1 frame
                        9, 0, 1, 0, 14, 0, 0, 0,                            // frame 9, 1 block, 14 bytes
                        0, 0, 8, 0, 0, 0,                                   // block of 8
                        char(0xFF), char(0xFF), char(0xFF), 0, 5, 3, char(0x80), char(0x81)};
    // The explicit size is needed because the data contains zero bytes; a plain C string would end
    // after the first byte.
    n.set_raw_stream_data(std::string(raw, sizeof raw));

    const json expected = {
        {"success", true},
        {"status", "success"},
        {"type", "subscription"},
        {"feature", "impedance"},
        {"operation", "stream"},
        {"transactionId", "t-1"},
        {"data",
         {{"state", "connected"},
          {"statusMessage", "Stream data received"},
          {"details",
           {{"featureName", "impedance"},
            {"stream_id", "7"},
            {"payload",
             {{"stream_id", 1},
              {"frames",
               {{{"frame_id", 9},
                 {"channels", {{{"channel_id", 29}, {"adc_data", -1}, {"has_error", true}, {"error_info", 3}}}}}}}}}}}}}};
    EXPECT_EQ(WekZmqClient::protobufNotificationToJson(n), expected);

    // Two bytes, seven letters and a final zero make 10, less than the 12-byte header, so the
    // payload becomes an empty object while the rest of the message is still built.
    n.set_raw_stream_data(std::string("\x00\x01payload\x00", 10));
    EXPECT_EQ(WekZmqClient::protobufNotificationToJson(n)["data"]["details"]["payload"], json::object());
}

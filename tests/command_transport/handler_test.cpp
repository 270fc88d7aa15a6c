/*
 * Hands raw frames and connection errors straight to the handler, with no socket, and checks what
 * comes out. A decoded frame goes to the executor and then to the message callback as client JSON;
 * one that cannot be decoded skips the executor and is passed on as raw text. The executor awaits
 * nothing here, so it drops each response it is given. Lines about unawaited and undecodable
 * frames are limited to one a second, which is why some tests use a fresh handler or a clock that
 * they move themselves.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/device/websocket_handler.hpp"
#include "core/device/websocket_json_protocol.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/command_transport/vocabulary_fixture.hpp"

using wek::test::LogCapture;
namespace kadrel = wek::device::stubs::kadrel;
using kadrel::internal::transport::WebSocketCommandExecutor;
using kadrel::internal::transport::WebSocketHandler;

namespace {

class HandlerTest : public ::testing::Test {
protected:
    // Decoding turns names such as "synap" into register types, so the vocabulary has to be there
    // before the first frame. Loading it once serves the whole suite.
    static void SetUpTestSuite() { loadHeadsetVocabulary(); }

    WebSocketCommandExecutor executor{nullptr, "dev-1"};
    // Declared before handler, whose state callback appends to it, so the list outlives the
    // handler.
    std::vector<std::pair<wek::device::DeviceState, std::string>> states;
    WebSocketHandler handler{executor, nullptr, "dev-1",
                             [this](wek::device::DeviceState s, const std::string& t) { states.emplace_back(s, t); }};
    std::vector<std::string> forwarded;
    LogCapture logs;

    void forwardMessages() { forwardMessages(handler); }
    // For tests that build a handler of their own; its frames land in the same forwarded list.
    void forwardMessages(WebSocketHandler& to) {
        to.setMessageCallback([this](const std::string& text) { forwarded.push_back(text); });
    }
};

// Batch 77 holds two results, and the tests count on that: count=2 in the parse line, and two
// parseTamrikResult traces for each reported frame.
const std::string kReply =
    R"({"batch_id":77,"command_type":"tamrik","results":[{"cmd_id":1,"id":3,"operation":"read","response":"0x0000000000000001","status":"success","type":"synap"},{"cmd_id":2,"id":4,"operation":"read","response":"0x0000000000000002","status":"success","type":"synap"}]})";

}  // namespace

TEST_F(HandlerTest, FrameNobodyAwaitsIsParsedForwardedAndDroppedByTheExecutor) {
    forwardMessages();
    handler.handleMessage(kReply);
    EXPECT_TRUE(logs.has("INFO", "[trace] WebSocketHandler parsed: batchId=77, tamrikResults=yes (count=2), commResults=no"));
    EXPECT_TRUE(logs.has("INFO", "batchId=77 awaiting=NO-DROPPED"));
    ASSERT_EQ(forwarded.size(), 1u);
    // The converter stamps the current time: compare everything but that stamp.
    auto got = nlohmann::json::parse(forwarded[0]);
    // Built with the same converters, so this checks that the handler forwards their output, and
    // not the format itself.
    auto expected = nlohmann::json::parse(
        kadrel::deviceResponseToClientJson(kadrel::webSocketJsonToDeviceResponse(kReply)));
    // Erasing a missing key does nothing, so without this check a lost timestamp would go
    // unnoticed.
    ASSERT_TRUE(got.contains("timestamp"));
    got.erase("timestamp");
    expected.erase("timestamp");
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(logs.has("TRACE", "Forwarding message to callback: deviceId=dev-1"));
}

TEST_F(HandlerTest, CommunicationFrameIsReportedByItsKind) {
    // The list is called "results" in both kinds of frame; command_type decides whether it is read
    // as register or communication results.
    handler.handleMessage(R"({"batch_id":9,"command_type":"communication","results":[{"cmd_id":1,"command":"start_stream","status":"success"}]})");
    EXPECT_TRUE(logs.has("INFO", "[trace] WebSocketHandler parsed: batchId=9, tamrikResults=no (count=0), commResults=yes"));
}

TEST_F(HandlerTest, UndecodableFramesAreLoggedWholeAndNeverReachTheExecutor) {
    forwardMessages();
    // Not JSON at all, then JSON that is not an object, then two objects in which one field has an
    // unfit type or value.
    const std::vector<std::string> bad = {
        "this frame is not JSON",
        R"([1,2,3])",
        R"({"batch_id":"70000","command_type":"tamrik"})",
        R"({"batch_id":5,"command_type":"tamrik","timestamp":12})",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        logs.clear();
        forwarded.clear();
        // A handler of its own per frame: one handler reports bad frames at most once a second.
        WebSocketHandler handler{executor, nullptr, "dev-1", [](wek::device::DeviceState, const std::string&) {}};
        forwardMessages(handler);
        handler.handleMessage(text);
        EXPECT_TRUE(logs.has("ERROR", "Failed to parse/convert WebSocket response: deviceId=dev-1, error="));
        EXPECT_TRUE(logs.has("ERROR", "Failed message body (" + std::to_string(text.size()) + " bytes): " + text));
        EXPECT_FALSE(logs.has("INFO", "WebSocketCommandExecutor::handleResponse"));
        EXPECT_FALSE(logs.has("INFO", "WebSocketHandler parsed"));
        ASSERT_EQ(forwarded.size(), 1u);
        EXPECT_EQ(forwarded[0], text);  // the raw text, not client JSON
    }
}

TEST_F(HandlerTest, AFloodOfFramesNobodyAwaitsIsLoggedOnceASecondWithItsCount) {
    // The clock moves only when the test moves it, so the lines do not depend on the machine's speed.
    std::chrono::steady_clock::time_point now{};
    const wek::ReportClock clock = [&now] { return now; };
    // Executor and handler each limit their own lines, so both get the test's clock.
    WebSocketCommandExecutor pacedExecutor{nullptr, "dev-1", clock};
    WebSocketHandler paced{pacedExecutor, nullptr, "dev-1", {}, clock};
    // Counts the handler's receive lines, the traces of single results and the executor's drop
    // lines, in that order. {1, 2, 1} is one reported frame with its two results.
    const auto lines = [this] {
        // The results of a reported frame are traced at debug, never at info.
        EXPECT_EQ(logs.count("INFO", "[trace] parseTamrikResult"), 0u);
        return std::array{logs.count("INFO", "WebSocketHandler::handleMessage RX"),
                          logs.count("DEBUG", "[trace] parseTamrikResult"), logs.count("INFO", "awaiting=NO-DROPPED")};
    };
    using Lines = std::array<std::size_t, 3>;

    // The first frame is logged at once with a count of 1; the other 4999 are just counted, as the
    // clock stands still.
    for (int i = 0; i < 5000; ++i) paced.handleMessage(kReply);
    EXPECT_EQ(lines(), (Lines{1, 2, 1}));
    EXPECT_TRUE(logs.has("INFO", "(1 frame(s) no sender waits for since the last line, 1 in all)"));
    EXPECT_TRUE(logs.has("INFO", "(1 unsolicited frame(s) dropped since the last line, 1 in all)"));

    // One millisecond short of the full second, so this frame is counted too and no line is added.
    now += std::chrono::milliseconds(999);
    paced.handleMessage(kReply);
    EXPECT_EQ(lines(), (Lines{1, 2, 1}));

    // At 1000 ms the next frame is logged. Its count is the 4999 and the 1 held back plus itself,
    // 5001, and with the very first frame the total is 5002.
    now += std::chrono::milliseconds(1);
    paced.handleMessage(kReply);
    EXPECT_EQ(lines(), (Lines{2, 4, 2}));
    EXPECT_TRUE(logs.has("INFO", "(5001 frame(s) no sender waits for since the last line, 5002 in all)"));
    EXPECT_TRUE(logs.has("INFO", "(5001 unsolicited frame(s) dropped since the last line, 5002 in all)"));
}

TEST_F(HandlerTest, AHugeBadFrameIsLoggedAsAnExcerptWithItsLength) {
    std::chrono::steady_clock::time_point now{};
    WebSocketHandler paced{executor, nullptr, "dev-1", {}, [&now] { return now; }};
    const std::string huge(15 * 1024 * 1024, 'x');
    paced.handleMessage(huge);
    // The length appears twice, before the text and after the excerpt. The excerpt is the first
    // 512 bytes of the 15 * 1024 * 1024 = 15728640.
    EXPECT_TRUE(logs.has("ERROR", "Failed message body (15728640 bytes): " + std::string(512, 'x') +
                                      "... (15728640 bytes)"));
    // A run of 513 would mean that some error line holds more of the frame than the excerpt.
    EXPECT_FALSE(logs.has("ERROR", std::string(513, 'x')));
    paced.handleMessage("not JSON either");  // within the same second: counted, not logged
    EXPECT_EQ(logs.count("ERROR", "Failed message body"), 1u);
    now += std::chrono::seconds(1);
    paced.handleMessage("nor this");
    EXPECT_EQ(logs.count("ERROR", "Failed message body"), 2u);
    // The two are the frame held back and this one; the huge frame makes it three in all.
    EXPECT_TRUE(logs.has("ERROR", "(2 undecodable frame(s) since the last line, 3 in all)"));
}

TEST_F(HandlerTest, PreviewShowsAtMostTheFirstHundredBytes) {
    // The 47 is the 45 bytes before the padding plus the 2 that close the string and the object,
    // so 203 bytes of padding give 250 in all.
    const std::string longFrame = std::string(R"({"batch_id":1,"command_type":"tamrik","pad":")") + std::string(250 - 47, 'x') + "\"}";
    ASSERT_EQ(longFrame.size(), 250u);
    handler.handleMessage(longFrame);
    EXPECT_TRUE(logs.has("INFO", "[trace] WebSocketHandler::handleMessage RX 250 bytes | preview: " + longFrame.substr(0, 100)));
    EXPECT_FALSE(logs.has("INFO", longFrame.substr(0, 101)));

    const std::string shortFrame = R"({"batch_id":2,"command_type":"tamrik"})";
    // The first handler has used up its line for this second, so the short frame needs another one
    // to be logged.
    WebSocketHandler second{executor, nullptr, "dev-1", [](wek::device::DeviceState, const std::string&) {}};
    second.handleMessage(shortFrame);
    EXPECT_TRUE(logs.has("INFO", "[trace] WebSocketHandler::handleMessage RX " + std::to_string(shortFrame.size()) +
                                     " bytes | preview: " + shortFrame));
}

TEST_F(HandlerTest, WithoutMessageCallbackEveryFrameLogsTheDropLine) {
    handler.handleMessage(kReply);
    handler.handleMessage(kReply);
    // Two frames within a second give two lines: this debug line is not limited as the receive
    // line is.
    EXPECT_EQ(logs.count("DEBUG", "No message callback registered, message dropped (expected during shutdown): deviceId=dev-1"),
              2u);
}

TEST_F(HandlerTest, ThrowingMessageCallbackIsLoggedAndLaterFramesStillArrive) {
    int calls = 0;
    handler.setMessageCallback([&](const std::string&) {
        // Throws on the first call alone, so the second frame shows that the handler caught the
        // exception and kept the callback.
        if (++calls == 1) throw std::runtime_error("boom");
    });
    handler.handleMessage(kReply);
    handler.handleMessage(kReply);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logs.count("ERROR", "Error in message callback: deviceId=dev-1, error=boom"), 1u);
}

TEST_F(HandlerTest, ConnectionErrorSetsErrorStateAndReachesErrorCallback) {
    std::vector<std::string> errors;
    handler.setErrorCallback([&](const std::string& e) { errors.push_back(e); });
    handler.handleError("connection refused");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, wek::device::DeviceState::Error);
    EXPECT_EQ(states[0].second, "WebSocket error: connection refused");
    // The callback gets the bare error text; the "WebSocket error: " prefix is added for the state
    // alone.
    EXPECT_EQ(errors, std::vector<std::string>{"connection refused"});
    // The error callback's owner reports it; the handler adds no line of its own at warn or above.
    EXPECT_FALSE(logs.has("ERROR", "WebSocket error occurred"));
    EXPECT_FALSE(logs.has("WARN", "WebSocket error occurred"));

    handler.setErrorCallback([](const std::string&) { throw std::runtime_error("sink down"); });
    handler.handleError("reset");
    EXPECT_TRUE(logs.has("ERROR", "Error in error callback: deviceId=dev-1, callbackError=sink down"));
    // The second state arrived although the error callback threw, so a broken callback does not
    // hide the error state.
    EXPECT_EQ(states.size(), 2u);

    // A null function removes the callback, which makes the handler log the error itself at warn.
    handler.setErrorCallback(nullptr);
    handler.handleError("gone");
    // Without a callback nobody else reports it: the handler's line is the event's one line.
    EXPECT_EQ(logs.count("WARN", "WebSocket error occurred: deviceId=dev-1, error=gone"), 1u);
    EXPECT_EQ(states.back().second, "WebSocket error: gone");
}

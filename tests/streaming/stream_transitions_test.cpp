// One id space and one port per stream across both stream features, and starts and stops
// that race or are answered late: the headset ends as the replies say.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_feature.hpp"
#include "core/device/websocket_client.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/streaming/fake_headset.hpp"
#include "tests/streaming/udp_peer.hpp"

using wek::test::Gate;
using wek::test::LogCapture;
using namespace wek::device::stubs::kadrel;
using features::StreamFeature;
using streamtest::FakeHeadset;
using wek::device::StringMap;
using wek::streamtest::eventually;
using Result = wek::device::IDeviceStub::OperationResult;
using Commands = std::vector<std::string>;
using Hook = std::function<std::optional<DeviceCommandResponse>(const DeviceCommandRequest&)>;

namespace {

// A communication answer of one result for the command.
DeviceCommandResponse answer(CommunicationCommandResult result) {
    DeviceCommandResponse response;
    response.command_type = CommandType::Communication;
    response.communication_results = std::vector<CommunicationCommandResult>{std::move(result)};
    return response;
}

// What the command transport gives for a stream command that got no answer in its window.
DeviceCommandResponse timedOut(const DeviceCommandRequest& request) {
    const auto& item = request.communication_commands->front();
    CommunicationCommandResult r;
    r.cmd_id = item.cmd_id;
    r.command = item.command;
    r.status = CommandStatus::Error;
    r.stream_id = item.stream_id;
    r.error_code = "TIMEOUT";
    r.error_message = "Command did not respond within batch timeout window";
    return answer(r);
}

bool isCommand(const DeviceCommandRequest& request, const std::string& command) {
    return request.communication_commands && request.communication_commands->front().command == command;
}

bool isWrite(const DeviceCommandRequest& request, const std::string& value) {
    return request.command && request.command->requested == value;
}

class StreamTransitionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto executor = [this](const DeviceCommandRequest& r) { return headset(r); };
        eeg.setCommandExecutor(executor);
        impedance.setCommandExecutor(executor);
    }
    static Result run(StreamFeature& feature, const std::string& operation, const std::string& client,
                      StringMap params) {
        return feature.executeOperation(operation, params, "tx", client);
    }
    Result start(const std::string& client) { return run(eeg, "start_stream", client, {{"stream_id", "1"}}); }
    Result stop(const std::string& client) { return run(eeg, "stop_stream", client, {{"stream_id", "1"}}); }
    void addEeg() { ASSERT_TRUE(run(eeg, "add_stream", "A", {{"stream_id", "1"}, {"port", "9001"}}).success); }

    // One headset behind both features: one id space.
    FakeHeadset headset;
    wek::WebSocketClient device{"ws://127.0.0.1:9/cmd"};
    internal::StreamManager manager;
    StreamFeature eeg{&device, &manager, "eeg", [] { return true; }};
    StreamFeature impedance{&device, &manager, "impedance", [] { return true; }};
};

}  // namespace

TEST_F(StreamTransitionsTest, AnIdOrPortOfOneFeatureIsNotTakenByTheOther) {
    ASSERT_TRUE(run(impedance, "add_stream", "B", {{"stream_id", "7"}, {"port", "9100"}}).success);
    ASSERT_TRUE(run(impedance, "start_stream", "B", {{"stream_id", "7"}}).success);
    headset.forget();
    struct Case {
        StringMap params;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{{"stream_id", "7"}, {"port", "9200"}}, "Stream id 7 is already in use by the impedance feature"},
        {{{"stream_id", "7"}, {"port", "9100"}, {"stream_type", "imu"}},
         "Stream id 7 is already in use by the impedance feature"},
        {{{"stream_id", "8"}, {"port", "9100"}}, "Port 9100 is already in use by impedance stream 7"},
    };
    for (const auto& c : cases) {
        const Result r = run(eeg, "add_stream", "A", c.params);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
    }
    // Nothing reached the headset, and the impedance stream runs on untouched.
    EXPECT_TRUE(headset.commands().empty());
    EXPECT_TRUE(headset.streams.at(7).running);
    EXPECT_TRUE(impedance.isStreamRunning("impedance"));

    // Within one feature a port takes one stream too, also when an update would move one there.
    ASSERT_TRUE(run(eeg, "add_stream", "A", {{"stream_id", "1"}, {"port", "9001"}}).success);
    EXPECT_EQ(run(eeg, "add_stream", "A", {{"stream_id", "2"}, {"port", "9001"}, {"stream_type", "imu"}}).error,
              "Port 9001 is already in use by eeg stream 1");
    EXPECT_EQ(run(eeg, "update_stream", "A", {{"stream_id", "1"}, {"port", "9100"}}).error,
              "Port 9100 is already in use by impedance stream 7");
    EXPECT_EQ((*eeg.getStreamConfig(1))["destination"]["port"], 9001);

    // Once the impedance stream is gone, its id and port are free for anyone.
    ASSERT_TRUE(run(impedance, "stop_stream", "B", {{"stream_id", "7"}}).success);
    ASSERT_TRUE(run(impedance, "remove_stream", "B", {{"stream_id", "7"}}).success);
    EXPECT_TRUE(run(eeg, "add_stream", "A", {{"stream_id", "7"}, {"port", "9100"}, {"stream_type", "imu"}}).success);
    // Clearing a feature frees only its own claims.
    impedance.clearRegistries();
    EXPECT_EQ(run(impedance, "add_stream", "B", {{"stream_id", "1"}, {"port", "9300"}}).error,
              "Stream id 1 is already in use by the eeg feature");
    eeg.clearRegistries();
    EXPECT_TRUE(run(impedance, "add_stream", "B", {{"stream_id", "1"}, {"port", "9001"}}).success)
        << "the headset still holds 1 from the eeg feature: re-registered";
}

TEST_F(StreamTransitionsTest, AStartDuringAStopFollowsTheStopAndStartsTheStreamAgain) {
    addEeg();
    ASSERT_TRUE(start("A").success);
    LogCapture logs;
    Gate gate;
    headset.hook = [&](const DeviceCommandRequest& r) -> std::optional<DeviceCommandResponse> {
        if (isCommand(r, "stop_stream")) gate.pass();
        return std::nullopt;
    };
    auto stopping = std::async(std::launch::async, [&] { return stop("A"); });
    ASSERT_TRUE(gate.awaitEntered());
    auto starting = std::async(std::launch::async, [&] { return start("B"); });
    struct Opens {
        Gate& gate;
        ~Opens() { gate.release(); }
    } opens{gate};
    ASSERT_TRUE(eventually([&] { return logs.has("DEBUG", "Stream 1 waits for the stop_stream in progress"); }));
    headset.forget();
    gate.release();
    const Result stopped = stopping.get();
    const Result started = starting.get();
    ASSERT_TRUE(stopped.success) << stopped.error;
    ASSERT_TRUE(started.success) << started.error;
    // A real start after the stop, not a reference to the stream being stopped.
    EXPECT_EQ(started.data.at("stream_id"), "1");
    EXPECT_FALSE(started.data.contains("client_count"));
    EXPECT_EQ(headset.commands(), (Commands{"write 0x1", "start_stream"}));
    EXPECT_TRUE(headset.streams.at(1).running);
    EXPECT_TRUE(eeg.isStreamRunning("exg"));
    // B holds the start: its stop reaches the headset.
    headset.hook = nullptr;
    headset.forget();
    ASSERT_TRUE(stop("B").success);
    EXPECT_EQ(headset.commands(), (Commands{"write 0x0", "stop_stream"}));
}

TEST_F(StreamTransitionsTest, AFailedStartLeavesTheHeadsetAsTheReplySays) {
    struct Case {
        const char* name;
        Hook hook;
        Commands sent;       // from the start on
        bool headsetRunning;  // the stream on the headset afterwards
    };
    const std::vector<Case> cases = {
        // Confirmed after the window: the headset did start; it is stopped again.
        {"late start",
         [this](const DeviceCommandRequest& r) -> std::optional<DeviceCommandResponse> {
             if (!isCommand(r, "start_stream")) return std::nullopt;
             headset.streams.at(1).running = true;
             return timedOut(r);
         },
         {"write 0x1", "start_stream", "stop_stream", "write 0x0"}, false},
        // Refused after acquisition was switched on: switched off again.
        {"refused start",
         [](const DeviceCommandRequest& r) -> std::optional<DeviceCommandResponse> {
             if (!isCommand(r, "start_stream")) return std::nullopt;
             CommunicationCommandResult no{1, "start_stream", CommandStatus::Error, {}, 1u, {}, std::string("0x05"),
                                           std::string("busy")};
             return answer(no);
         },
         {"write 0x1", "start_stream", "write 0x0"}, false},
        // The acquisition write refused: nothing else is sent.
        {"refused acquisition",
         [](const DeviceCommandRequest& r) -> std::optional<DeviceCommandResponse> {
             if (!isWrite(r, "0x1")) return std::nullopt;
             DeviceCommandResponse no;
             TamrikCommandResult w;
             w.cmd_id = 1;
             w.status = CommandStatus::Error;
             w.error_message = "locked";
             no.result = w;
             return no;
         },
         {"write 0x1"}, false},
    };
    addEeg();
    for (const auto& c : cases) {
        headset.forget();
        headset.hook = c.hook;
        const Result r = start("A");
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(headset.commands(), c.sent) << c.name;
        EXPECT_EQ(headset.streams.at(1).running, c.headsetRunning) << c.name;
        EXPECT_FALSE(eeg.isStreamRunning("exg")) << c.name;
        // The headset is known to be stopped: a stop has nothing to send.
        headset.hook = nullptr;
        headset.forget();
        EXPECT_EQ(stop("A").data.at("message"), "Stream was not running") << c.name;
        EXPECT_TRUE(headset.commands().empty()) << c.name;
    }
}

TEST_F(StreamTransitionsTest, AfterAnUnansweredStartAStopStillReachesTheHeadset) {
    addEeg();
    headset.forget();
    // The acquisition write times out and so does its undo: whether acquisition is on is unknown.
    headset.hook = [](const DeviceCommandRequest& r) -> std::optional<DeviceCommandResponse> {
        if (r.command) throw std::runtime_error("Command timed out after 3 attempt(s)");
        return std::nullopt;
    };
    const Result r = start("A");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to enable acquisition: Command timed out after 3 attempt(s)");
    EXPECT_EQ(headset.commands(), (Commands{"write 0x1", "write 0x0"}));
    headset.hook = nullptr;
    headset.forget();
    // Any client's stop tells the headset, since the server cannot know.
    const Result stopped = stop("B");
    ASSERT_TRUE(stopped.success) << stopped.error;
    EXPECT_EQ(headset.commands(), (Commands{"write 0x0", "stop_stream"}));
    headset.forget();
    EXPECT_EQ(stop("B").data.at("message"), "Stream was not running");
    EXPECT_TRUE(headset.commands().empty());
}

TEST_F(StreamTransitionsTest, AFailureNamingNoStreamIsNeverSuccessAndHeadsetTextIsBounded) {
    addEeg();
    ASSERT_TRUE(start("A").success);
    const std::string huge(1 << 20, 'm');
    headset.hook = [&](const DeviceCommandRequest& r) -> std::optional<DeviceCommandResponse> {
        if (!r.communication_commands) return std::nullopt;
        const auto& item = r.communication_commands->front();
        CommunicationCommandResult no{item.cmd_id, item.command, CommandStatus::Error, {}, std::nullopt, {},
                                      std::string("0x02"), huge};
        return answer(no);
    };
    for (const char* operation : {"stop_stream", "remove_stream"}) {
        const Result r = run(eeg, operation, "A", {{"stream_id", "1"}});
        EXPECT_FALSE(r.success) << operation;
        EXPECT_LT(r.error.size(), 600u) << operation;
        EXPECT_TRUE(eeg.getStreamConfig(1)) << operation;
    }
    // Still registered and still held as running: the next stop reaches the headset again.
    headset.hook = nullptr;
    headset.forget();
    ASSERT_TRUE(stop("A").success);
    EXPECT_EQ(headset.commands(), (Commands{"write 0x0", "stop_stream"}));

    headset.hook = [&](const DeviceCommandRequest& r) -> std::optional<DeviceCommandResponse> {
        if (!isCommand(r, "start_stream")) return std::nullopt;
        return answer({1, "start_stream", CommandStatus::Success, 0, 1u, huge, {}, {}});
    };
    const Result started = start("A");
    ASSERT_TRUE(started.success);
    EXPECT_LT(started.data.at("message").size(), 600u);
}

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_feature.hpp"
#include "core/device/websocket_client.hpp"
#include "tests/streaming/fake_headset.hpp"

using namespace wek::device::stubs::kadrel;
using features::StreamFeature;
using streamtest::FakeHeadset;
using wek::device::StringMap;
using Result = wek::device::IDeviceStub::OperationResult;
using Commands = std::vector<std::string>;

namespace {

class StreamReferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        feature.setCommandExecutor([this](const DeviceCommandRequest& r) { return headset(r); });
        ASSERT_TRUE(run("add_stream", "A").success);
        headset.forget();
    }
    Result run(const std::string& operation, const std::string& client, const std::string& id = "1") {
        StringMap params{{"stream_id", id}};
        if (operation == "add_stream") params.emplace("port", "9000");
        return feature.executeOperation(operation, params, "tx", client);
    }

    FakeHeadset headset;
    wek::WebSocketClient device{"ws://127.0.0.1:9/cmd"};
    internal::StreamManager manager;
    StreamFeature feature{&device, &manager, "eeg", [] { return true; }};
};

}  // namespace

TEST_F(StreamReferencesTest, TwoStartersShareOneAcquisitionAndOneStart) {
    Result a = run("start_stream", "A");
    ASSERT_TRUE(a.success) << a.error;
    EXPECT_EQ(a.data.at("stream_id"), "1");
    EXPECT_TRUE(feature.isStreamRunning("exg"));
    Result b = run("start_stream", "B");
    EXPECT_TRUE(b.success);
    EXPECT_EQ(b.data.at("message"), "EEG streaming is already running (reusing)");
    EXPECT_EQ(b.data.at("client_count"), "2");
    EXPECT_EQ(run("start_stream", "B").data.at("client_count"), "2");
    EXPECT_EQ(headset.commands(), (Commands{"write 0x1", "start_stream"}));
    // The acquisition write replaces the whole features register 0.
    const TamrikCommand& write = *headset.sent.front().command;
    EXPECT_EQ(write.operation, Operation::Write);
    EXPECT_EQ(write.type, RegisterType::Features);
    EXPECT_EQ(write.id, 0u);
    headset.forget();

    // C never started it: nothing of C's to drop, and the reply says so.
    Result stop = run("stop_stream", "C");
    EXPECT_TRUE(stop.success);
    EXPECT_EQ(stop.data.at("message"),
              "Nothing to drop: this client had not started stream 1; it stays active for other clients");
    EXPECT_EQ(stop.data.at("client_count"), "2");
    stop = run("stop_stream", "A");
    EXPECT_EQ(stop.data.at("message"), "Reference dropped, stream still active for other clients");
    EXPECT_EQ(stop.data.at("client_count"), "1");
    EXPECT_TRUE(headset.commands().empty());
    stop = run("stop_stream", "B");
    ASSERT_TRUE(stop.success) << stop.error;
    EXPECT_EQ(stop.data.at("stream_id"), "1");
    EXPECT_EQ(headset.commands(), (Commands{"write 0x0", "stop_stream"}));
    EXPECT_FALSE(feature.isStreamRunning("exg"));
    EXPECT_FALSE(headset.streams.at(1).running);

    headset.forget();
    EXPECT_EQ(run("stop_stream", "C").data.at("message"), "Stream was not running");
    EXPECT_TRUE(headset.commands().empty());
}

TEST_F(StreamReferencesTest, UnknownStreamsAndUnansweredStarts) {
    EXPECT_EQ(run("start_stream", "A", "9").error, "Stream 9 does not exist. Add stream first.");
    EXPECT_EQ(run("stop_stream", "A", "9").error, "Stream 9 does not exist");

    headset.hook = [](const DeviceCommandRequest& r) { return streamtest::silentFor(r, "start_stream"); };
    EXPECT_EQ(run("start_stream", "A").error, "No response from device");
    EXPECT_FALSE(feature.isStreamRunning("exg"));
    headset.hook = nullptr;
    headset.forget();
    // The reference was undone, so the next start is a first start again.
    ASSERT_TRUE(run("start_stream", "B").success);
    EXPECT_EQ(headset.commands(), (Commands{"write 0x1", "start_stream"}));

    // An unanswered stop after a confirmed acquisition-off: the stream carries nothing, so it
    // is not running, and the next start switches acquisition on and starts it again.
    headset.hook = [](const DeviceCommandRequest& r) { return streamtest::silentFor(r, "stop_stream"); };
    EXPECT_EQ(run("stop_stream", "B").error, "No response from device");
    EXPECT_FALSE(feature.isStreamRunning("exg"));
    headset.hook = nullptr;
    headset.forget();
    const Result again = run("start_stream", "C");
    ASSERT_TRUE(again.success) << again.error;
    EXPECT_NE(again.data.at("message"), "EEG streaming is already running (reusing)");
    EXPECT_EQ(headset.commands(), (Commands{"write 0x1", "start_stream"}));
}

TEST_F(StreamReferencesTest, StreamsTheHeadsetForgotAreUnregistered) {
    headset.streams.clear();
    Result r = run("start_stream", "A");
    EXPECT_EQ(r.error, "stream 1 not found");
    EXPECT_FALSE(feature.getStreamConfig(1));
    // What the failed start switched on is switched off again.
    EXPECT_EQ(headset.commands(), (Commands{"write 0x1", "start_stream", "write 0x0"}));

    ASSERT_TRUE(run("add_stream", "A").success);
    ASSERT_TRUE(run("start_stream", "A").success);
    headset.streams.clear();
    r = run("stop_stream", "A");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data.at("message"), "Stream stopped (was not found on device)");
    EXPECT_FALSE(feature.getStreamConfig(1));
}

TEST_F(StreamReferencesTest, AGoneClientReleasesItsReferences) {
    // B only started what A added: its departure stops the stream and keeps it registered.
    ASSERT_TRUE(run("start_stream", "B").success);
    headset.forget();
    feature.onClientDisconnected("B");
    EXPECT_EQ(headset.commands(), Commands{"stop_stream"});  // no register write on this path
    EXPECT_TRUE(feature.getStreamConfig(1));
    EXPECT_FALSE(feature.isStreamRunning("exg"));

    // A added and started it and was its only client: stopped, then removed.
    ASSERT_TRUE(run("start_stream", "A").success);
    headset.forget();
    feature.onClientDisconnected("A");
    EXPECT_EQ(headset.commands(), (Commands{"stop_stream", "remove_stream"}));
    EXPECT_FALSE(feature.getStreamConfig(1));
    EXPECT_TRUE(headset.streams.empty());

    // A client with no reference changes nothing.
    ASSERT_TRUE(run("add_stream", "A").success);
    headset.forget();
    feature.onClientDisconnected("Z");
    EXPECT_TRUE(headset.commands().empty());
    EXPECT_TRUE(feature.getStreamConfig(1));
}

TEST_F(StreamReferencesTest, ConcurrentClientsKeepTheCountsConsistent) {
    constexpr int kClients = 8;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            const std::string client = "client-" + std::to_string(c);
            for (int i = 0; i < kRounds; ++i) {
                if (!run("add_stream", client).success) ++failures;
                if (!run("start_stream", client).success) ++failures;
                (void)feature.isStreamRunning("exg");
                (void)feature.getStreamConfigBySourceId("exg");
                // A concurrent stop may find the stream stopped meanwhile; that answer is allowed.
                (void)run("stop_stream", client);
                if (i % 5 == 4) feature.onClientDisconnected(client);
            }
            feature.onClientDisconnected(client);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    feature.onClientDisconnected("A");
    // Every client is gone: the stream is neither registered here nor on the headset.
    EXPECT_FALSE(feature.getStreamConfig(1));
    EXPECT_TRUE(headset.streams.empty());
}

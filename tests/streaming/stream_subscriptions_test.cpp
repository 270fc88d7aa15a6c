/*
 * Drives a stream feature with real UDP datagrams on loopback ports and checks who receives them,
 * when a source's receiver starts and ends, and what the counters say. Streams are added and
 * changed through executeOperation, whose commands a fake headset answers; subscriptions are then
 * made either directly or by route with a client name. Payloads arrive on a receiver's own thread,
 * so the tests poll with eventually for anything a datagram causes, and assert at once on what a
 * call must have finished before returning. Subscribing comes before sending, since a datagram
 * sent to a port nobody has bound is lost.
 */
#include "core/utils/client_id.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/device/delivery_outcome.hpp"
#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_subscription_feature_base.hpp"
#include "core/device/streaming/udp_client.hpp"
#include "core/device/websocket_client.hpp"
#include "tests/streaming/fake_headset.hpp"
#include "tests/streaming/udp_peer.hpp"

using namespace wek::device::stubs::kadrel;
using features::StreamDataCallback;
using features::StreamSubscriptionFeatureBase;
using streamtest::FakeHeadset;
using wek::device::Subscription;
using wek::streamtest::eventually;
using wek::streamtest::freeUdpPort;
using wek::streamtest::UdpPeer;

namespace {

// What one subscriber received: (stream id text, payload) pairs.
struct Recorder {
    // Guards got, which the receiver's thread appends to while the test's thread polls size().
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> got;
    // The callback holds a pointer to this recorder, so the recorder has to stay in place for as
    // long as payloads can still reach it.
    StreamDataCallback callback() {
        return [this](const std::string&, const std::string& streamId, std::string& payload) {
            std::lock_guard lock(mutex);
            got.emplace_back(streamId, payload);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

// Each test gets a new feature, manager and headset, so subscription ids start again at 1 and no
// stream is known until add() makes it.
class StreamSubscriptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("WEK_STREAM_SENDER_FILTER", "0", 1);
        // Commands the feature would send to the device go to the fake headset instead, which is
        // why the tests need no server behind the device's URL.
        feature.setCommandExecutor([this](const DeviceCommandRequest& r) { return headset(r); });
    }
    void TearDown() override { ::unsetenv("WEK_STREAM_SENDER_FILTER"); }
    // Adds the stream as client "A", which therefore holds a reference to it. The assertion leaves
    // only this helper when it fails; the calling test runs on with the failure recorded.
    void add(std::uint32_t id, int port, const std::string& type = "exg") {
        const auto r = feature.executeOperation(
            "add_stream",
            {{"stream_id", std::to_string(id)}, {"port", std::to_string(port)}, {"stream_type", type}}, "t", "A");
        ASSERT_TRUE(r.success) << r.error;
    }
    // A second stream of the source "exg" cannot be made: neither added beside stream 1 nor
    // retyped into its source, so a source's receiver always belongs to one stream.
    void refuseSharing(std::uint32_t id) {
        const auto added = feature.executeOperation(
            "add_stream", {{"stream_id", std::to_string(id)}, {"port", std::to_string(freeUdpPort())}}, "t", "A");
        EXPECT_FALSE(added.success);
        // Under a type of its own the same id is accepted, so after this helper the stream exists
        // with a separate source and port. Tests that call it can go on to subscribe to that id.
        add(id, freeUdpPort(), "elsewhere-" + std::to_string(id));
        const auto retyped = feature.executeOperation(
            "update_stream", {{"stream_id", std::to_string(id)}, {"stream_type", "exg"}}, "t", "A");
        EXPECT_FALSE(retyped.success);
        // A refused update must leave the stream's configuration as it was, not half changed.
        EXPECT_EQ((*feature.streams().getStreamConfig(id))["stream_type"], "elsewhere-" + std::to_string(id));
    }

    // The order of these members matters: the feature holds pointers to device and manager, and
    // its executor uses headset. Members are destroyed in reverse, so declaring the feature after
    // them makes it go first.
    FakeHeadset headset;
    wek::WebSocketClient device{"ws://127.0.0.1:9/cmd"};
    internal::StreamManager manager;
    StreamSubscriptionFeatureBase feature{&device, &manager, "eeg", [] { return true; }};
    UdpPeer peer;
};

}  // namespace

TEST_F(StreamSubscriptionsTest, SubscribersOfOneSourceShareItsReceiver) {
    const int port = freeUdpPort();
    add(1, port);
    refuseSharing(2);
    Recorder a, b;
    const Subscription sa = feature.subscribeToStream(1, a.callback(), "t");
    const Subscription sb = feature.subscribeToStream(1, b.callback(), "t");
    EXPECT_EQ(sa.id, 1u);
    EXPECT_EQ(sb.id, 2u);
    // Two subscriptions, one receiver: a second bind of the same port would otherwise be needed
    // for b.
    EXPECT_EQ(feature.receiverCount(), 1u);
    peer.send(port, "payload-1");
    ASSERT_TRUE(eventually([&] { return a.size() == 1 && b.size() == 1; }));
    // Reading got without the lock is fine here: the only datagram sent has already been recorded
    // by both, and size() took the lock after that.
    EXPECT_EQ(a.got[0], (std::pair<std::string, std::string>{"1", "payload-1"}));
    EXPECT_EQ(b.got[0], (std::pair<std::string, std::string>{"1", "payload-1"}));

    // The two ways in report an unknown stream differently: the direct call returns id 0, the
    // routed one throws.
    EXPECT_EQ(feature.subscribeToStream(42, a.callback(), "t").id, 0u);
    EXPECT_THROW(feature.routeSubscribe("stream", [](const auto&) {}, {{"stream_id", "42"}}, "t", "A"), std::runtime_error);
}

TEST_F(StreamSubscriptionsTest, AFailingSubscriberDoesNotStopTheOthers) {
    const int port = freeUdpPort();
    add(1, port);
    Recorder later;
    // The throwing subscriber is registered ahead of the recorder, so a delivery that goes through
    // them in order meets the exception first and has to carry on past it.
    feature.subscribeToStream(1, [](const std::string&, const std::string&, std::string&) {
        throw std::runtime_error("subscriber broke");
    }, "t");
    feature.subscribeToStream(1, later.callback(), "t");
    peer.send(port, "x");
    ASSERT_TRUE(eventually([&] { return later.size() == 1; }));
}

TEST_F(StreamSubscriptionsTest, TheLastUnsubscribeEndsTheReceiver) {
    const int port = freeUdpPort();
    add(1, port);
    Recorder a;
    const Subscription s1 = feature.subscribeToStream(1, a.callback(), "t");
    const Subscription s2 = feature.subscribeToStream(1, a.callback(), "t");
    // Only s1 leaves here. Neither its repetition nor the id 0 may be counted as s2 leaving, or
    // the receiver would end with a subscriber still attached.
    feature.unsubscribeFromStream(s1);
    feature.unsubscribeFromStream(s1);  // a second time: nothing
    feature.unsubscribeFromStream({0, true});
    EXPECT_EQ(feature.receiverCount(), 1u);
    feature.unsubscribeFromStream(s2);
    // Checked without polling: when unsubscribed from an outside thread, the receiver is gone from
    // the count by the time the call returns.
    EXPECT_EQ(feature.receiverCount(), 0u);
    // Unsubscribing through the operation answers alike for ids that name nothing.
    auto r = feature.executeOperation("unsubscribe", {{"subscriptionId", "99"}}, "t", "A");
    EXPECT_EQ(r.data.at("message"), "Unsubscribed successfully");
    // Text that is no number is an error, unlike the well-formed but unknown 99 above, which gets
    // the ordinary success message.
    r = feature.executeOperation("unsubscribe", {{"subscriptionId", "abc"}}, "t", "A");
    EXPECT_EQ(r.error, "Invalid subscriptionId: subscriptionId is not a number: 'abc'");
    EXPECT_EQ(feature.executeOperation("unsubscribe", {}, "t", "A").error,
              "subscriptionId parameter required for unsubscribe");

    const Subscription again = feature.subscribeToStream(1, a.callback(), "t");
    // Ids are not handed out again: 1 and 2 have ended, and the next is 3. A stale handle such as
    // s1 therefore cannot end a newer subscription.
    EXPECT_EQ(again.id, 3u);
    peer.send(port, "y");
    // The same port has to be bound anew after the first receiver ended. One entry is the right
    // count, because nothing was sent during the earlier subscriptions.
    EXPECT_TRUE(eventually([&] { return a.size() == 1; }));
}

TEST_F(StreamSubscriptionsTest, ASubscriberMayEndItselfInsideItsCallback) {
    const int port = freeUdpPort();
    add(1, port);
    // The callback needs its own id, which is known only once subscribeToStream returns. The
    // datagram is sent after that assignment, so the callback loads the real id and not 0; atomic
    // because it does so on the receiver's thread.
    std::atomic<std::uint64_t> own{0};
    std::atomic<int> calls{0};
    own = feature.subscribeToStream(1, [&](const std::string&, const std::string&, std::string&) {
        ++calls;
        feature.unsubscribeFromStream({own.load(), true});  // the source's last subscriber
    }, "t").id;
    peer.send(port, "z");
    // Polled, since the unsubscribe happens on the receiver's thread at a moment this thread does
    // not control.
    ASSERT_TRUE(eventually([&] { return feature.receiverCount() == 0; }));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(StreamSubscriptionsTest, RemovingTheStreamThatMadeTheSourceEndsIt) {
    const int port = freeUdpPort();
    add(1, port);
    refuseSharing(2);
    // Client B adds the stream A already made, with the same id and port. This succeeds and counts
    // as a second reference, so one remove_stream will not be enough to end it.
    ASSERT_TRUE(feature.executeOperation("add_stream", {{"stream_id", "1"}, {"port", std::to_string(port)}}, "t", "B")
                    .success);
    Recorder a;
    feature.subscribeToStream(1, a.callback(), "t");
    feature.subscribeToStream(2, a.callback(), "t");
    EXPECT_EQ(feature.receiverCount(), 2u);
    // Stream 2 has a source of its own: removing it ends that source's receiver alone.
    ASSERT_TRUE(feature.executeOperation("remove_stream", {{"stream_id", "2"}}, "t", "A").success);
    EXPECT_EQ(feature.receiverCount(), 1u);
    // B's reference keeps stream 1 and its receiver; A's, the last, removes both.
    ASSERT_TRUE(feature.executeOperation("remove_stream", {{"stream_id", "1"}}, "t", "B").success);
    EXPECT_EQ(feature.receiverCount(), 1u);
    ASSERT_TRUE(feature.executeOperation("remove_stream", {{"stream_id", "1"}}, "t", "A").success);
    EXPECT_EQ(feature.receiverCount(), 0u);
}

// Follows one subscribe that fails at the bind and one that succeeds after the port is released,
// with the same stream and no repair step in between.
TEST_F(StreamSubscriptionsTest, ABindFailureIsUndoneAndRetried) {
    const int port = freeUdpPort();
    add(1, port);
    UdpPeer holder;  // a plain socket on the port, without reuse
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zero-initialised, so the address is the wildcard one and the socket covers the port on every
    // local interface.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    Recorder a;
    // A failed bind is reported as id 0, and the count shows that no receiver entry stays behind
    // to be mistaken for a running one.
    EXPECT_EQ(feature.subscribeToStream(1, a.callback(), "t").id, 0u);
    EXPECT_EQ(feature.receiverCount(), 0u);
    ::close(fd);
    // Had the failed attempt left something registered for the source, this one could join a
    // receiver that is not listening; the datagram port is free again, so it has to bind.
    EXPECT_NE(feature.subscribeToStream(1, a.callback(), "t").id, 0u);
    EXPECT_EQ(feature.receiverCount(), 1u);
}

TEST_F(StreamSubscriptionsTest, ClearingEndsEverySourceAndSubscription) {
    const int port = freeUdpPort();
    add(1, port);
    add(2, freeUdpPort(), "imu");
    Recorder a;
    const Subscription s = feature.subscribeToStream(1, a.callback(), "t");
    feature.subscribeToStream(2, a.callback(), "t");
    EXPECT_EQ(feature.receiverCount(), 2u);
    feature.clearAllStreamClientsAndSubscriptions();
    EXPECT_EQ(feature.receiverCount(), 0u);
    // Clearing forgets the streams themselves too, not just who listens to them.
    EXPECT_FALSE(feature.streams().getStreamConfig(1));
    feature.unsubscribeFromStream(s);  // names nothing any more
    // Host and port come from the nested destination object when there is one.
    EXPECT_EQ(feature.buildStreamUrl({{"protocol", "wss"}, {"destination", {{"host", "10.0.0.2"}, {"port", 9100}}}}),
              "wss://10.0.0.2:9100");
    // A destination that is not an object is passed over and the top-level host is used, with "ws"
    // as the protocol. The port is reduced to 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(feature.buildStreamUrl({{"destination", "text"}, {"host", "h"}, {"port", 70000}}), "ws://h:4464");
    EXPECT_EQ(feature.buildStreamUrl(nlohmann::json::object()), "ws://127.0.0.1:9000");
}

TEST_F(StreamSubscriptionsTest, EachClientsPayloadsAreCountedAsTakenOrDropped) {
    const int port = freeUdpPort();
    add(1, port);
    using wek::device::DeliveryOutcome;
    using wek::device::DeviceStateData;
    // One client name with the way its callback ends: it reports taken, reports refused, reports
    // nothing, or throws.
    struct Case {
        const char* client;
        std::function<void(const DeviceStateData&)> callback;
    };
    const std::vector<Case> cases = {
        {"taker", [](const DeviceStateData&) { DeliveryOutcome::report(true); }},
        {"refuser", [](const DeviceStateData&) { DeliveryOutcome::report(false); }},
        {"silent", [](const DeviceStateData&) {}},
        {"thrower", [](const DeviceStateData&) { throw std::runtime_error("send failed"); }},
    };
    std::map<std::string, Subscription> subs;
    for (const Case& c : cases) {
        // The client's name serves both as the key for unsubscribing later and as the identity its
        // counters are kept under.
        subs[c.client] = feature.routeSubscribe("stream", c.callback, {{"stream_id", "1"}}, "t", c.client);
    }
    const auto details = [&] { return feature.executeOperation("get_state", {}, "t", "A").stateData.details; };
    // Copies one reading and takes the three numbers from that copy, so they belong to the same
    // moment. The order is sent, delivered, dropped, and the key holds the client's opaque form
    // instead of its name.
    const auto counts = [&](const std::string& client) {
        auto d = details();
        const std::string p = "exg.clients." + wek::utils::opaqueClientKey(client) + ".";
        return std::vector<std::string>{d[p + "sent"], d[p + "delivered"], d[p + "dropped"]};
    };

    for (int i = 0; i < 3; ++i) peer.send(port, "payload");
    // The source counts payloads, not hand-overs: three datagrams to four clients make 3, not 12.
    ASSERT_TRUE(eventually([&] { return details()["exg.delivered"] == "3"; }));
    EXPECT_EQ(counts("taker"), (std::vector<std::string>{"3", "3", "0"}));
    EXPECT_EQ(counts("refuser"), (std::vector<std::string>{"3", "0", "3"}));
    // A callback that returns without reporting counts as having taken the payload; one that
    // throws counts as having dropped it.
    EXPECT_EQ(counts("silent"), (std::vector<std::string>{"3", "3", "0"}));
    EXPECT_EQ(counts("thrower"), (std::vector<std::string>{"3", "0", "3"}));
    // Two of the four clients dropped all three payloads, yet the source lost none, because the
    // others took each of them.
    EXPECT_EQ(details()["exg.dropped"], "0");

    // With nobody left to take them, the source's payloads are lost, not delivered.
    feature.routeUnsubscribe("stream", subs["taker"]);
    // Now just the refuser and the thrower remain. The source still has subscribers and still
    // receives, but the next two payloads are taken by nobody.
    feature.routeUnsubscribe("stream", subs["silent"]);
    for (int i = 0; i < 2; ++i) peer.send(port, "payload");
    ASSERT_TRUE(eventually([&] { return details()["exg.dropped"] == "2"; }));
    EXPECT_EQ(details()["exg.delivered"], "3");
    // The remaining client's counters run on: 3 + 2 = 5 sent, 0 delivered, 5 dropped.
    EXPECT_EQ(counts("refuser"), (std::vector<std::string>{"5", "0", "5"}));
    // A client's counters go with its subscription. count() looks the key up without creating it,
    // as operator[] would.
    EXPECT_EQ(details().count("exg.clients." + wek::utils::opaqueClientKey("taker") + ".sent"), 0u);
}

// Subscription ids are small numbers in turn: a request naming another client's ends nothing
// and is answered as for an id that names no subscription.
TEST_F(StreamSubscriptionsTest, ARequestNamingAnotherClientsSubscriptionEndsNothing) {
    const int port = freeUdpPort();
    add(1, port);
    std::atomic<int> frames{0};
    const Subscription own =
        feature.routeSubscribe("stream", [&](const auto&) { ++frames; }, {{"stream_id", "1"}}, "t", "owner");
    const auto unsubscribe = [&](const std::string& id, const std::string& client) {
        return feature.executeOperation("unsubscribe", {{"subscriptionId", id}}, "t", client);
    };
    const auto foreign = unsubscribe(std::to_string(own.id), "intruder");
    const auto unknown = unsubscribe("99", "intruder");
    // Success flag, data and error are compared separately, so the answer does not tell the caller
    // that the id is in use by someone else.
    EXPECT_EQ(foreign.success, unknown.success);
    EXPECT_EQ(foreign.data, unknown.data);
    EXPECT_EQ(foreign.error, unknown.error);
    EXPECT_EQ(feature.receiverCount(), 1u);
    // The receiver count alone would not show that the owner is still attached; a delivered
    // payload does.
    peer.send(port, "still");
    ASSERT_TRUE(eventually([&] { return frames == 1; }));

    EXPECT_TRUE(unsubscribe(std::to_string(own.id), "owner").success);
    EXPECT_EQ(feature.receiverCount(), 0u);
}

// A client that goes away takes its subscriptions and their receivers along, also those the
// server no longer keeps a record of; another client's stay.
TEST_F(StreamSubscriptionsTest, AClientsRemovalEndsItsSubscriptionsAndFreesTheirPorts) {
    const int leavingPort = freeUdpPort();
    const int stayingPort = freeUdpPort();
    add(1, leavingPort);
    add(2, stayingPort, "imu");
    std::atomic<int> stayed{0};
    feature.routeSubscribe("stream", [](const auto&) {}, {{"stream_id", "1"}}, "t", "leaving");
    // A second subscription of the same client to the same stream. Three subscriptions thus give
    // two receivers, and the first one ends only if both of this client's are found.
    feature.routeSubscribe("stream", [](const auto&) {}, {{"stream_id", "1"}}, "t", "leaving");
    feature.routeSubscribe("stream", [&](const auto&) { ++stayed; }, {{"stream_id", "2"}}, "t", "staying");
    ASSERT_EQ(feature.receiverCount(), 2u);

    feature.onClientDisconnected("leaving");
    EXPECT_EQ(feature.receiverCount(), 1u);
    // Not polled: the socket must be closed when onClientDisconnected returns, so that the port
    // can be bound again straight away.
    EXPECT_TRUE(wek::streamtest::udpPortIsFree(leavingPort)) << "the receiver's port is still bound";
    peer.send(stayingPort, "on");
    EXPECT_TRUE(eventually([&] { return stayed == 1; }));
    feature.onClientDisconnected("");  // no client: ends nothing
    EXPECT_EQ(feature.receiverCount(), 1u);
}

// A reading taken while a payload is in a subscriber's hands still adds up.
TEST_F(StreamSubscriptionsTest, PerClientCountersAreReadTogether) {
    const int port = freeUdpPort();
    add(1, port);
    // m guards inside and release, by which the test's thread and the receiver's thread take
    // turns.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    feature.routeSubscribe("stream", [&](const auto&) {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        // Holds the receiver's thread in mid-delivery and gives up m while it waits. The limit of
        // ten seconds keeps a failed test from hanging.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    }, {{"stream_id", "1"}}, "t", "reader");
    peer.send(port, "held");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    auto d = feature.executeOperation("get_state", {}, "t", "A").stateData.details;
    const std::string p = "exg.clients." + wek::utils::opaqueClientKey("reader") + ".";
    // The payload is with the callback and its outcome is still open. A sum that holds here, such
    // as 0 = 0 + 0, shows that sent is not raised ahead of the outcome; 1 = 0 + 0 would fail.
    EXPECT_EQ(std::stoull(d[p + "sent"]), std::stoull(d[p + "delivered"]) + std::stoull(d[p + "dropped"]));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] {
        // Polled because the outcome is counted on the receiver's thread after the callback
        // returns, which is some time after the notify.
        return feature.executeOperation("get_state", {}, "t", "A").stateData.details[p + "delivered"] == "1";
    }));
    d = feature.executeOperation("get_state", {}, "t", "A").stateData.details;
    EXPECT_EQ(d[p + "sent"], "1");
}

TEST_F(StreamSubscriptionsTest, ADestinationMovesOnlyWhileNothingReceivesAndTheNextReceiverUsesIt) {
    const int first = freeUdpPort();
    add(1, first);
    Recorder a;
    const Subscription s = feature.subscribeToStream(1, a.callback(), "t");
    // first + 1 only has to differ from the current port; the update is refused, so nothing tries
    // to bind it.
    const auto refused =
        feature.executeOperation("update_stream", {{"stream_id", "1"}, {"port", std::to_string(first + 1)}}, "t", "A");
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error,
              "Stream 1 is being received; its port, host and protocol change only while it has no subscriber");

    // With its last subscriber gone the source has no receiver, and the same kind of update is
    // accepted.
    feature.unsubscribeFromStream(s);
    const int second = freeUdpPort();
    const auto moved =
        feature.executeOperation("update_stream", {{"stream_id", "1"}, {"port", std::to_string(second)}}, "t", "A");
    ASSERT_TRUE(moved.success) << moved.error;
    // A second recorder, so that what it holds can only have come through the receiver made after
    // the move.
    Recorder b;
    ASSERT_NE(feature.subscribeToStream(1, b.callback(), "t").id, 0u);
    peer.send(second, "moved");
    ASSERT_TRUE(eventually([&] { return b.size() == 1; }));
    EXPECT_EQ(b.got[0].second, "moved");
}

TEST_F(StreamSubscriptionsTest, AClientEndsOnlyItsOwnSubscriptionOnTheRoute) {
    const int port = freeUdpPort();
    add(1, port);
    const Subscription mine =
        feature.routeSubscribe("stream", [](const auto&) {}, {{"stream_id", "1"}}, "t", "A");
    ASSERT_NE(mine.id, 0u);
    // The subscription handle is valid, but B is not the client that made it, so the receiver
    // stays.
    feature.routeClientUnsubscribe("stream", mine, "B");
    EXPECT_EQ(feature.receiverCount(), 1u);
    feature.routeClientUnsubscribe("stream", mine, "A");
    EXPECT_EQ(feature.receiverCount(), 0u);
}

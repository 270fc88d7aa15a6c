/*
 * Drives a log publisher over real ipc sockets in a temporary directory and checks its running
 * state, framing and order, restart, and a failed bind. A PUB socket discards what no subscription
 * asks for, so a test that reads must start the publisher, connect a subscriber and send probes
 * until one arrives. Only then does it publish the records it compares, and probes still queued
 * are skipped on reading.
 */
#include "core/server/zmq_log_publisher.hpp"

#include "tests/server/zmq_test_support.hpp"

#include <zmq.hpp>

#include <optional>

using wek::test::LogCapture;
using wek::test::TempDir;

namespace {

class PublisherTest : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture logs;
    // Destroying the context waits until its sockets are closed. Subscribers are locals of the
    // test bodies, so they are gone before the fixture is torn down.
    zmq::context_t ctx{1};

    zmq::socket_t subscriber(const std::string& endpoint) {
        zmq::socket_t s(ctx, zmq::socket_type::sub);
        s.set(zmq::sockopt::linger, 0);
        s.set(zmq::sockopt::subscribe, "");
        s.connect(endpoint);
        return s;
    }

    static std::optional<zmq::message_t> receive(zmq::socket_t& s, int timeoutMs) {
        zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
        // Zero means the time-out passed, which callers see as an empty optional.
        if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return std::nullopt;
        zmq::message_t m;
        if (!s.recv(m, zmq::recv_flags::dontwait)) return std::nullopt;
        return m;
    }

    // PUB drops frames until the subscription has arrived: publish probes until one is seen.
    static void connectSubscriber(wek::ZmqLogPublisher& pub, zmq::socket_t& sub) {
        bool seen = false;
        // Each failed round waits 20 ms for a frame, so 500 rounds give up after roughly 10
        // seconds.
        for (int i = 0; i < 500 && !seen; ++i) {
            ASSERT_TRUE(pub.publish("probe"));
            seen = receive(sub, 20).has_value();
        }
        ASSERT_TRUE(seen) << "subscriber never connected";
    }

    // Next frame that is not a late probe.
    static std::optional<zmq::message_t> receiveRecord(zmq::socket_t& sub) {
        // Every probe skipped starts a fresh 10 second wait; an empty result means no frame came
        // in that time.
        for (;;) {
            auto m = receive(sub, 10000);
            if (!m || m->to_string() != "probe") return m;
        }
    }
};

}  // namespace

TEST_F(PublisherTest, RefusesToPublishUnlessRunning) {
    wek::ZmqLogPublisher pub(dir.endpoint("logs"));
    EXPECT_FALSE(pub.isRunning());
    EXPECT_FALSE(pub.publish("before"));
    ASSERT_TRUE(pub.start());
    // True with no subscriber connected: the result does not tell whether anyone received the
    // text.
    EXPECT_TRUE(pub.publish("nobody listens"));
    pub.stop();
    EXPECT_FALSE(pub.publish("after"));
    EXPECT_EQ(logs.count("INFO ZMQ log publisher stopped"), 1);
}

TEST_F(PublisherTest, SubscriberGetsEveryTextAsOneFrameInOrder) {
    const std::string ep = dir.endpoint("order");
    wek::ZmqLogPublisher pub(ep);
    ASSERT_TRUE(pub.start());
    auto sub = subscriber(ep);
    connectSubscriber(pub, sub);
    // One burst below the high-water mark: PUB learns of what the subscriber read only
    // now and then, so a longer burst could be dropped without any fault of ours.
    std::vector<std::string> sent;
    for (int i = 0; i < 7; ++i) {
        sent.push_back("{\"message\":\"record " + std::to_string(i) + " ✅\",\"type\":\"log\"}");
        ASSERT_TRUE(pub.publish(sent.back()));
    }
    for (const auto& expected : sent) {
        auto m = receiveRecord(sub);
        ASSERT_TRUE(m.has_value()) << expected;
        EXPECT_FALSE(m->more());
        EXPECT_EQ(m->to_string(), expected);
    }
}

TEST_F(PublisherTest, StartTwiceBindsOnceAndRestartBindsAgain) {
    const std::string ep = dir.endpoint("restart");
    wek::ZmqLogPublisher pub(ep);
    ASSERT_TRUE(pub.start());
    // The second start still reports success, but the log shows one bind and one warning.
    ASSERT_TRUE(pub.start());
    EXPECT_EQ(logs.count("INFO ZMQ log publisher bound to " + ep), 1);
    EXPECT_EQ(logs.count("WARN ZMQ log publisher already running"), 1);
    pub.stop();
    ASSERT_TRUE(pub.start());
    // The captured log is cumulative, so 2 is the first bind plus the one after the restart.
    EXPECT_EQ(logs.count("INFO ZMQ log publisher bound to " + ep), 2);
    auto sub = subscriber(ep);
    connectSubscriber(pub, sub);
}

TEST_F(PublisherTest, UnbindableEndpointFailsStart) {
    // Nothing creates the "missing" directory, so the socket file has no place to go and the bind
    // fails.
    wek::ZmqLogPublisher pub("ipc://" + dir.path() + "/missing/x.sock");
    EXPECT_FALSE(pub.start());
    EXPECT_FALSE(pub.isRunning());
    EXPECT_EQ(logs.countPrefix("ERROR ZMQ log publisher bind failed: "), 1);
    EXPECT_FALSE(pub.publish("x"));
}

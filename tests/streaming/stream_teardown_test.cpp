// A source's UDP listener torn down while datagrams keep arriving, on every path that ends a
// source: its thread must be gone before anything it uses is. Meant for the sanitizer builds
// too, where a late use shows as a report instead of luck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_subscription_feature_base.hpp"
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

// Cycles for each path. The moment at which a datagram meets a closing listener differs from one
// to the next, so one pass would show little.
constexpr int kCycles = 200;
// Datagrams per second to every port: well above a headset's rate, so that a datagram is
// always on its way while a listener goes away.
constexpr int kRate = 2000;
// The lowest average rate, per port, at which the run still counts as having torn listeners down
// under traffic. It lies far below kRate to leave room for slow builds and machines.
constexpr int kLeastRate = 450;

// Sends to each port at kRate, catching up after a late wake-up, until destroyed.
class Flow {
public:
    // The thread starts while the object is being constructed, so thread_ is declared last:
    // members are initialised in declaration order, and run() reads all the others.
    explicit Flow(std::vector<int> ports) : ports_(std::move(ports)), thread_([this] { run(); }) {}
    // Joining here keeps ports_ and the counters alive until run() has left them.
    ~Flow() {
        stop_ = true;
        thread_.join();
    }
    // Datagrams per second to each port since the start.
    double rate() const {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // sent_ counts rounds, and a round sends one datagram to every port, so no division by the
        // number of ports is needed.
        return static_cast<double>(sent_.load()) / seconds;
    }

private:
    void run() {
        UdpPeer peer;
        while (!stop_) {
            // Rounds that should be out by now. After 10 ms that is 0.01 * 2000 = 20; if the
            // thread overslept with 12 sent, the loop below sends the other 8 at once.
            const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * kRate;
            while (static_cast<double>(sent_) < due) {
                for (const int port : ports_) peer.send(port, "payload " + std::to_string(sent_.load()));
                ++sent_;
            }
            // Shorter than the 500 microseconds between two rounds, so some wake-ups find nothing
            // due.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::vector<int> ports_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Counts payloads over all cycles of one path. It is atomic because the receivers' threads raise
// it while the test's thread reads it.
struct Counter {
    std::atomic<std::size_t> payloads{0};
    StreamDataCallback callback() {
        return [this](const std::string&, const std::string&, std::string&) { ++payloads; };
    }
};

// Members are public because the cycles reach them through a StreamTeardownTest reference, from
// lambdas that are not members of this class.
class StreamTeardownTest : public ::testing::Test {
public:
    void SetUp() override {
        ::setenv("WEK_STREAM_SENDER_FILTER", "0", 1);
        renew();
    }
    void TearDown() override {
        // The feature goes before the members it points to and uses.
        feature.reset();
        ::unsetenv("WEK_STREAM_SENDER_FILTER");
    }
    void renew() {
        // Ends the old feature before the new one is built. With the assignment alone, both would
        // exist for a moment on the same manager, as the new object is made before the old is
        // deleted.
        feature.reset();
        feature = std::make_unique<StreamSubscriptionFeatureBase>(&device, &manager, "eeg", [] { return true; });
        feature->setCommandExecutor([this](const DeviceCommandRequest& r) { return headset(r); });
    }
    void add(std::uint32_t id, int port, const std::string& type) {
        const auto r = feature->executeOperation(
            "add_stream", {{"stream_id", std::to_string(id)}, {"port", std::to_string(port)}, {"stream_type", type}},
            "t", "A");
        ASSERT_TRUE(r.success) << r.error;
    }
    // Some paths leave a stream in place and others take it away; asking first lets a cycle add
    // just what is gone.
    bool known(std::uint32_t id) { return feature->streams().getStreamConfig(id).has_value(); }
    // Subscribes to a stream and waits until its source's payloads are arriving.
    Subscription flowing(std::uint32_t id, Counter& counter) {
        const Subscription s = feature->subscribeToStream(id, counter.callback(), "t");
        EXPECT_NE(s.id, 0u);
        // The counter is shared by all cycles, so arrival is judged by three more payloads than
        // now, not by a total.
        const std::size_t before = counter.payloads;
        EXPECT_TRUE(eventually([&] { return counter.payloads >= before + 3; }));
        return s;
    }

    FakeHeadset headset;
    wek::WebSocketClient device{"ws://127.0.0.1:9/cmd"};
    internal::StreamManager manager;
    std::unique_ptr<StreamSubscriptionFeatureBase> feature;
    // The ports stay the same for the whole test, so that one Flow can feed them and each new
    // listener binds a port that datagrams are already reaching.
    const int portA = freeUdpPort();
    const int portB = freeUdpPort();
};

struct Path {
    const char* name;
    // One cycle: set up what it needs, let payloads flow, end the source.
    std::function<void(StreamTeardownTest&, Counter&)> cycle;
};

}  // namespace

TEST_F(StreamTeardownTest, EveryPathEndsAListenerThatIsReceiving) {
    const auto addA = [](StreamTeardownTest& t) {
        if (!t.known(1)) t.add(1, t.portA, "exg");
    };
    const std::vector<Path> paths = {
        {"unsubscribe",
         [&](StreamTeardownTest& t, Counter& c) {
             addA(t);
             t.feature->unsubscribeFromStream(t.flowing(1, c));
         }},
        {"replace by a subscription of another source",
         [&](StreamTeardownTest& t, Counter& c) {
             addA(t);
             if (!t.known(2)) t.add(2, t.portB, "other");
             const Subscription old = t.flowing(1, c);
             // Started while the first source still receives, so two listeners run side by side
             // and are ended one after the other.
             const Subscription next = t.flowing(2, c);
             t.feature->unsubscribeFromStream(old);
             t.feature->unsubscribeFromStream(next);
         }},
        {"remove_stream",
         [&](StreamTeardownTest& t, Counter& c) {
             addA(t);
             // The subscription is dropped on purpose: removing the stream has to end it and the
             // listener, with no unsubscribe before.
             t.flowing(1, c);
             ASSERT_TRUE(t.feature->executeOperation("remove_stream", {{"stream_id", "1"}}, "t", "A").success);
         }},
        {"disconnect",
         [&](StreamTeardownTest& t, Counter& c) {
             addA(t);
             t.flowing(1, c);
             t.feature->clearAllStreamClientsAndSubscriptions();
         }},
        {"stop",
         [&](StreamTeardownTest& t, Counter& c) {
             addA(t);
             t.flowing(1, c);
             // Destroys the feature with its listener still receiving and leaves a new one for the
             // next cycle.
             t.renew();
         }},
        {"failed subscribe beside a receiving source",
         [&](StreamTeardownTest& t, Counter& c) {
             addA(t);
             if (!t.known(3)) t.add(3, t.portB, "blocked");
             const Subscription s = t.flowing(1, c);
             {
                 // The port is held without port reuse: the second source's listener cannot bind.
                 const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
                 sockaddr_in a{};
                 a.sin_family = AF_INET;
                 a.sin_port = htons(static_cast<std::uint16_t>(t.portB));
                 ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
                 // Its failure must leave the first source alone, whose listener is receiving all
                 // the while and is ended properly below.
                 EXPECT_EQ(t.feature->subscribeToStream(3, c.callback(), "t").id, 0u);
                 ::close(holder);
             }
             t.feature->unsubscribeFromStream(s);
         }},
        {"the last subscriber leaves from inside its own callback",
         [&](StreamTeardownTest& t, Counter& c) {
             addA(t);
             // Shared and captured by value, because the callback may still be running on the
             // receiver's thread when this cycle's locals are gone.
             auto self = std::make_shared<std::atomic<std::uint64_t>>(0);
             auto left = std::make_shared<std::atomic<bool>>(false);
             StreamSubscriptionFeatureBase* f = t.feature.get();
             const Subscription s = f->subscribeToStream(
                 1,
                 [f, self, left, &c](const std::string&, const std::string&, std::string&) {
                     ++c.payloads;
                     // Datagrams are already flowing, so the callback can run before the id is
                     // stored; such calls see 0 and only count. exchange() lets just the first
                     // call with an id unsubscribe, even if more payloads follow.
                     if (const std::uint64_t id = *self; id != 0 && !left->exchange(true)) {
                         f->unsubscribeFromStream({id, true});
                     }
                 },
                 "t");
             ASSERT_NE(s.id, 0u);
             *self = s.id;
             // Both are needed: left is set before the unsubscribe starts, so by itself it does
             // not say that the receiver has ended.
             ASSERT_TRUE(eventually([&] { return left->load() && f->receiverCount() == 0; }));
         }},
    };

    // Sends through all the paths without a pause, also between cycles when no listener is bound.
    Flow flow({portA, portB});
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        Counter counter;
        // A failed ASSERT inside a cycle leaves only that lambda, so HasFailure() is what stops
        // the repetition.
        for (int i = 0; i < kCycles && !HasFailure(); ++i) path.cycle(*this, counter);
        EXPECT_EQ(feature->receiverCount(), 0u);
        // At least one payload per cycle. Paths using flowing() see three or more, but the
        // self-leaving subscriber may end at its first.
        EXPECT_GE(counter.payloads, static_cast<std::size_t>(kCycles));
    }
    // Read while the flow is still sending, so the average covers the whole run of paths.
    const double rate = flow.rate();
    std::cout << "datagrams per second to each port: " << static_cast<long>(rate) << "\n";
    EXPECT_GE(rate, kLeastRate);
}

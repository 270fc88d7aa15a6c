#include "core/server/zmq_bridge.hpp"

#include "tests/server/zmq_test_support.hpp"
#include "core/utils/client_id.hpp"

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <utility>

using namespace std::chrono_literals;
using wek::test::LogCapture;
using wek::test::TempDir;
using wek::test::waitFor;

namespace {

// What the bridge handed to its message callback, in order.
class Inbox {
public:
    void push(std::string id, std::string payload) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.emplace_back(std::move(id), std::move(payload));
        }
        cv_.notify_all();
    }
    std::optional<std::pair<std::string, std::string>> pop(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, std::string>> items_;
};

class BridgeTest : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture logs;
    zmq::context_t ctx{1};
    Inbox inbox;
    std::atomic<int> disconnects{0};
    std::mutex goneMutex;
    std::vector<std::string> goneIds;

    std::unique_ptr<wek::ZmqBridge> makeBridge(const std::string& endpoint, bool echo = false) {
        auto bridge = std::make_unique<wek::ZmqBridge>(endpoint);
        wek::ZmqBridge* raw = bridge.get();
        bridge->setMessageCallback([this, raw, echo](const std::string& id, const std::string& payload) {
            inbox.push(id, payload);
            if (echo) raw->sendResponse(id, payload);
        });
        bridge->setDisconnectCallback([this](const std::string& id) {
            std::lock_guard<std::mutex> lock(goneMutex);
            goneIds.push_back(id);
            ++disconnects;
        });
        return bridge;
    }

    zmq::socket_t dealer(const std::string& endpoint, const std::string& id) {
        zmq::socket_t s(ctx, zmq::socket_type::dealer);
        s.set(zmq::sockopt::linger, 0);
        s.set(zmq::sockopt::routing_id, id);
        s.set(zmq::sockopt::rcvtimeo, 10000);
        s.connect(endpoint);
        return s;
    }
};

void sendFrames(zmq::socket_t& s, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i)
        s.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

std::vector<std::string> recvFrames(zmq::socket_t& s) {
    std::vector<zmq::message_t> parts;
    if (!zmq::recv_multipart(s, std::back_inserter(parts))) return {};
    std::vector<std::string> out;
    for (auto& p : parts) out.push_back(p.to_string());
    return out;
}

}  // namespace

TEST_F(BridgeTest, EveryClientFramingYieldsTheExpectedPayload) {
    const std::string ep = dir.endpoint("frames");
    auto bridge = makeBridge(ep);
    ASSERT_TRUE(bridge->start());
    auto client = dealer(ep, "client-a");
    struct Case {
        std::vector<std::string> frames;  // as the client sends them
        std::string payload;
    };
    const Case cases[] = {
        {{"hello"}, "hello"},
        {{"", "hello"}, "hello"},
        {{""}, ""},
        {{"", ""}, ""},
        {{"p1", "p2"}, "p1"},
        {{"", "p1", "p2"}, "p1"},
        {{std::string("a\0b", 3)}, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        sendFrames(client, c.frames);
        auto got = inbox.pop();
        ASSERT_TRUE(got.has_value()) << "frames " << c.frames.size();
        EXPECT_EQ(got->first, "client-a");
        EXPECT_EQ(got->second, c.payload);
    }
}

TEST_F(BridgeTest, RepliesGoOutAsEmptyDelimiterAndPayload) {
    const std::string ep = dir.endpoint("reply");
    auto bridge = makeBridge(ep, /*echo=*/true);
    ASSERT_TRUE(bridge->start());
    auto client = dealer(ep, "c1");
    std::string big(100000, 'x');
    big[10] = '\0';
    for (const std::string& payload : {std::string("{\"a\":1}"), std::string(), big}) {
        sendFrames(client, {payload});
        const auto frames = recvFrames(client);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], "");
        EXPECT_EQ(frames[1], payload);
    }
}

TEST_F(BridgeTest, SendToAnUnknownOrClosedClientReportsItGone) {
    const std::string ep = dir.endpoint("gone");
    auto bridge = makeBridge(ep);
    ASSERT_TRUE(bridge->start());

    // Told by the receive thread, in order with the messages it hands on.
    EXPECT_FALSE(bridge->sendResponse("nobody", "x"));
    ASSERT_TRUE(waitFor([&] { return disconnects.load() == 1; }));
    // Named by its opaque key: a routing id in the log would tell the next generated one.
    EXPECT_EQ(logs.count("INFO Client " + wek::utils::opaqueClientKey("nobody") +
                         " disconnected (EHOSTUNREACH), will trigger cleanup"),
              1);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("nobody"), std::string::npos) << line;

    {
        auto client = dealer(ep, "short-lived");
        sendFrames(client, {"hi"});
        ASSERT_TRUE(inbox.pop().has_value());
        EXPECT_TRUE(bridge->sendResponse("short-lived", "while connected"));
    }  // closed here
    // The bridge learns of the close asynchronously: sends succeed until the pipe is gone.
    ASSERT_TRUE(waitFor([&] { return !bridge->sendResponse("short-lived", "after close"); }));
    ASSERT_TRUE(waitFor([&] { return disconnects.load() >= 2; }));
    // Its closed connection may tell of its end too, before the failed send does.
    std::lock_guard<std::mutex> lock(goneMutex);
    ASSERT_GE(goneIds.size(), 2u);
    EXPECT_LE(goneIds.size(), 3u);
    EXPECT_EQ(goneIds[0], "nobody");
    for (std::size_t i = 1; i < goneIds.size(); ++i) EXPECT_EQ(goneIds[i], "short-lived");
}

TEST_F(BridgeTest, AClientThatStopsReadingNeitherBlocksNorCountsAsGone) {
    const std::string ep = dir.endpoint("stall");
    auto bridge = makeBridge(ep, /*echo=*/true);
    ASSERT_TRUE(bridge->start());
    auto stalled = dealer(ep, "stalled");
    stalled.set(zmq::sockopt::rcvhwm, 10);
    sendFrames(stalled, {"register"});
    ASSERT_TRUE(inbox.pop().has_value());
    ASSERT_EQ(recvFrames(stalled).size(), 2u);  // echo of "register"
    logs.clear();

    auto flood = std::async(std::launch::async, [&] {
        int accepted = 0;
        for (int i = 0; i < 100000; ++i) {
            if (!bridge->sendResponse("stalled", std::string(512, 'f'))) return accepted;
            ++accepted;
        }
        return -1;
    });
    ASSERT_EQ(flood.wait_for(20s), std::future_status::ready) << "sendResponse blocked on a full queue";
    const int accepted = flood.get();
    EXPECT_GT(accepted, 0);  // the queue takes some before it is full
    EXPECT_EQ(disconnects.load(), 0);
    EXPECT_EQ(logs.countPrefix("ERROR "), 0);
    EXPECT_EQ(logs.countPrefix("INFO Client"), 0);

    // Others are still served while the stalled client's queue is full.
    auto other = dealer(ep, "other");
    sendFrames(other, {"ping"});
    const auto frames = recvFrames(other);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "ping");
}

TEST_F(BridgeTest, StartTwiceBindsOnceAndRestartBindsAgain) {
    const std::string ep = dir.endpoint("restart");
    auto bridge = makeBridge(ep, /*echo=*/true);
    EXPECT_FALSE(bridge->isRunning());
    ASSERT_TRUE(bridge->start());
    ASSERT_TRUE(bridge->start());
    EXPECT_EQ(logs.count("INFO ZMQ bridge bound to " + ep), 1);
    EXPECT_EQ(logs.count("WARN ZMQ bridge already running"), 1);

    bridge->stop();
    EXPECT_FALSE(bridge->isRunning());
    EXPECT_EQ(logs.count("INFO ZMQ bridge stopped"), 1);
    EXPECT_EQ(logs.count("INFO ZMQ bridge thread stopped"), 1);
    bridge->stop();  // no-op
    EXPECT_EQ(logs.count("INFO ZMQ bridge stopped"), 1);

    ASSERT_TRUE(bridge->start());
    EXPECT_EQ(logs.count("INFO ZMQ bridge bound to " + ep), 2);
    auto client = dealer(ep, "again");
    sendFrames(client, {"", "after restart"});
    const auto frames = recvFrames(client);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "after restart");
}

TEST_F(BridgeTest, SendWhileNotRunningIsRefused) {
    const std::string ep = dir.endpoint("idle");
    auto bridge = makeBridge(ep);
    EXPECT_FALSE(bridge->sendResponse("x", "before start"));
    ASSERT_TRUE(bridge->start());
    bridge->stop();
    EXPECT_FALSE(bridge->sendResponse("x", "after stop"));
    EXPECT_EQ(logs.count("ERROR Cannot send response: ZMQ bridge not running"), 2);
    EXPECT_EQ(disconnects.load(), 0);
}

TEST_F(BridgeTest, UnbindableEndpointsFailStartWithTips) {
    zmq::socket_t holder(ctx, zmq::socket_type::router);
    holder.set(zmq::sockopt::linger, 0);
    holder.bind("tcp://127.0.0.1:*");
    const std::string inUse = holder.get(zmq::sockopt::last_endpoint);
    for (const std::string& ep : {inUse, "ipc://" + dir.path() + "/missing/dir/x.sock"}) {
        logs.clear();
        auto bridge = makeBridge(ep);
        EXPECT_FALSE(bridge->start()) << ep;
        EXPECT_FALSE(bridge->isRunning());
        EXPECT_EQ(logs.countPrefix("ERROR ZMQ bind failed: "), 1) << ep;
        EXPECT_EQ(logs.count("ERROR Tip: Check if the address is valid and you have permission to bind to it"), 1);
        EXPECT_EQ(logs.countPrefix("ERROR Tip: Try a loopback TCP endpoint"), 1);
    }
}

TEST_F(BridgeTest, ReceiveLoopSurvivesCallbackFailuresAndMissingCallback) {
    const std::string ep = dir.endpoint("faults");
    wek::ZmqBridge bridge(ep);
    ASSERT_TRUE(bridge.start());
    auto client = dealer(ep, "c");
    sendFrames(client, {"unheard"});
    ASSERT_TRUE(waitFor([&] { return logs.count("WARN No message callback registered!") == 1; }));

    bridge.stop();  // callbacks are installed before start
    bridge.setMessageCallback([&](const std::string& id, const std::string& payload) {
        if (payload == "boom") throw std::runtime_error("callback failed");
        inbox.push(id, payload);
    });
    ASSERT_TRUE(bridge.start());
    auto again = dealer(ep, "d");
    sendFrames(again, {"boom"});
    sendFrames(again, {"after"});
    auto got = inbox.pop();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, "after");
    EXPECT_EQ(logs.count("ERROR ZMQ bridge exception: callback failed"), 1);
}

// A client that reads every reply must never find its queue "full": ZeroMQ learns of what a
// peer has read from commands that are processed lazily, and a stale count used to drop
// replies now and then. Many short connections make the stale case likely.
TEST_F(BridgeTest, AClientThatReadsEveryReplyLosesNone) {
    const std::string ep = dir.endpoint("pingpong");
    wek::ZmqBridge bridge(ep);
    std::atomic<int> refused{0};
    bridge.setMessageCallback([&](const std::string& id, const std::string& payload) {
        if (!bridge.sendResponse(id, payload)) ++refused;
    });
    ASSERT_TRUE(bridge.start());
    for (int c = 0; c < 40 && refused == 0; ++c) {
        auto client = dealer(ep, "pp" + std::to_string(c));
        client.set(zmq::sockopt::rcvtimeo, 2000);
        for (int i = 0; i < 250; ++i) {
            sendFrames(client, {"ping"});
            ASSERT_EQ(recvFrames(client).size(), 2u) << "client " << c << " round trip " << i;
        }
    }
    EXPECT_EQ(refused.load(), 0);
}

// A client that stops reading holds at most the byte bound in its queue, however few messages
// that is; what does not fit is dropped and counted, and once it reads again, the room comes back.
TEST_F(BridgeTest, AClientThatStopsReadingHoldsAtMostTheByteBound) {
    const std::string ep = dir.endpoint("bytes");
    constexpr uint64_t kBound = 2u << 20;
    constexpr std::size_t kMessage = 256u << 10;
    constexpr int kSends = 40;  // 10 MiB: well inside the 1000-message count bound
    wek::ZmqBridge bridge(ep, 16u << 20, kBound);
    bridge.setMessageCallback([&](const std::string& id, const std::string& payload) { inbox.push(id, payload); });
    ASSERT_TRUE(bridge.start());
    zmq::socket_t stalled(ctx, zmq::socket_type::dealer);
    stalled.set(zmq::sockopt::linger, 0);
    stalled.set(zmq::sockopt::routing_id, "stalled");
    stalled.set(zmq::sockopt::rcvhwm, 1);
    stalled.set(zmq::sockopt::rcvbuf, 4096);
    stalled.set(zmq::sockopt::rcvtimeo, 10000);
    stalled.connect(ep);
    sendFrames(stalled, {"register"});
    ASSERT_TRUE(inbox.pop().has_value());

    int accepted = 0;
    for (int i = 0; i < kSends; ++i) {
        if (bridge.sendResponse("stalled", std::string(kMessage, static_cast<char>('a' + i % 26)))) ++accepted;
    }
    EXPECT_LE(bridge.queuedBytesOf("stalled"), kBound);
    // The bound, plus what the kernel's socket buffers and the client's one-message queue took.
    EXPECT_LE(accepted, static_cast<int>(kBound / kMessage) + 6);
    EXPECT_EQ(bridge.droppedFrames("stalled"), static_cast<uint64_t>(kSends - accepted));

    for (int i = 0; i < accepted; ++i) ASSERT_EQ(recvFrames(stalled).size(), 2u) << "message " << i;
    ASSERT_TRUE(waitFor([&] { return bridge.queuedBytesOf("stalled") == 0; }));
    EXPECT_TRUE(bridge.sendResponse("stalled", std::string(kMessage, 'z')));
    const auto last = recvFrames(stalled);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1], std::string(kMessage, 'z'));
}

// A reply larger than the byte bound alone is sent once none of the client's large messages
// waits; a push of that size beside queued ones is dropped, never waiting.
TEST_F(BridgeTest, AMessageLargerThanTheByteBoundGoesWhenTheQueueHasNone) {
    const std::string ep = dir.endpoint("huge");
    constexpr uint64_t kBound = 1u << 20;
    wek::ZmqBridge bridge(ep, 16u << 20, kBound);
    bridge.setMessageCallback([&](const std::string& id, const std::string& payload) { inbox.push(id, payload); });
    ASSERT_TRUE(bridge.start());
    auto client = dealer(ep, "reader");
    sendFrames(client, {"register"});
    ASSERT_TRUE(inbox.pop().has_value());
    const std::string huge(3u << 20, 'h');
    EXPECT_TRUE(bridge.sendResponse("reader", huge));
    EXPECT_TRUE(bridge.sendReply("reader", huge));
    for (int i = 0; i < 2; ++i) {
        const auto frames = recvFrames(client);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].size(), huge.size());
    }
}

// Replies to a client whose queue is full wait, in order and bounded, for its room: no sender
// waits meanwhile, and a client that reads again gets every one.
TEST_F(BridgeTest, RepliesToAFullQueueAreHeldInOrderUntilItReads) {
    const std::string ep = dir.endpoint("held");
    wek::ZmqBridge bridge(ep);
    bridge.setMessageCallback([&](const std::string& id, const std::string& payload) { inbox.push(id, payload); });
    ASSERT_TRUE(bridge.start());
    zmq::socket_t slow(ctx, zmq::socket_type::dealer);
    slow.set(zmq::sockopt::linger, 0);
    slow.set(zmq::sockopt::routing_id, "slow");
    slow.set(zmq::sockopt::rcvhwm, 1);
    slow.set(zmq::sockopt::rcvbuf, 4096);
    slow.set(zmq::sockopt::rcvtimeo, 10000);
    slow.connect(ep);
    sendFrames(slow, {"register"});
    ASSERT_TRUE(inbox.pop().has_value());
    constexpr int kReplies = 3000;  // more than the queue's 1000 messages and the buffers
    // Handed over without waiting for the client, which reads nothing until all are taken.
    for (int i = 0; i < kReplies; ++i) ASSERT_TRUE(bridge.sendReply("slow", "reply " + std::to_string(i)));
    EXPECT_GT(bridge.heldReplies("slow"), 0u);
    for (int i = 0; i < kReplies; ++i) {
        const auto frames = recvFrames(slow);
        ASSERT_EQ(frames.size(), 2u) << "reply " << i;
        ASSERT_EQ(frames[1], "reply " + std::to_string(i));
    }
    EXPECT_EQ(bridge.heldReplies("slow"), 0u);
    EXPECT_EQ(bridge.droppedFrames("slow"), 0u);
}

namespace {

// A message callback whose "long" messages say they may overrun and then wait to be let go;
// every other message is echoed. Records the thread each message was handled on.
class LongCallbacks {
public:
    void install(wek::ZmqBridge& bridge) {
        bridge.setMessageCallback([this, &bridge](const std::string& id, const std::string& payload) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.emplace_back(payload, std::this_thread::get_id());
            }
            if (payload != "long") {
                bridge.sendResponse(id, payload);
                return;
            }
            bridge.mayOverrun();
            std::unique_lock<std::mutex> lock(mutex);
            ++waiting;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            --waiting;
            changed.notify_all();
        });
    }
    bool awaitWaiting(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return waiting == n; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    void rearm() {
        std::lock_guard<std::mutex> lock(mutex);
        released = false;
    }
    std::thread::id threadOf(const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = threads.rbegin(); it != threads.rend(); ++it)
            if (it->first == payload) return it->second;
        return {};
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool released = false;
    std::vector<std::pair<std::string, std::thread::id>> threads;
};

}  // namespace

TEST_F(BridgeTest, ACallbackThatRunsLongHandsReceivingToTheOtherThread) {
    const std::string ep = dir.endpoint("relief");
    wek::ZmqBridge bridge(ep);
    LongCallbacks callbacks;
    callbacks.install(bridge);
    ASSERT_TRUE(bridge.start());
    auto slow = dealer(ep, "slow");
    auto other = dealer(ep, "other");
    // At once after the start, and after an idle spell long enough for the standby to sleep.
    for (const auto idleFirst : {0ms, 300ms}) {
        std::this_thread::sleep_for(idleFirst);
        callbacks.rearm();
        sendFrames(slow, {"long"});
        ASSERT_TRUE(callbacks.awaitWaiting(1));
        for (const std::string ping : {"p1", "p2", "p3"}) {
            sendFrames(other, {ping});
            const auto frames = recvFrames(other);  // answered while "long" still runs
            ASSERT_EQ(frames.size(), 2u) << ping << " after an idle spell of " << idleFirst.count() << " ms";
            EXPECT_EQ(frames[1], ping);
            EXPECT_NE(callbacks.threadOf(ping), callbacks.threadOf("long"));
        }
        callbacks.release();
        ASSERT_TRUE(callbacks.awaitWaiting(0));
        // The relieved thread stands by again: receiving goes on, from both clients.
        sendFrames(slow, {"after"});
        ASSERT_EQ(recvFrames(slow).size(), 2u);
    }
    EXPECT_EQ(disconnects.load(), 0);
    EXPECT_EQ(logs.countPrefix("ERROR "), 0);
}

TEST_F(BridgeTest, StopDoesNotWaitForACallbackThatRunsLong) {
    const std::string ep = dir.endpoint("linger");
    auto bridge = std::make_unique<wek::ZmqBridge>(ep);
    LongCallbacks callbacks;
    callbacks.install(*bridge);
    ASSERT_TRUE(bridge->start());
    auto slow = dealer(ep, "slow");
    sendFrames(slow, {"long"});
    ASSERT_TRUE(callbacks.awaitWaiting(1));
    auto stopping = std::async(std::launch::async, [&] { bridge->stop(); });
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "stop waited for the long callback";
    EXPECT_FALSE(bridge->isRunning());
    EXPECT_EQ(logs.count("INFO ZMQ bridge thread stopped"), 1);
    callbacks.release();
    ASSERT_TRUE(callbacks.awaitWaiting(0));
    // A new start takes over once the callback has returned; the old thread is gone by then.
    callbacks.rearm();
    ASSERT_TRUE(bridge->start());
    auto again = dealer(ep, "again");
    sendFrames(again, {"ping"});
    ASSERT_EQ(recvFrames(again).size(), 2u);
    callbacks.release();
    bridge.reset();
}

// Requests keep being read while pushes to another client go out as fast as they can, however
// the sends and the receiving thread share ZeroMQ's one signal of a waiting message: through
// the quiet start, the fast stream, a pause and the fast stream again.
TEST_F(BridgeTest, RequestsAreReadWhilePushesToAnotherClientFlowFast) {
    const std::string ep = dir.endpoint("pushes");
    auto bridge = makeBridge(ep, true);
    ASSERT_TRUE(bridge->start());
    auto reader = dealer(ep, "reader");
    sendFrames(reader, {"hello"});
    ASSERT_EQ(recvFrames(reader).size(), 2u);
    ASSERT_TRUE(inbox.pop());
    std::atomic<bool> pushing{false};
    std::atomic<uint64_t> pushed{0};
    std::vector<std::thread> threads;
    const auto startPushes = [&] {
        pushing = true;
        threads.emplace_back([&] {
            while (pushing)
                if (bridge->sendResponse("reader", "push")) ++pushed;
        });
        threads.emplace_back([&] {
            zmq::pollitem_t item{reader.handle(), 0, ZMQ_POLLIN, 0};
            while (pushing)
                if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) > 0) recvFrames(reader);
        });
    };
    const auto stopPushes = [&] {
        pushing = false;
        for (auto& t : threads) t.join();
        threads.clear();
    };
    auto client = dealer(ep, "asker");
    startPushes();
    for (int i = 0; i < 300; ++i) {
        const std::string request = "request " + std::to_string(i);
        sendFrames(client, {request});
        const auto reply = recvFrames(client);
        ASSERT_EQ(reply.size(), 2u) << "request " << i << " after " << pushed << " pushes";
        EXPECT_EQ(reply[1], request);
        if (i == 150) {  // the next requests come while the sends pause, then while they go on
            stopPushes();
            startPushes();
        }
    }
    stopPushes();
    EXPECT_GT(pushed.load(), 0u);
    bridge->stop();
}

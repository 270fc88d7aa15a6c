// The graph_host engine: delivery, isolation of slow nodes, bounded queues, failure guards
// and lifecycle order, with in-process nodes and the real routing plug-ins.
#include "tools/graph_host/pipeline.hpp"

#include "tests/nodes/test_plugins.hpp"
#include "tests/support/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using executor::LogLevel;
using nlohmann::json;
using wek::graph::NodeError;
using wek::graph::Pipeline;
using wek::test::Gate;
using namespace std::chrono_literals;

// Bound for the waits and deadlines that are expected to succeed. The condition waits return as
// soon as their predicate holds, so a passing test does not spend it; the tests that want a
// deadline to expire use 300ms.
constexpr auto kWait = 10s;

// Shared by every test node of a test: what happened, in order.
struct Journal {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
        cv.notify_all();
    }
    // `pred` runs with `m` held, so it must work on the vector it is given: calling `add` or
    // `countEvents` from it would lock the same non-recursive mutex again. Returns false when
    // `kWait` passes first.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, kWait, [&] { return pred(events); });
    }
};

// What a TestNode does besides journalling its calls. The struct is copied into the node but the
// gates are only pointed to, so a gate has to live as long as a call may still reach it.
struct Behaviour {
    bool forward = false;                     // emit what arrives
    std::optional<std::string> output{};      // emit under this name
    Gate* gate = nullptr;                     // block every onData here
    bool throwOnOdd = false;                  // onData throws for odd integers
    bool throwOnStart = false;
    std::chrono::milliseconds delay{0};
    Gate* startGate = nullptr;     // onStart blocks here
    Gate* openOnStart = nullptr;   // onStart opens this
    // Logs `errorText` at ERROR: "create", "onStart", "onStop", "onSignal", "onData" (odd
    // integers), or "thread" (from a thread of its own during onStart).
    std::string logErrorIn{};
    std::string errorText = "broken";
};

class TestNode : public Node {
public:
    TestNode(std::string name, Journal& journal, Behaviour b) : name_(std::move(name)), journal_(journal), b_(b) {}
    // The order of steps matters to the tests. ":data" comes last, so once it is journalled the
    // value is stored and the packet has been forwarded; a packet that threw leaves no ":data" at
    // all. The error for "onData" is logged after forwarding, so the engine has something already
    // emitted to hold back.
    void onData(const Packet& p) override {
        // A second thread entering before the first has left sees 2. The flag is never lowered
        // again, so checking it once at the end of a test is enough.
        if (++inside_ > 1) overlapped = true;
        if (b_.gate) {
            journal_.add(name_ + ":enter");
            b_.gate->pass();
        }
        if (b_.delay.count()) std::this_thread::sleep_for(b_.delay);
        // Packets of another type become -1, which also counts as odd below, since -1 % 2 is -1
        // and not zero.
        const int v = p.index() == 0 ? std::get<int32_t>(p) : -1;
        {
            std::lock_guard<std::mutex> l(mutex_);
            values.push_back(v);
            // Kept for comparison only. Nothing here keeps the packet alive, so the pointer must
            // not be followed later.
            addresses.push_back(&p);
        }
        // Lowered before the throw below. Otherwise one failed packet would leave the count at 1
        // and the next call would look like an overlap.
        --inside_;
        if (b_.throwOnOdd && v % 2) throw std::runtime_error("odd value " + std::to_string(v));
        if (b_.forward) produce_callback_(p, b_.output);
        if (b_.logErrorIn == "onData" && v % 2) logError();
        journal_.add(name_ + ":data");
    }
    void onStart() override {
        // Records whether the identity and time base from `build` were in place before this call;
        // they must match the pipeline id, node name, type and time base given there and in `add`.
        ready = identity1_ == "pipe" && identity2_ == name_ && identity3_ == "test" && time_base_us_ == 12345;
        // Journalled before anything that can block or fail, so a start that throws still shows up
        // as begun.
        journal_.add(name_ + ":start");
        // Opens the other node's gate before waiting at its own. With the two lines swapped, a
        // pair of nodes that wait for each other would never get going.
        if (b_.openOnStart) b_.openOnStart->release();
        if (b_.startGate) b_.startGate->pass();
        if (b_.throwOnStart) throw std::runtime_error("cannot start");
        if (b_.logErrorIn == "onStart") logError();
        // The join keeps the call open until the other thread has logged, so the error falls
        // inside onStart in time but not on the thread that runs it.
        if (b_.logErrorIn == "thread") std::thread([this] { logError(); }).join();
    }
    void onStop() override {
        journal_.add(name_ + ":stop");
        if (b_.logErrorIn == "onStop") logError();
    }
    // The "error" entry of the context ends up behind the message in what the engine reports:
    // "broken" with "detail" is expected as "broken: detail".
    void logError() { log(LogLevel::ERROR, b_.errorText, {{"error", "detail"}}); }
    void onShutdown() override { journal_.add(name_ + ":shutdown"); }
    void onSignal(const std::string& s, const json& args) override {
        journal_.add(name_ + ":signal:" + s + ":" + args.dump());
        if (b_.logErrorIn == "onSignal") logError();
    }
    // Returns a copy taken under the lock, because a worker may still be appending while the test
    // compares.
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> l(mutex_);
        return values;
    }

    std::atomic<bool> overlapped{false};
    std::atomic<bool> ready{false};
    // Written under `mutex_` but read by the test without it, which is why the test first waits
    // for the last ":data" event of the destinations.
    std::vector<const Packet*> addresses;

private:
    std::string name_;
    Journal& journal_;
    Behaviour b_;
    std::atomic<int> inside_{0};
    std::mutex mutex_;
    std::vector<int> values;
};

class PipelineTest : public ::testing::Test {
protected:
    Journal journal;
    std::mutex recordsMutex;
    std::condition_variable recordsChanged;
    std::vector<json> records;
    // Plain pointers to nodes that the pipeline destroys through the callback given in `add`. They
    // dangle after a shutdown or a rebuild, until `add` stores a new node under the same name.
    std::map<std::string, TestNode*> nodes;
    std::atomic<int> destroyed{0};
    // Declared last so that it is destroyed first: its nodes and its record callback still use the
    // journal, the records and the `destroyed` counter above.
    std::unique_ptr<Pipeline> pipeline;

    void SetUp() override { build(1024); }

    // Replaces the pipeline made in SetUp, or by an earlier call. Journal and records are not
    // emptied, so a test that rebuilds midway has to clear them itself.
    void build(std::size_t capacity) {
        Pipeline::Options o;
        o.pipelineId = "pipe";
        o.timeBaseUs = 12345;
        o.queueCapacity = capacity;
        o.minLogLevel = LogLevel::DEBUG;
        o.onRecord = [this](const json& r) {
            std::lock_guard<std::mutex> l(recordsMutex);
            records.push_back(r);
            recordsChanged.notify_all();
        };
        pipeline = std::make_unique<Pipeline>(o);
    }

    // Creates the node through the same create and destroy callbacks a plug-in would supply. The
    // create lambda captures locals by reference, which holds because it runs inside `addNode`. If
    // `addNode` throws, `nodes` is left without the entry.
    TestNode* add(const std::string& name, Behaviour b = {}) {
        TestNode* made = nullptr;
        pipeline->addNode(
            name, "test",
            [&](ProduceCallback p, LogCallback l) {
                made = new TestNode(name, journal, b);
                made->init(json::object(), std::move(p), std::move(l));
                // Has to follow `init`, which hands the node its log callback.
                if (b.logErrorIn == "create") made->logError();
                return made;
            },
            [this](Node* n) {
                ++destroyed;
                delete n;
            });
        nodes[name] = made;
        return made;
    }

    // Looks at the journal as it is now, without waiting. A zero only proves that nothing came if
    // the test has first made sure that nothing is still on its way.
    std::size_t countEvents(const std::string& e) {
        std::lock_guard<std::mutex> l(journal.m);
        return std::count(journal.events.begin(), journal.events.end(), e);
    }
    // Waits for at least `n` events, so extra ones pass unnoticed here; tests that need the exact
    // number compare a snapshot or use `countEvents`.
    bool waitEvents(const std::string& e, std::size_t n) {
        return journal.waitFor([&](const auto& ev) { return std::size_t(std::count(ev.begin(), ev.end(), e)) >= n; });
    }
    std::vector<json> recordsWith(const std::string& message) {
        std::lock_guard<std::mutex> l(recordsMutex);
        std::vector<json> out;
        for (const auto& r : records) {
            if (r["message"] == message) out.push_back(r);
        }
        return out;
    }
    // Records are written on the node threads, after the node call they report on.
    bool waitRecords(const std::string& message, std::size_t n) {
        std::unique_lock<std::mutex> l(recordsMutex);
        return recordsChanged.wait_for(l, kWait, [&] {
            return std::size_t(std::count_if(records.begin(), records.end(),
                                             [&](const json& r) { return r["message"] == message; })) >= n;
        });
    }
    // Yields a null json for an unknown id. Indexing that gives null again, so a mistyped id fails
    // the comparison instead of crashing the test.
    json stats(const std::string& id) {
        for (const auto& n : pipeline->nodeStats()) {
            if (n["id"] == id) return n;
        }
        return nullptr;
    }
    std::vector<NodeError> start() { return pipeline->start(Pipeline::Clock::now() + kWait); }
};

TEST_F(PipelineTest, OneEmissionReachesEveryDestinationAsOneSharedCopy) {
    add("f", {.forward = true});
    for (const char* c : {"a", "b", "c"}) {
        add(c);
        pipeline->connect("f", c);
    }
    pipeline->connect("f", "a");  // a second pipe to the same node still delivers once
    EXPECT_TRUE(start().empty());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pipeline->deliver("f", Packet(i)));
    for (const char* c : {"a", "b", "c"}) ASSERT_TRUE(waitEvents(std::string(c) + ":data", 100)) << c;
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    for (const char* c : {"a", "b", "c"}) EXPECT_EQ(nodes[c]->snapshot(), expected) << c;
    // The forwarder passed its input on: every destination saw the very object it handled.
    EXPECT_EQ(nodes["a"]->addresses, nodes["f"]->addresses);
    EXPECT_EQ(nodes["b"]->addresses, nodes["f"]->addresses);
    // Counts emissions, not deliveries: 100, although three nodes received 300 packets between
    // them.
    EXPECT_EQ(stats("f")["emitted"], 100);
}

TEST_F(PipelineTest, NamedOutputGoesToTheNodeOfThatName) {
    add("f", {.forward = true, .output = "b"});
    add("a");
    add("b");
    pipeline->connect("f", "a");
    pipeline->connect("f", "b");
    start();
    pipeline->deliver("f", Packet(1));
    ASSERT_TRUE(waitEvents("b:data", 1));
    // Stopping lets queued packets through first. Only after that does a missing "a:data" mean
    // that none was sent there, rather than that it is late.
    EXPECT_TRUE(pipeline->stop(Pipeline::Clock::now() + kWait).empty());
    EXPECT_EQ(countEvents("a:data"), 0u);
}

TEST_F(PipelineTest, UnknownOutputNameIsCountedAndReported) {
    add("f", {.forward = true, .output = "nobody"});
    add("a");
    pipeline->connect("f", "a");
    start();
    pipeline->deliver("f", Packet(1));
    pipeline->deliver("f", Packet(2));
    // Both packets have been handled once this returns, so the counters below are final.
    pipeline->stop(Pipeline::Clock::now() + kWait);
    EXPECT_EQ(stats("f")["undelivered"], 2);
    EXPECT_EQ(pipeline->droppedPackets(), 2u);
    const auto warned = recordsWith("Packet for an unknown output dropped");
    // Two packets were dropped but only the first is reported; the counters carry the total.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["nodeId"], "f");
    EXPECT_EQ(warned[0]["context"]["output"], "nobody");
}

TEST_F(PipelineTest, CallsToOneNodeNeverOverlapEvenWithManyUpstreams) {
    add("sink", {.delay = 0ms});
    for (int u = 0; u < 4; ++u) {
        add("u" + std::to_string(u), {.forward = true});
        pipeline->connect("u" + std::to_string(u), "sink");
    }
    start();
    std::vector<std::thread> feeders;
    for (int u = 0; u < 4; ++u) {
        feeders.emplace_back([&, u] {
            for (int i = 0; i < 200; ++i) pipeline->deliver("u" + std::to_string(u), Packet(i));
        });
    }
    for (auto& t : feeders) t.join();
    // 4 upstreams times 200 packets. This stays below the queue capacity of 1024, so none can be
    // lost even if the sink falls far behind.
    ASSERT_TRUE(waitEvents("sink:data", 800));
    EXPECT_FALSE(nodes["sink"]->overlapped);
}

TEST_F(PipelineTest, SlowNodeDoesNotStallItsSiblings) {
    Gate gate;
    add("f", {.forward = true});
    add("slow", {.gate = &gate});
    add("fast");
    pipeline->connect("f", "slow");
    pipeline->connect("f", "fast");
    start();
    for (int i = 0; i < 50; ++i) pipeline->deliver("f", Packet(i));
    EXPECT_TRUE(waitEvents("fast:data", 50));
    // Checked once the sibling has finished all 50: the slow node is still inside its first call,
    // held by the gate.
    EXPECT_EQ(countEvents("slow:data"), 0u);
    gate.release();
    EXPECT_TRUE(waitEvents("slow:data", 50));
}

// A worker that ran a packet goes on into the idle node it emitted to; the nodes down the line
// still take one call at a time, and what each upstream sent arrives in its order.
TEST_F(PipelineTest, NodesReachedByAWorkerGoingOnKeepOrderAndNeverOverlap) {
    add("mid", {.forward = true});
    add("end");
    pipeline->connect("mid", "end");
    constexpr int kUpstreams = 3;
    constexpr int kEach = 300;
    for (int u = 0; u < kUpstreams; ++u) {
        add("u" + std::to_string(u), {.forward = true});
        pipeline->connect("u" + std::to_string(u), "mid");
    }
    ASSERT_TRUE(start().empty());
    std::vector<std::thread> feeders;
    for (int u = 0; u < kUpstreams; ++u) {
        feeders.emplace_back([&, u] {
            // The value carries its origin: with 300 packets each, upstream 2 sends 600 to 899, so
            // 605 / 300 gives 2 back below. The 900 packets in total fit into the queue of 1024.
            for (int i = 0; i < kEach; ++i) pipeline->deliver("u" + std::to_string(u), Packet(u * kEach + i));
        });
    }
    for (auto& t : feeders) t.join();
    ASSERT_TRUE(waitEvents("end:data", kUpstreams * kEach));
    EXPECT_FALSE(nodes["mid"]->overlapped);
    EXPECT_FALSE(nodes["end"]->overlapped);
    for (const char* n : {"mid", "end"}) {
        // Starts at -1 so that the very first value, 0, passes the strictly-greater check.
        std::vector<int> last(kUpstreams, -1);
        for (int v : nodes[n]->snapshot()) {
            EXPECT_GT(v, last[v / kEach]) << n;
            last[v / kEach] = v;
        }
        // The upstreams end on 299, 599 and 899. Values that rise strictly within each range, 900
        // of them in total, leave no room for a lost or repeated packet.
        EXPECT_EQ(last, (std::vector<int>{kEach - 1, 2 * kEach - 1, 3 * kEach - 1})) << n;
    }
    // Counted once the call has returned, after the node's own record of it.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (stats("end")["processed"] != kUpstreams * kEach && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(stats("end")["processed"], kUpstreams * kEach);
}

// Every node can be inside a call at once, and the worker that went on into a node that then
// blocks leaves the rest of its upstream to another worker.
TEST_F(PipelineTest, EveryNodeCanBeBusyAtOnceAndABlockedNodeHoldsOnlyItself) {
    Gate gate;
    add("f", {.forward = true});
    for (const char* c : {"x", "y", "z"}) {
        add(c, {.gate = &gate});
        pipeline->connect("f", c);
    }
    ASSERT_TRUE(start().empty());
    pipeline->deliver("f", Packet(0));
    ASSERT_TRUE(gate.awaitEntered(3));  // x, y and z each hold a worker
    // Sent while three workers are blocked. Packet 0 is inside the calls, so these 19 pile up in
    // the queues of x, y and z while f has to get through them.
    for (int i = 1; i < 20; ++i) pipeline->deliver("f", Packet(i));
    EXPECT_TRUE(waitEvents("f:data", 20));
    EXPECT_EQ(countEvents("x:data") + countEvents("y:data") + countEvents("z:data"), 0u);
    gate.release();
    for (const char* c : {"x", "y", "z"}) ASSERT_TRUE(waitEvents(std::string(c) + ":data", 20)) << c;
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    for (const char* c : {"x", "y", "z"}) EXPECT_EQ(nodes[c]->snapshot(), expected) << c;
}

TEST_F(PipelineTest, FullQueueDropsOldestPacketsAndSaysSo) {
    build(4);
    Gate gate;
    add("slow", {.gate = &gate});
    start();
    pipeline->deliver("slow", Packet(0));
    // Packet 0 must have left the queue and be inside onData before the rest is sent. Otherwise it
    // would take one of the four places and the survivors below would differ.
    ASSERT_TRUE(waitEvents("slow:enter", 1));
    for (int i = 1; i < 10; ++i) pipeline->deliver("slow", Packet(i));
    gate.release();
    ASSERT_TRUE(waitEvents("slow:data", 5));
    // Nine packets, 1 to 9, meet a queue of four: 1 to 5 are pushed out, 6 to 9 stay, and 0 was
    // already being handled.
    EXPECT_EQ(nodes["slow"]->snapshot(), (std::vector<int>{0, 6, 7, 8, 9}));
    EXPECT_EQ(stats("slow")["dropped"], 5);
    const auto warned = recordsWith("Queue full, dropping oldest packets");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0]["nodeId"], "slow");
    EXPECT_EQ(warned[0]["levelName"], "WARNING");
    EXPECT_EQ(warned[0]["source"], 1);
}

TEST_F(PipelineTest, NodeExceptionsAreLoggedWithNodeIdAndPipelineGoesOn) {
    add("t", {.forward = true, .throwOnOdd = true});
    add("after");
    pipeline->connect("t", "after");
    start();
    for (int i = 0; i < 6; ++i) pipeline->deliver("t", Packet(i));
    ASSERT_TRUE(waitEvents("after:data", 3));
    // The node throws before it forwards, so 1, 3 and 5 never reach the next node and the even
    // values do.
    EXPECT_EQ(nodes["after"]->snapshot(), (std::vector<int>{0, 2, 4}));
    ASSERT_TRUE(waitRecords("Node call failed", 3));
    const auto failed = recordsWith("Node call failed");
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0]["nodeId"], "t");
    EXPECT_EQ(failed[0]["levelName"], "ERROR");
    EXPECT_EQ(failed[0]["context"], json({{"call", "onData"}, {"error", "odd value 1"}}));
    // The count follows the record of the failed call, on the node's worker.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (stats("t")["errors"] != 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(stats("t")["errors"], 3);
}

TEST_F(PipelineTest, ErrorLoggedDuringACallFailsItAndEveryFailureIsCounted) {
    struct Case {
        std::string logErrorIn;
        std::string errorText;
        std::string failedCall;  // "create", "start", "stop", "signal" or "" (no call fails)
        uint64_t errors;         // the node's counter afterwards
        // What "end" receives out of the packets 0 to 3.
        std::vector<int> passedOn;
    };
    // One particular error text that the engine accepts during onStart: the start succeeds and the
    // error counter stays at 0, unlike the row above with "broken".
    const std::string channelsLater = "num_channels not specified in config and no data available for auto-detection";
    const std::vector<Case> cases = {
        {"create", "broken", "create", 0, {}},
        {"onStart", "broken", "start", 1, {}},
        {"onStart", channelsLater, "", 0, {0, 1, 2, 3}},  // a normal path of the filter nodes
        {"onStop", "broken", "stop", 1, {0, 1, 2, 3}},
        {"onSignal", "broken", "signal", 1, {0, 1, 2, 3}},
        {"onData", "broken", "", 2, {0, 2}},  // nothing of a failed packet goes on
        {"thread", "broken", "", 1, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logErrorIn);
        SCOPED_TRACE(c.errorText);
        // A fresh pipeline for each row, so its counters start at zero.
        build(1024);
        // The previous pipeline is gone by now and cannot add to it. Events left over from the
        // last row would satisfy the wait for "n:data" at once.
        journal.events.clear();
        records.clear();
        const Behaviour b{.forward = true, .logErrorIn = c.logErrorIn, .errorText = c.errorText};
        if (c.failedCall == "create") {
            try {
                add("n", b);
                FAIL() << "create should fail";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "broken: detail");
            }
            // The node had been made before the failure, so it must still be destroyed. The
            // exchange also resets the counter for the next row.
            EXPECT_EQ(destroyed.exchange(0), 1);
            EXPECT_FALSE(pipeline->hasNode("n"));
            continue;
        }
        add("n", b);
        add("end");
        pipeline->connect("n", "end");
        // Checks one lifecycle call against the row: exactly one error, from "n", if this is the
        // call that should fail, and none otherwise. `errors.front()` is only evaluated when the
        // check fails, which means the vector is not empty.
        auto failedIn = [&](const std::string& call, const std::vector<NodeError>& errors) {
            if (c.failedCall != call) {
                EXPECT_TRUE(errors.empty()) << call << ": " << errors.front().error;
                return;
            }
            ASSERT_EQ(errors.size(), 1u) << call;
            EXPECT_EQ(errors[0].nodeId, "n");
            EXPECT_EQ(errors[0].error, "broken: detail");
        };
        failedIn("start", start());
        // False in the row whose onStart fails; its packets, signal and stop are skipped and "end"
        // must have received nothing.
        if (pipeline->running()) {
            for (int i = 0; i < 4; ++i) pipeline->deliver("n", Packet(i));
            // Holds for the "onData" row too: that node logs its error without throwing, so it
            // journals all four packets.
            ASSERT_TRUE(waitEvents("n:data", 4));
            failedIn("signal", pipeline->signal("GO", json::object(), std::nullopt, Pipeline::Clock::now() + kWait));
            failedIn("stop", pipeline->stop(Pipeline::Clock::now() + kWait));
        }
        EXPECT_EQ(nodes["end"]->snapshot(), c.passedOn);
        // What the node emitted for the packets it failed on counts as not delivered.
        if (c.logErrorIn == "onData") {
            // Packets 1 and 3 were emitted before their calls failed, each to one destination.
            EXPECT_EQ(stats("n")["undelivered"], 2);
        }
        EXPECT_EQ(stats("n")["errors"], c.errors);
        EXPECT_EQ(stats("end")["errors"], 0);
        std::vector<NodeError> ignored;
        pipeline->shutdown(Pipeline::Clock::now() + kWait, ignored);
        destroyed = 0;
    }
}

TEST_F(PipelineTest, StartRunsDownstreamFirstAfterIdentitiesAreSet) {
    add("src", {.forward = true});
    add("mid", {.forward = true, .throwOnStart = true});
    add("end");
    pipeline->connect("mid", "end");
    pipeline->connect("src", "mid");
    const auto errors = start();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].nodeId, "mid");
    EXPECT_EQ(errors[0].error, "cannot start");
    // Nothing upstream of the failure starts, and what did start is stopped again.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"end:start", "mid:start", "end:stop"}));
    // The node whose start failed had its identity as well: identities are set before onStart, not
    // as a result of it.
    EXPECT_TRUE(nodes["end"]->ready && nodes["mid"]->ready);
    EXPECT_FALSE(pipeline->running());
    journal.events.clear();
    // "end" was already stopped when the start failed, so stopping again must not make a second
    // onStop.
    pipeline->stop(Pipeline::Clock::now() + kWait);
    EXPECT_TRUE(journal.events.empty());
}

TEST_F(PipelineTest, IndependentNodesStartAtTheSameTime) {
    // Each onStart can only return once the other has begun: one after the other, the first
    // would hang past its bound.
    Gate aMayGo, bMayGo;
    add("a", {.startGate = &aMayGo, .openOnStart = &bMayGo});
    add("b", {.startGate = &bMayGo, .openOnStart = &aMayGo});
    EXPECT_TRUE(start().empty());
    EXPECT_TRUE(pipeline->running());
}

TEST_F(PipelineTest, CallsOnlyBetweenOnStartAndOnStopAndNeverAfterGivingUp) {
    Gate gate;
    add("n", {.gate = &gate});
    add("other");
    // No node has been started, so these three are dropped and counted as `droppedNotStarted`, not
    // queued for later.
    for (int i = 0; i < 3; ++i) pipeline->deliver("n", Packet(i));  // before its onStart
    std::vector<std::string> skipped;
    // Nodes that are not started are listed in `skipped` and do not count as errors.
    EXPECT_TRUE(pipeline->signal("EARLY", json::object(), std::nullopt, Pipeline::Clock::now() + kWait, &skipped)
                    .empty());
    EXPECT_EQ(skipped, (std::vector<std::string>{"n", "other"}));
    ASSERT_TRUE(start().empty());

    pipeline->deliver("n", Packet(7));
    ASSERT_TRUE(waitEvents("n:enter", 1));  // n is now held inside onData
    // The stop cannot begin on n within its deadline, so it is never made, even later.
    const auto errors = pipeline->stop(Pipeline::Clock::now() + 300ms);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].nodeId, "n");
    EXPECT_EQ(errors[0].error, "onStop not made: the node is still busy");
    gate.release();
    ASSERT_TRUE(waitEvents("n:data", 1));
    // A later call on n runs after the abandoned one would have: it still never came.
    EXPECT_TRUE(pipeline->signal("LATE", json::object(), std::string("n"), Pipeline::Clock::now() + kWait).empty());
    ASSERT_TRUE(waitEvents("n:signal:LATE:{}", 1));
    EXPECT_EQ(countEvents("n:stop"), 0u);
    EXPECT_EQ(nodes["n"]->snapshot(), (std::vector<int>{7}));
    EXPECT_EQ(stats("n")["droppedNotStarted"], 3);
    EXPECT_EQ(countEvents("n:signal:EARLY:{}"), 0u);

    // After its onStop a node gets nothing more.
    EXPECT_TRUE(pipeline->stop(Pipeline::Clock::now() + kWait).empty());
    EXPECT_EQ(countEvents("n:stop"), 1u);
    pipeline->deliver("n", Packet(8));
    skipped.clear();
    EXPECT_TRUE(
        pipeline->signal("AFTER", json::object(), std::string("n"), Pipeline::Clock::now() + kWait, &skipped).empty());
    EXPECT_EQ(skipped, (std::vector<std::string>{"n"}));
    EXPECT_EQ(nodes["n"]->snapshot(), (std::vector<int>{7}));
    // The three packets from before the start plus the 8 sent after the stop.
    EXPECT_EQ(stats("n")["droppedNotStarted"], 4);
}

TEST_F(PipelineTest, StopLetsQueuedPacketsThroughFirst) {
    // The delay leaves most of the 20 packets queued when the stop is asked for; a fast node might
    // have emptied its queue already and proved nothing.
    add("f", {.forward = true, .delay = 2ms});
    add("end");
    pipeline->connect("f", "end");
    start();
    for (int i = 0; i < 20; ++i) pipeline->deliver("f", Packet(i));
    EXPECT_TRUE(pipeline->stop(Pipeline::Clock::now() + kWait).empty());
    std::lock_guard<std::mutex> l(journal.m);
    const auto& ev = journal.events;
    const auto stopAt = std::find(ev.begin(), ev.end(), "end:stop");
    ASSERT_NE(stopAt, ev.end());
    // Counts only up to the "end:stop" event, so a packet delivered after it would be missing from
    // the 20.
    EXPECT_EQ(std::count(ev.begin(), stopAt, "end:data"), 20);
}

TEST_F(PipelineTest, SignalReachesAllNodesOrOnlyTheTarget) {
    add("a");
    add("b");
    pipeline->connect("a", "b");
    start();
    EXPECT_TRUE(pipeline->signal("GO", json{{"x", 1}}, std::nullopt, Pipeline::Clock::now() + kWait).empty());
    EXPECT_TRUE(pipeline->signal("ONLY", json::object(), std::string("b"), Pipeline::Clock::now() + kWait).empty());
    EXPECT_EQ(countEvents("a:signal:GO:{\"x\":1}"), 1u);
    EXPECT_EQ(countEvents("b:signal:GO:{\"x\":1}"), 1u);
    EXPECT_EQ(countEvents("a:signal:ONLY:{}"), 0u);
    EXPECT_EQ(countEvents("b:signal:ONLY:{}"), 1u);
}

TEST_F(PipelineTest, ShutdownStopsShutsDownAndDestroysEachNodeOnce) {
    add("a");
    add("b");
    pipeline->connect("a", "b");
    start();
    std::vector<NodeError> errors;
    EXPECT_TRUE(pipeline->shutdown(Pipeline::Clock::now() + kWait, errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(countEvents("a:stop") + countEvents("b:stop"), 2u);
    EXPECT_EQ(countEvents("a:shutdown") + countEvents("b:shutdown"), 2u);
    // A second shutdown succeeds and repeats nothing, and neither does the destructor below:
    // `destroyed` stays at 2.
    EXPECT_TRUE(pipeline->shutdown(Pipeline::Clock::now() + kWait, errors));
    pipeline.reset();
    EXPECT_EQ(destroyed, 2);
}

TEST_F(PipelineTest, NodeThatNeverReturnsIsLeftUndestroyed) {
    static Gate gate;  // outlives the pipeline: the stuck worker passes it after the test
    add("stuck", {.gate = &gate});
    add("fine");
    start();
    pipeline->deliver("stuck", Packet(1));
    std::vector<NodeError> errors;
    EXPECT_FALSE(pipeline->shutdown(Pipeline::Clock::now() + 300ms, errors));
    // Only "fine" is destroyed. The worker is still inside a call on "stuck", and deleting that
    // node would pull it away from under the call.
    EXPECT_EQ(destroyed, 1);
    bool named = false;
    for (const auto& e : errors) named |= e.nodeId == "stuck";
    EXPECT_TRUE(named);
    // The pipeline goes while the worker is still blocked, so the rest of that call runs without
    // it.
    pipeline.reset();
    gate.release();
    // The abandoned worker still reports to this test's journal: let it finish first.
    EXPECT_TRUE(waitEvents("stuck:data", 1));
}

TEST(PipelineLoadTest, LoadsRealPluginsAndReportsFailuresByNode) {
    std::vector<json> records;
    std::mutex m;
    Pipeline::Options o;
    o.pipelineId = "load";
    o.onRecord = [&](const json& r) {
        std::lock_guard<std::mutex> l(m);
        records.push_back(r);
    };
    {
        // Lives in a scope of its own so that it is gone before `records` is read below without
        // the lock.
        Pipeline pipeline(o);
        wek::graph::PipelineConfig config;
        config.nodes = {{"fork", pluginPath("streamfork"), json::object()},
                        {"rep", pluginPath("repeater"), json{{"repeaterLabel", 5}}}};
        try {
            pipeline.load(config);
            FAIL() << "load should fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Node 'rep' could not be created"), std::string::npos) << e.what();
        }
        EXPECT_EQ(pipeline.nodeCount(), 0u);
    }
    std::vector<std::string> forkMessages;
    for (const auto& r : records) {
        if (r["nodeId"] == "fork") forkMessages.push_back(r["message"]);
    }
    // The fork that was made is destroyed again.
    EXPECT_EQ(forkMessages, (std::vector<std::string>{"StreamFork node created", "StreamFork destructor called",
                                                      "StreamFork shutdown", "StreamFork stopped"}));

    Pipeline missing(o);
    wek::graph::PipelineConfig bad;
    // Fails earlier than the case above, when the library is opened; the message must still name
    // the node.
    bad.nodes = {{"ghost", "/nonexistent/libghost.so", json::object()}};
    try {
        missing.load(bad);
        FAIL() << "load should fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("for node 'ghost'"), std::string::npos) << e.what();
    }
}

}  // namespace

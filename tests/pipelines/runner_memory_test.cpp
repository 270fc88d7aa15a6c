// graph_host's engine when an allocation fails while it delivers a packet: the packet is lost,
// counted and reported at most once a second, and the pipeline goes on. This program replaces
// the allocator so that allocations of a chosen size fail while a test asks for it.
#include "tools/graph_host/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace {
// 0: every allocation is made; otherwise those of at least this many bytes fail.
std::atomic<std::size_t> gFailFrom{0};
// 1: the next allocation on this thread fails (and this goes back to 0).
thread_local int tlsFailNext = 0;
}  // namespace

// The replacements pair malloc with free themselves; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    const std::size_t from = gFailFrom.load(std::memory_order_relaxed);
    if (from != 0 && size >= from) throw std::bad_alloc();
    if (tlsFailNext != 0) {
        tlsFailNext = 0;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using executor::LogLevel;
using nlohmann::json;
using wek::graph::Pipeline;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;
constexpr std::size_t kBigValues = std::size_t{1} << 18;  // 2 MiB of doubles
constexpr std::size_t kFailFrom = std::size_t{1} << 20;

// A node with nothing to do but take packets.
class QuietNode : public Node {
public:
    void onStart() override {}
    void onStop() override {}
    void onShutdown() override {}
    void onSignal(const std::string&, const json&) override {}
};

// Emits its big block for every packet it gets; the copy for the pipe is the allocation that fails.
class BigEmitter : public QuietNode {
public:
    void onData(const Packet&) override { produce_callback_(big_, std::nullopt); }

private:
    const Packet big_ = std::vector<double>(kBigValues, 1.5);
};

class Counter : public QuietNode {
public:
    void onData(const Packet& p) override {
        if (p.index() == 4 && std::get<std::vector<double>>(p).size() == kBigValues) ++received;
    }
    std::atomic<int> received{0};
};

struct Disarm {
    ~Disarm() { gFailFrom = 0; }
};

class RunnerMemoryTest : public ::testing::Test {
protected:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> records;
    std::unique_ptr<Pipeline> pipeline;
    Counter* counter = nullptr;
    std::atomic<int> destroyed{0};

    void SetUp() override {
        Pipeline::Options o;
        o.pipelineId = "pipe";
        o.minLogLevel = LogLevel::DEBUG;
        o.onRecord = [this](const json& r) {
            std::lock_guard<std::mutex> l(mutex);
            records.push_back(r);
            changed.notify_all();
        };
        pipeline = std::make_unique<Pipeline>(o);
        auto destroy = [this](Node* n) {
            ++destroyed;
            delete n;
        };
        pipeline->addNode("big", "test", [](ProduceCallback p, LogCallback l) {
            auto* node = new BigEmitter();
            node->init(json::object(), std::move(p), std::move(l));
            return node;
        }, destroy);
        pipeline->addNode("count", "test", [this](ProduceCallback p, LogCallback l) {
            counter = new Counter();
            counter->init(json::object(), std::move(p), std::move(l));
            return counter;
        }, destroy);
        pipeline->connect("big", "count");
        ASSERT_TRUE(pipeline->start(Pipeline::Clock::now() + kWait).empty());
    }

    json stats(const std::string& id) {
        for (const auto& n : pipeline->nodeStats()) {
            if (n["id"] == id) return n;
        }
        return nullptr;
    }
    // Hands "big" one packet and waits until its onData has returned (what it logs is written by then).
    bool deliverAndAwait(uint64_t processedAfter) {
        pipeline->deliver("big", Packet(int32_t{1}));
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (stats("big")["processed"] != processedAfter) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::vector<json> reports() {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<json> out;
        for (const auto& r : records) {
            if (r["message"] == "Packet could not be delivered") out.push_back(r);
        }
        return out;
    }
};

TEST_F(RunnerMemoryTest, APacketWithNoMemoryForItsCopyIsCountedReportedOnceASecondAndThePipelineGoesOn) {
    uint64_t failed = 0;
    {
        Disarm disarm;
        gFailFrom = kFailFrom;
        // Failures go on until the once-a-second report has let a second one through.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (reports().size() < 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no second report";
            ASSERT_TRUE(deliverAndAwait(++failed));
        }
    }
    const auto told = reports();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0]["nodeId"], "big");
    EXPECT_EQ(told[0]["levelName"], "ERROR");
    EXPECT_EQ(told[0]["context"], json({{"error", "std::bad_alloc"}, {"count", 1}}));
    // Every lost packet is in one report or the other.
    EXPECT_EQ(told[1]["context"]["count"].get<uint64_t>(), failed - 1);
    // A second apart, as the records' wall clock in whole milliseconds can tell it.
    EXPECT_GE(told[1]["wallTimeMs"].get<int64_t>() - told[0]["wallTimeMs"].get<int64_t>(), 990);
    EXPECT_EQ(stats("big")["undelivered"], failed);
    EXPECT_EQ(pipeline->droppedPackets(), failed);
    EXPECT_EQ(counter->received, 0);

    // Memory back: the next packet goes through.
    ASSERT_TRUE(deliverAndAwait(failed + 1));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (counter->received != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(counter->received, 1);
    EXPECT_EQ(pipeline->droppedPackets(), failed);
    EXPECT_TRUE(pipeline->stop(Pipeline::Clock::now() + kWait).empty());
}

TEST_F(RunnerMemoryTest, AShutdownWithNoMemoryForItsNodeCallsStillEndsTheWorkersAndDestroysEveryNode) {
    std::vector<wek::graph::NodeError> errors;
    bool clean = false;
    // The first allocation of the shutdown, on this thread, fails: handing the nodes their stops.
    tlsFailNext = 1;
    EXPECT_NO_THROW(clean = pipeline->shutdown(Pipeline::Clock::now() + kWait, errors));
    tlsFailNext = 0;
    EXPECT_TRUE(clean);
    EXPECT_EQ(destroyed, 2);
    std::lock_guard<std::mutex> l(mutex);
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const json& r) {
        return r["message"] == "Shutdown calls not all made" && r["context"] == json({{"error", "std::bad_alloc"}});
    }));
}

}  // namespace

namespace {

TEST(NodeLogMemoryTest, AnEntryThatCannotBeMadeIsDroppedNotThrownAtTheNode) {
    // Nodes log from their destructors and threads, where a throw ends the runner.
    class LoggingNode : public QuietNode {
    public:
        void onData(const Packet&) override {}
    } node;
    int written = 0;
    node.init(json::object(), nullptr, [&](const executor::LogEntry&) { ++written; });
    const std::string text(4096, 'x');
    const json context = {{"k", "v"}};
    tlsFailNext = 1;  // the entry's first allocation
    EXPECT_NO_THROW(node.log(LogLevel::ERROR, text, context));
    EXPECT_EQ(written, 0);
    node.log(LogLevel::ERROR, "after", {});
    EXPECT_EQ(written, 1);
}

}  // namespace

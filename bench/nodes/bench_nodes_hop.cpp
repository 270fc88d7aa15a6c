// One packet at a time through 10 repeaters (each its own worker thread) and a probe sink,
// against the same chain shape built from nothing but threads with a mutex-and-condition-
// variable queue each (eleven hand-offs of one shared packet), timed trip for trip in turn.
// Counters: per-hop p50/p99 in ns for both, their ratio, and packets per second through the chain.
#include "bench/common/plugin_library.hpp"
#include "tools/graph_host/pipeline.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeaters = 10;
constexpr int kHops = kRepeaters + 1;  // into the first repeater, between them, into the sink

std::string repeaterPath() { return wek::bench::pluginPath("repeater"); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// kHops threads in a row, each taking a packet from its queue and handing it to the next; the
// last one tells the caller. The least that eleven thread hand-offs of one packet cost.
class BareChain {
public:
    using PacketPtr = std::shared_ptr<const Packet>;

    BareChain() {
        for (int i = 0; i < kHops; ++i) stages_.push_back(std::make_unique<Stage>());
        for (int i = 0; i < kHops; ++i) threads_.emplace_back([this, i] { run(i); });
    }
    ~BareChain() {
        for (auto& stage : stages_) {
            std::lock_guard<std::mutex> l(stage->m);
            stage->done = true;
            stage->cv.notify_one();
        }
        for (auto& t : threads_) t.join();
    }
    // One trip from the first queue to the end; false when it did not arrive.
    bool trip(const PacketPtr& packet) {
        push(0, packet);
        std::unique_lock<std::mutex> l(arrivedMutex_);
        const uint64_t want = ++sent_;
        return arrivedCv_.wait_for(l, std::chrono::seconds(10), [&] { return arrived_ >= want; });
    }

private:
    struct Stage {
        std::mutex m;
        std::condition_variable cv;
        std::deque<PacketPtr> queue;
        bool done = false;
    };
    void push(int i, PacketPtr packet) {
        Stage& s = *stages_[static_cast<std::size_t>(i)];
        std::lock_guard<std::mutex> l(s.m);
        s.queue.push_back(std::move(packet));
        s.cv.notify_one();
    }
    void run(int i) {
        Stage& s = *stages_[static_cast<std::size_t>(i)];
        for (;;) {
            PacketPtr packet;
            {
                std::unique_lock<std::mutex> l(s.m);
                s.cv.wait(l, [&] { return s.done || !s.queue.empty(); });
                if (s.done) return;
                packet = std::move(s.queue.front());
                s.queue.pop_front();
            }
            if (i + 1 < kHops) {
                push(i + 1, std::move(packet));
            } else {
                std::lock_guard<std::mutex> l(arrivedMutex_);
                ++arrived_;
                arrivedCv_.notify_all();
            }
        }
    }

    std::vector<std::unique_ptr<Stage>> stages_;
    std::vector<std::thread> threads_;
    std::mutex arrivedMutex_;
    std::condition_variable arrivedCv_;
    uint64_t sent_ = 0;
    uint64_t arrived_ = 0;
};

class ProbeSink : public Node {
public:
    void onData(const Packet&) override {
        std::lock_guard<std::mutex> l(m);
        ++arrived;
        cv.notify_all();
    }
    void onShutdown() override {}
    void onStart() override {}
    void onStop() override {}
    void onSignal(const std::string&, const nlohmann::json&) override {}
    bool waitFor(uint64_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return arrived >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    uint64_t arrived = 0;
};

struct Chain {
    std::unique_ptr<wek::graph::Pipeline> pipeline;
    ProbeSink* sink = nullptr;

    Chain() {
        wek::graph::Pipeline::Options o;
        o.pipelineId = "bench";
        o.queueCapacity = 4096;
        pipeline = std::make_unique<wek::graph::Pipeline>(o);
        wek::graph::PipelineConfig config;
        for (int i = 0; i < kRepeaters; ++i) {
            config.nodes.push_back({"r" + std::to_string(i), repeaterPath(), nlohmann::json::object()});
            if (i) config.pipes.push_back({"r" + std::to_string(i - 1), "r" + std::to_string(i)});
        }
        pipeline->load(config);
        pipeline->addNode(
            "sink", "probe",
            [this](ProduceCallback p, LogCallback l) {
                sink = new ProbeSink();
                sink->init(nlohmann::json::object(), std::move(p), std::move(l));
                return sink;
            },
            [](Node* n) { delete n; });
        pipeline->connect("r" + std::to_string(kRepeaters - 1), "sink");
        pipeline->start(Clock::now() + std::chrono::seconds(10));
    }
};

Packet sampleBlock() {
    SampleBlock block;
    block["values"] = Matrix(32, std::vector<double>(10, 1.0));
    block["timestamps"] = Matrix{std::vector<double>(10, 0.0)};
    return Packet(std::in_place_index<kSampleBlockIndex>, std::move(block));
}

void BM_RepeaterChainHop(benchmark::State& state) {
    Chain chain;
    BareChain bareChain;
    const Packet packet = sampleBlock();
    const auto shared = std::make_shared<const Packet>(packet);
    std::vector<double> hops, bare;
    uint64_t sent = 0;
    for (auto _ : state) {
        // The two chains take turns, so both see the same state of the machine.
        auto t0 = Clock::now();
        chain.pipeline->deliver("r0", packet);
        if (!chain.sink->waitFor(++sent)) {
            state.SkipWithError("packet lost in the chain");
            return;
        }
        hops.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kHops);
        t0 = Clock::now();
        if (!bareChain.trip(shared)) {
            state.SkipWithError("packet lost in the bare chain");
            return;
        }
        bare.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kHops);
    }
    state.counters["hop_p50_ns"] = percentile(hops, 0.50);
    state.counters["hop_p99_ns"] = percentile(hops, 0.99);
    state.counters["bare_p50_ns"] = percentile(bare, 0.50);
    state.counters["bare_p99_ns"] = percentile(bare, 0.99);
    state.counters["hop_to_bare_p50"] = percentile(hops, 0.50) / std::max(1.0, percentile(bare, 0.50));
}
BENCHMARK(BM_RepeaterChainHop)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RepeaterChainThroughput(benchmark::State& state) {
    Chain chain;
    const Packet packet = sampleBlock();
    constexpr uint64_t kWindow = 256;  // in flight at most, so no queue ever drops
    uint64_t sent = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        if (sent >= kWindow && !chain.sink->waitFor(sent - kWindow + 1)) {
            state.SkipWithError("packet lost in the chain");
            return;
        }
        chain.pipeline->deliver("r0", packet);
        ++sent;
    }
    chain.sink->waitFor(sent);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["packets_per_second"] = static_cast<double>(sent) / seconds;
    state.counters["dropped"] = static_cast<double>(chain.pipeline->droppedPackets());
}
BENCHMARK(BM_RepeaterChainThroughput)->Iterations(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

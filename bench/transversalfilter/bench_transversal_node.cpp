// 8 channels x 25 samples per packet through the transversal filter node (64 custom taps), with an
// empty log callback, as graph_host runs it at "logLevel" "debug" (it sets WEK_NODE_LOG_LEVEL to 0
// and its log sink renders every entry) and as graph_host runs it at its default "info"
// (WEK_NODE_LOG_LEVEL 1, so the node builds nothing below INFO, and the sink renders the rest),
// next to scipy.signal.lfilter on the same taps and blocks (state carried). Every round times a
// batch of packets through the node, then the same batch through scipy. Counters: node packets per
// second, node p99 latency per packet, ns per sample and tap of each, scipy / node, log lines
// rendered per packet. Before timing, the node's first output must equal scipy's within 1e-9.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/filtering/python_baseline.hpp"
#include "core/nodes/plugin_api.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 8;
constexpr int kSamples = 25;
constexpr int kTaps = 64;
constexpr int kBatch = 20;

// The plug-in as graph_host loads it at one log level: the level is in the environment before the
// plug-in makes its first entry, which fixes it for that loaded copy; each level loads a private
// copy of the plug-in file, so the levels do not share that choice.
struct Plugin {
    explicit Plugin(int level) : level(level) {
        char dir[] = "/tmp/bench_transversal_node.XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        const std::filesystem::path copy = std::filesystem::path(dir) / "libtransversalfilter.so";
        std::error_code ec;
        std::filesystem::copy_file(WEK_TRANSVERSAL_PLUGIN, copy, ec);
        if (!ec) {
            enterLevel();
            handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        std::filesystem::remove_all(dir, ec);  // a loaded copy stays mapped
        if (handle) {
            create = reinterpret_cast<NodeCreateFunction>(dlsym(handle, kNodeCreateSymbol));
            destroy = reinterpret_cast<NodeDestroyFunction>(dlsym(handle, kNodeDestroySymbol));
        }
    }
    // What graph_host sets before it loads a plug-in; set again before each node is made.
    void enterLevel() const { ::setenv(kNodeLogLevelVariable, std::to_string(level).c_str(), 1); }

    int level;
    void* handle = nullptr;
    NodeCreateFunction create = nullptr;
    NodeDestroyFunction destroy = nullptr;
};

// What a host's log sink does with each entry at or above `least`: one JSON line (`rendered`
// counts them).
LogCallback renderingLog(std::string& sink, std::size_t& rendered, executor::LogLevel least) {
    return [&sink, &rendered, least](const executor::LogEntry& e) {
        if (e.level < least) return;
        nlohmann::json record = {{"level", static_cast<int>(e.level)}, {"message", e.message},
                                 {"context", e.context}, {"timestamp", e.timestamp}, {"nodeId", e.identity2}};
        sink = record.dump();
        ++rendered;
    };
}

// Log: 0 an empty callback; 1 graph_host at "debug": every entry made and rendered; 2 graph_host at
// its default "info": entries below INFO never made, the rest rendered.
void BM_TransversalNodeVsLfilter(benchmark::State& state) {
    const int logMode = static_cast<int>(state.range(0));
    static Plugin atDebug(static_cast<int>(executor::LogLevel::DEBUG));
    static Plugin atInfo(static_cast<int>(executor::LogLevel::INFO));
    Plugin& plugin = logMode == 1 ? atDebug : atInfo;
    if (!plugin.create) {
        state.SkipWithError("cannot load a copy of " WEK_TRANSVERSAL_PLUGIN);
        return;
    }
    plugin.enterLevel();
    std::vector<double> taps;
    for (int j = 0; j < kTaps; ++j) taps.push_back(std::sin(0.37 * j) / (j + 1));
    Matrix input(kChannels, std::vector<double>(kSamples));
    std::vector<double> data = taps;
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kSamples; ++i) {
            input[c][i] = std::cos(0.01 * i * (c + 1));
            data.push_back(input[c][i]);
        }
    }
    const nlohmann::json config = {{"num_channels", kChannels},
                                   {"sampling_rate", 250.0},
                                   {"filter_configs", {{{"is_custom", true}, {"coeffs", taps}}}}};
    Matrix last;
    std::string sink;
    std::size_t rendered = 0;
    ProduceCallback produce = [&last](const Packet& p, std::optional<std::string>) {
        last = std::get<SampleBlock>(p).at("values");
    };
    std::unique_ptr<Node, NodeDestroyFunction> node(
        plugin.create(config, produce,
                      logMode == 0 ? LogCallback{}
                                   : renderingLog(sink, rendered,
                                                  logMode == 1 ? executor::LogLevel::DEBUG : executor::LogLevel::INFO)),
        plugin.destroy);
    node->onStart();
    SampleBlock block{{"values", input}, {"timestamps", Matrix{std::vector<double>(kSamples, 0.0)}}};
    const Packet packet(std::in_place_index<kSampleBlockIndex>, block);

    wek::bench::PythonBaseline py(wek::bench::kLfilterBaselineCode);
    py.setDoubles("data", data);
    py.call("setup", kTaps);
    const std::vector<double> want = py.callDoubles("once", 0);
    node->onData(packet);
    bool same = py.ok() && want.size() == static_cast<std::size_t>(kChannels * kSamples) && last.size() == kChannels;
    for (int c = 0; same && c < kChannels; ++c)
        for (int i = 0; i < kSamples; ++i) same = same && std::abs(last[c][i] - want[c * kSamples + i]) <= 1e-9;
    if (!same) {
        state.SkipWithError(("node output differs from scipy.signal.lfilter " + py.error()).c_str());
        return;
    }

    std::vector<double> latencies;
    rendered = 0;
    double ours = 0.0;
    double theirs = 0.0;
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k) {
            const auto t0 = Clock::now();
            node->onData(packet);
            const auto t1 = Clock::now();
            const double s = std::chrono::duration<double>(t1 - t0).count();
            latencies.push_back(s);
            ours += s;
        }
        const auto t2 = Clock::now();
        for (int k = 0; k < kBatch; ++k) py.call("run", 0);
        theirs += std::chrono::duration<double>(Clock::now() - t2).count();
    }
    std::sort(latencies.begin(), latencies.end());
    const double packets = static_cast<double>(latencies.size());
    const double work = packets * kChannels * kSamples * kTaps;
    state.counters["node_packets_per_s"] = packets / ours;
    state.counters["node_p99_us"] = latencies[static_cast<std::size_t>(0.99 * (packets - 1))] * 1e6;
    state.counters["node_ns_per_sample_tap"] = ours / work * 1e9;
    state.counters["scipy_ns_per_sample_tap"] = theirs / work * 1e9;
    state.counters["scipy_per_node"] = theirs / ours;
    state.counters["log_lines_per_packet"] = static_cast<double>(rendered) / packets;
}

}  // namespace

BENCHMARK(BM_TransversalNodeVsLfilter)->ArgName("log")->Arg(0)->Arg(1)->Arg(2)->Iterations(200);
BENCHMARK_MAIN();

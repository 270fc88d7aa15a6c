// RecursiveFilter::onData through librecursivefilter.so (create, then the SampleBlocks a pipeline
// delivers; its log entries go to a callback that drops them) for an order-8 Butterworth band-pass
// over 32 channels in 250-sample blocks, next to scipy.signal.sosfilt on the same blocks and design
// edges, state carried, in the same run: each round times a batch of ours, then the same batch of
// scipy's. Counters: million channel samples per second of each, and ours / scipy. Before timing,
// the node's output for the whole signal must agree with sosfilt within 1e-9.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "bench/common/plugin_library.hpp"
#include "bench/common/interleaved.hpp"
#include "bench/filtering/python_baseline.hpp"
#include "core/nodes/plugin_api.hpp"

namespace {

constexpr int kChannels = 32;
constexpr std::size_t kBlock = 250;
constexpr std::size_t kLength = 5000;

const char* kScipyCode =
    "import numpy as np\n"
    "from scipy import signal\n"
    "sos = signal.butter(8, [15.0 / 125.0, 25.0 / 125.0], 'bandpass', output='sos')\n"
    "def setup(_):\n"
    "    global x, blocks, zi\n"
    "    x = np.frombuffer(data).reshape(32, 5000)\n"
    "    blocks = [np.ascontiguousarray(x[:, a:a + 250]) for a in range(0, 5000, 250)]\n"
    "    zi = np.zeros((sos.shape[0], 32, 2))\n"
    "def run(k):\n"
    "    global zi\n"
    "    y, zi = signal.sosfilt(sos, blocks[k], axis=1, zi=zi)\n"
    "def whole(_):\n"
    "    return signal.sosfilt(sos, x, axis=1).tobytes()\n";

Matrix makeSignal() {
    Matrix x(kChannels, std::vector<double>(kLength));
    for (int c = 0; c < kChannels; ++c) {
        for (std::size_t n = 0; n < kLength; ++n) x[c][n] = std::sin(0.05 * n + c) + 0.5 * std::cos(0.31 * n);
    }
    return x;
}

std::vector<Packet> blocksOf(const Matrix& x, std::size_t block) {
    std::vector<Packet> blocks;
    for (std::size_t at = 0; at + block <= kLength; at += block) {
        Matrix values;
        for (const auto& row : x) values.emplace_back(row.begin() + static_cast<long>(at), row.begin() + static_cast<long>(at + block));
        std::vector<double> stamps(block);
        for (std::size_t i = 0; i < block; ++i) stamps[i] = static_cast<double>(at + i) * 4.0;
        blocks.emplace_back(SampleBlock{{"values", std::move(values)}, {"timestamps", {std::move(stamps)}}});
    }
    return blocks;
}

const nlohmann::json kConfig = {
    {"num_channels", kChannels},
    {"sampling_rate", 250.0},
    {"filter_configs", {{{"approximation", "butterworth"}, {"type", "bandpass"}, {"order", 8}, {"cutoff", 20.0},
                         {"bandwidth", 10.0}}}}};

void BM_NodeDataPathVsSosfilt(benchmark::State& state) {
    wek::bench::PluginLibrary plugin("recursivefilter");
    if (plugin.create == nullptr) {
        state.SkipWithError(("cannot load " + plugin.path).c_str());
        return;
    }
    const Matrix x = makeSignal();
    std::vector<double> flat;
    for (const auto& row : x) flat.insert(flat.end(), row.begin(), row.end());
    wek::bench::PythonBaseline py(kScipyCode);
    py.setDoubles("data", flat);
    py.call("setup", 0);

    // Ours over the whole signal in one block, against sosfilt over the whole signal.
    Matrix whole;
    Node* check = plugin.create(
        kConfig, [&](const Packet& p, std::optional<std::string>) { whole = std::get<SampleBlock>(p).at("values"); },
        LogCallback{});
    check->onStart();
    check->onData(blocksOf(x, kLength).front());
    plugin.destroy(check);
    const std::vector<double> want = py.callDoubles("whole", 0);
    bool same = py.ok() && whole.size() == static_cast<std::size_t>(kChannels) && want.size() == flat.size();
    for (std::size_t c = 0; same && c < whole.size(); ++c) {
        for (std::size_t n = 0; n < kLength; ++n) same = same && std::abs(whole[c][n] - want[c * kLength + n]) <= 1e-9;
    }
    if (!same) {
        state.SkipWithError(("results differ from scipy.signal.sosfilt " + py.error()).c_str());
        return;
    }

    const std::vector<Packet> blocks = blocksOf(x, kBlock);
    std::size_t received = 0;
    Node* node = plugin.create(
        kConfig, [&](const Packet& p, std::optional<std::string>) { received += std::get<SampleBlock>(p).size(); },
        [](const executor::LogEntry&) {});
    node->onStart();
    const auto [ours, theirs] = wek::bench::interleaved(
        state, [&] { for (const auto& b : blocks) node->onData(b); },
        [&] { for (std::size_t k = 0; k < blocks.size(); ++k) py.call("run", static_cast<long>(k)); });
    plugin.destroy(node);
    benchmark::DoNotOptimize(received);
    const double samples = static_cast<double>(state.iterations()) * kChannels * static_cast<double>(kLength);
    state.counters["ours_Msps"] = samples / ours / 1e6;
    state.counters["scipy_Msps"] = samples / theirs / 1e6;
    state.counters["ours_per_scipy"] = theirs / ours;
}
BENCHMARK(BM_NodeDataPathVsSosfilt)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// SpectralPower::onData through libspectralpower.so (its log entries to a callback that drops them)
// on blocks of 32 channels x 129 bins (0 to 125 Hz), next to numpy computing the same band powers
// (bin ranges, per-channel sums, channel mean, percent normalisation; vectorised) on the same spectra in the
// same run: each round times a batch of ours, then the same batch of numpy's. Counters: us per
// block of each and numpy / ours. Before timing, both must agree within 1e-9 relative.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bench/common/plugin_library.hpp"
#include "bench/common/interleaved.hpp"
#include "bench/filtering/python_baseline.hpp"
#include "core/nodes/plugin_api.hpp"

namespace {

constexpr int kChannels = 32;
constexpr int kBins = 129;
constexpr int kBlocks = 20;
const char* kBands[] = {"alpha", "beta", "delta", "gamma", "theta"};

// Vectorised: the band ranges as one comparison per table, every band's per-channel sum as one
// matrix product, no Python loop over bands or bins.
const char* kNumpyCode =
    "import numpy as np\n"
    "NAMES = ['alpha', 'beta', 'delta', 'gamma', 'theta']\n"
    "LO = np.array([8.0, 13.0, 0.1, 32.0, 4.0])\n"
    "HI = np.array([13.0, 32.0, 4.0, 125.0, 8.0])\n"
    "def setup(_):\n"
    "    global blocks, freqs, idx\n"
    "    v = np.frombuffer(data)\n"
    "    freqs = v[:129].copy()\n"
    "    blocks = v[129:].reshape(20, 32, 129).copy()\n"
    "    idx = np.arange(129)\n"
    "def weights(f):\n"
    "    above = f[None, :] > HI[:, None]\n"
    "    end = np.where(above.any(axis=1), above.argmax(axis=1), len(f) - 1)\n"
    "    ok = (f[None, :] >= LO[:, None]) & (idx[None, :] <= end[:, None])\n"
    "    start = np.where(ok.any(axis=1), ok.argmax(axis=1), -1)\n"
    "    valid = (start >= 0) & (end >= start)\n"
    "    return ((idx[None, :] >= start[:, None]) & (idx[None, :] < end[:, None]) & valid[:, None]).astype(float)\n"
    "def powers(k):\n"
    "    p = (blocks[k] @ weights(freqs).T).mean(axis=0)\n"
    "    t = p.sum()\n"
    "    return p / t * 100.0 if t > 0 else p\n"
    "def run(k):\n"
    "    powers(k)\n"
    "def first(_):\n"
    "    return powers(0).tobytes()\n";

void BM_SpectralPowerVsNumpy(benchmark::State& state) {
    wek::bench::PluginLibrary plugin("spectralpower");
    if (plugin.create == nullptr) {
        state.SkipWithError(("cannot load " + plugin.path).c_str());
        return;
    }
    std::vector<double> freqs(kBins);
    for (int k = 0; k < kBins; ++k) freqs[k] = 125.0 * k / (kBins - 1);
    std::vector<double> flat = freqs;
    std::vector<Packet> blocks;
    for (int b = 0; b < kBlocks; ++b) {
        Matrix mags(kChannels, std::vector<double>(kBins));
        for (int c = 0; c < kChannels; ++c) {
            for (int k = 0; k < kBins; ++k) {
                mags[c][k] = 1.0 + std::sin(0.37 * k + c + b) * std::sin(0.37 * k + c + b);
                flat.push_back(mags[c][k]);
            }
        }
        blocks.emplace_back(SampleBlock{{"magnitudes", std::move(mags)}, {"frequencies", {freqs}}});
    }
    wek::bench::PythonBaseline py(kNumpyCode);
    py.setDoubles("data", flat);
    py.call("setup", 0);

    std::map<std::string, double> got;
    Node* node = plugin.create(
        {{"normalize", true}},
        [&](const Packet& p, std::optional<std::string>) {
            for (const auto& [key, value] : std::get<SampleBlock>(p)) got[key] = value[0][0];
        },
        [](const executor::LogEntry&) {});
    node->onStart();
    node->onData(blocks.front());
    const std::vector<double> want = py.callDoubles("first", 0);
    bool same = py.ok() && want.size() == 5 && got.size() == 5;
    for (int i = 0; same && i < 5; ++i) same = std::abs(got[kBands[i]] - want[i]) <= 1e-9 * std::abs(want[i]);
    if (!same) {
        plugin.destroy(node);
        state.SkipWithError(("results differ from numpy " + py.error()).c_str());
        return;
    }
    const auto [ours, theirs] = wek::bench::interleaved(
        state, [&] { for (const auto& b : blocks) node->onData(b); },
        [&] { for (int k = 0; k < kBlocks; ++k) py.call("run", k); });
    plugin.destroy(node);
    const double calls = static_cast<double>(state.iterations()) * kBlocks;
    state.counters["ours_us"] = ours / calls * 1e6;
    state.counters["numpy_us"] = theirs / calls * 1e6;
    state.counters["numpy_per_ours"] = theirs / ours;
}
BENCHMARK(BM_SpectralPowerVsNumpy)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Transversal bank (FIRMultiChannelFilter, the form the transversal node calls) over 8 channels in
// 250-sample blocks with 64, 257 and 1001 custom taps, next to scipy.signal.lfilter on the same
// taps and blocks (state carried) in the same run: every round times a batch of ours, then the
// same batch of scipy's. Counters: ns per sample and tap of each, and scipy / ours. Before timing,
// one block of each must agree within 1e-9.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "bench/common/interleaved.hpp"
#include "bench/filtering/python_baseline.hpp"
#include "core/filtering/filter_configs.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"

namespace {

constexpr int kChannels = 8;
constexpr int kSamples = 250;
constexpr int kBatch = 10;

void BM_FirBankVsLfilter(benchmark::State& state) {
    const auto taps = static_cast<int>(state.range(0));
    Filtering::TransversalFilterConfig config;
    config.isCustom = true;
    config.numChannels = kChannels;
    for (int j = 0; j < taps; ++j) config.coeffs.push_back(std::sin(0.37 * j) / (j + 1));
    Filtering::SampleMatrix input(kChannels, std::vector<double>(kSamples));
    std::vector<double> data = config.coeffs;
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kSamples; ++i) {
            input[c][i] = std::cos(0.01 * i * (c + 1));
            data.push_back(input[c][i]);
        }
    }
    wek::bench::PythonBaseline py(wek::bench::kLfilterBaselineCode);
    py.setDoubles("data", data);
    py.call("setup", taps);
    const std::vector<double> want = py.callDoubles("once", 0);
    const Filtering::SampleMatrix first = Filtering::FIRMultiChannelFilter(config, 250.0).filterSamples(input);
    bool same = py.ok() && want.size() == static_cast<std::size_t>(kChannels * kSamples);
    for (int c = 0; same && c < kChannels; ++c) {
        for (int i = 0; i < kSamples; ++i) same = same && std::abs(first[c][i] - want[c * kSamples + i]) <= 1e-9;
    }
    if (!same) {
        state.SkipWithError(("results differ from scipy.signal.lfilter " + py.error()).c_str());
        return;
    }
    Filtering::FIRMultiChannelFilter bank(config, 250.0);
    Filtering::SampleMatrix output(kChannels, std::vector<double>(kSamples));
    const auto [ours, theirs] = wek::bench::interleaved(
        state,
        [&] {
            for (int k = 0; k < kBatch; ++k) {
                bank.filterSamples(input, output);
                benchmark::DoNotOptimize(output.data());
            }
        },
        [&] { for (int k = 0; k < kBatch; ++k) py.call("run", 0); });
    const double work = static_cast<double>(state.iterations()) * kBatch * kChannels * kSamples * taps;
    state.counters["ours_ns_per_sample_tap"] = ours / work * 1e9;
    state.counters["scipy_ns_per_sample_tap"] = theirs / work * 1e9;
    state.counters["scipy_per_ours"] = theirs / ours;
}

}  // namespace

BENCHMARK(BM_FirBankVsLfilter)->Arg(64)->Arg(257)->Arg(1001)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

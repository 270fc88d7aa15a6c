// Transversal bank (FIRMultiChannelFilter, the form the transversal node calls) over 32 channels in
// 250-sample blocks with 16 to 4096 custom taps, on both tap-sum paths (AVX2+FMA and SSE2), next to
// scipy.signal.lfilter called once per block on the same 32 x 250 array with its state carried (zi),
// in the same run: every round times a batch on the AVX2 path, the same batch on the SSE2 path, then
// the same batch of scipy's. Counters: ns per sample and tap of each, and scipy / ours for each path
// (above 1: ours is faster). Before timing, one block of each path must agree with scipy within 1e-9.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "bench/filtering/python_baseline.hpp"
#include "core/filtering/filter_configs.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/fir_tap_sum.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Filtering::TapSumPath;

constexpr int kChannels = 32;
constexpr int kSamples = 250;
constexpr int kBatch = 4;

bool agrees(const Filtering::SampleMatrix& ours, const std::vector<double>& want) {
    if (want.size() != static_cast<std::size_t>(kChannels * kSamples) || ours.size() != kChannels) return false;
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kSamples; ++i) {
            if (std::abs(ours[c][i] - want[c * kSamples + i]) > 1e-9) return false;
        }
    }
    return true;
}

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
    const TapSumPath initial = Filtering::tapSumPath();
    if (!Filtering::selectTapSumPath(TapSumPath::avx2Fma)) {
        state.SkipWithError("this processor lacks AVX2 with FMA");
        return;
    }
    wek::bench::PythonBaseline py(wek::bench::kLfilterBaselineCode);
    py.setDoubles("data", data);
    py.call("rows", kChannels);
    py.call("setup", taps);
    const std::vector<double> want = py.callDoubles("once", 0);
    bool same = py.ok() && agrees(Filtering::FIRMultiChannelFilter(config, 250.0).filterSamples(input), want);
    Filtering::selectTapSumPath(TapSumPath::sse2);
    same = same && agrees(Filtering::FIRMultiChannelFilter(config, 250.0).filterSamples(input), want);
    if (!same) {
        Filtering::selectTapSumPath(initial);
        state.SkipWithError(("results differ from scipy.signal.lfilter " + py.error()).c_str());
        return;
    }
    Filtering::FIRMultiChannelFilter avx2Bank(config, 250.0);
    Filtering::FIRMultiChannelFilter sse2Bank(config, 250.0);
    Filtering::SampleMatrix output(kChannels, std::vector<double>(kSamples));
    const auto timeBatch = [&](Filtering::FIRMultiChannelFilter& bank, TapSumPath path) {
        Filtering::selectTapSumPath(path);
        const auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) {
            bank.filterSamples(input, output);
            benchmark::DoNotOptimize(output.data());
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double avx2 = 0.0;
    double sse2 = 0.0;
    double scipy = 0.0;
    for (auto _ : state) {
        avx2 += timeBatch(avx2Bank, TapSumPath::avx2Fma);
        sse2 += timeBatch(sse2Bank, TapSumPath::sse2);
        const auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) py.call("run", 0);
        scipy += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    Filtering::selectTapSumPath(initial);
    const double work = static_cast<double>(state.iterations()) * kBatch * kChannels * kSamples * taps;
    state.counters["avx2_ns_per_sample_tap"] = avx2 / work * 1e9;
    state.counters["sse2_ns_per_sample_tap"] = sse2 / work * 1e9;
    state.counters["scipy_ns_per_sample_tap"] = scipy / work * 1e9;
    state.counters["scipy_per_avx2"] = scipy / avx2;
    state.counters["scipy_per_sse2"] = scipy / sse2;
}

}  // namespace

BENCHMARK(BM_FirBankVsLfilter)
    ->Arg(16)
    ->Arg(64)
    ->Arg(257)
    ->Arg(1001)
    ->Arg(2047)  // longest one-way walk: four channels' delay lines and taps outgrow the first-level cache
    ->Arg(4096)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

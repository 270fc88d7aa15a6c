// Transversal bank throughput: one 8 x 250 block per iteration; "sample_tap" is the time per
// sample and tap.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"

namespace {

constexpr int kChannels = 8;
constexpr int kSamples = 250;

void BM_FirBank(benchmark::State& state) {
    const auto taps = static_cast<int>(state.range(0));
    Filtering::TransversalFilterConfig config;
    config.isCustom = true;
    config.numChannels = kChannels;
    for (int j = 0; j < taps; ++j) {
        config.coeffs.push_back(std::sin(0.37 * j) / (j + 1));
    }
    Filtering::FIRMultiChannelFilter bank(config, 250.0);
    Filtering::SampleMatrix input(kChannels, std::vector<double>(kSamples));
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kSamples; ++i) {
            input[c][i] = std::cos(0.01 * i * (c + 1));
        }
    }
    Filtering::SampleMatrix output(kChannels, std::vector<double>(kSamples));
    for (auto _ : state) {
        bank.filterSamples(input, output);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.counters["sample_tap"] = benchmark::Counter(static_cast<double>(kChannels) * kSamples * taps,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FirBank)->Arg(64)->Arg(257)->Arg(1001);
BENCHMARK_MAIN();

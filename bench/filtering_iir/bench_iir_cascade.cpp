// Order-8 band-pass cascade (8 biquads) over 32 channels, in 250-, 20- and 10-sample blocks.
// Items are channel samples. The machine limit is measured by BM_MachineMultiplyAdd: one
// biquad sample costs 5 multiply-adds, so limit samples/s = multiply-adds/s / (5 * 8).
// The input is x[c][n] = sin(0.05 n + c) + 0.5 cos(0.31 n), which compare_sosfilt.py rebuilds.
#include <benchmark/benchmark.h>

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <vector>

#include "core/filtering/cascade.hpp"
#include "core/filtering/filter_factory.hpp"
#include "core/filtering/recursive_filter_factory.hpp"

using namespace Filtering;

namespace {

constexpr int kChannels = 32;
constexpr double kFs = 250.0;
constexpr int kOrder = 8;
constexpr double kCentre = 20.0;
constexpr double kWidth = 10.0;
constexpr std::size_t kSignalLength = 25000;

std::vector<std::vector<double>> makeSignal() {
    std::vector<std::vector<double>> x(kChannels, std::vector<double>(kSignalLength));
    for (int c = 0; c < kChannels; ++c) {
        for (std::size_t n = 0; n < kSignalLength; ++n) {
            x[c][n] = std::sin(0.05 * static_cast<double>(n) + c) + 0.5 * std::cos(0.31 * static_cast<double>(n));
        }
    }
    return x;
}

// The signal cut into blocks of one size, cycled through by the benchmarks.
std::vector<std::vector<std::vector<double>>> makeBlocks(std::size_t block) {
    const auto x = makeSignal();
    std::vector<std::vector<std::vector<double>>> blocks;
    for (std::size_t at = 0; at + block <= kSignalLength; at += block) {
        std::vector<std::vector<double>> b(kChannels);
        for (int c = 0; c < kChannels; ++c) {
            b[c].assign(x[c].begin() + static_cast<long>(at), x[c].begin() + static_cast<long>(at + block));
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

void BM_IirBank(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    const auto blocks = makeBlocks(block);
    RecursiveFilterConfig config;
    config.numChannels = kChannels;
    config.type = FilterType::bandpass;
    config.order = kOrder;
    config.cutOff = kCentre;
    config.bandwidth = kWidth;
    std::unique_ptr<MultiChannelMultiFilterInterface> bank;
    FilterFactory().createIIRMultiChannelMultiFilter(bank, {config}, kFs);
    std::vector<std::vector<double>> out(kChannels, std::vector<double>(block));
    std::size_t k = 0;
    for (auto _ : state) {
        bank->filterSamples(blocks[k], out);
        benchmark::DoNotOptimize(out[0].data());
        k = (k + 1) % blocks.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChannels * static_cast<std::int64_t>(block));
}
BENCHMARK(BM_IirBank)->Arg(250)->Arg(20)->Arg(10);

void BM_IirChannelFilters(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    const auto blocks = makeBlocks(block);
    const FilterPtrs filters = createIIRFilter(kChannels, IIRFamilyType::butterworth, FilterType::bandpass, kOrder,
                                               kFs, kCentre, 1.0, kWidth);
    std::vector<std::vector<double>> out(kChannels, std::vector<double>(block));
    std::size_t k = 0;
    for (auto _ : state) {
        applyFilters2MultiChannelSamples(filters, blocks[k], out);
        benchmark::DoNotOptimize(out[0].data());
        k = (k + 1) % blocks.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChannels * static_cast<std::int64_t>(block));
}
BENCHMARK(BM_IirChannelFilters)->Arg(250)->Arg(20)->Arg(10);

// Channel pairs run side by side through CascadeStages::processPair.
void BM_IirLockstepPairs(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    const auto blocks = makeBlocks(block);
    const FilterPtrs filters = createIIRFilter(kChannels, IIRFamilyType::butterworth, FilterType::bandpass, kOrder,
                                               kFs, kCentre, 1.0, kWidth);
    std::vector<CascadeStages*> cascades;
    for (const auto& f : filters) cascades.push_back(dynamic_cast<CascadeStages*>(f.get()));
    std::vector<std::vector<double>> out(kChannels, std::vector<double>(block));
    std::size_t k = 0;
    for (auto _ : state) {
        const auto& in = blocks[k];
        for (int c = 0; c + 1 < kChannels; c += 2) {
            CascadeStages::processPair(*cascades[c], *cascades[c + 1], in[c].data(), in[c + 1].data(), out[c].data(),
                                       out[c + 1].data(), block);
        }
        benchmark::DoNotOptimize(out[0].data());
        k = (k + 1) % blocks.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChannels * static_cast<std::int64_t>(block));
}
BENCHMARK(BM_IirLockstepPairs)->Arg(250)->Arg(20)->Arg(10);

// Independent multiply-then-add chains in two-lane vectors (the width the cascades can use),
// enough of them to keep every floating-point port busy.
void BM_MachineMultiplyAdd(benchmark::State& state) {
    constexpr int kChains = 16;
    constexpr int kSteps = 1024;
#if defined(__SSE2__)
    __m128d acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = _mm_set1_pd(1.0 + i * 1e-3);
    const __m128d m = _mm_set1_pd(0.999999);
    const __m128d a = _mm_set1_pd(1e-7);
    for (auto _ : state) {
        for (int s = 0; s < kSteps; ++s) {
            for (int i = 0; i < kChains; ++i) acc[i] = _mm_add_pd(_mm_mul_pd(acc[i], m), a);
        }
        benchmark::DoNotOptimize(acc);
    }
    constexpr int kLanes = 2;
#else
    double acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = 1.0 + i * 1e-3;
    for (auto _ : state) {
        for (int s = 0; s < kSteps; ++s) {
            for (int i = 0; i < kChains; ++i) acc[i] = acc[i] * 0.999999 + 1e-7;
        }
        benchmark::DoNotOptimize(acc);
    }
    constexpr int kLanes = 1;
#endif
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChains * kSteps * kLanes);
}
BENCHMARK(BM_MachineMultiplyAdd);

}  // namespace

BENCHMARK_MAIN();

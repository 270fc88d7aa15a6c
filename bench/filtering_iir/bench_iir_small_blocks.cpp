// The recursive bank the filter nodes call (IIRMultiChannelMultiFilter, double output parameter)
// next to a bare direct-form II loop over the same sections, in the same process, on blocks of 1,
// 10, 100 and 1000 samples: what a caller that gets single samples (an LSL inlet) pays per call.
// The bare loop keeps the sections' five coefficients and two delay values per channel in flat
// arrays and runs channel by channel, sample by sample, stage by stage, one call per block; it
// checks nothing and calls nothing. Every round filters the same stream once through each, the
// order alternating from round to round, so both see the same load and caches. Designs: an
// order-8 Butterworth band-pass (8 sections) and the default order-4 Butterworth low-pass
// (2 sections).
//   BM_BankVsBareLoop/block/channels/sections: counters: ns per channel sample of each (medians
//     over the rounds) and ours / bare (median of the rounds' ratios).
// Before timing, the bank's output over the whole stream must equal the bare loop's bit for bit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/filtering/cascade.hpp"
#include "core/filtering/filter_factory.hpp"
#include "core/filtering/recursive_filter_factory.hpp"

using namespace Filtering;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFs = 250.0;
constexpr std::size_t kStreamLength = 2000;  // channel samples per round and channel

RecursiveFilterConfig designOf(int sections, int channels) {
    RecursiveFilterConfig config;
    config.numChannels = channels;
    if (sections == 8) {
        config.type = FilterType::bandpass;
        config.order = 8;
        config.cutOff = 20.0;
        config.bandwidth = 10.0;
    }
    return config;  // otherwise the default: order-4 Butterworth low-pass at 50 Hz
}

// The bare loop: each channel's sections as five coefficients, each channel's delay values in a
// flat array.
struct BareLoop {
    BareLoop(const RecursiveFilterConfig& config, int channels) : channels(static_cast<std::size_t>(channels)) {
        const FilterPtr one = createIIRFilter(config.family, config.type, config.order, kFs, config.cutOff,
                                              config.ripple, config.bandwidth);
        const auto* cascade = dynamic_cast<const CascadeStages*>(one.get());
        sections = static_cast<std::size_t>(cascade->getStageCount());
        for (std::size_t c = 0; c < this->channels; ++c) {
            for (std::size_t s = 0; s < sections; ++s) {
                const Biquad& b = cascade->getStage(static_cast<int>(s));
                coeffs.insert(coeffs.end(), {b.getA1(), b.getA2(), b.getB0(), b.getB1(), b.getB2()});
            }
        }
        state.assign(this->channels * sections * 2, 0.0);
    }

    // A call per block, as any caller handing blocks over one at a time makes: kept out of line so
    // that the compiler does not hoist its set-up out of the benchmark's loop over blocks.
    [[gnu::noinline]] void run(const SampleMatrix& in, SampleMatrix& out) {
        const std::size_t n = in.front().size();
        for (std::size_t c = 0; c < channels; ++c) {
            const double* k = coeffs.data() + c * sections * 5;
            double* v = state.data() + c * sections * 2;
            const double* x = in[c].data();
            double* y = out[c].data();
            for (std::size_t i = 0; i < n; ++i) {
                double s = x[i];
                for (std::size_t j = 0; j < sections; ++j) {
                    const double* q = k + 5 * j;
                    const double w1 = v[2 * j];
                    const double w2 = v[2 * j + 1];
                    const double w = s - q[0] * w1 - q[1] * w2;
                    s = q[2] * w + q[3] * w1 + q[4] * w2;
                    v[2 * j + 1] = w1;
                    v[2 * j] = w;
                }
                y[i] = s;
            }
        }
    }

    std::size_t channels;
    std::size_t sections = 0;
    std::vector<double> coeffs;
    std::vector<double> state;
};

std::unique_ptr<MultiChannelMultiFilterInterface> makeBank(const RecursiveFilterConfig& config) {
    std::unique_ptr<MultiChannelMultiFilterInterface> bank;
    FilterFactory().createIIRMultiChannelMultiFilter(bank, {config}, kFs);
    return bank;
}

std::vector<SampleMatrix> blocksOf(int channels, std::size_t block) {
    std::vector<SampleMatrix> blocks;
    for (std::size_t at = 0; at + block <= kStreamLength; at += block) {
        SampleMatrix b(static_cast<std::size_t>(channels), std::vector<double>(block));
        for (int c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < block; ++i) {
                const double n = static_cast<double>(at + i);
                b[c][i] = std::sin(0.05 * n + c) + 0.5 * std::cos(0.31 * n);
            }
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_BankVsBareLoop(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const RecursiveFilterConfig config = designOf(static_cast<int>(state.range(2)), channels);
    const auto blocks = blocksOf(channels, block);
    SampleMatrix ours(static_cast<std::size_t>(channels), std::vector<double>(block));
    SampleMatrix bare = ours;

    {
        auto bank = makeBank(config);
        BareLoop loop(config, channels);
        for (const auto& b : blocks) {
            if (!bank->filterSamples(b, ours)) {
                state.SkipWithError("the bank refused a block");
                return;
            }
            loop.run(b, bare);
            for (int c = 0; c < channels; ++c) {
                if (std::memcmp(ours[c].data(), bare[c].data(), block * sizeof(double)) != 0) {
                    state.SkipWithError("the bank's output differs from the bare loop's");
                    return;
                }
            }
        }
    }

    auto bank = makeBank(config);
    BareLoop loop(config, channels);
    auto timeBank = [&] {
        const auto t0 = Clock::now();
        for (const auto& b : blocks) bank->filterSamples(b, ours);
        benchmark::DoNotOptimize(ours[0].data());
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto timeBare = [&] {
        const auto t0 = Clock::now();
        for (const auto& b : blocks) loop.run(b, bare);
        benchmark::DoNotOptimize(bare[0].data());
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> oursSeconds;
    std::vector<double> bareSeconds;
    std::vector<double> ratios;
    bool bankFirst = true;
    for (auto _ : state) {
        double o = 0.0;
        double b = 0.0;
        if (bankFirst) {
            o = timeBank();
            b = timeBare();
        } else {
            b = timeBare();
            o = timeBank();
        }
        bankFirst = !bankFirst;
        oursSeconds.push_back(o);
        bareSeconds.push_back(b);
        ratios.push_back(o / b);
    }
    const double samples = static_cast<double>(channels) * static_cast<double>(blocks.size() * block);
    state.counters["ours_ns_per_sample"] = median(oursSeconds) / samples * 1e9;
    state.counters["bare_ns_per_sample"] = median(bareSeconds) / samples * 1e9;
    state.counters["ours_per_bare"] = median(ratios);
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"block", "channels", "sections"});
    for (int sections : {8, 2}) {
        for (int channels : {1, 3, 8, 32}) {
            for (int block : {1, 10, 100, 1000}) b->Args({block, channels, sections});
        }
    }
}
BENCHMARK(BM_BankVsBareLoop)->Apply(arguments)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

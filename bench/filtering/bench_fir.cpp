// Transversal bank (FIRMultiChannelFilter, the form the transversal node calls) over 32 channels in
// 250-sample blocks with 16 to 4096 custom taps, on both tap-sum paths (AVX2+FMA and SSE2), next to
// two baselines in the same run, both with their state carried from block to block:
//   scipy.signal.lfilter called once per block on the 32 x 250 array (zi carried);
//   a uniformly partitioned overlap-save convolution in numpy, written here: partitions as long as
//     the block (250), transforms of 500 points (numpy.fft.rfft / irfft over all 32 rows at once),
//     a ring of the last partitions' input spectra, one multiply-accumulate over the ring per block.
// Every round times a batch on the AVX2 path, the same batch on the SSE2 path, then the same batch
// of each baseline, so all four see the same load. Counters: the median batch time of each, as ns
// per sample and tap, and lfilter / ours and overlap-save / ours from those medians (above 1: ours
// is faster). Before timing, one block of each path and of the overlap-save baseline must agree
// with lfilter within 1e-9.
// A second benchmark runs the bank at 1001 and 4096 taps on a stream of Gaussian noise, clean and
// with a one-sample spike of 50 sigma every 4 s per channel, beside the same overlap-save baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/filtering/python_baseline.hpp"
#include "core/filtering/filter_configs.hpp"
#include "core/filtering/fir.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/fir_partitions.hpp"
#include "core/filtering/fir_tap_sum.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Filtering::TapSumPath;

constexpr int kChannels = 32;
constexpr int kSamples = 250;
constexpr int kBatch = 4;

// Uses b, x and ROWS of the lfilter baseline (same module): ols_setup(taps), then ols_run(0) per
// block; ols_once(0) filters one block from rest and returns it as bytes.
const std::string kOverlapSaveCode = std::string(wek::bench::kLfilterBaselineCode) +
    "def ols_setup(taps):\n"
    "    global L, N, P, H, ring, prev, head\n"
    "    L = x.shape[1]\n"
    "    N = 2 * L\n"
    "    P = -(-taps // L)\n"
    "    h = np.zeros(P * L)\n"
    "    h[:taps] = b\n"
    "    H = np.fft.rfft(h.reshape(P, L), n=N, axis=1)\n"
    "    ring = np.zeros((P, ROWS, L + 1), dtype=complex)\n"
    "    prev = np.zeros((ROWS, L))\n"
    "    head = 0\n"
    "def ols_block(block):\n"
    "    global prev, head\n"
    "    head = (head + 1) % P\n"
    "    ring[head] = np.fft.rfft(np.concatenate([prev, block], axis=1), axis=1)\n"
    "    prev = block\n"
    "    # slot s holds the spectrum of the block (head - s) mod P blocks old\n"
    "    weights = H[(head - np.arange(P)) % P]\n"
    "    return np.fft.irfft(np.einsum('srk,sk->rk', ring, weights), n=N, axis=1)[:, L:]\n"
    "def ols_run(_):\n"
    "    ols_block(x)\n"
    "def ols_once(_):\n"
    "    ols_setup(len(b))\n"
    "    y = ols_block(x)\n"
    "    ols_setup(len(b))\n"
    "    return np.ascontiguousarray(y).tobytes()\n";

bool agrees(const std::vector<double>& ours, const std::vector<double>& want) {
    if (want.size() != static_cast<std::size_t>(kChannels * kSamples) || ours.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::abs(ours[i] - want[i]) > 1e-9) return false;
    }
    return true;
}

std::vector<double> flat(const Filtering::SampleMatrix& m) {
    std::vector<double> v;
    for (const auto& row : m) v.insert(v.end(), row.begin(), row.end());
    return v;
}

double median(std::vector<double> v) {
    return wek::bench::quantile(std::move(v), 0.5);
}

void BM_FirBankVsLfilterAndOverlapSave(benchmark::State& state) {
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
    wek::bench::PythonBaseline py(kOverlapSaveCode);
    py.setDoubles("data", data);
    py.call("rows", kChannels);
    py.call("setup", taps);
    const std::vector<double> want = py.callDoubles("once", 0);
    const std::vector<double> ols = py.callDoubles("ols_once", 0);
    bool same = py.ok() && agrees(ols, want) &&
                agrees(flat(Filtering::FIRMultiChannelFilter(config, 250.0).filterSamples(input)), want);
    Filtering::selectTapSumPath(TapSumPath::sse2);
    same = same && agrees(flat(Filtering::FIRMultiChannelFilter(config, 250.0).filterSamples(input)), want);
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
    const auto timePython = [&](const char* function) {
        const auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) py.call(function, 0);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> avx2;
    std::vector<double> sse2;
    std::vector<double> lfilter;
    std::vector<double> overlapSave;
    for (auto _ : state) {
        avx2.push_back(timeBatch(avx2Bank, TapSumPath::avx2Fma));
        sse2.push_back(timeBatch(sse2Bank, TapSumPath::sse2));
        lfilter.push_back(timePython("run"));
        overlapSave.push_back(timePython("ols_run"));
    }
    Filtering::selectTapSumPath(initial);
    const double work = static_cast<double>(kBatch) * kChannels * kSamples * taps;
    const double a = median(avx2);
    const double s = median(sse2);
    const double l = median(lfilter);
    const double o = median(overlapSave);
    state.counters["avx2_ns_per_sample_tap"] = a / work * 1e9;
    state.counters["sse2_ns_per_sample_tap"] = s / work * 1e9;
    state.counters["lfilter_ns_per_sample_tap"] = l / work * 1e9;
    state.counters["ols_ns_per_sample_tap"] = o / work * 1e9;
    state.counters["lfilter_per_avx2"] = l / a;
    state.counters["lfilter_per_sse2"] = l / s;
    state.counters["ols_per_avx2"] = o / a;
    state.counters["ols_per_sse2"] = o / s;
}

// A stream of 40 s at 250 Hz per channel: unit Gaussian noise, and with `spikes` a one-sample
// spike of 50 sigma every 4 s (an electrode pop), at another phase on each channel.
std::vector<Filtering::SampleMatrix> noiseBlocks(bool spikes) {
    constexpr int kBlocks = 40;
    constexpr int kSpikeEvery = 1000;
    std::mt19937_64 random(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<Filtering::SampleMatrix> blocks(kBlocks, Filtering::SampleMatrix(kChannels, std::vector<double>(kSamples)));
    for (int c = 0; c < kChannels; ++c) {
        for (int n = 0; n < kBlocks * kSamples; ++n) {
            double v = gauss(random);
            if (spikes && n % kSpikeEvery == (37 * c) % kSpikeEvery) v = 50.0;
            blocks[n / kSamples][c][n % kSamples] = v;
        }
    }
    return blocks;
}

// The bank on noise with and without 50-sigma spikes, next to the overlap-save baseline (whose
// work does not depend on the values) in the same run, interleaved: each round times a batch of
// blocks of the stream on the AVX2 path, on the SSE2 path, then a batch of the baseline. Before
// timing, both paths must agree with the direct sum over the stream within 1e-9, and each bank
// has run 20 s of the stream, so the timed frames are past the start from rest.
void BM_FirBankOnNoiseVsOverlapSave(benchmark::State& state) {
    const auto taps = static_cast<int>(state.range(0));
    const bool spikes = state.range(1) != 0;
    Filtering::TransversalFilterConfig config;
    config.isCustom = true;
    config.numChannels = kChannels;
    for (int j = 0; j < taps; ++j) config.coeffs.push_back(std::sin(0.37 * j) / (j + 1));
    const std::vector<Filtering::SampleMatrix> stream = noiseBlocks(spikes);
    std::vector<double> data = config.coeffs;
    for (int c = 0; c < kChannels; ++c) data.insert(data.end(), stream[0][c].begin(), stream[0][c].end());
    const TapSumPath initial = Filtering::tapSumPath();
    if (!Filtering::selectTapSumPath(TapSumPath::avx2Fma)) {
        state.SkipWithError("this processor lacks AVX2 with FMA");
        return;
    }
    wek::bench::PythonBaseline py(kOverlapSaveCode);
    py.setDoubles("data", data);
    py.call("rows", kChannels);
    py.call("setup", taps);
    py.call("ols_setup", taps);
    Filtering::FIRMultiChannelFilter avx2Bank(config, 250.0);
    Filtering::FIRMultiChannelFilter sse2Bank(config, 250.0);
    Filtering::SampleMatrix output(kChannels, std::vector<double>(kSamples));
    // The direct sum of the same taps for a few channels, over the first half of the stream.
    std::vector<std::unique_ptr<Filtering::Fir>> direct;
    for (int c = 0; c < 4; ++c) {
        direct.push_back(std::make_unique<Filtering::Fir>(config.coeffs));
        direct.back()->partitions.reset();
        direct.back()->partitionState.reset();
    }
    bool same = py.ok();
    Filtering::SampleMatrix other(kChannels, std::vector<double>(kSamples));
    for (std::size_t b = 0; b < stream.size() / 2; ++b) {
        Filtering::selectTapSumPath(TapSumPath::avx2Fma);
        avx2Bank.filterSamples(stream[b], output);
        Filtering::selectTapSumPath(TapSumPath::sse2);
        sse2Bank.filterSamples(stream[b], other);
        for (int c = 0; c < 4; ++c) {
            for (int i = 0; i < kSamples; ++i) {
                const double want = direct[c]->filterSample(stream[b][c][i]);
                same = same && std::abs(output[c][i] - want) <= 1e-9 && std::abs(other[c][i] - want) <= 1e-9;
            }
        }
    }
    if (!same) {
        Filtering::selectTapSumPath(initial);
        state.SkipWithError(("results differ from the direct sum " + py.error()).c_str());
        return;
    }
    std::size_t next = stream.size() / 2;
    const auto timeBatch = [&](Filtering::FIRMultiChannelFilter& bank, TapSumPath path, std::size_t from) {
        Filtering::selectTapSumPath(path);
        const auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) {
            bank.filterSamples(stream[(from + k) % stream.size()], output);
            benchmark::DoNotOptimize(output.data());
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> avx2;
    std::vector<double> sse2;
    std::vector<double> overlapSave;
    for (auto _ : state) {
        avx2.push_back(timeBatch(avx2Bank, TapSumPath::avx2Fma, next));
        sse2.push_back(timeBatch(sse2Bank, TapSumPath::sse2, next));
        next += kBatch;
        const auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) py.call("ols_run", 0);
        overlapSave.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    Filtering::selectTapSumPath(initial);
    const double work = static_cast<double>(kBatch) * kChannels * kSamples * taps;
    const double a = median(avx2);
    const double s = median(sse2);
    const double o = median(overlapSave);
    state.counters["avx2_ns_per_sample_tap"] = a / work * 1e9;
    state.counters["sse2_ns_per_sample_tap"] = s / work * 1e9;
    state.counters["ols_ns_per_sample_tap"] = o / work * 1e9;
    state.counters["ols_per_avx2"] = o / a;
    state.counters["ols_per_sse2"] = o / s;
}

}  // namespace

BENCHMARK(BM_FirBankOnNoiseVsOverlapSave)
    ->ArgNames({"taps", "spikes"})
    ->Args({1001, 0})
    ->Args({1001, 1})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirBankVsLfilterAndOverlapSave)
    ->Arg(16)
    ->Arg(64)
    ->Arg(257)
    ->Arg(1001)
    ->Arg(2047)
    ->Arg(4096)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

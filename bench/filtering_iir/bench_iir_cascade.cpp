// Order-8 Butterworth band-pass (8 biquads) through the bank form the filter nodes call
// (IIRMultiChannelMultiFilter, double output parameter), next to scipy.signal.sosfilt on the same
// data and design edges in the same run. Every round times one batch of ours and then the same
// batch of scipy's, so both see the same machine load.
//   BM_BankVsSosfilt/B: 32 channels in B-sample blocks; counters: million channel samples per
//     second of each, and ours / scipy.
//   BM_SingleChannelCall10: one channel, 10-sample calls, each call timed on its own; counters:
//     median and p99 in ns of each (clock reading included in both).
// Before timing, both filter the whole signal once and must agree within 1e-9.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/interleaved.hpp"
#include "bench/filtering/python_baseline.hpp"
#include "core/filtering/filter_factory.hpp"

using namespace Filtering;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 32;
// Together with the centre and width this puts the band edges at 20 - 10/2 = 15 Hz and 20 + 10/2 =
// 25 Hz, which the Python code scales by the Nyquist rate of 125 Hz to 0.12 and 0.2.
constexpr double kFs = 250.0;
constexpr int kOrder = 8;
constexpr double kCentre = 20.0;
constexpr double kWidth = 10.0;
// A multiple of the block sizes used below, so cutting loses no samples: 20 blocks of 250 or 500
// blocks of 10.
constexpr std::size_t kSignalLength = 5000;

// The channel index shifts the sine's phase, so the rows differ and swapped channels would show up
// in the comparison with scipy.
SampleMatrix makeSignal(int channels) {
    SampleMatrix x(static_cast<std::size_t>(channels), std::vector<double>(kSignalLength));
    for (int c = 0; c < channels; ++c) {
        for (std::size_t n = 0; n < kSignalLength; ++n) {
            x[c][n] = std::sin(0.05 * static_cast<double>(n) + c) + 0.5 * std::cos(0.31 * static_cast<double>(n));
        }
    }
    return x;
}

// Stops at the last full block and drops a shorter tail. The Python setup slices with the same
// bounds, so index k names the same samples on both sides. The block size must be above zero or
// the loop never advances.
std::vector<SampleMatrix> cut(const SampleMatrix& x, std::size_t block) {
    std::vector<SampleMatrix> blocks;
    for (std::size_t at = 0; at + block <= kSignalLength; at += block) {
        SampleMatrix b;
        for (const auto& row : x) b.emplace_back(row.begin() + static_cast<long>(at), row.begin() + static_cast<long>(at + block));
        blocks.push_back(std::move(b));
    }
    return blocks;
}

std::unique_ptr<MultiChannelMultiFilterInterface> makeBank(int channels) {
    RecursiveFilterConfig config;
    config.numChannels = channels;
    config.type = FilterType::bandpass;
    config.order = kOrder;
    config.cutOff = kCentre;
    config.bandwidth = kWidth;
    std::unique_ptr<MultiChannelMultiFilterInterface> bank;
    FilterFactory().createIIRMultiChannelMultiFilter(bank, {config}, kFs);
    return bank;
}

// Row after row, the order that reshape(CH, LEN) expects on the way in and that tobytes() produces
// on the way out.
std::vector<double> flatten(const SampleMatrix& x) {
    std::vector<double> flat;
    for (const auto& row : x) flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

// scipy's side: the same design edges, the same signal, blocks with the state carried.
std::unique_ptr<wek::bench::PythonBaseline> makeScipy(const SampleMatrix& x, std::size_t block) {
    // std::to_string writes doubles with six decimals, so a design constant needing more digits
    // would reach scipy rounded and give it a different filter. The blocks are made contiguous in
    // setup, ahead of the timed calls.
    const std::string code =
        "import numpy as np\n"
        "from scipy import signal\n"
        "CH, LEN, B = " + std::to_string(x.size()) + ", " + std::to_string(kSignalLength) + ", " +
        std::to_string(block) + "\n"
        "nyq = " + std::to_string(kFs) + " / 2\n"
        "edges = [(" + std::to_string(kCentre) + " - " + std::to_string(kWidth) + " / 2) / nyq, (" +
        std::to_string(kCentre) + " + " + std::to_string(kWidth) + " / 2) / nyq]\n"
        "sos = signal.butter(" + std::to_string(kOrder) + ", edges, 'bandpass', output='sos')\n"
        "def setup(_):\n"
        "    global x, blocks, zi\n"
        "    x = np.frombuffer(data).reshape(CH, LEN)\n"
        "    blocks = [np.ascontiguousarray(x[:, a:a + B]) for a in range(0, LEN - B + 1, B)]\n"
        "    zi = np.zeros((sos.shape[0], CH, 2))\n"
        "def run(k):\n"
        "    global zi\n"
        "    y, zi = signal.sosfilt(sos, blocks[k], axis=1, zi=zi)\n"
        "def whole(_):\n"
        "    return signal.sosfilt(sos, x, axis=1).tobytes()\n";
    auto py = std::make_unique<wek::bench::PythonBaseline>(code);
    // Has to precede setup, which reads the global named data. A Python failure in either step is
    // not reported here but stays in error(), where sameResults finds it.
    py->setDoubles("data", flatten(x));
    py->call("setup", 0);
    return py;
}

// Ours and scipy's over the whole signal must agree before either is timed.
bool sameResults(wek::bench::PythonBaseline& py, const SampleMatrix& x, int channels, benchmark::State& state) {
    // whole passes no zi, so scipy starts from rest and the state carried by run is still zero
    // when timing begins.
    const std::vector<double> want = py.callDoubles("whole", 0);
    SampleMatrix y(x.size(), std::vector<double>(kSignalLength));
    // A temporary bank, so the state left by this pass does not reach the one that is timed.
    makeBank(channels)->filterSamples(x, y);
    const std::vector<double> got = flatten(y);
    // callDoubles returns an empty vector when the call raised. Equal sizes also keep the index
    // into want in range below.
    if (!py.ok() || want.size() != got.size()) {
        state.SkipWithError(("scipy baseline failed: " + py.error()).c_str());
        return false;
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::abs(got[i] - want[i]) > 1e-9) {
            state.SkipWithError("results differ from scipy.signal.sosfilt");
            return false;
        }
    }
    return true;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_BankVsSosfilt(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    const SampleMatrix x = makeSignal(kChannels);
    const auto blocks = cut(x, block);
    auto py = makeScipy(x, block);
    if (!sameResults(*py, x, kChannels, state)) return;
    auto bank = makeBank(kChannels);
    // Allocated once and reused for every block, which keeps this allocation out of the timing.
    SampleMatrix out(kChannels, std::vector<double>(block));
    const auto [ours, theirs] = wek::bench::interleaved(
        state,
        [&] {
            for (const auto& b : blocks) {
                bank->filterSamples(b, out);
                benchmark::DoNotOptimize(out[0].data());
            }
        },
        [&] { for (std::size_t k = 0; k < blocks.size(); ++k) py->call("run", static_cast<long>(k)); });
    // Both block sizes give 20 rounds x 32 channels x 5000 samples = 3.2 million, so their rates
    // compare directly.
    const double samples = static_cast<double>(state.iterations()) * kChannels * static_cast<double>(blocks.size() * block);
    state.counters["ours_Msps"] = samples / ours / 1e6;
    state.counters["scipy_Msps"] = samples / theirs / 1e6;
    // The sample count is the same on both sides, so the ratio of rates is the inverse ratio of
    // times: 0.02 s against 0.04 s gives 160 and 80 Msps, hence 2. Above 1 means ours is faster.
    state.counters["ours_per_scipy"] = theirs / ours;
}
BENCHMARK(BM_BankVsSosfilt)->Arg(250)->Arg(10)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SingleChannelCall10(benchmark::State& state) {
    constexpr std::size_t kBlock = 10;
    constexpr int kOurCalls = 2000;
    // Over 20 iterations this pools 4000 scipy times against 40000 of ours, leaving 40 and 400
    // samples above the p99 picks.
    constexpr int kScipyCalls = 200;
    const SampleMatrix x = makeSignal(1);
    const auto blocks = cut(x, kBlock);
    auto py = makeScipy(x, kBlock);
    if (!sameResults(*py, x, 1, state)) return;
    auto bank = makeBank(1);
    SampleMatrix out(1, std::vector<double>(kBlock));
    std::vector<double> ours;
    std::vector<double> theirs;
    // Shared by both loops, so each filter's input jumps over the blocks the other one took. Only
    // times are kept here, no output is compared.
    std::size_t k = 0;
    for (auto _ : state) {
        for (int i = 0; i < kOurCalls; ++i) {
            // The block is looked up before the clock starts, and the sample is stored after it
            // stops, so vector growth is not counted.
            const auto& b = blocks[k++ % blocks.size()];
            const auto t0 = Clock::now();
            bank->filterSamples(b, out);
            const auto t1 = Clock::now();
            benchmark::DoNotOptimize(out[0].data());
            ours.push_back(seconds(t1 - t0) * 1e9);
        }
        for (int i = 0; i < kScipyCalls; ++i) {
            const long j = static_cast<long>(k++ % blocks.size());
            const auto t0 = Clock::now();
            // The time includes finding the Python function by name and building its argument, as
            // call does both.
            py->call("run", j);
            theirs.push_back(seconds(Clock::now() - t0) * 1e9);
        }
    }
    state.counters["ours_p50_ns"] = wek::bench::quantile(ours, 0.5);
    state.counters["ours_p99_ns"] = wek::bench::quantile(ours, 0.99);
    state.counters["scipy_p50_ns"] = wek::bench::quantile(theirs, 0.5);
    state.counters["scipy_p99_ns"] = wek::bench::quantile(theirs, 0.99);
}
BENCHMARK(BM_SingleChannelCall10)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

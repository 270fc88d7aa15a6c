// Transforms next to numpy's in the same run, alternating batches so both see the same load:
//   BM_RealFftVsRfft: calculateFft of 1000 real samples (padded to 1024, the frequency-response
//     size) against numpy.fft.rfft(x, 1024), called through the interpreter;
//   BM_ComplexFftVsFft: fft1d of 1024 complex values against numpy.fft.fft.
// Counters: ns per call of each and numpy / ours. Before timing, the results must agree within
// 1e-12 once brought to one convention (ours: positive exponent, 1/sqrt(N)).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "bench/filtering/python_baseline.hpp"
#include "core/filtering/fft.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Each benchmark gives Python and C++ the same input, compares one result of each, and only then
// starts timing. The shared buffer from both() holds 2048 doubles: the first 1024 are the real
// parts and also supply the real-only input, the last 1024 are the imaginary parts. The Python
// setup function cuts its arrays from that buffer, so it must run after setDoubles and before any
// transform. timeAgainst then alternates batches of the two sides and turns the sums into
// counters.
constexpr std::size_t kLength = 1024;
// Long batches make the cost of reading the clock negligible; with 200 iterations each side makes
// 40,000 calls.
constexpr int kBatch = 200;

// A value depends only on its index, so realData(1000) equals the first 1000 values of a longer
// run. The real benchmark relies on this to have the same input on both sides.
std::vector<double> realData(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.05 * i) + 0.1 * std::cos(3.1 * i);
    return x;
}

// The convention functions serve only the check. numpy's forward transform has a negative exponent
// and no scaling, so for real input the conjugate flips the sign and 32, the square root of 1024,
// does the scaling. ifft already has the positive exponent but divides by 1024, so times 32 leaves
// 1/32. For 1000 samples, 501 of the 513 rfft bins are kept.
const char* kNumpyCode =
    "import numpy as np\n"
    "def setup(n):\n"
    "    global x, z\n"
    "    v = np.frombuffer(data)\n"
    "    x = v[:n].copy()\n"
    "    z = (v[:1024] + 1j * v[1024:2048]).copy()\n"
    "def rfft(_):\n"
    "    return np.fft.rfft(x, 1024)\n"
    "def fft(_):\n"
    "    return np.fft.fft(z)\n"
    "def rfft_ours_convention(_):\n"
    "    y = np.conj(np.fft.rfft(x, 1024))[: len(x) // 2 + 1] / 32.0\n"
    "    return np.stack([y.real, y.imag], axis=1).ravel().tobytes()\n"
    "def fft_ours_convention(_):\n"
    "    y = np.fft.ifft(z) * 32.0\n"
    "    return np.stack([y.real, y.imag], axis=1).ravel().tobytes()\n";

// theirs holds real and imaginary parts in turn, so 501 bins need 1002 doubles; another length,
// such as an empty result, counts as a mismatch.
bool agrees(const std::vector<std::complex<double>>& ours, const std::vector<double>& theirs) {
    if (theirs.size() != 2 * ours.size()) return false;
    for (std::size_t k = 0; k < ours.size(); ++k) {
        if (std::abs(ours[k] - std::complex<double>(theirs[2 * k], theirs[2 * k + 1])) > 1e-12) return false;
    }
    return true;
}

template <class Ours>
void timeAgainst(benchmark::State& state, wek::bench::PythonBaseline& py, const char* theirs, Ours ours) {
    double oursSeconds = 0.0;
    double theirSeconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) ours();
        const auto t1 = Clock::now();
        // The 0 is a dummy argument that the Python functions ignore; the cost of the call through
        // the interpreter is part of the measured time.
        for (int i = 0; i < kBatch; ++i) py.call(theirs, 0);
        const auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        theirSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ours_ns"] = oursSeconds / calls * 1e9;
    state.counters["numpy_ns"] = theirSeconds / calls * 1e9;
    state.counters["numpy_per_ours"] = theirSeconds / oursSeconds;
}

std::vector<double> both() {
    std::vector<double> v = realData(kLength);
    const std::vector<double> im = realData(2 * kLength);
    // The imaginary parts come from positions 1024 to 2047 of the longer run, so they differ from
    // the real parts.
    v.insert(v.end(), im.begin() + kLength, im.end());
    return v;
}

void BM_RealFftVsRfft(benchmark::State& state) {
    wek::bench::PythonBaseline py(kNumpyCode);
    py.setDoubles("data", both());
    py.call("setup", 1000);
    const std::vector<double> x = realData(1000);
    std::vector<std::complex<double>> out;
    Filtering::calculateFft(x, out);
    if (!py.ok() || !agrees(out, py.callDoubles("rfft_ours_convention", 0))) {
        state.SkipWithError(("results differ from numpy.fft.rfft " + py.error()).c_str());
        return;
    }
    timeAgainst(state, py, "rfft", [&] {
        // out is reused from call to call, so its storage can be kept between them.
        Filtering::calculateFft(x, out);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_RealFftVsRfft)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ComplexFftVsFft(benchmark::State& state) {
    wek::bench::PythonBaseline py(kNumpyCode);
    const std::vector<double> v = both();
    py.setDoubles("data", v);
    // The 1000 only sets the length of x; z, used here, takes 1024 values whatever is passed.
    py.call("setup", 1000);
    std::vector<std::complex<double>> z(kLength);
    // Must pair the two halves of v exactly as setup does for z.
    for (std::size_t i = 0; i < kLength; ++i) z[i] = {v[i], v[kLength + i]};
    if (!py.ok() || !agrees(fft1d(z, fft_dir::positive), py.callDoubles("fft_ours_convention", 0))) {
        state.SkipWithError(("results differ from numpy.fft.fft " + py.error()).c_str());
        return;
    }
    timeAgainst(state, py, "fft", [&] {
        auto y = fft1d(z, fft_dir::positive);
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(BM_ComplexFftVsFft)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

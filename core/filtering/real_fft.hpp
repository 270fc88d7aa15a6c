#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Filtering {

// Transforms of real signals of one power-of-two length N (at least 8), four signals at once (one
// per vector lane; value t of signal l at index 4t + l), each through one complex transform of
// N/2 points (even samples as real parts, odd ones as imaginary parts). A spectrum is bins 0 .. N/2
// held as separate real and imaginary arrays, interleaved the same way. Neither direction scales.
// The plan is immutable; every call brings its own work space, so one plan may serve several
// threads. Compiled for AVX2+FMA and for SSE2; the tap sum's path (fir_tap_sum.hpp) chooses.
class RealFft {
public:
    static constexpr std::size_t kSignals = 4;

    explicit RealFft(std::size_t n);

    std::size_t size() const { return n_; }
    std::size_t bins() const { return half_ + 1; }
    // Doubles of work space forward and inverse need.
    std::size_t workSize() const { return 8 * n_; }

    // X[k] = sum over t of x[t] exp(-2 pi i t k / N), k = 0 .. N/2, for each signal.
    void forward(const double* x, double* re, double* im, double* work) const;
    // N times the inverse: x[t] = sum over the whole Hermitian spectrum of X[k] exp(+2 pi i t k / N)
    // (the imaginary parts of bins 0 and N/2 are taken as zero), for each signal.
    void inverse(const double* re, const double* im, double* x, double* work) const;

    std::size_t half() const { return half_; }
    const std::uint32_t* reversed() const { return reversed_.data(); }
    // Twiddle tables, each entry four times (see below).
    const double* stageRe() const { return stageRe_.data(); }
    const double* stageIm() const { return stageIm_.data(); }
    const double* joinRe() const { return joinRe_.data(); }
    const double* joinIm() const { return joinIm_.data(); }

private:
    std::size_t n_;
    std::size_t half_;
    std::vector<std::uint32_t> reversed_;  // bit reversal of 0 .. N/2 - 1
    // Twiddles of the half-length transform, stage by stage: entries h .. 2h - 1 hold
    // exp(-i pi r / h) for r < h, so every stage reads its twiddles in order. Every twiddle is
    // held once per lane (entry i at 4i .. 4i + 3), so that it is loaded as a vector: a value
    // spread over a vector of four lanes on the SSE2 path goes through the stack, and the
    // vector load waits for the scalar stores.
    std::vector<double> stageRe_;
    std::vector<double> stageIm_;
    // exp(-2 pi i k / N) for k = 0 .. N/2, which join the two half spectra, held as above.
    std::vector<double> joinRe_;
    std::vector<double> joinIm_;
};

}  // namespace Filtering

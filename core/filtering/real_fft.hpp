#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Filtering {

// Transforms of real signals of one power-of-two length N (at least 4), each through one complex
// transform of N/2 points (even samples as real parts, odd ones as imaginary parts). A spectrum is
// bins 0 .. N/2 held as separate real and imaginary arrays. Neither direction scales. The plan is
// immutable; every call brings its own work space, so one plan may serve several threads.
class RealFft {
public:
    explicit RealFft(std::size_t n);

    std::size_t size() const { return n_; }
    std::size_t bins() const { return half_ + 1; }

    // X[k] = sum over t of x[t] exp(-2 pi i t k / N), k = 0 .. N/2. work: N doubles.
    void forward(const double* x, double* re, double* im, double* work) const;
    // N times the inverse: x[t] = sum over the whole Hermitian spectrum of X[k] exp(+2 pi i t k / N)
    // (the imaginary parts of bins 0 and N/2 are taken as zero). work: 2N doubles.
    void inverse(const double* re, const double* im, double* x, double* work) const;

private:
    // In place on split arrays already in bit-reversed order; sign -1 or +1 in the exponent.
    void butterflies(double* re, double* im, double sign) const;

    std::size_t n_;
    std::size_t half_;
    std::vector<std::uint32_t> reversed_;  // bit reversal of 0 .. N/2 - 1
    // Twiddles of the half-length transform, stage by stage: entries h .. 2h - 1 hold
    // exp(-i pi r / h) for r < h, so every stage reads its twiddles in order.
    std::vector<double> stageRe_;
    std::vector<double> stageIm_;
    // exp(-2 pi i k / N) for k = 0 .. N/2, which join the two half spectra.
    std::vector<double> joinRe_;
    std::vector<double> joinIm_;
};

}  // namespace Filtering

#pragma once

#include <complex>
#include <vector>

// Direction of fft1d: its value d enters the exponent, X[k] = (1/sqrt(N)) sum x[n] exp(i 2 pi d n k / N).
enum class fft_dir : int {
    positive = 1,   // what calculateFft uses
    negative = -1,  // the usual forward transform (same 1/sqrt(N) scaling)
};

// Radix-2 decimation-in-time transform with unitary scaling. The length must be a power of two;
// any other length (zero included) yields an empty result.
template <typename T>
std::vector<std::complex<T>> fft1d(const std::vector<std::complex<T>>& in, const fft_dir& dir);
extern template std::vector<std::complex<double>> fft1d<double>(const std::vector<std::complex<double>>&,
                                                                const fft_dir&);

// The lowest width bits of value in reverse order (width 0: the full 32-bit reversal).
unsigned int bitr(unsigned int value, int width);
// Index of the highest set bit; 0 for values below 2.
int findMSB(int value);

namespace Filtering {

// Non-negative half of the transform of x zero-padded to a power of two: n/2 + 1 bins for n samples,
// bin k at k/N of the sampling rate (N the padded length). Empty input gives empty output.
void calculateFft(const std::vector<double>& input, std::vector<std::complex<double>>& output);

// Standard accumulating phase unwrap (radians): every jump larger than pi between neighbours is
// folded back into [-pi, pi] and the corrections add up along the vector.
std::vector<double> unwrap(const std::vector<double>& phases);

}  // namespace Filtering

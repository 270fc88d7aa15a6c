#pragma once

#include <cstddef>
#include <cstdint>

// The entry points of the two instruction paths of the tap sum (fir_tap_sum.hpp tells what they
// compute); each is compiled in its own file with its own instruction set.
namespace Filtering::tap_sum_paths {

double sse2(const double* reversedCoeffs, double* delay, std::uint32_t taps, std::uint32_t newest, double input);
void sse2Lanes(const double* reversedCoeffs, double* const* delays, std::size_t lanes, std::uint32_t taps,
               std::uint32_t newest, const double* const* inputs, double* const* outputs, std::size_t samples);

double avx2Fma(const double* reversedCoeffs, double* delay, std::uint32_t taps, std::uint32_t newest, double input);
void avx2FmaLanes(const double* reversedCoeffs, double* const* delays, std::size_t lanes, std::uint32_t taps,
                  std::uint32_t newest, const double* const* inputs, double* const* outputs, std::size_t samples);

}  // namespace Filtering::tap_sum_paths

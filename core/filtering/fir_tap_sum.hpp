#pragma once

#include <cstdint>

namespace Filtering {

// The tap sum of a transversal filter whose newest input sits in slot `newest` of its circular delay
// line: sum over j of h[j] * delay[(newest - j) mod taps], with the coefficients passed reversed
// (reversedCoeffs[k] = h[taps - 1 - k]) so that both contiguous runs of the line (slots 0 to newest,
// then newest + 1 to the last) meet them in forward order. The runs are summed in vector lanes; the
// lanes reorder the additions, so the result may differ from the sum taken in tap order by rounding
// only. The lane grouping follows the slot indices: delay must be 32-byte aligned. taps must be at
// least 1 and newest below taps.
double firTapSum(const double* reversedCoeffs, const double* delay, std::uint32_t taps, std::uint32_t newest);

// The two instruction paths of firTapSum. AVX2 with FMA is chosen at start when the processor has
// both; SSE2 runs on any x86-64 processor.
enum class TapSumPath { sse2, avx2Fma };

TapSumPath tapSumPath();
// Switches the path for the whole process (tests and benchmarks compare both); returns false and
// keeps the current one when the processor lacks it. Not meant to be called while filters run.
bool selectTapSumPath(TapSumPath path);

}  // namespace Filtering

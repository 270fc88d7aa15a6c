#pragma once

#include <cstddef>
#include <cstdint>

namespace Filtering {

// Stores `input` into slot `newest` of a transversal filter's circular delay line and returns the
// tap sum: sum over j of h[j] * delay[(newest - j) mod taps]. The coefficients are passed reversed
// (reversedCoeffs[k] = h[taps - 1 - k]) so that both contiguous runs of the line (slots 0 to newest,
// then newest + 1 to the last) meet them in forward order. The runs are summed in vector lanes; the
// lanes reorder the additions, so the result may differ from the sum taken in tap order by rounding
// only, and the grouping follows the slot indices, the write position and the tap count alone.
// Layout the caller provides: the delay line 32-byte aligned with tapSumDelaySlots(taps) slots,
// those past the last tap zero; the coefficients with kTapSumPadding zeros before and after. taps
// must be at least 1 and newest below taps.
double firTapSum(const double* reversedCoeffs, double* delay, std::uint32_t taps, std::uint32_t newest, double input);

// `samples` consecutive samples of `lanes` (1 to kMaxTapSumLanes) channels that have the same
// coefficients and the same write position `newest`: sample i of channel k is read from
// inputs[k][i] (before outputs[k][i] is written; the two rows may be the same) and goes through
// delays[k] as firTapSum would take it, to the same bits; each coefficient load serves every channel.
// The caller advances the write position by `samples` afterwards.
void firTapSumLanes(const double* reversedCoeffs, double* const* delays, std::size_t lanes, std::uint32_t taps,
                    std::uint32_t newest, const double* const* inputs, double* const* outputs, std::size_t samples);

// Three accumulators per channel and one coefficient register take thirteen of the sixteen vector
// registers at four channels; the loads per multiply-add fall to 5/4 (two per multiply-add alone).
inline constexpr std::size_t kMaxTapSumLanes = 4;

inline constexpr std::uint32_t kTapSumPadding = 4;

constexpr std::size_t tapSumDelaySlots(std::uint32_t taps) {
    return (static_cast<std::size_t>(taps) + 3) / 4 * 4;
}

// The two instruction paths of firTapSum. AVX2 with FMA is chosen at start when the processor has
// both; SSE2 runs on any x86-64 processor.
enum class TapSumPath { sse2, avx2Fma };

TapSumPath tapSumPath();
// Switches the path for the whole process (tests and benchmarks compare both); returns false and
// keeps the current one when the processor lacks it. Not meant to be called while filters run.
bool selectTapSumPath(TapSumPath path);

}  // namespace Filtering

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/filtering/aligned_doubles.hpp"
#include "core/filtering/real_fft.hpp"

namespace Filtering {

class Fir;

// A long transversal filter split into partitions of B taps (B a power of two): partition 0, the
// head, is summed directly per sample by the tap sum over the last B inputs; the later partitions,
// the tail, by uniformly partitioned overlap-save convolution on a fixed grid of frames of B
// samples counted from the stream's start. When frame k - 1 is complete, the spectrum of frames
// k - 2 and k - 1 (2B points) joins a ring of the last P - 1 such spectra, and their products
// with the partitions' spectra, summed and transformed back, give the tail of every output of
// frame k at once. An output is its head sum plus its tail, whatever the block lengths: a stream
// gives the same bits in one block or in many.
//
// Rounding: an output differs from the direct sum by a few units in the last place of the sum of
// |h x| over its taps, for signals whose magnitude does not vary by orders within P frames (the
// transforms spread the rounding of a frame's largest values over the whole frame). Inputs that
// are not finite or so large that a transform could overflow make their frame unclean; while any
// of the last P frames is unclean, the frame's outputs are the direct sum over the delay line
// (NaN and infinity then behave exactly as without partitions).
//
// Memory per channel, beyond the delay line of T values: the ring, (P - 1) x (B + 1) complex
// values, about 2 T doubles (16 bytes a tap); the head's delay line and the tail, B doubles each.
// The partitions' spectra (as much as one ring) and the transform's tables are shared by the
// channels of one design. Nothing depends on the length of the blocks filtered.
class FirPartitions {
public:
    // The partitions of taps (in tap order; taps[j] weights the input j samples old), or null when
    // the direct sum is the faster (fewer than kPartitionedMinTaps taps) or a coefficient is not finite.
    static std::shared_ptr<const FirPartitions> plan(const double* taps, std::uint32_t count);

    FirPartitions(const double* taps, std::uint32_t count, std::uint32_t length);

    std::uint32_t length;  // B
    std::uint32_t count;   // P, the head included
    RealFft fft;           // 2B points
    // Taps 0 .. B - 1 in the tap sum's layout: reversed, between kTapSumPadding zeros.
    AlignedDoubles headTaps;
    // Spectra of partitions 1 .. P - 1, row p - 1 for partition p, each of B + 1 bins, scaled by
    // 1 / 2B so that the inverse transform needs no scaling.
    std::vector<double> re;
    std::vector<double> im;
    // Largest input magnitude a clean frame may hold.
    double inputLimit;
};

// Where the measured crossover lies (bench/filtering/bench_fir.cpp, 32 channels of 250-sample
// blocks, AVX2+FMA): below it the direct tap sum is the faster.
inline constexpr std::uint32_t kPartitionedMinTaps = 512;

// One channel's state of the partitioned convolution.
struct FirPartitionState {
    explicit FirPartitionState(const FirPartitions& partitions);
    // As after construction: a stream from rest.
    void reset(const FirPartitions& partitions);

    AlignedDoubles headDelay;  // the last B inputs, slot = stream position mod B
    std::vector<double> ringRe;  // (P - 1) x (B + 1)
    std::vector<double> ringIm;
    std::vector<double> tail;   // tails of the current frame's outputs
    std::uint32_t position = 0;  // in the current frame
    std::uint32_t ringSlot = 0;  // slot of the newest spectrum
    std::uint32_t cleanFrames = 0;  // complete frames clean in a row, at most P
    bool frameClean = true;      // the current frame so far
    bool tailReady = true;       // the current frame's tails were computed (else: direct sums)
};

// filterLanes for long filters: lanes (1 to kMaxTapSumLanes) filters that share taps with
// filters[0] (Fir::sharesTapsWith), n samples each; rows as Fir::filterLanes takes them.
void filterPartitioned(Fir* const* filters, std::size_t lanes, const double* const* x, double* const* y,
                       std::size_t n);

}  // namespace Filtering

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/filtering/aligned_doubles.hpp"
#include "core/filtering/real_fft.hpp"

namespace Filtering {

// A long transversal filter split into partitions of B taps (B a power of two): partition 0, the
// head, is summed directly per sample by the tap sum over the last B inputs; the later partitions,
// the tail, by uniformly partitioned overlap-save convolution on a fixed grid of frames of B
// samples counted from the stream's start. When frame k - 1 is complete, the spectrum of frames
// k - 2 and k - 1 (2B points) joins a ring of the last P - 1 such spectra, and their products
// with the partitions' spectra, summed and transformed back, give the tail of every output of
// frame k at once. An output is its head sum plus its tail, whatever the block lengths: a stream
// gives the same bits in one block or in many.
//
// Rounding: an output differs from the exact sum by a few units in the last place of the sum of
// |h x| over its taps (measured up to 6; the direct sum's own rounding, after a spike, reached
// 23). The transforms spread the rounding of a frame's largest
// values over all its outputs, so the tails are computed only while the largest magnitudes of the
// last P frames stay within a factor 16 of one another, are finite and too small for a transform
// to overflow; otherwise (silence before an onset, the first frames from rest, NaN, infinity) the
// frame's outputs are the direct sum over the delay line, so NaN and infinity behave exactly as
// without partitions. A few values of a frame far above the level of the last P frames (a spike,
// an electrode pop) do not count as uneven: the transforms take them clipped to 8 times that
// level, and the part clipped off is added to the tails tap by tap, as the direct sum would.
//
// Memory per channel, beyond the delay line of T values: the ring, (P - 1) x (B + 1) complex
// values (bins rounded up to fours), about 2 T doubles (16 bytes a tap: 64 KiB at 4096 taps);
// the head's delay line and the tail, B doubles each; P frame maxima; the clipped-off parts of
// the last P frames, at most max(4, B / 16) a frame. The partitions' spectra
// (as much as one ring) and the transform's tables are shared by the channels of one design, and
// each thread keeps one work space of about 40 B doubles. Nothing depends on the length of the
// blocks filtered.
class FirPartitions {
public:
    // The partitions of taps (in tap order; taps[j] weights the input j samples old), or null when
    // the direct sum is the faster (fewer than kPartitionedMinTaps taps) or a coefficient is not finite.
    static std::shared_ptr<const FirPartitions> plan(const double* taps, std::uint32_t count);

    FirPartitions(const double* taps, std::uint32_t count, std::uint32_t length);

    std::uint32_t length;  // B
    std::uint32_t count;   // P, the head included
    RealFft fft;           // 2B points
    std::size_t stride;    // B + 1 bins rounded up to whole vectors of four; the rest stay zero
    // Taps 0 .. B - 1 in the tap sum's layout: reversed, between kTapSumPadding zeros.
    AlignedDoubles headTaps;
    // Spectra of partitions 1 .. P - 1 (index p - 1 for partition p), scaled by 1 / 2B so that the
    // inverse transform needs no scaling, in the chunked layout (storeSpectrum).
    std::vector<double> spectra;
    // Largest input magnitude a clean frame may hold.
    double inputLimit;
};

// The measured crossover (thread time per block of 32 channels x 250 samples, AVX2+FMA, best of
// five on a loaded machine): direct 106, 147, 185, 248, 203, 346 us at 128, 192, 257, 320, 384,
// 512 taps against 207, 220, 235, 265, 160, 250 us partitioned. The two meet between 320 and 384
// taps; from 384 on the partitions win clearly.
inline constexpr std::uint32_t kPartitionedMinTaps = 384;

// The part of one input clipped off before the transforms: value minus clipped value.
struct FirExcess {
    std::uint64_t frame;   // frames since rest
    std::uint32_t offset;  // in the frame
    double value;
};

// One channel's state of the partitioned convolution.
struct FirPartitionState {
    explicit FirPartitionState(const FirPartitions& partitions);
    // As after construction: a stream from rest.
    void reset(const FirPartitions& partitions);

    AlignedDoubles headDelay;  // the last B inputs, slot = stream position mod B
    std::vector<double> ring;  // P - 1 spectra in the chunked layout (storeSpectrum)
    std::vector<double> tail;   // tails of the current frame's outputs
    std::uint32_t position = 0;  // in the current frame
    std::uint32_t ringSlot = 0;  // slot of the newest spectrum
    // Largest input magnitude, as the transforms took it (clipped), of each of the last P frames.
    std::vector<double> frameMaxima;
    std::uint32_t maximaSlot = 0;  // slot of the newest
    double frameMax = 0.0;         // of the current frame so far (infinity: NaN or too large)
    bool tailReady = true;         // the current frame's tails were computed (else: direct sums)
    std::uint64_t frames = 0;      // completed since rest
    double lastClip = 0.0;         // the level the last completed frame was clipped to (infinity: none)
    std::vector<FirExcess> excess; // clipped-off parts still within the taps' reach, oldest first
};

// Chunked layout of `slots` spectra of `stride` bins: for every four bins, the slots one after the
// other, each as four real parts then four imaginary parts (one cache line), so that the sum over
// the partitions reads memory in order. Stores bins 0 .. bins - 1 of one spectrum, read from the
// four-lane transform output `lanes` (real parts at 4k, imaginary parts at 4(bins + k)), as slot.
void storeSpectrum(double* chunks, std::size_t slots, std::size_t slot, const double* lanes, std::size_t bins);

// One long filter as the partitioned filtering reads and moves it: its delay line, the slot
// that receives its next input, its state of the partitioned convolution.
struct FirLane {
    double* delayLine = nullptr;
    std::uint32_t* writePosition = nullptr;
    FirPartitionState* state = nullptr;
};

// What the lanes of one call share: the partitions, the reversed taps and their count.
struct FirLaneTaps {
    const FirPartitions* parts = nullptr;
    const double* reversedTaps = nullptr;
    std::uint32_t count = 0;
};

// Fir::filterLanes for long filters: lanes (1 to kMaxTapSumLanes) filters that share taps
// (Fir::sharesTapsWith), n samples each; rows as Fir::filterLanes takes them.
void filterPartitioned(const FirLaneTaps& shared, const FirLane* lane, std::size_t lanes, const double* const* x,
                       double* const* y, std::size_t n);

}  // namespace Filtering

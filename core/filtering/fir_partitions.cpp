#include "core/filtering/fir_partitions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/filtering/fir.hpp"
#include "core/filtering/fir_tap_sum.hpp"

namespace Filtering {

namespace {

// B near 2 sqrt(T) balances the head's B multiply-adds per sample against the tail's P = T / B
// complex multiply-adds per bin; measured best at 1001 and 4096 taps.
std::uint32_t partitionLength(std::uint32_t taps) {
    const auto root = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(taps)));
    return std::clamp<std::uint32_t>(std::bit_ceil(root) * 2, 32, 1024);
}

// Work space of the transforms, per thread: 2B for the frame's inputs, 4B for a transform, 2(B + 1)
// for the summed products.
std::vector<double>& workSpace(std::size_t values) {
    thread_local std::vector<double> work;
    if (work.size() < values) work.resize(values);
    return work;
}

}  // namespace

std::shared_ptr<const FirPartitions> FirPartitions::plan(const double* taps, std::uint32_t count) {
    if (count < kPartitionedMinTaps) {
        return nullptr;
    }
    for (std::uint32_t j = 0; j < count; ++j) {
        if (!std::isfinite(taps[j])) return nullptr;
    }
    return std::make_shared<const FirPartitions>(taps, count, partitionLength(count));
}

FirPartitions::FirPartitions(const double* taps, std::uint32_t count, std::uint32_t length)
    : length(length),
      count((count + length - 1) / length),
      fft(2 * std::size_t{length}),
      headTaps(zeroedDoubles(length + 2 * std::size_t{kTapSumPadding})) {
    std::reverse_copy(taps, taps + length, headTaps.get() + kTapSumPadding);
    const std::size_t bins = fft.bins();
    re.assign((this->count - 1) * bins, 0.0);
    im.assign((this->count - 1) * bins, 0.0);
    std::vector<double> padded(2 * std::size_t{length});
    std::vector<double> work(2 * std::size_t{length});
    const double scale = 1.0 / static_cast<double>(2 * length);
    double magnitude = 0.0;
    for (std::uint32_t j = 0; j < count; ++j) magnitude += std::abs(taps[j]);
    for (std::uint32_t p = 1; p < this->count; ++p) {
        std::fill(padded.begin(), padded.end(), 0.0);
        const std::uint32_t first = p * length;
        const std::uint32_t last = std::min(count, first + length);
        for (std::uint32_t j = first; j < last; ++j) padded[j - first] = taps[j] * scale;
        fft.forward(padded.data(), re.data() + (p - 1) * bins, im.data() + (p - 1) * bins, work.data());
    }
    // A frame's spectrum is at most 2B times its largest input, the summed products at most that
    // times the sum of |taps| / 2B, and the inverse transform adds 2B such values: well inside the
    // range of doubles with a factor 2^-16 to spare.
    const double bound = static_cast<double>(2 * length) * std::max(magnitude, 1.0);
    inputLimit = std::ldexp(std::numeric_limits<double>::max(), -16) / bound;
    if (!std::isfinite(inputLimit)) inputLimit = 0.0;
}

FirPartitionState::FirPartitionState(const FirPartitions& partitions)
    : headDelay(zeroedDoubles(tapSumDelaySlots(partitions.length))) {
    reset(partitions);
}

void FirPartitionState::reset(const FirPartitions& partitions) {
    const std::size_t values = (partitions.count - 1) * partitions.fft.bins();
    std::fill_n(headDelay.get(), tapSumDelaySlots(partitions.length), 0.0);
    ringRe.assign(values, 0.0);
    ringIm.assign(values, 0.0);
    tail.assign(partitions.length, 0.0);
    position = 0;
    ringSlot = 0;
    cleanFrames = partitions.count;
    frameClean = true;
    tailReady = true;
}

namespace {

// Stores x[0 .. n) into the circular line from slot p on (wrapping at its length).
void storeCircular(double* line, std::uint32_t length, std::uint32_t p, const double* x, std::size_t n) {
    const std::size_t first = std::min<std::size_t>(n, length - p);
    std::copy_n(x, first, line + p);
    std::copy_n(x + first, n - first, line);
}

bool allWithin(const double* x, std::size_t n, double limit) {
    bool within = true;
    for (std::size_t i = 0; i < n; ++i) within &= std::abs(x[i]) <= limit;  // false for NaN
    return within;
}

// Frame complete: its spectrum joins the ring and, when the last P frames were clean, the tails
// of the next frame's outputs are computed.
void endFrame(const FirPartitions& parts, Fir& filter) {
    FirPartitionState& s = *filter.partitionState;
    const std::size_t B = parts.length;
    const std::size_t N = 2 * B;
    const std::size_t bins = parts.fft.bins();
    const std::size_t slots = parts.count - 1;
    std::vector<double>& work = workSpace(N + 2 * N + 2 * bins);
    double* frames = work.data();
    double* transform = frames + N;
    double* sumRe = transform + 2 * N;
    double* sumIm = sumRe + bins;
    // The last 2B inputs in time order; the delay line holds at least that many.
    const std::uint32_t taps = filter.tapCount;
    const std::size_t start = (filter.writePosition + taps - N) % taps;
    const std::size_t first = std::min<std::size_t>(N, taps - start);
    std::copy_n(filter.delayLine.get() + start, first, frames);
    std::copy_n(filter.delayLine.get(), N - first, frames + first);
    s.ringSlot = static_cast<std::uint32_t>((s.ringSlot + 1) % slots);
    parts.fft.forward(frames, s.ringRe.data() + s.ringSlot * bins, s.ringIm.data() + s.ringSlot * bins, transform);

    s.cleanFrames = s.frameClean ? std::min(s.cleanFrames + 1, parts.count) : 0;
    s.frameClean = true;
    s.position = 0;
    s.tailReady = s.cleanFrames >= parts.count;
    if (!s.tailReady) {
        return;
    }
    // Partition p meets the spectrum p - 1 frames older than the newest.
    std::fill_n(sumRe, bins, 0.0);
    std::fill_n(sumIm, bins, 0.0);
    std::size_t slot = s.ringSlot;
    for (std::size_t p = 0; p < slots; ++p) {
        const double* xr = s.ringRe.data() + slot * bins;
        const double* xi = s.ringIm.data() + slot * bins;
        const double* hr = parts.re.data() + p * bins;
        const double* hi = parts.im.data() + p * bins;
        for (std::size_t k = 0; k < bins; ++k) {
            sumRe[k] += xr[k] * hr[k] - xi[k] * hi[k];
            sumIm[k] += xr[k] * hi[k] + xi[k] * hr[k];
        }
        slot = slot == 0 ? slots - 1 : slot - 1;
    }
    parts.fft.inverse(sumRe, sumIm, frames, transform);
    std::copy_n(frames + B, B, s.tail.data());
}

}  // namespace

void filterPartitioned(Fir* const* filters, std::size_t lanes, const double* const* x, double* const* y,
                       std::size_t n) {
    const FirPartitions& parts = *filters[0]->partitions;
    const std::uint32_t B = parts.length;
    const std::uint32_t taps = filters[0]->tapCount;
    std::size_t done = 0;
    while (done < n) {
        const std::uint32_t position = filters[0]->partitionState->position;
        const std::size_t run = std::min<std::size_t>(n - done, B - position);
        const std::uint32_t newest = filters[0]->writePosition;
        // Lanes whose frame has its tails take the head sum; the others the direct sum.
        double* headLines[kMaxTapSumLanes];
        double* lines[kMaxTapSumLanes];
        const double* headIn[kMaxTapSumLanes];
        const double* directIn[kMaxTapSumLanes];
        double* headOut[kMaxTapSumLanes];
        double* directOut[kMaxTapSumLanes];
        const double* tails[kMaxTapSumLanes];
        std::size_t heads = 0;
        std::size_t directs = 0;
        for (std::size_t l = 0; l < lanes; ++l) {
            Fir& f = *filters[l];
            FirPartitionState& s = *f.partitionState;
            const double* in = x[l] + done;
            s.frameClean = s.frameClean && allWithin(in, run, parts.inputLimit);
            // Inputs are stored before the sums run: the output rows may be the input rows.
            if (s.tailReady) {
                storeCircular(f.delayLine.get(), taps, newest, in, run);
                headLines[heads] = s.headDelay.get();
                headIn[heads] = in;
                headOut[heads] = y[l] + done;
                tails[heads] = s.tail.data() + position;
                ++heads;
            } else {
                std::copy_n(in, run, s.headDelay.get() + position);
                lines[directs] = f.delayLine.get();
                directIn[directs] = in;
                directOut[directs] = y[l] + done;
                ++directs;
            }
        }
        if (heads > 0) {
            firTapSumLanes(parts.headTaps.get() + kTapSumPadding, headLines, heads, B, position, headIn, headOut, run);
            for (std::size_t l = 0; l < heads; ++l) {
                for (std::size_t i = 0; i < run; ++i) headOut[l][i] += tails[l][i];
            }
        }
        if (directs > 0) {
            firTapSumLanes(filters[0]->reversedTaps(), lines, directs, taps, newest, directIn, directOut, run);
        }
        const auto next = static_cast<std::uint32_t>((newest + run) % taps);
        for (std::size_t l = 0; l < lanes; ++l) {
            filters[l]->writePosition = next;
            filters[l]->partitionState->position = static_cast<std::uint32_t>(position + run);
        }
        if (position + run == B) {
            for (std::size_t l = 0; l < lanes; ++l) endFrame(parts, *filters[l]);
        }
        done += run;
    }
}

}  // namespace Filtering

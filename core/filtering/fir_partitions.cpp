#include "core/filtering/fir_partitions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/filtering/fir_tap_sum.hpp"

namespace Filtering {

namespace {

// B near 2.5 sqrt(T) (the nearest power of two) balances the head's B multiply-adds per sample
// against the tail's P = T / B complex multiply-adds per bin (and the rings read once per frame)
// and the transforms: 64 at 1001 taps, 128 at 4096. Beside the numpy overlap-save baseline in
// bench/filtering/bench_fir.cpp (interleaved, loaded machine), 128 at 4096 taps gave 0.96 to 1.19
// times the baseline's speed where 256 gave 0.93 to 1.06, and at 1001 taps 64 and 128 were alike.
std::uint32_t partitionLength(std::uint32_t taps) {
    const double best = std::round(std::log2(2.5 * std::sqrt(static_cast<double>(taps))));
    return std::uint32_t{1} << static_cast<int>(std::clamp(best, 5.0, 10.0));
}

// Work space of the frames' transforms and sums, per thread (grown to the longest partitions seen).
std::vector<double>& workSpace(std::size_t values) {
    thread_local std::vector<double> work;
    if (work.size() < values) work.resize(values);
    return work;
}

}  // namespace

void storeSpectrum(double* chunks, std::size_t slots, std::size_t slot, const double* lanes, std::size_t bins) {
    constexpr std::size_t kLanes = RealFft::kSignals;
    for (std::size_t k = 0; k < bins; ++k) {
        double* at = chunks + ((k / 4) * slots + slot) * 8 + k % 4;
        at[0] = lanes[kLanes * k];
        at[4] = lanes[kLanes * (bins + k)];
    }
}

std::shared_ptr<const FirPartitions> FirPartitions::plan(const double* taps, std::uint32_t count) {
    const std::uint32_t length = partitionLength(count);
    // A frame's transform reads the last 2B inputs from the delay line.
    if (count < kPartitionedMinTaps || count < 2 * length) {
        return nullptr;
    }
    for (std::uint32_t j = 0; j < count; ++j) {
        if (!std::isfinite(taps[j])) return nullptr;
    }
    return std::make_shared<const FirPartitions>(taps, count, length);
}

FirPartitions::FirPartitions(const double* taps, std::uint32_t count, std::uint32_t length)
    : length(length),
      count((count + length - 1) / length),
      fft(2 * std::size_t{length}),
      stride((fft.bins() + 3) / 4 * 4),
      headTaps(zeroedDoubles(length + 2 * std::size_t{kTapSumPadding})) {
    std::reverse_copy(taps, taps + length, headTaps.get() + kTapSumPadding);
    spectra.assign((this->count - 1) * stride * 2, 0.0);
    // Four partitions per transform, one in each lane.
    const std::size_t N = 2 * std::size_t{length};
    const std::size_t bins = fft.bins();
    constexpr std::size_t kLanes = RealFft::kSignals;
    std::vector<double> padded(kLanes * N);
    std::vector<double> lanes(2 * kLanes * bins);
    std::vector<double> work(fft.workSize());
    const double scale = 1.0 / static_cast<double>(N);
    double magnitude = 0.0;
    for (std::uint32_t j = 0; j < count; ++j) magnitude += std::abs(taps[j]);
    for (std::uint32_t p0 = 1; p0 < this->count; p0 += kLanes) {
        std::fill(padded.begin(), padded.end(), 0.0);
        for (std::uint32_t l = 0; l < kLanes && p0 + l < this->count; ++l) {
            const std::uint32_t first = (p0 + l) * length;
            const std::uint32_t last = std::min(count, first + length);
            for (std::uint32_t j = first; j < last; ++j) padded[kLanes * (j - first) + l] = taps[j] * scale;
        }
        fft.forward(padded.data(), lanes.data(), lanes.data() + kLanes * bins, work.data());
        for (std::uint32_t l = 0; l < kLanes && p0 + l < this->count; ++l) {
            storeSpectrum(spectra.data(), this->count - 1, p0 + l - 1, lanes.data() + l, bins);
        }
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
    std::fill_n(headDelay.get(), tapSumDelaySlots(partitions.length), 0.0);
    ring.assign((partitions.count - 1) * partitions.stride * 2, 0.0);
    tail.assign(partitions.length, 0.0);
    position = 0;
    ringSlot = 0;
    frameMaxima.assign(partitions.count, 0.0);
    maximaSlot = 0;
    frameMax = 0.0;
    tailReady = true;
    frames = 0;
    lastClip = std::numeric_limits<double>::infinity();
    excess.clear();
}

namespace {

// Stores x[0 .. n) into the circular line from slot p on (wrapping at its length).
void storeCircular(double* line, std::uint32_t length, std::uint32_t p, const double* x, std::size_t n) {
    const std::size_t first = std::min<std::size_t>(n, length - p);
    std::copy_n(x, first, line + p);
    std::copy_n(x + first, n - first, line);
}

// The largest magnitude among x[0 .. n) and m, or infinity when one of them is NaN or above limit.
double largestWithin(const double* x, std::size_t n, double m, double limit) {
    bool within = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::abs(x[i]);
        within &= a <= limit;  // false for NaN
        m = std::max(m, a);
    }
    return within ? m : std::numeric_limits<double>::infinity();
}

// The transforms spread the rounding of a frame's largest values over all its outputs, so their
// tails are computed only while the largest magnitudes of the last P frames stay within this
// factor of one another (and below the overflow limit): a spike far above the signal, silence
// before an onset (the start from rest included), NaN or infinity sends the next P frames to the
// direct sum.
constexpr double kLevelSpread = 16.0;

bool levelsEven(const std::vector<double>& maxima, double limit) {
    const auto [lo, hi] = std::minmax_element(maxima.begin(), maxima.end());
    return *hi <= limit && *hi <= kLevelSpread * *lo;
}

// A frame's values above this factor of the lowest level of the last P frames are clipped to it
// for the transforms (half the spread allowed, so that the level may still fall by half), as long
// as there are few of them; more, and the frame counts as uneven.
constexpr double kClipFactor = 8.0;

std::size_t clipBudget(std::uint32_t length) {
    return std::max<std::size_t>(4, length / 16);
}

// Decides the level frame `frame` (its B values in time order at stride `step`) is clipped to for
// the transforms, notes what is clipped off, and stores the frame's level as the transforms take it
// into the newest slot of the maxima.
void clipFrame(FirPartitionState& s, const double* values, std::size_t step, std::uint32_t length) {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    const std::size_t slots = s.frameMaxima.size();
    double level = s.frameMax;
    for (std::size_t i = 0; i < slots; ++i) {
        if (i != s.maximaSlot) level = std::min(level, s.frameMaxima[i]);
    }
    double clip = kNone;
    double taken = s.frameMax;
    if (std::isfinite(s.frameMax) && s.frameMax > kClipFactor * level) {
        clip = kClipFactor * level;
        std::size_t above = 0;
        for (std::uint32_t t = 0; t < length; ++t) above += std::abs(values[step * t]) > clip;
        if (above <= clipBudget(length)) {
            for (std::uint32_t t = 0; t < length; ++t) {
                const double v = values[step * t];
                if (std::abs(v) > clip) s.excess.push_back({s.frames, t, v - std::copysign(clip, v)});
            }
            taken = clip;
        } else {
            clip = kNone;
        }
    }
    s.frameMaxima[s.maximaSlot] = taken;
    s.lastClip = clip;
}

// Clips x[0], x[step], ... (n values) to [-clip, clip].
void clipValues(double* x, std::size_t step, std::size_t n, double clip) {
    if (!std::isfinite(clip)) return;
    for (std::size_t i = 0; i < n; ++i) x[step * i] = std::clamp(x[step * i], -clip, clip);
}

// Output t of the current frame meets the clipped-off part e through tap reach(e) + t.
std::uint64_t reach(const FirPartitionState& s, const FirExcess& e, std::uint32_t length) {
    return (s.frames - e.frame) * length - e.offset;
}

// Forgets the clipped-off parts that no tap of the current frame or a later one reaches.
void forgetExcess(FirPartitionState& s, std::uint32_t taps, std::uint32_t length) {
    const auto gone = [&](const FirExcess& e) { return reach(s, e, length) >= taps; };
    s.excess.erase(std::remove_if(s.excess.begin(), s.excess.end(), gone), s.excess.end());
}

// Adds to the current frame's tails what the taps from B on make of the clipped-off parts, as the
// direct sum would. reversed: element k holds tap taps - 1 - k.
void addExcess(FirPartitionState& s, const double* reversed, std::uint32_t taps, std::uint32_t length) {
    for (const FirExcess& e : s.excess) {
        const std::uint64_t base = reach(s, e, length);
        const std::uint64_t from = base < length ? length - base : 0;
        const std::uint64_t to = std::min<std::uint64_t>(length, taps - base);
        const double* h = reversed + (taps - 1 - base);
        for (std::uint64_t t = from; t < to; ++t) s.tail[t] += *(h - t) * e.value;
    }
}

// The four-lane vectors never cross this file's boundary, so the note on their calling convention
// does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using Vec = double __attribute__((vector_size(32)));

inline __attribute__((always_inline)) Vec loadVec(const double* p) {
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) void storeVec(double* p, const Vec& v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// For K channels: sum over p < slots of spectrum (newest - p) mod slots of the channel's ring
// times the partition spectrum p, four bins at a time, each partition's bins loaded once for all
// K channels; in the chunked layout the partitions of four bins follow one another.
template <std::size_t K>
inline __attribute__((always_inline)) void sumProductsOf(const FirPartitions& parts, const double* const* rings,
                                                          std::size_t newest, double* const* outRe,
                                                          double* const* outIm) {
    const std::size_t slots = parts.count - 1;
    const std::size_t chunks = parts.stride / 4;
    for (std::size_t c = 0; c < chunks; ++c) {
        Vec accRe[K] = {};
        Vec accIm[K] = {};
        const double* h = parts.spectra.data() + c * slots * 8;
        const double* x[K];
        for (std::size_t l = 0; l < K; ++l) x[l] = rings[l] + c * slots * 8;
        std::size_t slot = newest;
        for (std::size_t p = 0; p < slots; ++p) {
            const Vec wr = loadVec(h + p * 8);
            const Vec wi = loadVec(h + p * 8 + 4);
            for (std::size_t l = 0; l < K; ++l) {
                const Vec xr = loadVec(x[l] + slot * 8);
                const Vec xi = loadVec(x[l] + slot * 8 + 4);
                // One multiply-add per product: acc + xr wr - xi wi as two steps, not three.
                accRe[l] += xr * wr;
                accRe[l] -= xi * wi;
                accIm[l] += xr * wi;
                accIm[l] += xi * wr;
            }
            slot = slot == 0 ? slots - 1 : slot - 1;
        }
        for (std::size_t l = 0; l < K; ++l) {
            storeVec(outRe[l] + 4 * c, accRe[l]);
            storeVec(outIm[l] + 4 * c, accIm[l]);
        }
    }
}

inline __attribute__((always_inline)) void sumProductsLanes(const FirPartitions& parts, const double* const* rings, std::size_t lanes,
                                                           std::size_t newest, double* const* outRe,
                                                           double* const* outIm) {
    if (lanes == 4) {
        sumProductsOf<4>(parts, rings, newest, outRe, outIm);
    } else if (lanes == 3) {
        sumProductsOf<3>(parts, rings, newest, outRe, outIm);
    } else if (lanes == 2) {
        sumProductsOf<2>(parts, rings, newest, outRe, outIm);
    } else {
        sumProductsOf<1>(parts, rings, newest, outRe, outIm);
    }
}

// Compiled for AVX2+FMA and for SSE2; the tap sum's path chooses, as for the transforms.
__attribute__((target("avx2,fma"))) void sumProductsAvx2(const FirPartitions& parts, const double* const* rings,
                                                         std::size_t lanes,
                                                         std::size_t newest, double* const* outRe,
                                                         double* const* outIm) {
    sumProductsLanes(parts, rings, lanes, newest, outRe, outIm);
}

void sumProductsSse2(const FirPartitions& parts, const double* const* rings, std::size_t lanes, std::size_t newest, double* const* outRe, double* const* outIm) {
    sumProductsLanes(parts, rings, lanes, newest, outRe, outIm);
}

void sumProducts(const FirPartitions& parts, const double* const* rings, std::size_t lanes, std::size_t newest, double* const* outRe, double* const* outIm) {
    if (tapSumPath() == TapSumPath::avx2Fma) {
        sumProductsAvx2(parts, rings, lanes, newest, outRe, outIm);
    } else {
        sumProductsSse2(parts, rings, lanes, newest, outRe, outIm);
    }
}

// Frames complete (the lanes move in step): each frame's spectrum joins its ring and, for the
// channels whose last P frames were clean, the tails of the next frame's outputs are computed.
// The transforms take the lanes' signals side by side, one per vector lane.
void endFrames(const FirLaneTaps& shared, const FirLane* lane, std::size_t lanes) {
    const FirPartitions& parts = *shared.parts;
    constexpr std::size_t kLanes = RealFft::kSignals;
    static_assert(kLanes == kMaxTapSumLanes, "one transform lane per tap-sum lane");
    const std::size_t B = parts.length;
    const std::size_t N = 2 * B;
    const std::size_t bins = parts.fft.bins();
    const std::size_t stride = parts.stride;
    const std::size_t slots = parts.count - 1;
    std::vector<double>& work = workSpace(kLanes * N + 2 * kLanes * bins + 2 * kLanes * stride + parts.fft.workSize());
    double* frames = work.data();
    double* spectraRe = frames + kLanes * N;
    double* spectraIm = spectraRe + kLanes * bins;
    double* sums = spectraIm + kLanes * bins;
    double* transform = sums + 2 * kLanes * stride;
    const std::uint32_t taps = shared.count;
    // The last 2B inputs in time order, in two runs of the delay line.
    const std::size_t start = (*lane[0].writePosition + taps - N) % taps;
    const std::size_t newest = (lane[0].state->ringSlot + 1) % slots;
    std::fill_n(frames, kLanes * N, 0.0);
    const std::size_t first = std::min<std::size_t>(N, taps - start);
    for (std::size_t l = 0; l < lanes; ++l) {
        const double* line = lane[l].delayLine;
        for (std::size_t t = 0; t < first; ++t) frames[kLanes * t + l] = line[start + t];
        for (std::size_t t = first; t < N; ++t) frames[kLanes * t + l] = line[t - first];
        // The older frame as it was clipped when it ended, the newer as it is clipped now.
        FirPartitionState& s = *lane[l].state;
        clipValues(frames + l, kLanes, B, s.lastClip);
        s.maximaSlot = (s.maximaSlot + 1) % parts.count;
        clipFrame(s, frames + kLanes * B + l, kLanes, static_cast<std::uint32_t>(B));
        clipValues(frames + kLanes * B + l, kLanes, B, s.lastClip);
    }
    parts.fft.forward(frames, spectraRe, spectraIm, transform);
    const double* rings[kLanes];
    double* sumRe[kLanes];
    double* sumIm[kLanes];
    std::size_t ready[kLanes];
    std::size_t count = 0;
    for (std::size_t l = 0; l < lanes; ++l) {
        FirPartitionState& s = *lane[l].state;
        storeSpectrum(s.ring.data(), slots, newest, spectraRe + l, bins);
        s.ringSlot = static_cast<std::uint32_t>(newest);
        s.frameMax = 0.0;
        s.position = 0;
        ++s.frames;
        forgetExcess(s, taps, static_cast<std::uint32_t>(B));
        s.tailReady = levelsEven(s.frameMaxima, parts.inputLimit);
        if (s.tailReady) {
            rings[count] = s.ring.data();
            sumRe[count] = sums + 2 * stride * count;
            sumIm[count] = sumRe[count] + stride;
            ready[count] = l;
            ++count;
        }
    }
    if (count == 0) {
        return;
    }
    // Partition p meets the spectrum p - 1 frames older than the newest.
    sumProducts(parts, rings, count, newest, sumRe, sumIm);
    std::fill_n(spectraRe, 2 * kLanes * bins, 0.0);
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t k = 0; k < bins; ++k) {
            spectraRe[kLanes * k + r] = sumRe[r][k];
            spectraIm[kLanes * k + r] = sumIm[r][k];
        }
    }
    parts.fft.inverse(spectraRe, spectraIm, frames, transform);
    for (std::size_t r = 0; r < count; ++r) {
        FirPartitionState& s = *lane[ready[r]].state;
        for (std::size_t t = 0; t < B; ++t) s.tail[t] = frames[kLanes * (B + t) + r];
        if (!s.excess.empty()) addExcess(s, shared.reversedTaps, taps, static_cast<std::uint32_t>(B));
    }
}

}  // namespace

void filterPartitioned(const FirLaneTaps& shared, const FirLane* lane, std::size_t lanes, const double* const* x,
                       double* const* y, std::size_t n) {
    const FirPartitions& parts = *shared.parts;
    const std::uint32_t B = parts.length;
    const std::uint32_t taps = shared.count;
    std::size_t done = 0;
    while (done < n) {
        const std::uint32_t position = lane[0].state->position;
        const std::size_t run = std::min<std::size_t>(n - done, B - position);
        const std::uint32_t newest = *lane[0].writePosition;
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
            const FirLane& f = lane[l];
            FirPartitionState& s = *f.state;
            const double* in = x[l] + done;
            s.frameMax = largestWithin(in, run, s.frameMax, parts.inputLimit);
            // Inputs are stored before the sums run: the output rows may be the input rows.
            if (s.tailReady) {
                storeCircular(f.delayLine, taps, newest, in, run);
                headLines[heads] = s.headDelay.get();
                headIn[heads] = in;
                headOut[heads] = y[l] + done;
                tails[heads] = s.tail.data() + position;
                ++heads;
            } else {
                std::copy_n(in, run, s.headDelay.get() + position);
                lines[directs] = f.delayLine;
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
            firTapSumLanes(shared.reversedTaps, lines, directs, taps, newest, directIn, directOut, run);
        }
        const auto next = static_cast<std::uint32_t>((newest + run) % taps);
        for (std::size_t l = 0; l < lanes; ++l) {
            *lane[l].writePosition = next;
            lane[l].state->position = static_cast<std::uint32_t>(position + run);
        }
        if (position + run == B) {
            endFrames(shared, lane, lanes);
        }
        done += run;
    }
}

}  // namespace Filtering

#pragma once

// The tap sum written once for both instruction paths; each path's source file instantiates it with
// its own vector operations (V) and its own compiler flags. Everything here has internal linkage, so
// no copy compiled for one path can stand in for the other's at link time.

#include <cstddef>
#include <cstdint>

namespace Filtering {
namespace {

// V supplies: Vec; kWidth (doubles per vector); zero, load (aligned), loadu, set1, add, mul,
// madd(a, b, acc) = a * b + acc, newestMask(lane) (all ones in that lane only), blend(old, x, mask)
// (x where mask is set) and sum (the lanes added from the lowest up).
//
// With the coefficients stored reversed, both runs of the delay line are forward dot products:
// slots 0 .. newest against reversed[taps-1-newest ..], and slots newest+1 .. taps-1 against
// reversed[0 ..]. The vector holding the newest slot is shared by the end of the first run and the
// start of the second: its coefficients are the sum of the two runs' vectors, each zero (padding)
// where the other run's slots lie, so the sum is exact. Then both runs consist of whole vectors,
// whatever the write position. That vector is read before the newest input is stored and the input
// blended in: a vector load spanning a fresh scalar store would wait for it.
//
// Every channel has three accumulators: within a run, vector m of each group of three goes to
// accumulator m, a leftover pair to accumulators 0 and 1, a single leftover to 0; the shared vector
// starts accumulator 2. They are added as (0 + 1) + 2, then the lanes. That grouping follows
// the slot indices, the write position and the tap count alone, never an address, and is the same
// whether one channel is summed or several side by side: lanes channels of one filter design (equal
// coefficients, equal write position) share each coefficient load, each channel keeping its own
// accumulators, so side by side or alone a channel's output is the same to the last bit.

// Long filters (coefficients and delay lines together) do not fit the first-level cache. For them
// every other sample walks the line from its last slot back to the first, so that each sample starts
// on the lines the previous one touched last and finds them still cached, and the lines coming next
// are asked for ahead of the loop (for short filters the prefetches would only take load slots). A
// prefetch past either end of an array never faults and is dropped; the addresses are computed as
// integers, since pointers may not point there. The direction follows the write position alone.
constexpr std::uint32_t kLongTaps = 2048;

enum class Walk { plain, forward, backward };  // the last two with prefetches

constexpr std::size_t kAccumulators = 3;

template <class V, std::size_t K>
struct Accumulators {
    typename V::Vec acc[K][kAccumulators];
};

template <std::ptrdiff_t kStep>
inline __attribute__((always_inline)) void prefetchAhead(const double* p, int lines) {
    constexpr std::intptr_t kAhead = kStep * 128 * static_cast<std::intptr_t>(sizeof(double));
    constexpr std::intptr_t kLine = kStep * 64;
    const auto a = reinterpret_cast<std::intptr_t>(p) + kAhead;
    for (int line = 0; line < lines; ++line) {
        __builtin_prefetch(reinterpret_cast<const char*>(a + kLine * line), 0, 3);
    }
}

// Vectors m = 0 .. kCount-1 from offset i of every delay line against r, each into accumulator m.
template <class V, std::size_t K, std::size_t kCount>
inline __attribute__((always_inline)) void termsInto(Accumulators<V, K>& a, const double* const* dk, std::size_t i,
                                                     const double* r) {
    constexpr std::size_t W = V::kWidth;
    for (std::size_t m = 0; m < kCount; ++m) {
        const typename V::Vec t = V::loadu(r + i + m * W);
        for (std::size_t k = 0; k < K; ++k) a.acc[k][m] = V::madd(V::load(dk[k] + i + m * W), t, a.acc[k][m]);
    }
}

// `count` vectors of slots from `from` (a vector boundary) of every delay line against r, first to
// last or last to first.
template <class V, std::size_t K, Walk kWalk>
inline __attribute__((always_inline)) void runLanes(Accumulators<V, K>& a, double* const* d, std::size_t from,
                                                    const double* r, std::uint32_t count) {
    constexpr std::size_t W = V::kWidth;
    constexpr std::size_t A = kAccumulators;
    constexpr bool kBack = kWalk == Walk::backward;
    constexpr int kLines = static_cast<int>((A * W * sizeof(double) + 63) / 64);
    const double* dk[K];
    for (std::size_t k = 0; k < K; ++k) dk[k] = d[k] + from;
    std::size_t i = kBack ? W * count : 0;
    for (; count >= A; count -= A) {
        if (kBack) i -= A * W;
        if (kWalk != Walk::plain) {
            constexpr std::ptrdiff_t kStep = kBack ? -1 : 1;
            prefetchAhead<kStep>(r + i, kLines);
            for (std::size_t k = 0; k < K; ++k) prefetchAhead<kStep>(dk[k] + i, kLines);
        }
        termsInto<V, K, A>(a, dk, i, r);
        if (!kBack) i += A * W;
    }
    if (count == 2) {
        if (kBack) i -= 2 * W;
        termsInto<V, K, 2>(a, dk, i, r);
    } else if (count == 1) {
        if (kBack) i -= W;
        termsInto<V, K, 1>(a, dk, i, r);
    }
}

// Stores x[k] into slot p of delay line k and writes its tap sum to out[k], for K channels of one design.
template <class V, std::size_t K, Walk kWalk>
inline __attribute__((always_inline)) void sumWalk(const double* r, double* const* d, std::uint32_t n,
                                                   std::uint32_t p, const double* x, double* out) {
    constexpr std::uint32_t W = V::kWidth;
    const std::uint32_t base = p & ~(W - 1);
    const std::uint32_t end = (n + W - 1) & ~(W - 1);
    const std::uint32_t lane = p & (W - 1);
    const typename V::Vec newest = V::newestMask(lane);
    typename V::Vec slots[K];
    for (std::size_t k = 0; k < K; ++k) slots[k] = V::blend(V::load(d[k] + base), V::set1(x[k]), newest);
    for (std::size_t k = 0; k < K; ++k) d[k][p] = x[k];
    const typename V::Vec shared = V::add(V::loadu(r + (n - 1 - lane)), V::loadu(r - lane - 1));
    Accumulators<V, K> a;
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t m = 0; m + 1 < kAccumulators; ++m) a.acc[k][m] = V::zero();
        a.acc[k][kAccumulators - 1] = V::mul(slots[k], shared);
    }
    const std::uint32_t firstCount = base / W;
    const std::uint32_t secondCount = (end - base - W) / W;
    if (kWalk == Walk::backward) {
        runLanes<V, K, kWalk>(a, d, base + W, r + (W - 1 - lane), secondCount);
        runLanes<V, K, kWalk>(a, d, 0, r + (n - 1 - p), firstCount);
    } else {
        runLanes<V, K, kWalk>(a, d, 0, r + (n - 1 - p), firstCount);
        runLanes<V, K, kWalk>(a, d, base + W, r + (W - 1 - lane), secondCount);
    }
    for (std::size_t k = 0; k < K; ++k) {
        out[k] = V::sum(V::add(V::add(a.acc[k][0], a.acc[k][1]), a.acc[k][2]));
    }
}

template <class V, std::size_t K>
inline __attribute__((always_inline)) void sumOne(const double* r, double* const* d, std::uint32_t n, std::uint32_t p,
                                                  const double* x, double* out) {
    if (n < kLongTaps) {
        sumWalk<V, K, Walk::plain>(r, d, n, p, x, out);
    } else if ((p & 1u) != 0) {
        sumWalk<V, K, Walk::backward>(r, d, n, p, x, out);
    } else {
        sumWalk<V, K, Walk::forward>(r, d, n, p, x, out);
    }
}

// `samples` samples of K channels of one design, starting at write position p: sample i of channel k
// is read from x[k][i] (before y[k][i] is written; the rows may be the same).
template <class V, std::size_t K>
void sumBlock(const double* r, double* const* d, std::uint32_t n, std::uint32_t p, const double* const* x,
              double* const* y, std::size_t samples) {
    for (std::size_t i = 0; i < samples; ++i) {
        double in[K];
        double out[K];
        for (std::size_t k = 0; k < K; ++k) in[k] = x[k][i];
        sumOne<V, K>(r, d, n, p, in, out);
        for (std::size_t k = 0; k < K; ++k) y[k][i] = out[k];
        p = p + 1 < n ? p + 1 : 0;
    }
}

// The two entry points of a path, as fir_tap_sum.hpp describes them.
template <class V>
inline __attribute__((always_inline)) double tapSumOf(const double* r, double* d, std::uint32_t n, std::uint32_t p,
                                                      double x) {
    double out[1];
    sumOne<V, 1>(r, &d, n, p, &x, out);
    return out[0];
}

template <class V>
inline __attribute__((always_inline)) void tapSumLanesOf(const double* r, double* const* d, std::size_t lanes,
                                                         std::uint32_t n, std::uint32_t p, const double* const* x,
                                                         double* const* y, std::size_t samples) {
    if (lanes == 4) {
        sumBlock<V, 4>(r, d, n, p, x, y, samples);
    } else if (lanes == 3) {
        sumBlock<V, 3>(r, d, n, p, x, y, samples);
    } else if (lanes == 2) {
        sumBlock<V, 2>(r, d, n, p, x, y, samples);
    } else {
        sumBlock<V, 1>(r, d, n, p, x, y, samples);
    }
}

}  // namespace
}  // namespace Filtering

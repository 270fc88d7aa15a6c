


#include "core/filtering/fir_tap_sum.hpp"

#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Filtering {

namespace {

// With the coefficients stored reversed, both runs of the delay line are forward dot products:
// slots 0 .. newest against reversed[taps-1-newest ..], and slots newest+1 .. taps-1 against
// reversed[0 ..]. The vector holding the newest slot is shared by the end of the first run and the
// start of the second: its coefficients are the sum of the two runs' vectors, each zero (padding)
// where the other run's slots lie, so the sum is exact. Then both runs consist of whole vectors: no
// slots are taken one by one at either end of a run, whatever the write position. Lanes
// are grouped by slot index (the delay line is 32-byte aligned), never by address, so equal filters
// fed equal input add their terms in the same order. That vector is read before the newest input is
// stored and the input blended in: a vector load spanning a fresh scalar store would wait for it.

// Long filters (coefficients and delay line together) do not fit the first-level cache. For them
// every other sample walks the line from its last slot back to the first, so that each sample starts
// on the lines the previous one touched last and finds them still cached, and the lines coming next
// are asked for ahead of the loop (for short filters the prefetches would only take load slots). A
// prefetch past either end of an array never faults and is dropped; the addresses are computed as
// integers, since pointers may not point there. The direction follows the write position alone.
constexpr std::uint32_t kLongTaps = 2048;

enum class Walk { plain, forward, backward };  // the last two with prefetches

template <std::ptrdiff_t kStep>
inline __attribute__((always_inline)) void prefetchNext(const double* delay, const double* reversed, int lines) {
    constexpr std::intptr_t kAhead = kStep * 128 * static_cast<std::intptr_t>(sizeof(double));
    constexpr std::intptr_t kLine = kStep * 64;
    const auto d = reinterpret_cast<std::intptr_t>(delay) + kAhead;
    const auto r = reinterpret_cast<std::intptr_t>(reversed) + kAhead;
    for (int line = 0; line < lines; ++line) {
        __builtin_prefetch(reinterpret_cast<const char*>(d + kLine * line), 0, 3);
        __builtin_prefetch(reinterpret_cast<const char*>(r + kLine * line), 0, 3);
    }
}


struct Sse2Lanes {
    __m128d acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7;
};

inline __m128d pairTerm(const double* d, const double* r) {
    return _mm_mul_pd(_mm_load_pd(d), _mm_loadu_pd(r));
}

// `count` pairs of slots from d (16-byte aligned) against r, first to last or last to first.
template <Walk kWalk>
inline void runSse2(Sse2Lanes& lanes, const double* d, const double* r, std::uint32_t count) {
    constexpr bool kBack = kWalk == Walk::backward;
    constexpr std::ptrdiff_t kStep = kBack ? -1 : 1;
    if (kBack) d += 2 * count, r += 2 * count;
    // Eight chains: two additions can start per cycle, each waiting four cycles for its sum.
    for (; count >= 8; count -= 8) {
        if (kBack) d -= 16, r -= 16;
        if (kWalk != Walk::plain) prefetchNext<kStep>(d, r, 2);
        lanes.acc0 = _mm_add_pd(lanes.acc0, pairTerm(d, r));
        lanes.acc1 = _mm_add_pd(lanes.acc1, pairTerm(d + 2, r + 2));
        lanes.acc2 = _mm_add_pd(lanes.acc2, pairTerm(d + 4, r + 4));
        lanes.acc3 = _mm_add_pd(lanes.acc3, pairTerm(d + 6, r + 6));
        lanes.acc4 = _mm_add_pd(lanes.acc4, pairTerm(d + 8, r + 8));
        lanes.acc5 = _mm_add_pd(lanes.acc5, pairTerm(d + 10, r + 10));
        lanes.acc6 = _mm_add_pd(lanes.acc6, pairTerm(d + 12, r + 12));
        lanes.acc7 = _mm_add_pd(lanes.acc7, pairTerm(d + 14, r + 14));
        if (!kBack) d += 16, r += 16;
    }
    // What is left goes to distinct chains too.
    if ((count & 4u) != 0) {
        if (kBack) d -= 8, r -= 8;
        lanes.acc0 = _mm_add_pd(lanes.acc0, pairTerm(d, r));
        lanes.acc1 = _mm_add_pd(lanes.acc1, pairTerm(d + 2, r + 2));
        lanes.acc2 = _mm_add_pd(lanes.acc2, pairTerm(d + 4, r + 4));
        lanes.acc3 = _mm_add_pd(lanes.acc3, pairTerm(d + 6, r + 6));
        if (!kBack) d += 8, r += 8;
    }
    if ((count & 2u) != 0) {
        if (kBack) d -= 4, r -= 4;
        lanes.acc4 = _mm_add_pd(lanes.acc4, pairTerm(d, r));
        lanes.acc5 = _mm_add_pd(lanes.acc5, pairTerm(d + 2, r + 2));
        if (!kBack) d += 4, r += 4;
    }
    if ((count & 1u) != 0) {
        if (kBack) d -= 2, r -= 2;
        lanes.acc6 = _mm_add_pd(lanes.acc6, pairTerm(d, r));
    }
}

template <Walk kWalk>
double sumSse2(const double* r, double* d, std::uint32_t n, std::uint32_t p, double x) {
    const std::uint32_t base = p & ~1u;
    const std::uint32_t end = (n + 1) & ~1u;
    const std::uint32_t lane = p & 1u;
    const __m128d newest = _mm_castsi128_pd(
        _mm_set_epi64x(-static_cast<long long>(lane), static_cast<long long>(lane) - 1));
    const __m128d slots = _mm_or_pd(_mm_and_pd(newest, _mm_set1_pd(x)), _mm_andnot_pd(newest, _mm_load_pd(d + base)));
    d[p] = x;
    const __m128d shared = _mm_add_pd(_mm_loadu_pd(r + (n - 1 - lane)), _mm_loadu_pd(r - lane - 1));
    const __m128d zero = _mm_setzero_pd();
    Sse2Lanes lanes{zero, zero, zero, zero, zero, zero, zero, _mm_mul_pd(slots, shared)};
    if (kWalk == Walk::backward) {
        runSse2<kWalk>(lanes, d + base + 2, r + (1 - lane), (end - base - 2) / 2);
        runSse2<kWalk>(lanes, d, r + (n - 1 - p), base / 2);
    } else {
        runSse2<kWalk>(lanes, d, r + (n - 1 - p), base / 2);
        runSse2<kWalk>(lanes, d + base + 2, r + (1 - lane), (end - base - 2) / 2);
    }
    const __m128d sum =
        _mm_add_pd(_mm_add_pd(_mm_add_pd(lanes.acc0, lanes.acc1), _mm_add_pd(lanes.acc2, lanes.acc3)),
                   _mm_add_pd(_mm_add_pd(lanes.acc4, lanes.acc5), _mm_add_pd(lanes.acc6, lanes.acc7)));
    return _mm_cvtsd_f64(sum) + _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum));
}

double tapSumSse2(const double* r, double* d, std::uint32_t n, std::uint32_t p, double x) {
    if (n < kLongTaps) return sumSse2<Walk::plain>(r, d, n, p, x);
    return (p & 1u) != 0 ? sumSse2<Walk::backward>(r, d, n, p, x) : sumSse2<Walk::forward>(r, d, n, p, x);
}

#define WEK_AVX2_FMA __attribute__((target("avx2,fma")))
#define WEK_INLINE_AVX2_FMA __attribute__((target("avx2,fma"), always_inline)) inline

struct Avx2Lanes {
    __m256d acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7;
};

WEK_INLINE_AVX2_FMA __m256d quadTerm(const double* d, const double* r, __m256d into) {
    return _mm256_fmadd_pd(_mm256_load_pd(d), _mm256_loadu_pd(r), into);
}

// `count` quads of slots from d (32-byte aligned) against r, first to last or last to first.
template <Walk kWalk>
WEK_INLINE_AVX2_FMA void runAvx2Fma(Avx2Lanes& lanes, const double* d, const double* r, std::uint32_t count) {
    constexpr bool kBack = kWalk == Walk::backward;
    constexpr std::ptrdiff_t kStep = kBack ? -1 : 1;
    if (kBack) d += 4 * count, r += 4 * count;
    // Eight chains: two multiply-adds can start per cycle, each waiting four cycles for its sum.
    for (; count >= 8; count -= 8) {
        if (kBack) d -= 32, r -= 32;
        if (kWalk != Walk::plain) prefetchNext<kStep>(d, r, 4);
        lanes.acc0 = quadTerm(d, r, lanes.acc0);
        lanes.acc1 = quadTerm(d + 4, r + 4, lanes.acc1);
        lanes.acc2 = quadTerm(d + 8, r + 8, lanes.acc2);
        lanes.acc3 = quadTerm(d + 12, r + 12, lanes.acc3);
        lanes.acc4 = quadTerm(d + 16, r + 16, lanes.acc4);
        lanes.acc5 = quadTerm(d + 20, r + 20, lanes.acc5);
        lanes.acc6 = quadTerm(d + 24, r + 24, lanes.acc6);
        lanes.acc7 = quadTerm(d + 28, r + 28, lanes.acc7);
        if (!kBack) d += 32, r += 32;
    }
    // What is left goes to distinct chains too.
    if ((count & 4u) != 0) {
        if (kBack) d -= 16, r -= 16;
        lanes.acc0 = quadTerm(d, r, lanes.acc0);
        lanes.acc1 = quadTerm(d + 4, r + 4, lanes.acc1);
        lanes.acc2 = quadTerm(d + 8, r + 8, lanes.acc2);
        lanes.acc3 = quadTerm(d + 12, r + 12, lanes.acc3);
        if (!kBack) d += 16, r += 16;
    }
    if ((count & 2u) != 0) {
        if (kBack) d -= 8, r -= 8;
        lanes.acc4 = quadTerm(d, r, lanes.acc4);
        lanes.acc5 = quadTerm(d + 4, r + 4, lanes.acc5);
        if (!kBack) d += 8, r += 8;
    }
    if ((count & 1u) != 0) {
        if (kBack) d -= 4, r -= 4;
        lanes.acc6 = quadTerm(d, r, lanes.acc6);
    }
}

template <Walk kWalk>
WEK_INLINE_AVX2_FMA double sumAvx2Fma(const double* r, double* d, std::uint32_t n, std::uint32_t p, double x) {
    const std::uint32_t base = p & ~3u;
    const std::uint32_t end = (n + 3) & ~3u;
    const std::uint32_t lane = p & 3u;
    const __m256d newest = _mm256_castsi256_pd(
        _mm256_cmpeq_epi64(_mm256_setr_epi64x(0, 1, 2, 3), _mm256_set1_epi64x(static_cast<long long>(lane))));
    const __m256d slots = _mm256_blendv_pd(_mm256_load_pd(d + base), _mm256_set1_pd(x), newest);
    d[p] = x;
    const __m256d shared = _mm256_add_pd(_mm256_loadu_pd(r + (n - 1 - lane)), _mm256_loadu_pd(r - lane - 1));
    const __m256d zero = _mm256_setzero_pd();
    Avx2Lanes lanes{zero, zero, zero, zero, zero, zero, zero, _mm256_mul_pd(slots, shared)};
    if (kWalk == Walk::backward) {
        runAvx2Fma<kWalk>(lanes, d + base + 4, r + (3 - lane), (end - base - 4) / 4);
        runAvx2Fma<kWalk>(lanes, d, r + (n - 1 - p), base / 4);
    } else {
        runAvx2Fma<kWalk>(lanes, d, r + (n - 1 - p), base / 4);
        runAvx2Fma<kWalk>(lanes, d + base + 4, r + (3 - lane), (end - base - 4) / 4);
    }
    const __m256d quads =
        _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(lanes.acc0, lanes.acc1), _mm256_add_pd(lanes.acc2, lanes.acc3)),
                      _mm256_add_pd(_mm256_add_pd(lanes.acc4, lanes.acc5), _mm256_add_pd(lanes.acc6, lanes.acc7)));
    const __m128d pairs = _mm_add_pd(_mm256_castpd256_pd128(quads), _mm256_extractf128_pd(quads, 1));
    return _mm_cvtsd_f64(pairs) + _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs));
}

WEK_AVX2_FMA double tapSumAvx2Fma(const double* r, double* d, std::uint32_t n, std::uint32_t p, double x) {
    if (n < kLongTaps) return sumAvx2Fma<Walk::plain>(r, d, n, p, x);
    return (p & 1u) != 0 ? sumAvx2Fma<Walk::backward>(r, d, n, p, x) : sumAvx2Fma<Walk::forward>(r, d, n, p, x);
}

#undef WEK_AVX2_FMA
#undef WEK_INLINE_AVX2_FMA

using Kernel = double (*)(const double*, double*, std::uint32_t, std::uint32_t, double);

const Kernel kSse2 = &tapSumSse2;
const Kernel kAvx2Fma = &tapSumAvx2Fma;

bool hasAvx2Fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

std::atomic<Kernel>& kernel() {
    static std::atomic<Kernel> chosen{hasAvx2Fma() ? kAvx2Fma : kSse2};
    return chosen;
}

}  // namespace

double firTapSum(const double* reversedCoeffs, double* delay, std::uint32_t taps, std::uint32_t newest, double input) {
    return kernel().load(std::memory_order_relaxed)(reversedCoeffs, delay, taps, newest, input);
}

TapSumPath tapSumPath() {
    return kernel().load(std::memory_order_relaxed) == kAvx2Fma ? TapSumPath::avx2Fma : TapSumPath::sse2;
}

bool selectTapSumPath(TapSumPath path) {
    if (path == TapSumPath::avx2Fma && !hasAvx2Fma()) {
        return false;
    }
    kernel().store(path == TapSumPath::avx2Fma ? kAvx2Fma : kSse2, std::memory_order_relaxed);
    return true;
}

}  // namespace Filtering

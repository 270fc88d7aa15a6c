


#include "core/filtering/fir_tap_sum.hpp"

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Filtering {

namespace {

// With the coefficients stored reversed, both runs of the delay line are forward dot products:
// slots 0 .. newest against reversed[taps-1-newest ..], and slots newest+1 .. taps-1 against
// reversed[0 ..]. Each kernel walks a run of slots [first, last) against the coefficients starting
// at `r` (the one of slot `first`), adding into the same lane accumulators, and folds the lanes once
// at the end. Lanes are grouped by slot index (the delay line is 32-byte aligned), never by address,
// so equal filters fed equal input add their terms in the same order. The newest slot, stored by the
// caller just before, is read alone: a vector load spanning a fresh scalar store would stall on store
// forwarding at every sample.

// Long filters do not fit the first-level cache; asking for both streams' lines ahead of the loop
// keeps it fed. A prefetch past the end of an array never faults and is dropped; the addresses are
// computed as integers, since pointers may not point there.
constexpr std::uint32_t kPrefetchTaps = 2048;

inline __attribute__((always_inline)) void prefetchAhead(const double* delay, const double* reversed, int lines) {
    constexpr std::uintptr_t kAhead = 128 * sizeof(double);
    constexpr std::uintptr_t kLine = 64;
    const auto d = reinterpret_cast<std::uintptr_t>(delay) + kAhead;
    const auto r = reinterpret_cast<std::uintptr_t>(reversed) + kAhead;
    for (int line = 0; line < lines; ++line) {
        __builtin_prefetch(reinterpret_cast<const char*>(d + kLine * line), 0, 3);
        __builtin_prefetch(reinterpret_cast<const char*>(r + kLine * line), 0, 3);
    }
}

struct Sse2Lanes {
    __m128d acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7;
    double tail0, tail1;
};

inline __m128d pairTerm(const double* d, const double* r) {
    return _mm_mul_pd(_mm_load_pd(d), _mm_loadu_pd(r));
}

template <bool kPrefetch>
inline void runSse2(Sse2Lanes& lanes, const double* delay, const double* r, std::uint32_t first,
                    std::uint32_t last) {
    if (first >= last) return;
    const double* d = delay + first;
    // An odd first slot alone, so that the pairs below start on a 16-byte boundary.
    if ((first & 1u) != 0) {
        lanes.tail0 += *d++ * *r++;
        ++first;
    }
    std::uint32_t length = last - first;
    // Eight chains: two additions can start per cycle, each waiting four cycles for its sum.
    for (; length >= 16; length -= 16, d += 16, r += 16) {
        if (kPrefetch) prefetchAhead(d, r, 2);
        lanes.acc0 = _mm_add_pd(lanes.acc0, pairTerm(d, r));
        lanes.acc1 = _mm_add_pd(lanes.acc1, pairTerm(d + 2, r + 2));
        lanes.acc2 = _mm_add_pd(lanes.acc2, pairTerm(d + 4, r + 4));
        lanes.acc3 = _mm_add_pd(lanes.acc3, pairTerm(d + 6, r + 6));
        lanes.acc4 = _mm_add_pd(lanes.acc4, pairTerm(d + 8, r + 8));
        lanes.acc5 = _mm_add_pd(lanes.acc5, pairTerm(d + 10, r + 10));
        lanes.acc6 = _mm_add_pd(lanes.acc6, pairTerm(d + 12, r + 12));
        lanes.acc7 = _mm_add_pd(lanes.acc7, pairTerm(d + 14, r + 14));
    }
    // What is left goes to distinct chains too.
    if (length >= 8) {
        lanes.acc0 = _mm_add_pd(lanes.acc0, pairTerm(d, r));
        lanes.acc1 = _mm_add_pd(lanes.acc1, pairTerm(d + 2, r + 2));
        lanes.acc2 = _mm_add_pd(lanes.acc2, pairTerm(d + 4, r + 4));
        lanes.acc3 = _mm_add_pd(lanes.acc3, pairTerm(d + 6, r + 6));
        length -= 8, d += 8, r += 8;
    }
    if (length >= 4) {
        lanes.acc4 = _mm_add_pd(lanes.acc4, pairTerm(d, r));
        lanes.acc5 = _mm_add_pd(lanes.acc5, pairTerm(d + 2, r + 2));
        length -= 4, d += 4, r += 4;
    }
    if (length >= 2) {
        lanes.acc6 = _mm_add_pd(lanes.acc6, pairTerm(d, r));
        length -= 2, d += 2, r += 2;
    }
    if (length != 0) lanes.tail1 += *d * *r;
}

double tapSumSse2(const double* r, const double* d, std::uint32_t n, std::uint32_t p) {
    const __m128d zero = _mm_setzero_pd();
    Sse2Lanes lanes{zero, zero, zero, zero, zero, zero, zero, zero, d[p] * r[n - 1], 0.0};
    if (n >= kPrefetchTaps) {
        runSse2<true>(lanes, d, r + (n - 1 - p), 0, p);
        runSse2<true>(lanes, d, r, p + 1, n);
    } else {
        runSse2<false>(lanes, d, r + (n - 1 - p), 0, p);
        runSse2<false>(lanes, d, r, p + 1, n);
    }
    const __m128d sum =
        _mm_add_pd(_mm_add_pd(_mm_add_pd(lanes.acc0, lanes.acc1), _mm_add_pd(lanes.acc2, lanes.acc3)),
                   _mm_add_pd(_mm_add_pd(lanes.acc4, lanes.acc5), _mm_add_pd(lanes.acc6, lanes.acc7)));
    return _mm_cvtsd_f64(sum) + _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum)) + (lanes.tail0 + lanes.tail1);
}

#define WEK_AVX2_FMA __attribute__((target("avx2,fma")))
#define WEK_INLINE_AVX2_FMA __attribute__((target("avx2,fma"), always_inline)) inline

struct Avx2Lanes {
    __m256d acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7;
    __m128d pair0, pair1;
};

WEK_INLINE_AVX2_FMA __m256d quadTerm(const double* d, const double* r, __m256d into) {
    return _mm256_fmadd_pd(_mm256_load_pd(d), _mm256_loadu_pd(r), into);
}

WEK_INLINE_AVX2_FMA __m128d pairTerm(const double* d, const double* r, __m128d into) {
    return _mm_fmadd_pd(_mm_load_pd(d), _mm_loadu_pd(r), into);
}

// One slot, in the low lane of a pair chain.
WEK_INLINE_AVX2_FMA __m128d slotTerm(const double* d, const double* r, __m128d into) {
    return _mm_fmadd_sd(_mm_load_sd(d), _mm_load_sd(r), into);
}

template <bool kPrefetch>
WEK_INLINE_AVX2_FMA void runAvx2Fma(Avx2Lanes& lanes, const double* delay, const double* r, std::uint32_t first,
                                    std::uint32_t last) {
    if (first >= last) return;
    const double* d = delay + first;
    // Slots taken alone or as a pair up to a multiple of four, so that the quads below start on a
    // 32-byte boundary of the delay line.
    if ((first & 1u) != 0 && first < last) {
        lanes.pair1 = slotTerm(d++, r++, lanes.pair1);
        ++first;
    }
    if ((first & 2u) != 0 && last - first >= 2) {
        lanes.pair0 = pairTerm(d, r, lanes.pair0);
        d += 2, r += 2, first += 2;
    }
    std::uint32_t length = last - first;
    // Eight chains: two multiply-adds can start per cycle, each waiting four cycles for its sum.
    for (; length >= 32; length -= 32, d += 32, r += 32) {
        if (kPrefetch) prefetchAhead(d, r, 4);
        lanes.acc0 = quadTerm(d, r, lanes.acc0);
        lanes.acc1 = quadTerm(d + 4, r + 4, lanes.acc1);
        lanes.acc2 = quadTerm(d + 8, r + 8, lanes.acc2);
        lanes.acc3 = quadTerm(d + 12, r + 12, lanes.acc3);
        lanes.acc4 = quadTerm(d + 16, r + 16, lanes.acc4);
        lanes.acc5 = quadTerm(d + 20, r + 20, lanes.acc5);
        lanes.acc6 = quadTerm(d + 24, r + 24, lanes.acc6);
        lanes.acc7 = quadTerm(d + 28, r + 28, lanes.acc7);
    }
    // What is left goes to distinct chains too.
    if (length >= 16) {
        lanes.acc0 = quadTerm(d, r, lanes.acc0);
        lanes.acc1 = quadTerm(d + 4, r + 4, lanes.acc1);
        lanes.acc2 = quadTerm(d + 8, r + 8, lanes.acc2);
        lanes.acc3 = quadTerm(d + 12, r + 12, lanes.acc3);
        length -= 16, d += 16, r += 16;
    }
    if (length >= 8) {
        lanes.acc4 = quadTerm(d, r, lanes.acc4);
        lanes.acc5 = quadTerm(d + 4, r + 4, lanes.acc5);
        length -= 8, d += 8, r += 8;
    }
    if (length >= 4) {
        lanes.acc6 = quadTerm(d, r, lanes.acc6);
        length -= 4, d += 4, r += 4;
    }
    if (length >= 2) {
        lanes.pair0 = pairTerm(d, r, lanes.pair0);
        length -= 2, d += 2, r += 2;
    }
    if (length != 0) lanes.pair1 = slotTerm(d, r, lanes.pair1);
}

WEK_AVX2_FMA double tapSumAvx2Fma(const double* r, const double* d, std::uint32_t n, std::uint32_t p) {
    const __m256d zero = _mm256_setzero_pd();
    Avx2Lanes lanes{zero, zero, zero, zero, zero, zero, zero, zero, _mm_setzero_pd(), _mm_set_sd(d[p] * r[n - 1])};
    if (n >= kPrefetchTaps) {
        runAvx2Fma<true>(lanes, d, r + (n - 1 - p), 0, p);
        runAvx2Fma<true>(lanes, d, r, p + 1, n);
    } else {
        runAvx2Fma<false>(lanes, d, r + (n - 1 - p), 0, p);
        runAvx2Fma<false>(lanes, d, r, p + 1, n);
    }
    const __m256d quads =
        _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(lanes.acc0, lanes.acc1), _mm256_add_pd(lanes.acc2, lanes.acc3)),
                      _mm256_add_pd(_mm256_add_pd(lanes.acc4, lanes.acc5), _mm256_add_pd(lanes.acc6, lanes.acc7)));
    const __m128d pairs = _mm_add_pd(_mm_add_pd(_mm256_castpd256_pd128(quads), _mm256_extractf128_pd(quads, 1)),
                                     _mm_add_pd(lanes.pair0, lanes.pair1));
    return _mm_cvtsd_f64(pairs) + _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs));
}

#undef WEK_AVX2_FMA
#undef WEK_INLINE_AVX2_FMA

using Kernel = double (*)(const double*, const double*, std::uint32_t, std::uint32_t);

bool hasAvx2Fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

std::atomic<Kernel>& kernel() {
    static std::atomic<Kernel> chosen{hasAvx2Fma() ? &tapSumAvx2Fma : &tapSumSse2};
    return chosen;
}

}  // namespace

double firTapSum(const double* reversedCoeffs, const double* delay, std::uint32_t taps, std::uint32_t newest) {
    return kernel().load(std::memory_order_relaxed)(reversedCoeffs, delay, taps, newest);
}

TapSumPath tapSumPath() {
    return kernel().load(std::memory_order_relaxed) == &tapSumAvx2Fma ? TapSumPath::avx2Fma : TapSumPath::sse2;
}

bool selectTapSumPath(TapSumPath path) {
    if (path == TapSumPath::avx2Fma && !hasAvx2Fma()) {
        return false;
    }
    kernel().store(path == TapSumPath::avx2Fma ? &tapSumAvx2Fma : &tapSumSse2, std::memory_order_relaxed);
    return true;
}

}  // namespace Filtering

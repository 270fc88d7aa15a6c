#include "core/filtering/fir_tap_sum.hpp"

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Filtering {

namespace {

// Each kernel adds sum over k < length of c[k] * end[-1-k] (coefficients forward, delay slots backward
// from just below end) for both runs into the same lane accumulators, and folds the lanes once at the
// end. The loops step pointers, not indices, to keep the loop bodies to loads and arithmetic. The
// newest slot, stored by the caller just before, is read alone: a vector load spanning a fresh scalar
// store would stall on store forwarding at every sample.

// Long filters do not fit the first-level cache; asking for both streams' lines ahead of the loop
// keeps it fed. A prefetch past either end of an array never faults and is dropped; the addresses
// are computed as integers, since pointers may not point there.
inline void prefetchAhead(const double* coeffs, const double* end, int lines) {
    constexpr std::uintptr_t kAhead = 96 * sizeof(double);
    constexpr std::uintptr_t kLine = 64;
    const auto forward = reinterpret_cast<std::uintptr_t>(coeffs) + kAhead;
    const auto backward = reinterpret_cast<std::uintptr_t>(end) - kAhead;
    for (int line = 0; line < lines; ++line) {
        _mm_prefetch(reinterpret_cast<const char*>(forward + kLine * line), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(backward - kLine * line), _MM_HINT_T0);
    }
}

struct Sse2Lanes {
    __m128d acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7;
    double tail;
};

// Slots end[-2], end[-1] loaded as one pair and swapped so that lane order follows the coefficients.
inline __m128d pairTerm(const double* coeffs, const double* end) {
    const __m128d slots = _mm_loadu_pd(end - 2);
    return _mm_mul_pd(_mm_loadu_pd(coeffs), _mm_shuffle_pd(slots, slots, 1));
}

inline void runSse2(Sse2Lanes& lanes, const double* coeffs, const double* end, std::uint32_t length) {
    const double* const stop = coeffs + length;
    // One delay slot alone when needed, so that the pairs below start on a 16-byte boundary and
    // no load of the delay line straddles two cache lines.
    if (coeffs < stop && (reinterpret_cast<std::uintptr_t>(end) & 15u) != 0) lanes.tail += *coeffs++ * *--end;
    // Eight chains: two additions can start per cycle, each waiting four cycles for its sum.
    for (; stop - coeffs >= 16; coeffs += 16, end -= 16) {
        prefetchAhead(coeffs, end, 2);
        lanes.acc0 = _mm_add_pd(lanes.acc0, pairTerm(coeffs, end));
        lanes.acc1 = _mm_add_pd(lanes.acc1, pairTerm(coeffs + 2, end - 2));
        lanes.acc2 = _mm_add_pd(lanes.acc2, pairTerm(coeffs + 4, end - 4));
        lanes.acc3 = _mm_add_pd(lanes.acc3, pairTerm(coeffs + 6, end - 6));
        lanes.acc4 = _mm_add_pd(lanes.acc4, pairTerm(coeffs + 8, end - 8));
        lanes.acc5 = _mm_add_pd(lanes.acc5, pairTerm(coeffs + 10, end - 10));
        lanes.acc6 = _mm_add_pd(lanes.acc6, pairTerm(coeffs + 12, end - 12));
        lanes.acc7 = _mm_add_pd(lanes.acc7, pairTerm(coeffs + 14, end - 14));
    }
    for (; stop - coeffs >= 8; coeffs += 8, end -= 8) {
        lanes.acc0 = _mm_add_pd(lanes.acc0, pairTerm(coeffs, end));
        lanes.acc1 = _mm_add_pd(lanes.acc1, pairTerm(coeffs + 2, end - 2));
        lanes.acc2 = _mm_add_pd(lanes.acc2, pairTerm(coeffs + 4, end - 4));
        lanes.acc3 = _mm_add_pd(lanes.acc3, pairTerm(coeffs + 6, end - 6));
    }
    for (; stop - coeffs >= 2; coeffs += 2, end -= 2) lanes.acc0 = _mm_add_pd(lanes.acc0, pairTerm(coeffs, end));
    if (coeffs < stop) lanes.tail += *coeffs * end[-1];
}

double tapSumSse2(const double* c, const double* d, std::uint32_t n, std::uint32_t p) {
    const __m128d zero = _mm_setzero_pd();
    Sse2Lanes lanes{zero, zero, zero, zero, zero, zero, zero, zero, c[0] * d[p]};
    runSse2(lanes, c + 1, d + p, p);
    runSse2(lanes, c + p + 1, d + n, n - 1 - p);
    const __m128d sum =
        _mm_add_pd(_mm_add_pd(_mm_add_pd(lanes.acc0, lanes.acc1), _mm_add_pd(lanes.acc2, lanes.acc3)),
                   _mm_add_pd(_mm_add_pd(lanes.acc4, lanes.acc5), _mm_add_pd(lanes.acc6, lanes.acc7)));
    return _mm_cvtsd_f64(sum) + _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum)) + lanes.tail;
}

#define WEK_AVX2_FMA __attribute__((target("avx2,fma")))
#define WEK_INLINE_AVX2_FMA __attribute__((target("avx2,fma"), always_inline)) inline

struct Avx2Lanes {
    __m256d acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7;
    __m128d pair;
    double tail;
};

// Slots end[-4] .. end[-1] loaded as one quad and reversed so that lane order follows the coefficients.
WEK_INLINE_AVX2_FMA __m256d quadTerm(const double* coeffs, const double* end, __m256d into) {
    const __m256d slots = _mm256_permute4x64_pd(_mm256_loadu_pd(end - 4), 0x1B);
    return _mm256_fmadd_pd(_mm256_loadu_pd(coeffs), slots, into);
}

WEK_INLINE_AVX2_FMA void runAvx2Fma(Avx2Lanes& lanes, const double* coeffs, const double* end, std::uint32_t length) {
    const double* const stop = coeffs + length;
    // Delay slots taken one by one until the quads below start on a 32-byte boundary, so that no
    // load of the delay line straddles two cache lines.
    while (coeffs < stop && (reinterpret_cast<std::uintptr_t>(end) & 31u) != 0) {
        lanes.tail = std::fma(*coeffs++, *--end, lanes.tail);
    }
    // Eight chains: two multiply-adds can start per cycle, each waiting four cycles for its sum.
    for (; stop - coeffs >= 32; coeffs += 32, end -= 32) {
        prefetchAhead(coeffs, end, 4);
        lanes.acc0 = quadTerm(coeffs, end, lanes.acc0);
        lanes.acc1 = quadTerm(coeffs + 4, end - 4, lanes.acc1);
        lanes.acc2 = quadTerm(coeffs + 8, end - 8, lanes.acc2);
        lanes.acc3 = quadTerm(coeffs + 12, end - 12, lanes.acc3);
        lanes.acc4 = quadTerm(coeffs + 16, end - 16, lanes.acc4);
        lanes.acc5 = quadTerm(coeffs + 20, end - 20, lanes.acc5);
        lanes.acc6 = quadTerm(coeffs + 24, end - 24, lanes.acc6);
        lanes.acc7 = quadTerm(coeffs + 28, end - 28, lanes.acc7);
    }
    for (; stop - coeffs >= 16; coeffs += 16, end -= 16) {
        lanes.acc0 = quadTerm(coeffs, end, lanes.acc0);
        lanes.acc1 = quadTerm(coeffs + 4, end - 4, lanes.acc1);
        lanes.acc2 = quadTerm(coeffs + 8, end - 8, lanes.acc2);
        lanes.acc3 = quadTerm(coeffs + 12, end - 12, lanes.acc3);
    }
    for (; stop - coeffs >= 4; coeffs += 4, end -= 4) lanes.acc0 = quadTerm(coeffs, end, lanes.acc0);
    if (stop - coeffs >= 2) {
        const __m128d slots = _mm_loadu_pd(end - 2);
        lanes.pair = _mm_fmadd_pd(_mm_loadu_pd(coeffs), _mm_shuffle_pd(slots, slots, 1), lanes.pair);
        coeffs += 2;
        end -= 2;
    }
    if (coeffs < stop) lanes.tail = std::fma(*coeffs, end[-1], lanes.tail);
}

WEK_AVX2_FMA double tapSumAvx2Fma(const double* c, const double* d, std::uint32_t n, std::uint32_t p) {
    const __m256d zero = _mm256_setzero_pd();
    Avx2Lanes lanes{zero, zero, zero, zero, zero, zero, zero, zero, _mm_setzero_pd(), c[0] * d[p]};
    runAvx2Fma(lanes, c + 1, d + p, p);
    runAvx2Fma(lanes, c + p + 1, d + n, n - 1 - p);
    const __m256d quads =
        _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(lanes.acc0, lanes.acc1), _mm256_add_pd(lanes.acc2, lanes.acc3)),
                      _mm256_add_pd(_mm256_add_pd(lanes.acc4, lanes.acc5), _mm256_add_pd(lanes.acc6, lanes.acc7)));
    const __m128d pairs =
        _mm_add_pd(_mm_add_pd(_mm256_castpd256_pd128(quads), _mm256_extractf128_pd(quads, 1)), lanes.pair);
    return _mm_cvtsd_f64(pairs) + _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs)) + lanes.tail;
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

double firTapSum(const double* coeffs, const double* delay, std::uint32_t taps, std::uint32_t newest) {
    return kernel().load(std::memory_order_relaxed)(coeffs, delay, taps, newest);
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

// The SSE2 path of the tap sum: two lanes per vector, runs on any x86-64 processor.
#include <emmintrin.h>

#include "core/filtering/fir_tap_sum_kernel.hpp"
#include "core/filtering/fir_tap_sum_paths.hpp"

namespace Filtering {

namespace {

// The vector operations tapSumOf and tapSumLanesOf are instantiated with; kWidth has to equal the
// number of doubles in Vec.
struct Sse2 {
    using Vec = __m128d;
    static constexpr std::uint32_t kWidth = 2;
    static Vec zero() { return _mm_setzero_pd(); }
    // Needs a 16-byte aligned address and faults on others; loadu takes any address.
    static Vec load(const double* p) { return _mm_load_pd(p); }
    static Vec loadu(const double* p) { return _mm_loadu_pd(p); }
    static Vec set1(double x) { return _mm_set1_pd(x); }
    static Vec add(Vec a, Vec b) { return _mm_add_pd(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm_mul_pd(a, b); }
    // Rounds twice, after the multiply and after the add, so the last bits can differ from a fused
    // multiply-add.
    static Vec madd(Vec a, Vec b, Vec acc) { return _mm_add_pd(acc, _mm_mul_pd(a, b)); }
    static Vec newestMask(std::uint32_t lane) {
        // All ones in the chosen lane, zeros in the other: lane 0 gives low -1, high 0; lane 1
        // gives low 0, high -1. The lane must be 0 or 1.
        return _mm_castsi128_pd(_mm_set_epi64x(-static_cast<long long>(lane), static_cast<long long>(lane) - 1));
    }
    static Vec blend(Vec old, Vec x, Vec mask) { return _mm_or_pd(_mm_and_pd(mask, x), _mm_andnot_pd(mask, old)); }
    static double sum(Vec v) { return _mm_cvtsd_f64(v) + _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};

}  // namespace

double tap_sum_paths::sse2(const double* r, double* d, std::uint32_t n, std::uint32_t p, double x) {
    return tapSumOf<Sse2>(r, d, n, p, x);
}

void tap_sum_paths::sse2Lanes(const double* r, double* const* d, std::size_t lanes, std::uint32_t n, std::uint32_t p,
                              const double* const* x, double* const* y, std::size_t samples) {
    tapSumLanesOf<Sse2>(r, d, lanes, n, p, x, y, samples);
}

}  // namespace Filtering

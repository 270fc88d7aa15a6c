// The AVX2+FMA path of the tap sum: four lanes per vector. This file alone is compiled for AVX2
// with FMA (see CMakeLists.txt) and is only entered when the processor has both.
#include <immintrin.h>

#include "core/filtering/fir_tap_sum_kernel.hpp"
#include "core/filtering/fir_tap_sum_paths.hpp"

namespace Filtering {

namespace {

struct Avx2Fma {
    using Vec = __m256d;
    static constexpr std::uint32_t kWidth = 4;
    static Vec zero() { return _mm256_setzero_pd(); }
    static Vec load(const double* p) { return _mm256_load_pd(p); }
    static Vec loadu(const double* p) { return _mm256_loadu_pd(p); }
    static Vec set1(double x) { return _mm256_set1_pd(x); }
    static Vec add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_pd(a, b); }
    static Vec madd(Vec a, Vec b, Vec acc) { return _mm256_fmadd_pd(a, b, acc); }
    static Vec newestMask(std::uint32_t lane) {
        return _mm256_castsi256_pd(
            _mm256_cmpeq_epi64(_mm256_setr_epi64x(0, 1, 2, 3), _mm256_set1_epi64x(static_cast<long long>(lane))));
    }
    static Vec blend(Vec old, Vec x, Vec mask) { return _mm256_blendv_pd(old, x, mask); }
    static double sum(Vec v) {
        const __m128d pairs = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(pairs) + _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs));
    }
};

}  // namespace

double tap_sum_paths::avx2Fma(const double* r, double* d, std::uint32_t n, std::uint32_t p, double x) {
    return tapSumOf<Avx2Fma>(r, d, n, p, x);
}

void tap_sum_paths::avx2FmaLanes(const double* r, double* const* d, std::size_t lanes, std::uint32_t n,
                                 std::uint32_t p, const double* const* x, double* const* y, std::size_t samples) {
    tapSumLanesOf<Avx2Fma>(r, d, lanes, n, p, x, y, samples);
}

}  // namespace Filtering

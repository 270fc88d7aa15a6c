/*
 * Transforms four real signals at once between samples and half spectra, using one complex
 * transform of half the length per signal. The constructor fills the bit-reversal order and the
 * twiddle tables, after which both directions only read them. Going forward, samples are packed
 * and reordered, run through the butterfly stages and then split into the bins of the real
 * spectrum; the inverse performs the matching join first and unpacks last. Both share the same
 * stages, with a sign selecting the direction, and each call picks its instruction set from the
 * tap sum's path.
 */
#include "core/filtering/real_fft.hpp"

#include <bit>
#include <cmath>
#include <numbers>

#include "core/filtering/fir_tap_sum.hpp"

// The four-lane vectors are internal to this file; no function taking or returning one is visible
// outside it, so the note on their calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace Filtering {

namespace {

// Gives exp(-2 pi i j / n), the forward direction; the inverse conjugates it where it is used. For
// j = 1 and n = 8 the result is about (0.707, -0.707).
void unitRoot(std::size_t j, std::size_t n, double& re, double& im) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
    re = std::cos(angle);
    im = std::sin(angle);
}

using Vec = double __attribute__((vector_size(32)));

// Copying bytes instead of dereferencing a vector pointer means that p needs no 32-byte alignment.
// The index counts groups of four lanes, so i = 3 reads doubles 12 to 15.
inline __attribute__((always_inline)) Vec at(const double* p, std::size_t i) {
    Vec v;
    __builtin_memcpy(&v, p + 4 * i, sizeof v);
    return v;
}

inline __attribute__((always_inline)) void put(double* p, std::size_t i, const Vec& v) {
    __builtin_memcpy(p + 4 * i, &v, sizeof v);
}

// Radix-2 stages in place on split arrays of m points (four lanes each) in bit-reversed order; the
// first two stages are taken together, their twiddles being 1 and -i sign.
inline __attribute__((always_inline)) void stages(const RealFft& plan, double* re, double* im, double sign) {
    const std::size_t m = plan.half();
    // Each block of four points does the work of the stages with half-size 1 and 2. The step of
    // four relies on m being a multiple of 4, which the minimum length of 8 guarantees.
    for (std::size_t b = 0; b < m; b += 4) {
        const Vec t0r = at(re, b) + at(re, b + 1);
        const Vec t0i = at(im, b) + at(im, b + 1);
        const Vec t1r = at(re, b) - at(re, b + 1);
        const Vec t1i = at(im, b) - at(im, b + 1);
        const Vec t2r = at(re, b + 2) + at(re, b + 3);
        const Vec t2i = at(im, b + 2) + at(im, b + 3);
        const Vec t3r = at(re, b + 2) - at(re, b + 3);
        const Vec t3i = at(im, b + 2) - at(im, b + 3);
        const Vec ur = sign * t3i;  // -i sign times t3
        const Vec ui = -sign * t3r;
        put(re, b, t0r + t2r);
        put(im, b, t0i + t2i);
        put(re, b + 2, t0r - t2r);
        put(im, b + 2, t0i - t2i);
        put(re, b + 1, t1r + ur);
        put(im, b + 1, t1i + ui);
        put(re, b + 3, t1r - ur);
        put(im, b + 3, t1i - ui);
    }
    // The stages before h = 4 are already done above, so with m = 4 this loop does not run at all.
    for (std::size_t h = 4; h < m; h *= 2) {
        // Entries h to 2h - 1 of the tables belong to this stage, and the factor 4 skips the lane
        // copies.
        const double* wr = plan.stageRe() + 4 * h;
        const double* wi = plan.stageIm() + 4 * h;
        for (std::size_t base = 0; base < m; base += 2 * h) {
            for (std::size_t r = 0; r < h; ++r) {
                const std::size_t a = base + r;
                const std::size_t b = a + h;
                const Vec w1 = at(wr, r);
                // Only the imaginary part changes sign, so sign = -1 conjugates the twiddle and
                // turns the same butterflies into the inverse transform.
                const Vec w2 = sign * at(wi, r);
                const Vec br = at(re, b);
                const Vec bi = at(im, b);
                const Vec tr = w1 * br - w2 * bi;
                const Vec ti = w1 * bi + w2 * br;
                const Vec ar = at(re, a);
                const Vec ai = at(im, a);
                // Both inputs were loaded before either slot is overwritten, which is what allows
                // the stage to work in place.
                put(re, b, ar - tr);
                put(im, b, ai - ti);
                put(re, a, ar + tr);
                put(im, a, ai + ti);
            }
        }
    }
}

inline __attribute__((always_inline)) void forwardFour(const RealFft& plan, const double* x, double* re, double* im,
                                                       double* work) {
    const std::size_t m = plan.half();
    double* zr = work;
    double* zi = work + 4 * m;
    for (std::size_t j = 0; j < m; ++j) {
        // The stages expect bit-reversed input, so the reordering is done while packing: pair (2 *
        // from, 2 * from + 1) becomes one complex point.
        const std::size_t from = plan.reversed()[j];
        put(zr, j, at(x, 2 * from));
        put(zi, j, at(x, 2 * from + 1));
    }
    stages(plan, zr, zi, 1.0);
    // Z = E + iO, E and O the spectra of the even and odd samples: E = (Z[k] + conj Z[m-k]) / 2,
    // O = (Z[k] - conj Z[m-k]) / 2i, X[k] = E + w^k O.
    for (std::size_t k = 0; k <= m; ++k) {
        // Z repeats after m points, so bins 0 and m both read Z[0]. With join twiddles 1 and -1
        // they become the sum and the difference of the even and odd totals.
        const std::size_t a = k == m ? 0 : k;
        const std::size_t b = k == 0 ? 0 : m - k;
        const Vec er = 0.5 * (at(zr, a) + at(zr, b));
        const Vec ei = 0.5 * (at(zi, a) - at(zi, b));
        const Vec odr = 0.5 * (at(zi, a) + at(zi, b));
        const Vec odi = -0.5 * (at(zr, a) - at(zr, b));
        const Vec wr = at(plan.joinRe(), k);
        const Vec wi = at(plan.joinIm(), k);
        put(re, k, er + wr * odr - wi * odi);
        put(im, k, ei + wr * odi + wi * odr);
    }
}

inline __attribute__((always_inline)) void inverseFour(const RealFft& plan, const double* re, const double* im,
                                                       double* x, double* work) {
    // The four arrays of 4m doubles fill 16m = 8N doubles, exactly workSize(); the forward
    // direction uses only half of that.
    const std::size_t m = plan.half();
    double* sr = work;
    double* si = work + 4 * m;
    double* zr = work + 8 * m;
    double* zi = work + 12 * m;
    const Vec zero = {};
    // 2Z = 2E + i 2O with 2E = X[k] + conj X[m-k] and 2O = (X[k] - conj X[m-k]) conj(w^k).
    for (std::size_t k = 0; k < m; ++k) {
        const Vec xr = at(re, k);
        // At k = 0 the partner bin is m, so these two selections drop the imaginary parts of bins
        // 0 and N/2 whatever the caller stored there.
        const Vec xi = k == 0 ? zero : at(im, k);
        const Vec cr = at(re, m - k);
        const Vec ci = k == 0 ? zero : -at(im, m - k);
        const Vec er = xr + cr;
        const Vec ei = xi + ci;
        const Vec dr = xr - cr;
        const Vec di = xi - ci;
        const Vec wr = at(plan.joinRe(), k);
        const Vec wi = at(plan.joinIm(), k);
        const Vec odr = dr * wr + di * wi;
        const Vec odi = di * wr - dr * wi;
        // Adding i times 2O to 2E puts -odi into the real part and odr into the imaginary part.
        put(sr, k, er - odi);
        put(si, k, ei + odr);
    }
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t from = plan.reversed()[j];
        put(zr, j, at(sr, from));
        put(zi, j, at(si, from));
    }
    // The input holds 2Z and the transform over m points does not divide, which together gives the
    // factor 2m = N in the result.
    stages(plan, zr, zi, -1.0);
    for (std::size_t j = 0; j < m; ++j) {
        put(x, 2 * j, at(zr, j));
        put(x, 2 * j + 1, at(zi, j));
    }
}

// Each direction compiled twice, for AVX2+FMA and for the SSE2 baseline; the tap sum's path
// (one choice for the whole process) picks which runs.
__attribute__((target("avx2,fma"))) void forwardAvx2(const RealFft& plan, const double* x, double* re, double* im,
                                                     double* work) {
    // The shared body is forced inline so that it is compiled for this function's instruction set;
    // as a separate call it would keep the baseline code.
    forwardFour(plan, x, re, im, work);
}

void forwardSse2(const RealFft& plan, const double* x, double* re, double* im, double* work) {
    forwardFour(plan, x, re, im, work);
}

__attribute__((target("avx2,fma"))) void inverseAvx2(const RealFft& plan, const double* re, const double* im,
                                                     double* x, double* work) {
    inverseFour(plan, re, im, x, work);
}

void inverseSse2(const RealFft& plan, const double* re, const double* im, double* x, double* work) {
    inverseFour(plan, re, im, x, work);
}

}  // namespace

// The length must be a power of two, which is not checked here: the count of trailing zeros equals
// the number of address bits only then. For n = 16, half_ is 8 and levels is 3.
RealFft::RealFft(std::size_t n) : n_(n), half_(n / 2) {
    const int levels = std::countr_zero(half_);
    reversed_.resize(half_);
    for (std::size_t i = 0; i < half_; ++i) {
        std::uint32_t r = 0;
        // Bit b moves to position levels - 1 - b; with three levels index 1 (001) becomes 4 (100)
        // and 3 (011) becomes 6 (110).
        for (int b = 0; b < levels; ++b) r |= ((static_cast<std::uint32_t>(i) >> b) & 1u) << (levels - 1 - b);
        reversed_[i] = r;
    }
    // Entry i of a table, held once per lane.
    const auto store = [](std::vector<double>& table, std::size_t i, double value) {
        for (std::size_t l = 0; l < kSignals; ++l) table[kSignals * i + l] = value;
    };
    double re = 0.0;
    double im = 0.0;
    stageRe_.assign(kSignals * half_, 0.0);
    stageIm_.assign(kSignals * half_, 0.0);
    // Stage h starts at entry h, so the stages fill entries 1 to half_ - 1 without gaps and entry
    // 0 stays zero.
    for (std::size_t h = 1; h < half_; h *= 2) {
        for (std::size_t r = 0; r < h; ++r) {
            unitRoot(r, 2 * h, re, im);
            store(stageRe_, h + r, re);
            store(stageIm_, h + r, im);
        }
    }
    joinRe_.assign(kSignals * (half_ + 1), 0.0);
    joinIm_.assign(kSignals * (half_ + 1), 0.0);
    // The upper bound is included because bin N/2 has a join twiddle of its own, -1.
    for (std::size_t k = 0; k <= half_; ++k) {
        unitRoot(k, n_, re, im);
        store(joinRe_, k, re);
        store(joinIm_, k, im);
    }
}

void RealFft::forward(const double* x, double* re, double* im, double* work) const {
    // Both paths run the same source, but fused multiply-adds can round differently, so results
    // may differ in the last bits between them.
    if (tapSumPath() == TapSumPath::avx2Fma) {
        forwardAvx2(*this, x, re, im, work);
    } else {
        forwardSse2(*this, x, re, im, work);
    }
}

void RealFft::inverse(const double* re, const double* im, double* x, double* work) const {
    if (tapSumPath() == TapSumPath::avx2Fma) {
        inverseAvx2(*this, re, im, x, work);
    } else {
        inverseSse2(*this, re, im, x, work);
    }
}

}  // namespace Filtering

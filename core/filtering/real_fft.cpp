#include "core/filtering/real_fft.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace Filtering {

namespace {

// cos and sin of -2 pi j / n, from the angle reduced to the first octant so that every twiddle is
// as exact as the library's sine and cosine make it, whatever n.
void unitRoot(std::size_t j, std::size_t n, double& re, double& im) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
    re = std::cos(angle);
    im = std::sin(angle);
}

}  // namespace

RealFft::RealFft(std::size_t n) : n_(n), half_(n / 2) {
    const int levels = std::countr_zero(half_);
    reversed_.resize(half_);
    for (std::size_t i = 0; i < half_; ++i) {
        std::uint32_t r = 0;
        for (int b = 0; b < levels; ++b) r |= ((static_cast<std::uint32_t>(i) >> b) & 1u) << (levels - 1 - b);
        reversed_[i] = r;
    }
    stageRe_.assign(half_, 0.0);
    stageIm_.assign(half_, 0.0);
    for (std::size_t h = 1; h < half_; h *= 2) {
        for (std::size_t r = 0; r < h; ++r) unitRoot(r, 2 * h, stageRe_[h + r], stageIm_[h + r]);
    }
    joinRe_.resize(half_ + 1);
    joinIm_.resize(half_ + 1);
    for (std::size_t k = 0; k <= half_; ++k) unitRoot(k, n_, joinRe_[k], joinIm_[k]);
}

void RealFft::butterflies(double* re, double* im, double sign) const {
    for (std::size_t h = 1; h < half_; h *= 2) {
        const double* wr = stageRe_.data() + h;
        const double* wi = stageIm_.data() + h;
        for (std::size_t base = 0; base < half_; base += 2 * h) {
            double* ar = re + base;
            double* ai = im + base;
            double* br = ar + h;
            double* bi = ai + h;
            for (std::size_t r = 0; r < h; ++r) {
                const double w1 = wr[r];
                const double w2 = sign * wi[r];
                const double tr = w1 * br[r] - w2 * bi[r];
                const double ti = w1 * bi[r] + w2 * br[r];
                br[r] = ar[r] - tr;
                bi[r] = ai[r] - ti;
                ar[r] += tr;
                ai[r] += ti;
            }
        }
    }
}

void RealFft::forward(const double* x, double* re, double* im, double* work) const {
    const std::size_t m = half_;
    double* zr = work;
    double* zi = work + m;
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t from = reversed_[j];
        zr[j] = x[2 * from];
        zi[j] = x[2 * from + 1];
    }
    butterflies(zr, zi, 1.0);
    // Z = E + iO, E and O the spectra of the even and odd samples: E = (Z[k] + conj Z[m-k]) / 2,
    // O = (Z[k] - conj Z[m-k]) / 2i, X[k] = E + w^k O.
    for (std::size_t k = 0; k <= m; ++k) {
        const std::size_t a = k == m ? 0 : k;
        const std::size_t b = k == 0 ? 0 : m - k;
        const double er = 0.5 * (zr[a] + zr[b]);
        const double ei = 0.5 * (zi[a] - zi[b]);
        const double odr = 0.5 * (zi[a] + zi[b]);
        const double odi = -0.5 * (zr[a] - zr[b]);
        re[k] = er + joinRe_[k] * odr - joinIm_[k] * odi;
        im[k] = ei + joinRe_[k] * odi + joinIm_[k] * odr;
    }
}

void RealFft::inverse(const double* re, const double* im, double* x, double* work) const {
    const std::size_t m = half_;
    double* zr = work;
    double* zi = work + m;
    double* sr = work + 2 * m;
    double* si = work + 3 * m;
    // 2Z = 2E + i 2O with 2E = X[k] + conj X[m-k] and 2O = (X[k] - conj X[m-k]) conj(w^k).
    for (std::size_t k = 0; k < m; ++k) {
        const double xr = re[k];
        const double xi = k == 0 ? 0.0 : im[k];
        const double cr = re[m - k];
        const double ci = k == 0 ? 0.0 : -im[m - k];
        const double er = xr + cr;
        const double ei = xi + ci;
        const double dr = xr - cr;
        const double di = xi - ci;
        const double odr = dr * joinRe_[k] + di * joinIm_[k];
        const double odi = di * joinRe_[k] - dr * joinIm_[k];
        sr[k] = er - odi;
        si[k] = ei + odr;
    }
    for (std::size_t j = 0; j < m; ++j) {
        zr[j] = sr[reversed_[j]];
        zi[j] = si[reversed_[j]];
    }
    butterflies(zr, zi, -1.0);
    for (std::size_t j = 0; j < m; ++j) {
        x[2 * j] = zr[j];
        x[2 * j + 1] = zi[j];
    }
}

}  // namespace Filtering

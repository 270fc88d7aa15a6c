#include "core/filtering/biquad.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Filtering {

namespace {

// a1 (or b1) and a2 (or b2) from two roots that are both real or exact conjugates.
bool rootsToCoefficients(const complex_t& r1, const complex_t& r2, double& c1, double& c2) {
    if (r1.imag() != 0.0) {
        if (r2.real() != r1.real() || r2.imag() != -r1.imag()) {
            return false;
        }
        c1 = -2.0 * r1.real();
        c2 = r1.real() * r1.real() + r1.imag() * r1.imag();
        return true;
    }
    if (r2.imag() != 0.0) {
        return false;
    }
    c1 = -(r1.real() + r2.real());
    c2 = r1.real() * r2.real();
    return true;
}

// Roots of k2 z^2 + k1 z + k0 (k2 != 0); nanText is thrown when a root is NaN.
ComplexPair quadraticRoots(double k2, double k1, double k0, const char* nanText) {
    const complex_t c = std::sqrt(complex_t(k1 * k1 - 4.0 * k2 * k0, 0.0));
    const double d = 2.0 * k2;
    const ComplexPair roots(-(k1 + c) / d, (c - k1) / d);
    if (hasNaN(roots.first) || hasNaN(roots.second)) {
        throw std::invalid_argument(nanText);
    }
    return roots;
}

}  // namespace

BiquadPoleState::BiquadPoleState(const Biquad& s) {
    const double a0 = s.getA0();
    const double a1 = s.getA1() * a0;
    const double a2 = s.getA2() * a0;
    const double b0 = s.getB0() * a0;
    const double b1 = s.getB1() * a0;
    const double b2 = s.getB2() * a0;

    if (a2 == 0.0 && b2 == 0.0) {
        poles.first = complex_t(-a1, 0.0);
        poles.second = complex_t(0.0, 0.0);
        zeros.first = complex_t(-b1 / b0, 0.0);
        zeros.second = complex_t(0.0, 0.0);
    } else {
        poles = quadraticRoots(a0, a1, a2, "poles are NaN");
        zeros = quadraticRoots(b0, b1, b2, "zeros are NaN");
    }
    gain = b0 / a0;
}

DelayTerms::DelayTerms(double normalizedFrequency)
    : z1(std::polar(1.0, -2.0 * std::numbers::pi * normalizedFrequency)),
      z2(std::polar(1.0, -2.0 * 2.0 * std::numbers::pi * normalizedFrequency)) {}

bool polesWithinUnitCircle(double a1, double a2) {
    // Schur-Cohn conditions of a monic quadratic. The boundary is allowed, with room for the
    // rounding that puts a design's pole a few ulps outside (a zero-width band-stop, say).
    constexpr double kSlack = 1e-12;
    return std::abs(a2) <= 1.0 + kSlack && std::abs(a1) <= 1.0 + a2 + kSlack;
}

complex_t Biquad::response(double normalizedFrequency) const {
    const DelayTerms z(normalizedFrequency);
    return numerator(z) / denominator(z);
}

bool Biquad::isStable() const {
    for (double c : {m_a1, m_a2, m_b0, m_b1, m_b2}) {
        if (!std::isfinite(c)) return false;
    }
    return polesWithinUnitCircle(m_a1, m_a2);
}

std::vector<PoleZeroPair> Biquad::getPoleZeros() const {
    const BiquadPoleState bps(*this);
    return {PoleZeroPair(bps.poles.first, bps.zeros.first, bps.poles.second, bps.zeros.second)};
}

void Biquad::setCoefficients(double a0, double a1, double a2, double b0, double b1, double b2) {
    if (std::isnan(a0)) throw std::invalid_argument("a0 is NaN");
    if (std::isnan(a1)) throw std::invalid_argument("a1 is NaN");
    if (std::isnan(a2)) throw std::invalid_argument("a2 is NaN");
    if (std::isnan(b0)) throw std::invalid_argument("b0 is NaN");
    if (std::isnan(b1)) throw std::invalid_argument("b1 is NaN");
    if (std::isnan(b2)) throw std::invalid_argument("b2 is NaN");
    m_a0 = a0;
    m_a1 = a1 / a0;
    m_a2 = a2 / a0;
    m_b1 = b1 / a0;
    m_b2 = b2 / a0;
    m_b0 = b0 / a0;
}

void Biquad::setOnePole(complex_t pole, complex_t zero) {
    if (pole.imag() != 0.0) throw std::invalid_argument("Imaginary part of pole is non-zero.");
    if (zero.imag() != 0.0) throw std::invalid_argument("Imaginary part of zero is non-zero.");
    // Numerator 1 - z z^-1, as for the conjugate pairs: the root is the design's zero itself and the
    // section keeps the sign of the signal (a high-pass stage is 1 - z^-1, not -1 + z^-1).
    setCoefficients(1.0, -pole.real(), 0.0, 1.0, -zero.real(), 0.0);
}

void Biquad::setTwoPole(complex_t pole1, complex_t zero1, complex_t pole2, complex_t zero2) {
    double a1 = 0.0;
    double a2 = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    if (!rootsToCoefficients(pole1, pole2, a1, a2)) {
        throw std::invalid_argument("imaginary parts of both poles need to be 0 or complex conjugate");
    }
    if (!rootsToCoefficients(zero1, zero2, b1, b2)) {
        throw std::invalid_argument("imaginary parts of both zeros need to be 0 or complex conjugate");
    }
    setCoefficients(1.0, a1, a2, 1.0, b1, b2);
}

void Biquad::setPoleZeroForm(const BiquadPoleState& bps) {
    if (bps.isSinglePole()) {
        setOnePole(bps.poles.first, bps.zeros.first);
    } else {
        setTwoPole(bps.poles.first, bps.zeros.first, bps.poles.second, bps.zeros.second);
    }
    applyScale(bps.gain);
}

void Biquad::setIdentity() { setCoefficients(1.0, 0.0, 0.0, 1.0, 0.0, 0.0); }

void Biquad::applyScale(double scale) {
    m_b0 *= scale;
    m_b1 *= scale;
    m_b2 *= scale;
}

}  // namespace Filtering

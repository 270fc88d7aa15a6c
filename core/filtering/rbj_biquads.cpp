/*
 * Computes the coefficients of second-order sections from a frequency plus a Q, a gain and slope,
 * or a bandwidth in octaves. Each setupN turns the frequency into an angle with its sine and
 * cosine, derives a width term from the sine, and passes the denominator first and the numerator
 * second to setCoefficients. The results become audible only through the step function of the base
 * class, whose delayed samples are not reset here. Apart from one NaN check in the band shelf,
 * arguments are used as given, so callers must keep divisors such as q away from zero.
 */
#include "core/filtering/rbj_biquads.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Filtering::RBJ {

namespace {

struct Angles {
    double w0;
    double sn;
    double cs;
};

// For f between 0 and 0.5 the sine is not negative, which keeps the width term al at or above zero
// for positive q. With f = 0.25 the angle is pi/2, the sine 1 and the cosine practically 0.
Angles anglesOf(double f) {
    const double w0 = 2.0 * std::numbers::pi * f;
    return {w0, std::sin(w0), std::cos(w0)};
}

}  // namespace

// At zero frequency numerator and denominator both sum to 2 - 2 cs, so the gain there is 1. With f
// = 0.25 and q = 0.5, al is 1 and the section is a = (2, 0, 0), b = (0.5, 1, 0.5).
void LowPass::setupN(double cutoffFrequency, double q) {
    const Angles g = anglesOf(cutoffFrequency);
    const double al = g.sn / (2.0 * q);
    const double b0 = (1.0 - g.cs) / 2.0;
    const double b1 = 1.0 - g.cs;
    const double b2 = (1.0 - g.cs) / 2.0;
    setCoefficients(1.0 + al, -2.0 * g.cs, 1.0 - al, b0, b1, b2);
}

void HighPass::setupN(double cutoffFrequency, double q) {
    const Angles g = anglesOf(cutoffFrequency);
    const double al = g.sn / (2.0 * q);
    // The numerator sums to zero at zero frequency, while at half the sampling rate both
    // polynomials give 2 + 2 cs, hence gain 1.
    const double b0 = (1.0 + g.cs) / 2.0;
    const double b1 = -(1.0 + g.cs);
    const double b2 = (1.0 + g.cs) / 2.0;
    setCoefficients(1.0 + al, -2.0 * g.cs, 1.0 - al, b0, b1, b2);
}

void BandPass1::setupN(double centerFrequency, double q) {
    const Angles g = anglesOf(centerFrequency);
    const double al = g.sn / (2.0 * q);
    setCoefficients(1.0 + al, -2.0 * g.cs, 1.0 - al, q * al, 0.0, -q * al);
}

void BandPass2::setupN(double centerFrequency, double q) {
    const Angles g = anglesOf(centerFrequency);
    const double al = g.sn / (2.0 * q);
    setCoefficients(1.0 + al, -2.0 * g.cs, 1.0 - al, al, 0.0, -al);
}

void BandStop::setupN(double centerFrequency, double q) {
    const Angles g = anglesOf(centerFrequency);
    const double al = g.sn / (2.0 * q);
    // The numerator has its zeros on the unit circle at the centre angle, so the centre is
    // cancelled whatever q is.
    setCoefficients(1.0 + al, -2.0 * g.cs, 1.0 - al, 1.0, -2.0 * g.cs, 1.0);
}

void IIRNotch::setupN(double centerFrequency, double q) {
    const Angles g = anglesOf(centerFrequency);
    // A larger q moves the pole radius towards 1 and so narrows the notch; q = 1 at f = 0.25 gives
    // exp(-pi/4), about 0.456.
    const double r = std::exp(-(g.w0 / 2.0) / q);
    setCoefficients(1.0, -2.0 * r * g.cs, r * r, 1.0, -2.0 * g.cs, 1.0);
}

void LowShelf::setupN(double cutoffFrequency, double gainDb, double shelfSlope) {
    const Angles g = anglesOf(cutoffFrequency);
    // Dividing by 40 makes a the square root of the shelf's amplitude gain, which reaches a * a at
    // zero frequency: 20 dB gives a of about 3.16 and a gain of 10.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double al = g.sn / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / shelfSlope - 1.0) + 2.0);
    const double sq = 2.0 * std::sqrt(a) * al;
    const double b0 = a * ((a + 1.0) - (a - 1.0) * g.cs + sq);
    const double b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * g.cs);
    const double b2 = a * ((a + 1.0) - (a - 1.0) * g.cs - sq);
    const double a0 = (a + 1.0) + (a - 1.0) * g.cs + sq;
    const double a1 = -2.0 * ((a - 1.0) + (a + 1.0) * g.cs);
    const double a2 = (a + 1.0) + (a - 1.0) * g.cs - sq;
    setCoefficients(a0, a1, a2, b0, b1, b2);
}

// The low shelf with the sign of each cosine term turned, so the gain a * a lies at half the
// sampling rate and zero frequency keeps gain 1.
void HighShelf::setupN(double cutoffFrequency, double gainDb, double shelfSlope) {
    const Angles g = anglesOf(cutoffFrequency);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double al = g.sn / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / shelfSlope - 1.0) + 2.0);
    const double sq = 2.0 * std::sqrt(a) * al;
    const double b0 = a * ((a + 1.0) + (a - 1.0) * g.cs + sq);
    const double b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * g.cs);
    const double b2 = a * ((a + 1.0) + (a - 1.0) * g.cs - sq);
    const double a0 = (a + 1.0) - (a - 1.0) * g.cs + sq;
    const double a1 = 2.0 * ((a - 1.0) - (a + 1.0) * g.cs);
    const double a2 = (a + 1.0) - (a - 1.0) * g.cs - sq;
    setCoefficients(a0, a1, a2, b0, b1, b2);
}

void BandShelf::setupN(double centerFrequency, double gainDb, double bandWidth) {
    const Angles g = anglesOf(centerFrequency);
    const double a = std::pow(10.0, gainDb / 40.0);
    constexpr double kHalfLn2 = 0.34657359027997264;
    const double al = g.sn * std::sinh(kHalfLn2 * bandWidth * g.w0 / g.sn);
    // A zero frequency makes w0 / sn a 0 / 0; throwing before setCoefficients leaves the previous
    // coefficients in place.
    if (std::isnan(al)) {
        throw std::invalid_argument("No solution available for these parameters.\n");
    }
    setCoefficients(1.0 + al / a, -2.0 * g.cs, 1.0 - al / a, 1.0 + al * a, -2.0 * g.cs, 1.0 - al * a);
}

void AllPass::setupN(double centerFrequency, double q) {
    const Angles g = anglesOf(centerFrequency);
    const double al = g.sn / (2.0 * q);
    // The numerator is the denominator in reverse order, which fixes the magnitude at 1 and
    // changes only the phase.
    setCoefficients(1.0 + al, -2.0 * g.cs, 1.0 - al, 1.0 - al, -2.0 * g.cs, 1.0 + al);
}

}  // namespace Filtering::RBJ

/*
 * Places the poles and finite zeros of the type II low-pass prototype and hands the shelf to the
 * shared Chebyshev shelf routine. Both designs cache their parameters, so repeating a call costs
 * just a comparison.
 */
#include "core/filtering/chebyshev_ii.hpp"

#include <cmath>
#include <numbers>

#include "core/filtering/chebyshev_shelf.hpp"

namespace Filtering::ChebyshevII {

namespace {
constexpr double kPi = std::numbers::pi;
}  // namespace

AnalogLowPass::AnalogLowPass() { setNormal(0.0, 1.0); }

// The cut-off is the edge of the stop band, which lies stopBandDb below the DC gain.
void AnalogLowPass::design(int numPoles, double stopBandDb) {
    if (m_numPoles == numPoles && m_stopBandDb == stopBandDb) return;
    m_numPoles = numPoles;
    m_stopBandDb = stopBandDb;
    reset();

    // For 40 dB this is 1/sqrt(9999), about 0.01. The attenuation must be above 0, or the
    // difference under the root is no longer positive.
    const double eps = std::sqrt(1.0 / (std::exp(stopBandDb * 0.1 * std::numbers::ln10) - 1.0));
    const double v0 = std::log(1.0 / eps + std::sqrt(1.0 / (eps * eps) + 1.0)) / numPoles;
    const double sinhV0 = -std::sinh(v0);
    const double coshV0 = std::cosh(v0);
    const double step = kPi / (2.0 * numPoles);

    const int pairs = numPoles / 2;
    int k = 1;
    for (int i = 0; i < pairs; ++i, k += 2) {
        const double a = sinhV0 * std::cos((k - numPoles) * step);
        const double b = coshV0 * std::sin((k - numPoles) * step);
        const double d2 = a * a + b * b;
        // Three poles give k = 1 and a zero at 1/cos(pi/6), about 1.155. k stays below numPoles in
        // this loop, so the cosine never reaches 0.
        const double im = 1.0 / std::cos(k * step);
        addPoleZeroConjugatePairs(complex_t(a / d2, b / d2), complex_t(0.0, im));
    }

    if (numPoles & 1) {
        add(complex_t(1.0 / sinhV0, 0.0), kInfinity);
    }
}

AnalogLowShelf::AnalogLowShelf() { setNormal(kPi, 1.0); }

void AnalogLowShelf::design(int numPoles, double gainDb, double stopBandDb) {
    if (m_numPoles == numPoles && m_stopBandDb == stopBandDb && m_gainDb == gainDb) return;
    m_numPoles = numPoles;
    m_stopBandDb = stopBandDb;
    m_gainDb = gainDb;
    reset();
    // stopBandDb takes the place of the routine's ripple argument, so for a shelf it bounds ripple
    // and sets no stop band.
    detail::designChebyshevLowShelf(*this, numPoles, gainDb, stopBandDb);
}

}  // namespace Filtering::ChebyshevII

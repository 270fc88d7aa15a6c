#include "core/filtering/chebyshev_i.hpp"

#include <cmath>
#include <numbers>

#include "core/filtering/chebyshev_shelf.hpp"

namespace Filtering::ChebyshevI {

namespace {
constexpr double kPi = std::numbers::pi;
}  // namespace

AnalogLowPass::AnalogLowPass() { setNormal(0.0, 1.0); }

void AnalogLowPass::design(int numPoles, double rippleDb) {
    if (m_numPoles == numPoles && m_rippleDb == rippleDb) return;
    m_numPoles = numPoles;
    m_rippleDb = rippleDb;
    reset();

    // The exponential is 10^(-rippleDb/10), so 3 dB gives eps of about 0.998. A ripple of 0 would
    // make eps 0 and the next line divide by it.
    const double eps = std::sqrt(1.0 / std::exp(-rippleDb * 0.1 * std::numbers::ln10) - 1.0);
    const double v0 = std::log(1.0 / eps + std::sqrt(1.0 / (eps * eps) + 1.0)) / numPoles;
    const double sinhV0 = -std::sinh(v0);
    const double coshV0 = std::cosh(v0);

    const double n2 = 2.0 * numPoles;
    const int pairs = numPoles / 2;
    for (int i = 0; i < pairs; ++i) {
        // Three poles give one pair with k = -2 and phi = -pi/3; the remaining real pole is added
        // after the loop.
        const int k = 2 * i + 1 - numPoles;
        const double phi = k * kPi / n2;
        addPoleZeroConjugatePairs(complex_t(sinhV0 * std::cos(phi), coshV0 * std::sin(phi)), kInfinity);
    }

    if (numPoles & 1) {
        add(complex_t(sinhV0, 0.0), kInfinity);
        setNormal(0.0, 1.0);
    } else {
        // Even orders start at the bottom of the ripple.
        setNormal(0.0, std::pow(10.0, -rippleDb / 20.0));
    }
}

AnalogLowShelf::AnalogLowShelf() { setNormal(kPi, 1.0); }

void AnalogLowShelf::design(int numPoles, double gainDb, double rippleDb) {
    if (m_numPoles == numPoles && m_rippleDb == rippleDb && m_gainDb == gainDb) return;
    m_numPoles = numPoles;
    m_rippleDb = rippleDb;
    m_gainDb = gainDb;
    reset();
    // The routine adds to the layout it is given, so the reset has to come first.
    detail::designChebyshevLowShelf(*this, numPoles, gainDb, rippleDb);
}

}  // namespace Filtering::ChebyshevI

#include "core/filtering/chebyshev.hpp"
#include "core/filtering/pole_family_setup.hpp"

#include <cmath>
#include <numbers>

namespace Filtering::detail {

namespace {
constexpr double kPi = std::numbers::pi;
}  // namespace

ChebyshevIAnalogLowPass::ChebyshevIAnalogLowPass() { setNormal(0.0, 1.0); }

void ChebyshevIAnalogLowPass::design(int numPoles, double rippleDb) {
    // m_numPoles starts at -1, so the first call with a real order always computes.
    if (m_numPoles == numPoles && m_rippleDb == rippleDb) return;
    m_numPoles = numPoles;
    m_rippleDb = rippleDb;
    reset();

    // Equals sqrt(10^(rippleDb/10) - 1), about 0.509 for 1 dB. rippleDb must be above 0, since eps
    // is divided by next.
    const double eps = std::sqrt(1.0 / std::exp(-rippleDb * 0.1 * std::numbers::ln10) - 1.0);
    // This is asinh(1/eps) / numPoles written out.
    const double v0 = std::log(1.0 / eps + std::sqrt(1.0 / (eps * eps) + 1.0)) / numPoles;
    // The minus sign puts the poles in the left half-plane: |k| stays below numPoles, so cos(phi)
    // is positive.
    const double sinhV0 = -std::sinh(v0);
    const double coshV0 = std::cosh(v0);

    const double n2 = 2.0 * numPoles;
    const int pairs = numPoles / 2;
    for (int i = 0; i < pairs; ++i) {
        // Four poles give k = -3 and -1, hence phi = -3pi/8 and -pi/8; the conjugates supply the
        // other two.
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

ChebyshevIIAnalogLowPass::ChebyshevIIAnalogLowPass() { setNormal(0.0, 1.0); }

// The cut-off is the edge of the stop band, which lies stopBandDb below the DC gain.
void ChebyshevIIAnalogLowPass::design(int numPoles, double stopBandDb) {
    if (m_numPoles == numPoles && m_stopBandDb == stopBandDb) return;
    m_numPoles = numPoles;
    m_stopBandDb = stopBandDb;
    reset();

    // Here eps shrinks as the attenuation grows: 20 dB gives 1/sqrt(99), about 0.1005.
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
        // The zeros lie on the imaginary axis at or beyond 1, inside the stop band. Two poles give
        // k * step = pi/4 and a zero at about 1.414.
        const double im = 1.0 / std::cos(k * step);
        addPoleZeroConjugatePairs(complex_t(a / d2, b / d2), complex_t(0.0, im));
    }

    // For an odd order k has now reached numPoles, where the cosine would be 0; that zero lies at
    // infinity and pairs with the real pole.
    if (numPoles & 1) {
        add(complex_t(1.0 / sinhV0, 0.0), kInfinity);
    }
}

// The shelf is normalised at pi, the end away from the raised or lowered band, whereas the
// low-passes use 0.
ChebyshevAnalogLowShelf::ChebyshevAnalogLowShelf() { setNormal(kPi, 1.0); }

void ChebyshevAnalogLowShelf::design(int numPoles, double gainDb, double rippleDb) {
    if (m_numPoles == numPoles && m_rippleDb == rippleDb && m_gainDb == gainDb) return;
    m_numPoles = numPoles;
    m_rippleDb = rippleDb;
    m_gainDb = gainDb;
    reset();

    const double n2 = numPoles * 2.0;

    double r = rippleDb;
    if (std::fabs(gainDb) <= rippleDb) r = std::fabs(gainDb);
    // Keeps gb between gv and 1 for boosts as well as cuts, so the quotient under the root below
    // is positive.
    if (gainDb > 0.0) r = -r;

    const double gv = std::pow(10.0, -gainDb / 20.0);
    const double gb = std::pow(10.0, (-gainDb - r) / 20.0);
    double eps = 0.0;
    // gb is exactly 1 when |gainDb| does not exceed rippleDb; the quotient would then divide by
    // zero.
    if (gb != 1.0) {
        eps = std::sqrt((gv * gv - gb * gb) / (gb * gb - 1.0));
    } else {
        eps = gv - 1.0;
    }

    const double root = std::sqrt(1.0 + 1.0 / (eps * eps));
    const double u = std::log(std::pow(gv / eps + gb * root, 1.0 / numPoles));
    const double w = std::log(std::pow(1.0 / eps + root, 1.0 / numPoles));
    const double sinhU = std::sinh(u);
    const double coshU = std::cosh(u);
    const double sinhW = std::sinh(w);
    const double coshW = std::cosh(w);

    const int pairs = numPoles / 2;
    for (int i = 1; i <= pairs; ++i) {
        const double a = std::numbers::pi * (2 * i - 1) / n2;
        const double sn = std::sin(a);
        const double cs = std::cos(a);
        addPoleZeroConjugatePairs(complex_t(-sn * sinhU, cs * coshU), complex_t(-sn * sinhW, cs * coshW));
    }
    if (numPoles & 1) {
        add(complex_t(-sinhU, 0.0), complex_t(-sinhW, 0.0));
    }
}

// Chebyshev: the ripple (type I) or stop-band attenuation (type II); the shelf, one for both
// types, takes the gain first.
template struct LowPassDesign<ChebyshevI::AnalogLowPass, double>;
template struct HighPassDesign<ChebyshevI::AnalogLowPass, double>;
template struct BandPassDesign<ChebyshevI::AnalogLowPass, double>;
template struct BandStopDesign<ChebyshevI::AnalogLowPass, double>;
template struct LowPassDesign<ChebyshevI::AnalogLowShelf, double, double>;
template struct HighPassDesign<ChebyshevI::AnalogLowShelf, double, double>;
template struct BandShelfDesign<ChebyshevI::AnalogLowShelf, double, double>;

// No shelves here: both families use the same shelf class, so its designs are already instantiated
// above.
template struct LowPassDesign<ChebyshevII::AnalogLowPass, double>;
template struct HighPassDesign<ChebyshevII::AnalogLowPass, double>;
template struct BandPassDesign<ChebyshevII::AnalogLowPass, double>;
template struct BandStopDesign<ChebyshevII::AnalogLowPass, double>;

}  // namespace Filtering::detail

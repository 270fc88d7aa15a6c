/*
 * Turns a gain and a ripple in decibels into the poles and zeros of an analog low shelf and adds
 * them to the caller's layout, which it neither resets nor normalises.
 */
#include "core/filtering/chebyshev_shelf.hpp"

#include <cmath>
#include <numbers>

namespace Filtering::detail {

void designChebyshevLowShelf(LayoutBase& layout, int numPoles, double gainDb, double rippleDb) {
    const double n2 = numPoles * 2.0;

    double r = rippleDb;
    if (std::fabs(gainDb) <= rippleDb) r = std::fabs(gainDb);
    // For +6 dB with 1 dB ripple, r = -1 gives gv = 0.501 and gb = 0.562, so eps is about 0.308.
    if (gainDb > 0.0) r = -r;

    const double gv = std::pow(10.0, -gainDb / 20.0);
    const double gb = std::pow(10.0, (-gainDb - r) / 20.0);
    double eps = 0.0;
    // With +0.5 dB and 1 dB ripple, r becomes -0.5 and gb exactly 1, so eps is taken from gv
    // alone.
    if (gb != 1.0) {
        eps = std::sqrt((gv * gv - gb * gb) / (gb * gb - 1.0));
    } else {
        eps = gv - 1.0;
    }

    const double root = std::sqrt(1.0 + 1.0 / (eps * eps));
    // u spreads the poles and w the zeros; they share the angles below, and their difference
    // produces the shelf gain.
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
        layout.addPoleZeroConjugatePairs(complex_t(-sn * sinhU, cs * coshU), complex_t(-sn * sinhW, cs * coshW));
    }
    if (numPoles & 1) {
        layout.add(complex_t(-sinhU, 0.0), complex_t(-sinhW, 0.0));
    }
}

}  // namespace Filtering::detail

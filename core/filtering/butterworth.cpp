/*
 * Places the poles and zeros of normalised analog Butterworth prototypes, a low-pass and a low
 * shelf, and instantiates the design templates over them. Each design() remembers its last
 * arguments and returns at once when they repeat. Otherwise it resets the layout, adds one
 * conjugate pair per two poles, and adds a real pole last when the order is odd.
 */
#include "core/filtering/butterworth.hpp"
#include "core/filtering/pole_family_setup.hpp"

#include <cmath>
#include <numbers>

namespace Filtering::detail {

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kHalfPi = std::numbers::pi / 2.0;
}  // namespace

ButterworthAnalogLowPass::ButterworthAnalogLowPass() { setNormal(0.0, 1.0); }

void ButterworthAnalogLowPass::design(int numPoles) {
    if (m_numPoles == numPoles) return;
    m_numPoles = numPoles;
    reset();

    const double n2 = 2.0 * numPoles;
    const int pairs = numPoles / 2;
    // The poles lie on the left half of the unit circle: order 2 gives one pair, at angles of plus
    // and minus 3 pi/4. All zeros are at infinity.
    for (int i = 0; i < pairs; ++i) {
        const complex_t c = std::polar(1.0, kHalfPi + (2 * i + 1) * kPi / n2);
        addPoleZeroConjugatePairs(c, kInfinity);
    }
    if (numPoles & 1) {
        add(complex_t(-1.0, 0.0), kInfinity);
    }
}

ButterworthAnalogLowShelf::ButterworthAnalogLowShelf() { setNormal(kPi, 1.0); }

void ButterworthAnalogLowShelf::design(int numPoles, double gainDb) {
    if (m_numPoles == numPoles && m_gainDb == gainDb) return;
    m_numPoles = numPoles;
    m_gainDb = gainDb;
    reset();

    const double n2 = numPoles * 2.0;
    // Poles get radius 1/g and zeros radius g, so each pole-zero couple contributes g^2 at DC and
    // all numPoles of them g^n2, which is 10^(gainDb/20).
    const double g = std::pow(std::pow(10.0, gainDb / 20.0), 1.0 / n2);
    const double gp = -1.0 / g;
    const double gz = -g;

    const int pairs = numPoles / 2;
    for (int i = 1; i <= pairs; ++i) {
        const double theta = kPi * (0.5 - (2 * i - 1) / n2);
        const complex_t unit(std::cos(theta), std::sin(theta));
        addPoleZeroConjugatePairs(gp * unit, gz * unit);
    }
    if (numPoles & 1) {
        add(complex_t(gp, 0.0), complex_t(gz, 0.0));
    }
}

// Butterworth: no arguments but the order; its shelf takes the gain.
template struct LowPassDesign<Butterworth::AnalogLowPass>;
template struct HighPassDesign<Butterworth::AnalogLowPass>;
template struct BandPassDesign<Butterworth::AnalogLowPass>;
template struct BandStopDesign<Butterworth::AnalogLowPass>;
template struct LowPassDesign<Butterworth::AnalogLowShelf, double>;
template struct HighPassDesign<Butterworth::AnalogLowShelf, double>;
template struct BandShelfDesign<Butterworth::AnalogLowShelf, double>;

}  // namespace Filtering::detail

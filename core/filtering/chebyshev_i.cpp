#include "core/filtering/chebyshev_i.hpp"

#include <cmath>
#include <numbers>

#include "core/filtering/chebyshev_shelf.hpp"
#include "core/filtering/pole_zero_transforms.hpp"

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

    const double eps = std::sqrt(1.0 / std::exp(-rippleDb * 0.1 * std::numbers::ln10) - 1.0);
    const double v0 = std::log(1.0 / eps + std::sqrt(1.0 / (eps * eps) + 1.0)) / numPoles;
    const double sinhV0 = -std::sinh(v0);
    const double coshV0 = std::cosh(v0);

    const double n2 = 2.0 * numPoles;
    const int pairs = numPoles / 2;
    for (int i = 0; i < pairs; ++i) {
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
    detail::designChebyshevLowShelf(*this, numPoles, gainDb, rippleDb);
}

void LowPassBase::setup(int order, double cutoffFrequency, double rippleDb) {
    m_analogProto.design(order, rippleDb);
    [[maybe_unused]] const LowPassTransform transform(cutoffFrequency, m_digitalProto, m_analogProto);
    Cascade::setLayout(m_digitalProto);
}

void HighPassBase::setup(int order, double cutoffFrequency, double rippleDb) {
    m_analogProto.design(order, rippleDb);
    [[maybe_unused]] const HighPassTransform transform(cutoffFrequency, m_digitalProto, m_analogProto);
    Cascade::setLayout(m_digitalProto);
}

void BandPassBase::setup(int order, double centerFrequency, double widthFrequency, double rippleDb) {
    m_analogProto.design(order, rippleDb);
    [[maybe_unused]] const BandPassTransform transform(centerFrequency, widthFrequency, m_digitalProto, m_analogProto);
    Cascade::setLayout(m_digitalProto);
}

void BandStopBase::setup(int order, double centerFrequency, double widthFrequency, double rippleDb) {
    m_analogProto.design(order, rippleDb);
    [[maybe_unused]] const BandStopTransform transform(centerFrequency, widthFrequency, m_digitalProto, m_analogProto);
    Cascade::setLayout(m_digitalProto);
}

void LowShelfBase::setup(int order, double cutoffFrequency, double gainDb, double rippleDb) {
    m_analogProto.design(order, gainDb, rippleDb);
    [[maybe_unused]] const LowPassTransform transform(cutoffFrequency, m_digitalProto, m_analogProto);
    Cascade::setLayout(m_digitalProto);
}

void HighShelfBase::setup(int order, double cutoffFrequency, double gainDb, double rippleDb) {
    m_analogProto.design(order, gainDb, rippleDb);
    [[maybe_unused]] const HighPassTransform transform(cutoffFrequency, m_digitalProto, m_analogProto);
    Cascade::setLayout(m_digitalProto);
}

void BandShelfBase::setup(int order, double centerFrequency, double widthFrequency, double gainDb, double rippleDb) {
    m_analogProto.design(order, gainDb, rippleDb);
    [[maybe_unused]] const BandPassTransform transform(centerFrequency, widthFrequency, m_digitalProto, m_analogProto);
    m_digitalProto.setNormal(centerFrequency < 0.25 ? kPi : 0.0, 1.0);
    Cascade::setLayout(m_digitalProto);
}

}  // namespace Filtering::ChebyshevI

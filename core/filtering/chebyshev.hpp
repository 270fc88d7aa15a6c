#pragma once

#include "core/filtering/layout.hpp"
#include "core/filtering/pole_family.hpp"

namespace Filtering {

namespace detail {

// Normalised analog Chebyshev type I low-pass with pass-band ripple in dB.
class ChebyshevIAnalogLowPass : public LayoutBase {
public:
    ChebyshevIAnalogLowPass();
    void design(int numPoles, double rippleDb);

private:
    int m_numPoles = -1;
    double m_rippleDb = 0.0;
};

// Normalised analog Chebyshev type II low-pass with stop-band attenuation in dB.
class ChebyshevIIAnalogLowPass : public LayoutBase {
public:
    ChebyshevIIAnalogLowPass();
    void design(int numPoles, double stopBandDb);

private:
    int m_numPoles = -1;
    double m_stopBandDb = 0.0;
};

// Analog Chebyshev low shelf, the same for both types: the decibel argument bounds the ripple.
class ChebyshevAnalogLowShelf : public LayoutBase {
public:
    ChebyshevAnalogLowShelf();
    void design(int numPoles, double gainDb, double rippleDb);

private:
    int m_numPoles = -1;
    double m_rippleDb = 0.0;
    double m_gainDb = 0.0;
};

}  // namespace detail

// Chebyshev designs and filters: setup(order, frequencies..., dB) with the pass-band ripple
// (type I) or the stop-band attenuation (type II); shelves take gainDb before it.
struct ChebyshevI : detail::PoleFamily<detail::ChebyshevIAnalogLowPass, detail::ChebyshevAnalogLowShelf, double> {};
struct ChebyshevII : detail::PoleFamily<detail::ChebyshevIIAnalogLowPass, detail::ChebyshevAnalogLowShelf, double> {};

}  // namespace Filtering

#pragma once

#include "core/filtering/filter_interface.hpp"
#include "core/filtering/pole_family.hpp"
#include "core/filtering/pole_filter.hpp"

namespace Filtering::ChebyshevI {

// Normalised analog Chebyshev type I low-pass with pass-band ripple in dB.
class AnalogLowPass : public LayoutBase {
public:
    AnalogLowPass();
    void design(int numPoles, double rippleDb);

private:
    int m_numPoles = -1;
    double m_rippleDb = 0.0;
};

// Analog Chebyshev low shelf.
class AnalogLowShelf : public LayoutBase {
public:
    AnalogLowShelf();
    void design(int numPoles, double gainDb, double rippleDb);

private:
    int m_numPoles = -1;
    double m_rippleDb = 0.0;
    double m_gainDb = 0.0;
};

// Design bases: setup(order, frequencies..., rippleDb); shelves take gainDb before rippleDb.
struct LowPassBase : detail::LowPassDesign<AnalogLowPass, double> {};
struct HighPassBase : detail::HighPassDesign<AnalogLowPass, double> {};
struct BandPassBase : detail::BandPassDesign<AnalogLowPass, double> {};
struct BandStopBase : detail::BandStopDesign<AnalogLowPass, double> {};
struct LowShelfBase : detail::LowPassDesign<AnalogLowShelf, double, double> {};
struct HighShelfBase : detail::HighPassDesign<AnalogLowShelf, double, double> {};
struct BandShelfBase : detail::BandShelfDesign<AnalogLowShelf, double, double> {};

// Run-time sized filters built for one order; they pass their input through until set up.
class LowPass : public detail::OrderFilter<LowPassBase, 1> {
public:
    using OrderFilter::OrderFilter;
};
class HighPass : public detail::OrderFilter<HighPassBase, 1> {
public:
    using OrderFilter::OrderFilter;
};
class BandPass : public detail::OrderFilter<BandPassBase, 2> {
public:
    using OrderFilter::OrderFilter;
};
class BandStop : public detail::OrderFilter<BandStopBase, 2> {
public:
    using OrderFilter::OrderFilter;
};

}  // namespace Filtering::ChebyshevI

#pragma once

#include "core/filtering/filter_interface.hpp"
#include "core/filtering/pole_family.hpp"
#include "core/filtering/pole_filter.hpp"

namespace Filtering::Butterworth {

// Normalised analog Butterworth low-pass: gain 1 at DC.
class AnalogLowPass : public LayoutBase {
public:
    AnalogLowPass();
    void design(int numPoles);

private:
    int m_numPoles = -1;
};

// Normalised analog low shelf: gain 10^(G/20) at DC, 1 at the Nyquist frequency.
class AnalogLowShelf : public LayoutBase {
public:
    AnalogLowShelf();
    void design(int numPoles, double gainDb);

private:
    int m_numPoles = -1;
    double m_gainDb = 0.0;
};

// Design bases: setup(order, frequencies...); shelves add gainDb.
struct LowPassBase : detail::LowPassDesign<AnalogLowPass> {};
struct HighPassBase : detail::HighPassDesign<AnalogLowPass> {};
struct BandPassBase : detail::BandPassDesign<AnalogLowPass> {};
struct BandStopBase : detail::BandStopDesign<AnalogLowPass> {};
struct LowShelfBase : detail::LowPassDesign<AnalogLowShelf, double> {};
struct HighShelfBase : detail::HighPassDesign<AnalogLowShelf, double> {};
struct BandShelfBase : detail::BandShelfDesign<AnalogLowShelf, double> {};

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

}  // namespace Filtering::Butterworth

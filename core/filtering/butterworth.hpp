#pragma once

#include "core/filtering/layout.hpp"
#include "core/filtering/pole_family.hpp"

namespace Filtering {

namespace detail {

// Normalised analog Butterworth low-pass: gain 1 at DC.
class ButterworthAnalogLowPass : public LayoutBase {
public:
    ButterworthAnalogLowPass();
    void design(int numPoles);

private:
    int m_numPoles = -1;
};

// Normalised analog low shelf: gain 10^(G/20) at DC, 1 at the Nyquist frequency.
class ButterworthAnalogLowShelf : public LayoutBase {
public:
    ButterworthAnalogLowShelf();
    void design(int numPoles, double gainDb);

private:
    int m_numPoles = -1;
    double m_gainDb = 0.0;
};

}  // namespace detail

// Butterworth designs and filters: setup(order, frequencies...); shelves add gainDb.
struct Butterworth : detail::PoleFamily<detail::ButterworthAnalogLowPass, detail::ButterworthAnalogLowShelf> {};

}  // namespace Filtering

#pragma once

#include "core/filtering/filter_interface.hpp"
#include "core/filtering/pole_filter.hpp"

// The skeleton every pole family (Butterworth, Chebyshev I and II) shares. A setup designs the
// analog prototype from the order and the family's own arguments (DesignArgs: ripple, stop-band
// attenuation, shelf gain), then maps it to the digital layout and the stages. Frequencies are in
// cycles per sample; band designs take a centre and a width. The setups are defined and
// instantiated for the families in pole_family.cpp only.
namespace Filtering::detail {

template <class AnalogPrototype, class... DesignArgs>
struct LowPassDesign : PoleFilterBase<AnalogPrototype> {
    void setup(int order, double cutoffFrequency, DesignArgs... designArgs);
};

template <class AnalogPrototype, class... DesignArgs>
struct HighPassDesign : PoleFilterBase<AnalogPrototype> {
    void setup(int order, double cutoffFrequency, DesignArgs... designArgs);
};

template <class AnalogPrototype, class... DesignArgs>
struct BandPassDesign : PoleFilterBase<AnalogPrototype> {
    void setup(int order, double centerFrequency, double widthFrequency, DesignArgs... designArgs);
};

template <class AnalogPrototype, class... DesignArgs>
struct BandStopDesign : PoleFilterBase<AnalogPrototype> {
    void setup(int order, double centerFrequency, double widthFrequency, DesignArgs... designArgs);
};

// A band-pass mapping of a shelf, normalised at the band edge farther from the band.
template <class AnalogPrototype, class... DesignArgs>
struct BandShelfDesign : PoleFilterBase<AnalogPrototype> {
    void setup(int order, double centerFrequency, double widthFrequency, DesignArgs... designArgs);
};

// Run-time sized filter built for one order (PolesPerOrder digital poles per order); it passes
// its input through until set up.
template <class DesignBase, int PolesPerOrder>
class OrderFilter : public PoleFilter<DesignBase>, public FilterInterface {
public:
    explicit OrderFilter(int order) : PoleFilter<DesignBase>(order, PolesPerOrder * order), m_order(order) {}
    double filterSample(double x) override { return this->process(x); }
    int getOrder() const { return m_order; }

private:
    int m_order;
};

}  // namespace Filtering::detail

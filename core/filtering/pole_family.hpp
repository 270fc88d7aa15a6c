#pragma once

#include "core/filtering/filter_interface.hpp"
#include "core/filtering/pole_filter.hpp"

// The skeleton every pole family (Butterworth, Chebyshev I and II) shares. A setup designs the
// analog prototype from the order and the family's own arguments (DesignArgs: ripple, stop-band
// attenuation, shelf gain), then maps it to the digital layout and the stages. Frequencies are in
// cycles per sample; band designs take a centre and a width. The setups are defined in
// pole_family_setup.hpp and instantiated by each family's own source.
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

// The designs and filters of one pole family, built from its analog low-pass and low shelf.
// FamilyArgs are what the family's prototypes take after the order (none for Butterworth; the
// ripple or the stop-band attenuation for Chebyshev); shelves take the gain in dB before them.
template <class AnalogLowPassPrototype, class AnalogLowShelfPrototype, class... FamilyArgs>
struct PoleFamily {
    using AnalogLowPass = AnalogLowPassPrototype;
    using AnalogLowShelf = AnalogLowShelfPrototype;

    // Design bases: setup(order, frequencies..., FamilyArgs...); shelves setup(order,
    // frequencies..., gainDb, FamilyArgs...).
    struct LowPassBase : LowPassDesign<AnalogLowPass, FamilyArgs...> {};
    struct HighPassBase : HighPassDesign<AnalogLowPass, FamilyArgs...> {};
    struct BandPassBase : BandPassDesign<AnalogLowPass, FamilyArgs...> {};
    struct BandStopBase : BandStopDesign<AnalogLowPass, FamilyArgs...> {};
    struct LowShelfBase : LowPassDesign<AnalogLowShelf, double, FamilyArgs...> {};
    struct HighShelfBase : HighPassDesign<AnalogLowShelf, double, FamilyArgs...> {};
    struct BandShelfBase : BandShelfDesign<AnalogLowShelf, double, FamilyArgs...> {};

    // Run-time sized filters built for one order; a band design has two poles per order.
    class LowPass : public OrderFilter<LowPassBase, 1> {
    public:
        using OrderFilter<LowPassBase, 1>::OrderFilter;
    };
    class HighPass : public OrderFilter<HighPassBase, 1> {
    public:
        using OrderFilter<HighPassBase, 1>::OrderFilter;
    };
    class BandPass : public OrderFilter<BandPassBase, 2> {
    public:
        using OrderFilter<BandPassBase, 2>::OrderFilter;
    };
    class BandStop : public OrderFilter<BandStopBase, 2> {
    public:
        using OrderFilter<BandStopBase, 2>::OrderFilter;
    };
};

}  // namespace Filtering::detail

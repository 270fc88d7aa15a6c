#pragma once

#include "core/filtering/filter_interface.hpp"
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

struct LowPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double cutoffFrequency, double rippleDb);
};
struct HighPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double cutoffFrequency, double rippleDb);
};
struct BandPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double centerFrequency, double widthFrequency, double rippleDb);
};
struct BandStopBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double centerFrequency, double widthFrequency, double rippleDb);
};
struct LowShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double cutoffFrequency, double gainDb, double rippleDb);
};
struct HighShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double cutoffFrequency, double gainDb, double rippleDb);
};
struct BandShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double centerFrequency, double widthFrequency, double gainDb, double rippleDb);
};

class LowPass : public PoleFilter<LowPassBase>, public FilterInterface {
public:
    explicit LowPass(int order) : PoleFilter<LowPassBase>(order, order), m_order(order) {}
    double filterSample(double x) override { return process(x); }
    int getOrder() const { return m_order; }

private:
    int m_order;
};

class HighPass : public PoleFilter<HighPassBase>, public FilterInterface {
public:
    explicit HighPass(int order) : PoleFilter<HighPassBase>(order, order), m_order(order) {}
    double filterSample(double x) override { return process(x); }
    int getOrder() const { return m_order; }

private:
    int m_order;
};

class BandPass : public PoleFilter<BandPassBase>, public FilterInterface {
public:
    explicit BandPass(int order) : PoleFilter<BandPassBase>(order, 2 * order), m_order(order) {}
    double filterSample(double x) override { return process(x); }
    int getOrder() const { return m_order; }

private:
    int m_order;
};

class BandStop : public PoleFilter<BandStopBase>, public FilterInterface {
public:
    explicit BandStop(int order) : PoleFilter<BandStopBase>(order, 2 * order), m_order(order) {}
    double filterSample(double x) override { return process(x); }
    int getOrder() const { return m_order; }

private:
    int m_order;
};

}  // namespace Filtering::ChebyshevI

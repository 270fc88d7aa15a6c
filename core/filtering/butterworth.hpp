#pragma once

#include "core/filtering/filter_interface.hpp"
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

// Frequencies in cycles per sample; band designs take a centre and a width.
struct LowPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double cutoffFrequency);
};
struct HighPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double cutoffFrequency);
};
struct BandPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double centerFrequency, double widthFrequency);
};
struct BandStopBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double centerFrequency, double widthFrequency);
};
struct LowShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double cutoffFrequency, double gainDb);
};
struct HighShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double cutoffFrequency, double gainDb);
};
struct BandShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double centerFrequency, double widthFrequency, double gainDb);
};

// Run-time sized filters built for one order; they pass their input through until set up.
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

}  // namespace Filtering::Butterworth

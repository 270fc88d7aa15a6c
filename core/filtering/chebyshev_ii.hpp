/*
 * Declares the type II analog prototypes, the design bases whose setup takes order, frequencies
 * and decibels, and the run-time sized filters on top. A filter joins a design base, through
 * PoleFilter, with FilterInterface, so that code knowing just the interface can feed it samples
 * one at a time.
 */
#pragma once

#include "core/filtering/filter_interface.hpp"
#include "core/filtering/pole_filter.hpp"

namespace Filtering::ChebyshevII {

// Normalised analog Chebyshev type II low-pass with stop-band attenuation in dB.
class AnalogLowPass : public LayoutBase {
public:
    AnalogLowPass();
    void design(int numPoles, double stopBandDb);

private:
    // No real order equals -1, so the first design call cannot be mistaken for a repeat.
    int m_numPoles = -1;
    double m_stopBandDb = 0.0;
};

// Analog Chebyshev low shelf.
class AnalogLowShelf : public LayoutBase {
public:
    AnalogLowShelf();
    void design(int numPoles, double gainDb, double stopBandDb);

private:
    int m_numPoles = -1;
    double m_stopBandDb = 0.0;
    double m_gainDb = 0.0;
};

struct LowPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double cutoffFrequency, double stopBandDb);
};
struct HighPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double cutoffFrequency, double stopBandDb);
};
// order counts the poles of the low-pass prototype; the band transform doubles them.
struct BandPassBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double centerFrequency, double widthFrequency, double stopBandDb);
};
struct BandStopBase : PoleFilterBase<AnalogLowPass> {
    void setup(int order, double centerFrequency, double widthFrequency, double stopBandDb);
};
// gainDb comes before stopBandDb in the shelves. Both are doubles, so swapped arguments compile
// without complaint.
struct LowShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double cutoffFrequency, double gainDb, double stopBandDb);
};
struct HighShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double cutoffFrequency, double gainDb, double stopBandDb);
};
struct BandShelfBase : PoleFilterBase<AnalogLowShelf> {
    void setup(int order, double centerFrequency, double widthFrequency, double gainDb, double stopBandDb);
};

class LowPass : public PoleFilter<LowPassBase>, public FilterInterface {
public:
    // The two sizes are the prototype's and the digital filter's pole counts, equal here because a
    // low-pass transform maps one pole to one pole.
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
    // Twice the order for the digital side: BandPass(4) needs room for 8 poles.
    explicit BandPass(int order) : PoleFilter<BandPassBase>(order, 2 * order), m_order(order) {}
    double filterSample(double x) override { return process(x); }
    int getOrder() const { return m_order; }

private:
    // Holds the order as requested, so getOrder returns 4, not 8, in that case.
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

}  // namespace Filtering::ChebyshevII

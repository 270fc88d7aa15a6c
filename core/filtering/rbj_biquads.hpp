#pragma once

#include "core/filtering/biquad.hpp"
#include "core/filtering/filter_interface.hpp"

namespace Filtering::RBJ {

// A cookbook biquad with direct-form I state; the identity until setupN is called.
// Frequencies are in cycles per sample.
class RBJbase : public Biquad {
protected:
    double step(double x) {
        const double y = getB0() * x + getB1() * m_x1 + getB2() * m_x2 - getA1() * m_y1 - getA2() * m_y2;
        m_x2 = m_x1;
        m_y2 = m_y1;
        m_x1 = x;
        m_y1 = y;
        return y;
    }

private:
    double m_x2 = 0.0;
    double m_y2 = 0.0;
    double m_x1 = 0.0;
    double m_y1 = 0.0;
};

class LowPass : public RBJbase, public FilterInterface {
public:
    void setupN(double cutoffFrequency, double q);
    double filterSample(double x) override { return step(x); }
};

class HighPass : public RBJbase, public FilterInterface {
public:
    void setupN(double cutoffFrequency, double q);
    double filterSample(double x) override { return step(x); }
};

// Peak gain q.
class BandPass1 : public RBJbase, public FilterInterface {
public:
    void setupN(double centerFrequency, double q);
    double filterSample(double x) override { return step(x); }
};

// Peak gain 1.
class BandPass2 : public RBJbase, public FilterInterface {
public:
    void setupN(double centerFrequency, double q);
    double filterSample(double x) override { return step(x); }
};

class BandStop : public RBJbase, public FilterInterface {
public:
    void setupN(double centerFrequency, double q);
    double filterSample(double x) override { return step(x); }
};

// Notch placed by pole radius.
class IIRNotch : public RBJbase, public FilterInterface {
public:
    void setupN(double centerFrequency, double q);
    double filterSample(double x) override { return step(x); }
};

class LowShelf : public RBJbase, public FilterInterface {
public:
    void setupN(double cutoffFrequency, double gainDb, double shelfSlope);
    double filterSample(double x) override { return step(x); }
};

class HighShelf : public RBJbase, public FilterInterface {
public:
    void setupN(double cutoffFrequency, double gainDb, double shelfSlope);
    double filterSample(double x) override { return step(x); }
};

// Peaking band shelf; bandwidth in octaves.
class BandShelf : public RBJbase, public FilterInterface {
public:
    void setupN(double centerFrequency, double gainDb, double bandWidth);
    double filterSample(double x) override { return step(x); }
};

class AllPass : public RBJbase, public FilterInterface {
public:
    void setupN(double centerFrequency, double q);
    double filterSample(double x) override { return step(x); }
};

}  // namespace Filtering::RBJ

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

// The cookbook biquad as a single-channel filter; the designs below differ only in setupN.
class RBJfilter : public RBJbase, public FilterInterface {
public:
    double filterSample(double x) override { return step(x); }
};

class LowPass : public RBJfilter {
public:
    void setupN(double cutoffFrequency, double q);
};

class HighPass : public RBJfilter {
public:
    void setupN(double cutoffFrequency, double q);
};

// Peak gain q.
class BandPass1 : public RBJfilter {
public:
    void setupN(double centerFrequency, double q);
};

// Peak gain 1.
class BandPass2 : public RBJfilter {
public:
    void setupN(double centerFrequency, double q);
};

class BandStop : public RBJfilter {
public:
    void setupN(double centerFrequency, double q);
};

// Notch placed by pole radius.
class IIRNotch : public RBJfilter {
public:
    void setupN(double centerFrequency, double q);
};

class LowShelf : public RBJfilter {
public:
    void setupN(double cutoffFrequency, double gainDb, double shelfSlope);
};

class HighShelf : public RBJfilter {
public:
    void setupN(double cutoffFrequency, double gainDb, double shelfSlope);
};

// Peaking band shelf; bandwidth in octaves.
class BandShelf : public RBJfilter {
public:
    void setupN(double centerFrequency, double gainDb, double bandWidth);
};

class AllPass : public RBJfilter {
public:
    void setupN(double centerFrequency, double q);
};

}  // namespace Filtering::RBJ

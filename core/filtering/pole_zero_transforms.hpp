#pragma once

#include "core/filtering/layout.hpp"

namespace Filtering {

// s-to-z transforms: bilinear with prewarping from an analog low-pass (or shelf) layout.
// Each constructor rewrites the digital layout; frequencies are in cycles per sample.

class LowPassTransform {
public:
    LowPassTransform(double fc, LayoutBase& digital, const LayoutBase& analog);
    complex_t transform(complex_t c) const;

private:
    double f = 0.0;
};

class HighPassTransform {
public:
    HighPassTransform(double fc, LayoutBase& digital, const LayoutBase& analog);
    complex_t transform(complex_t c) const;

private:
    double f = 0.0;
};

class BandPassTransform {
public:
    BandPassTransform(double fc, double fw, LayoutBase& digital, const LayoutBase& analog);
    ComplexPair transform(complex_t c) const;

private:
    double a = 0.0;
    double b = 0.0;
    double a2 = 0.0;
    double b2 = 0.0;
    double ab = 0.0;
    double ab_2 = 0.0;
};

class BandStopTransform {
public:
    BandStopTransform(double fc, double fw, LayoutBase& digital, const LayoutBase& analog);
    ComplexPair transform(complex_t c) const;

private:
    double a = 0.0;
    double b = 0.0;
    double a2 = 0.0;
    double b2 = 0.0;
};

}  // namespace Filtering

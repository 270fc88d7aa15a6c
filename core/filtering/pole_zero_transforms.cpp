/*
 * Maps an analog pole/zero layout to a digital one with the bilinear transform and its band
 * variants. Each constructor does the whole job: it checks the frequency, clears the digital
 * layout, computes its coefficients, maps every root and sets the normalisation. The coefficients
 * must be in place before mapLayout, which calls back into transform. Low-pass and high-pass turn
 * one root into one, the band transforms one into two.
 */
#include "core/filtering/pole_zero_transforms.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Filtering {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kEdgeMargin = 1e-8;

void checkFrequency(double fc) {
    if (!(fc < 0.5)) {  // NaN fails here too
        throw std::invalid_argument("The cutoff frequency needs to be below the Nyquist frequency.");
    }
    if (fc < 0.0) {
        throw std::invalid_argument("Cutoff frequency is negative.");
    }
}

// Band edges in radians per sample, kept just inside (0, pi).
void bandEdges(double fc, double fw, double& wl, double& wu) {
    const double ww = 2.0 * kPi * fw;
    wl = 2.0 * kPi * fc - ww / 2.0;
    // Taken from the unclamped lower edge, so clamping one edge does not shift the other. For fc
    // 0.1 and fw 0.3, wl is -0.1 pi and becomes the margin, while wu stays 0.5 pi.
    wu = wl + ww;
    if (wl < kEdgeMargin) wl = kEdgeMargin;
    if (wu > kPi - kEdgeMargin) wu = kPi - kEdgeMargin;
}

// Start of both band transforms: checks fc, clears digital, sets the band edges and returns the
// centre term a.
double startBand(double fc, double fw, LayoutBase& digital, double& wl, double& wu) {
    checkFrequency(fc);
    digital.reset();
    bandEdges(fc, fw, wl, wu);
    // For fc 0.25 and fw 0.1 the edges are 0.4 pi and 0.6 pi, their mean is pi / 2 and the term is
    // about 0.
    return std::cos((wu + wl) * 0.5) / std::cos((wu - wl) * 0.5);
}

// Maps the analog layout through t into digital: addPair takes the mapped pole and zero of each
// conjugate pair; the real pole of an odd order is added as mapped.
template <class Transform, class AddPair>
void mapLayout(const Transform& t, LayoutBase& digital, const LayoutBase& analog, AddPair addPair) {
    const int numPoles = analog.getNumPoles();
    const int pairs = numPoles / 2;
    for (int i = 0; i < pairs; ++i) {
        const PoleZeroPair& pair = analog[i];
        // Mapping the first member is enough: the coefficients are real, so conjugate roots map to
        // conjugate results, which addPair restores.
        addPair(t.transform(pair.poles.first), t.transform(pair.zeros.first));
    }
    // Done last because a first-order add closes the layout to more pairs. In the band transforms
    // the result is a ComplexPair, which selects the second-order add.
    if (numPoles & 1) {
        const PoleZeroPair& pair = analog[pairs];
        digital.add(t.transform(pair.poles.first), t.transform(pair.zeros.first));
    }
}

}  // namespace

LowPassTransform::LowPassTransform(double fc, LayoutBase& digital, const LayoutBase& analog) {
    checkFrequency(fc);
    digital.reset();
    // Prewarps the cutoff so it lands exactly on fc after the bilinear map; fc 0.25 gives about 1.
    f = std::tan(kPi * fc);

    mapLayout(*this, digital, analog,
              [&](complex_t pole, complex_t zero) { digital.addPoleZeroConjugatePairs(pole, zero); });
    digital.setNormal(analog.getNormalW(), analog.getNormalGain());
}

complex_t LowPassTransform::transform(complex_t c) const {
    // The limit of the formula below, which would yield NaN for an infinite root.
    if (isInfinity(c)) return complex_t(-1.0, 0.0);
    c = f * c;
    return (1.0 + c) / (1.0 - c);
}

HighPassTransform::HighPassTransform(double fc, LayoutBase& digital, const LayoutBase& analog) {
    checkFrequency(fc);
    digital.reset();
    f = 1.0 / std::tan(kPi * fc);

    mapLayout(*this, digital, analog,
              [&](complex_t pole, complex_t zero) { digital.addPoleZeroConjugatePairs(pole, zero); });
    // Mirrors the reference frequency as the map mirrors the roots: a prototype normalised at 0 is
    // normalised at pi here.
    digital.setNormal(kPi - analog.getNormalW(), analog.getNormalGain());
}

complex_t HighPassTransform::transform(complex_t c) const {
    if (isInfinity(c)) return complex_t(1.0, 0.0);
    c = f * c;
    return -(1.0 + c) / (1.0 - c);
}

BandPassTransform::BandPassTransform(double fc, double fw, LayoutBase& digital, const LayoutBase& analog) {
    double wl = 0.0;
    double wu = 0.0;
    a = startBand(fc, fw, digital, wl, wu);
    b = 1.0 / std::tan((wu - wl) * 0.5);
    a2 = a * a;
    b2 = b * b;
    ab = a * b;
    ab_2 = 2.0 * ab;

    mapLayout(*this, digital, analog, [&](const ComplexPair& p, const ComplexPair& z) {
        digital.addPoleZeroConjugatePairs(p.first, z.first);
        digital.addPoleZeroConjugatePairs(p.second, z.second);
    });

    const double w = analog.getNormalW();
    // Geometric mean of the edges on the warped scale. With w = 0 and edges 0.4 pi and 0.6 pi, the
    // tangents multiply to 1 and the result is pi / 2, the band centre.
    digital.setNormal(2.0 * std::atan(std::sqrt(std::tan((wu + w) * 0.5) * std::tan((wl + w) * 0.5))),
                      analog.getNormalGain());
}

ComplexPair BandPassTransform::transform(complex_t c) const {
    // A zero at infinity splits into one at Nyquist and one at DC, which blocks both ends of the
    // spectrum.
    if (isInfinity(c)) return ComplexPair(complex_t(-1.0, 0.0), complex_t(1.0, 0.0));

    c = (1.0 + c) / (1.0 - c);  // to the z plane of a low-pass at half the Nyquist frequency

    complex_t v(0.0, 0.0);
    // Discriminant of the quadratic whose two roots are the digital pair, evaluated in Horner form
    // over this line and the next.
    v = 4.0 * (b2 * (a2 - 1.0) + 1.0) * c + 8.0 * (b2 * (a2 - 1.0) - 1.0);
    v = v * c + 4.0 * (b2 * (a2 - 1.0) + 1.0);
    v = std::sqrt(v);

    // Uses v while it still holds the square root; the next line overwrites it.
    complex_t u = -v + ab_2 * c + ab_2;
    v = v + ab_2 * c + ab_2;

    const complex_t d = 2.0 * (b - 1.0) * c + 2.0 * (1.0 + b);
    return ComplexPair(u / d, v / d);
}

BandStopTransform::BandStopTransform(double fc, double fw, LayoutBase& digital, const LayoutBase& analog) {
    double wl = 0.0;
    double wu = 0.0;
    a = startBand(fc, fw, digital, wl, wu);
    b = std::tan((wu - wl) * 0.5);
    a2 = a * a;
    b2 = b * b;

    mapLayout(*this, digital, analog, [&](const ComplexPair& p, ComplexPair z) {
        if (z.second == z.first) {
            z.second = std::conj(z.first);
        }
        digital.addPoleZeroConjugatePairs(p.first, z.first);
        digital.addPoleZeroConjugatePairs(p.second, z.second);
    });

    // Normalises at the end of the spectrum farther from the stop band: pi for fc 0.1, 0 for fc
    // 0.3.
    digital.setNormal(fc < 0.25 ? kPi : 0.0, analog.getNormalGain());
}

ComplexPair BandStopTransform::transform(complex_t c) const {
    if (isInfinity(c)) {
        // Goes on through the quadratic: with c = -1 the roots are a ± i sqrt(1 - a2), a notch
        // pair on the unit circle.
        c = complex_t(-1.0, 0.0);
    } else {
        c = (1.0 + c) / (1.0 - c);
    }

    complex_t u(0.0, 0.0);
    u = 4.0 * (b2 + a2 - 1.0) * c + 8.0 * (b2 - a2 + 1.0);
    u = u * c + 4.0 * (a2 + b2 - 1.0);
    u = std::sqrt(u);

    // Computed before u, because the next line replaces the square root held there.
    complex_t v = u * -0.5 + a - a * c;
    u = u * 0.5 + a - a * c;

    const complex_t d = (b + 1.0) + (b - 1.0) * c;
    return ComplexPair(u / d, v / d);
}

}  // namespace Filtering

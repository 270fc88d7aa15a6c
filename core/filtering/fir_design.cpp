/*
 * Computes the ideal impulse responses and the windows from which transversal filter coefficients
 * are formed by an element-wise product. The sinc builders and createWindow are given a length,
 * while the Kaiser path first derives length and shape from ripple and transition width, then
 * evaluates the window through modZeroBessel. The sincs and windows are symmetric about their
 * centre, which gives the filters linear phase. No state is kept between calls.
 */
#include "core/filtering/fir_design.hpp"

#include <cmath>
#include <iostream>
#include <numbers>
#include <string>

#include "core/filtering/design_problems.hpp"

namespace Filtering {

namespace {

constexpr double kPi = std::numbers::pi;

// Sinc term of a band edge at normalised frequency f, x samples from the centre.
double sincTerm(double f, double x) {
    // Undefined at x = 0, so callers set the centre tap to its limit themselves. The term is odd
    // in f: negating f flips its sign.
    return std::sin(2.0 * kPi * f * x) / (kPi * x);
}

std::size_t lengthOf(int n) {
    // A plain cast would turn -1 into a huge size.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A length above the limit is refused before anything is allocated: out is left empty.
bool lengthRefused(int n, const char* routine, std::vector<double>& out) {
    if (n <= kMaxTransversalTaps) {
        return false;
    }
    reportDesignProblem(std::string(routine) + ": Window length above " + std::to_string(kMaxTransversalTaps) +
                        " is not supported");
    out.clear();
    return true;
}

}  // namespace

void create1TransSinc(std::vector<double>& out, int n, double samplingRate, double transFreq, FilterType type) {
    if (!isSingleTransitionType(type)) {
        reportDesignProblem(
            "create1TransSinc: Bad filter type, should be either FilterType::lowpass of FilterType::highpass");
    }
    if (samplingRate * 0.5 < transFreq) {
        reportDesignProblem("create1TransSinc: Transition frequencies should be less than half of sampling frequency");
    }
    if (lengthRefused(n, "create1TransSinc", out)) {
        return;
    }
    out.assign(lengthOf(n), 0.0);
    if (n < 1) {
        return;
    }
    // For n = 5, m is the centre tap 2 and the loop fills the pairs 0/4 and 1/3. An even n has no
    // centre tap, and its m pairs cover the whole vector.
    const int m = n / 2;
    double f = transFreq / samplingRate;
    if (!isEven(n)) {
        // High-pass is a unit impulse minus the low-pass. With transFreq 100 at 1000 Hz, f is 0.1
        // and the centre is 0.2 for low-pass or 0.8 for high-pass; negating f then flips the other
        // taps.
        out[m] = type == FilterType::highpass ? 1.0 - 2.0 * f : 2.0 * f;
        if (type == FilterType::highpass) {
            f = -f;
        }
    } else if (type == FilterType::highpass) {
        reportDesignProblem("create1TransSinc: For FilterType::highpass filter, window length must be odd");
        f = -f;
    }
    if (n >= 2) {
        // Half-integer for even n, so i - c is never 0: n = 4 gives -1.5 and -0.5. For odd n the
        // loop stops before the centre.
        const double c = (n - 1) / 2.0;
        for (int i = 0; i < m; ++i) {
            const double v = sincTerm(f, i - c);
            out[i] = v;
            out[n - 1 - i] = v;
        }
    }
}

void create2TransSinc(std::vector<double>& out, int n, double samplingRate, double transFreq1, double transFreq2,
                      FilterType type) {
    if (!isTwoTransitionType(type)) {
        reportDesignProblem(
            "create2TransSinc: Bad filter type, should be either FilterType::bandpass of FilterType::bandstop");
    }
    if (!(transFreq2 > transFreq1)) {
        reportDesignProblem(
            "create2TransSinc: Second transition frequency (transFreq2) should be greater than the first "
            "transition frequency (transFreq1)");
    }
    if (samplingRate * 0.5 < transFreq1 || samplingRate * 0.5 < transFreq2) {
        reportDesignProblem(
            "create2TransSinc: Both Transition frequencies should be less than half of sampling frequency");
    }
    if (lengthRefused(n, "create2TransSinc", out)) {
        return;
    }
    out.assign(lengthOf(n), 0.0);
    if (n < 1) {
        return;
    }
    const int m = n / 2;
    const double a = transFreq1 / samplingRate;
    const double b = transFreq2 / samplingRate;
    const bool stop = type == FilterType::bandstop;
    if (isEven(n)) {
        reportDesignProblem(
            "create2TransSinc: For FilterType::bandpass and FilterType::bandstop filters, window length "
            "must be odd");
    } else {
        // Band-pass is the low-pass at b minus the low-pass at a, and band-stop is a unit impulse
        // minus that. Edges a = 0.1 and b = 0.2 give a centre of 0.2 or 0.8.
        out[m] = stop ? 1.0 - 2.0 * (b - a) : 2.0 * (b - a);
    }
    if (n >= 2) {
        const double c = (n - 1) / 2.0;
        for (int i = 0; i < m; ++i) {
            const double x = i - c;
            const double v = stop ? sincTerm(a, x) - sincTerm(b, x) : sincTerm(b, x) - sincTerm(a, x);
            out[i] = v;
            out[n - 1 - i] = v;
        }
    }
}

void createWindow(std::vector<double>& out, int n, FIRWindowType type) {
    if (lengthRefused(n, "createWindow", out)) {
        return;
    }
    const std::size_t size = lengthOf(n);
    switch (type) {
    case FIRWindowType::RECTANGULAR:
        out.assign(size, 1.0);
        return;
    case FIRWindowType::BARTLETT:
    case FIRWindowType::HANNING:
    case FIRWindowType::HAMMING:
    case FIRWindowType::BLACKMAN:
        break;
    default:
        reportDesignProblem(
            "createWindow: Invalid window type. It should be one among - RECTANGULAR, BARTLETT, HANNING, "
            "HAMMING, BLACKMAN",
            /*newline=*/false);
        out.resize(size);
        return;
    }
    out.resize(size);
    if (n < 1) {
        return;
    }
    if (n == 1) {
        // The tapered formulas divide by n - 1; a single tap keeps its full weight.
        out[0] = 1.0;
        return;
    }
    const double d = static_cast<double>(n - 1);
    // Going up to n / 2 inclusive reaches the centre of an odd length, which is simply written
    // twice. For n = 4 the last pass writes elements 2 and 1 again, from the mirrored point of the
    // same formula.
    for (int i = 0; i <= n / 2; ++i) {
        double w = 0.0;
        switch (type) {
        case FIRWindowType::BARTLETT:
            // For n = 5, d is 4 and the weights are 0, 0.5, 1, 0.5, 0.
            w = 1.0 - 2.0 * std::abs(i - d / 2.0) / d;
            break;
        case FIRWindowType::HANNING:
            w = 0.5 - 0.5 * std::cos(2.0 * kPi * i / d);
            break;
        case FIRWindowType::HAMMING:
            w = 0.54 - 0.46 * std::cos(2.0 * kPi * i / d);
            break;
        default:  // BLACKMAN
            w = 0.42 - 0.5 * std::cos(2.0 * kPi * i / d) + 0.08 * std::cos(4.0 * kPi * i / d);
            break;
        }
        out[i] = w;
        out[n - 1 - i] = w;
    }
}

// Estimates the length from the attenuation in dB and the transition width in radians per sample.
// Ripple 0.01 with a 50 Hz transition at 1000 Hz gives 40 dB, delta about 0.314 and an estimate
// near 44.6, which becomes 45 and then 47 taps.
int kaiserTapCount(double samplingRate, double ripple, double transWidth) {
    const double attenuation = -20.0 * std::log10(ripple);
    const double delta = 2.0 * kPi * transWidth / samplingRate;
    const double estimate = attenuation > 21.0 ? (attenuation - 7.95) / (2.285 * delta) : 5.79 / delta;
    // The negated comparisons also refuse NaN. Ripple needs its own test, because a negative one
    // makes attenuation NaN, which selects 5.79 / delta and can still yield a finite estimate. The
    // upper bound must hold before the cast to int below.
    if (!(ripple > 0.0) || !(transWidth > 0.0) || !std::isfinite(estimate) || !(estimate > 0.0) ||
        estimate > kMaxTransversalTaps - 2) {
        return 0;
    }
    const int rounded = static_cast<int>(std::ceil(estimate));
    // Gives an odd length of at least 3, so there is a centre tap. At most 2 is added, hence the
    // margin of 2 in the limit above.
    return isEven(rounded) ? rounded + 1 : rounded + 2;
}

void calculateKaiserParams(double samplingRate, double ripple, double transWidth, int* taps, double* beta) {
    const int length = kaiserTapCount(samplingRate, ripple, transWidth);
    double shape = 0.0;
    const double attenuation = -20.0 * std::log10(ripple);
    if (length == 0) {
        reportDesignProblem(
            "calculateKaiserParams: Kaiser design refused, ripple and transWidth must be positive and give "
            "a finite length of at most " +
            std::to_string(kMaxTransversalTaps) + " taps");
    } else if (attenuation > 50.0) {
        // 60 dB gives about 5.65 here, and 40 dB about 3.40 in the next branch. At 21 dB or less
        // shape stays 0, which makes the window rectangular.
        shape = 0.1102 * (attenuation - 8.7);
    } else if (attenuation > 21.0) {
        shape = 0.5842 * std::pow(attenuation - 21.0, 0.4) + 0.07886 * (attenuation - 21.0);
    }
    if (taps != nullptr) {
        *taps = length;
    }
    if (beta != nullptr) {
        *beta = shape;
    }
}

void createKaiserWindow(std::vector<double>& out, double samplingRate, double ripple, double transWidth) {
    int n = 0;
    double beta = 0.0;
    calculateKaiserParams(samplingRate, ripple, transWidth, &n, &beta);
    out.assign(lengthOf(n), 0.0);
    if (n < 1) {
        return;
    }
    const double c = (n - 1) / 2.0;  // n is odd and at least 3, so c >= 1
    const double norm = modZeroBessel(beta);
    for (int i = 0; i < n; ++i) {
        // r runs from exactly -1 to 1, so the square root never gets a negative argument. The
        // window is 1 at the centre and 1 / norm at the ends.
        const double r = (i - c) / c;
        out[i] = modZeroBessel(beta * std::sqrt(1.0 - r * r)) / norm;
    }
}

// Each term is the previous one times y / k^2, which avoids separate powers and factorials. For x
// = 2, y is 1 and the sum starts 1 + 1 + 0.25 + 0.028, ending near 2.28.
double modZeroBessel(double x) {
    const double y = (x / 2.0) * (x / 2.0);
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 20; ++k) {
        term *= y / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

// out may be a or b itself: resize then changes nothing, and element i is read before it is
// written.
void VectorMultiplicationElementByElement(const std::vector<double>& a, const std::vector<double>& b,
                                          std::vector<double>& out) {
    if (a.size() != b.size()) {
        std::cerr << "Vector sizes are not equal" << '\n';
        return;
    }
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        out[i] = a[i] * b[i];
    }
}

bool isEven(int value) {
    return (value & 1) == 0;
}

bool isSingleTransitionType(FilterType type) {
    return type == FilterType::lowpass || type == FilterType::highpass;
}

bool isTwoTransitionType(FilterType type) {
    return type == FilterType::bandpass || type == FilterType::bandstop;
}

}  // namespace Filtering

#pragma once

#include <vector>

#include "core/filtering/filter_limits.hpp"
#include "core/filtering/filter_types.hpp"

namespace Filtering {

// Windowed-sinc building blocks of the transversal designs. Frequencies are in Hz together with the
// sampling rate. Problems are printed to standard output and the design goes on with the values
// given; lengths below 1 produce empty vectors, and so do lengths above kMaxTransversalTaps (with
// a printed line).

// Low-pass (or, for highpass, spectrally inverted) sinc of length n.
void create1TransSinc(std::vector<double>& out, int n, double samplingRate, double transFreq, FilterType type);
// Band-pass (or, for bandstop, band-stop) sinc of length n.
void create2TransSinc(std::vector<double>& out, int n, double samplingRate, double transFreq1, double transFreq2,
                      FilterType type);
// Symmetric fixed window of length n; KAISER and unknown values leave n zeros.
void createWindow(std::vector<double>& out, int n, FIRWindowType type);
// Kaiser window whose length and shape follow from ripple (linear ratio) and transition width (Hz).
// Refused parameters (see calculateKaiserParams) give an empty window.
void createKaiserWindow(std::vector<double>& out, double samplingRate, double ripple, double transWidth);
// Kaiser length (always odd) and shape parameter. Non-positive ripple or transition width, or a
// length that is not finite or above kMaxTransversalTaps, is refused with a printed line: taps 0,
// beta 0.
void calculateKaiserParams(double samplingRate, double ripple, double transWidth, int* taps, double* beta);
// The Kaiser length alone, as calculateKaiserParams finds it, with nothing printed: 0 when refused.
int kaiserTapCount(double samplingRate, double ripple, double transWidth);
// Zero-order modified Bessel function of the first kind (20-term series).
double modZeroBessel(double x);
// out = a * b element by element; unequal lengths leave out untouched.
void VectorMultiplicationElementByElement(const std::vector<double>& a, const std::vector<double>& b,
                                          std::vector<double>& out);
bool isEven(int value);
// Low-pass and high-pass designs take one transition frequency, band designs two.
bool isSingleTransitionType(FilterType type);
bool isTwoTransitionType(FilterType type);

}  // namespace Filtering

#include "core/filtering/filter_responses.hpp"

#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "core/filtering/fft.hpp"

namespace Filtering {

namespace {

constexpr int kImpulseLength = 1000;
constexpr int kImpulseIndex = 10;

}  // namespace

FilterResponses measureFrequencyResponses(FilterInterface* filter, double samplingRate) {
    FilterResponses responses;
    if (filter == nullptr) {
        return responses;
    }
    std::vector<double> impulse(kImpulseLength);
    for (int n = 0; n < kImpulseLength; ++n) {
        impulse[n] = filter->filterSample(n == kImpulseIndex ? 1.0 : 0.0);
    }
    std::vector<std::complex<double>> spectrum;
    calculateFft(impulse, spectrum);

    const std::size_t points = spectrum.size();
    std::vector<double> phase(points);
    responses.magnitudeResponse.resize(points);
    for (std::size_t j = 0; j < points; ++j) {
        responses.magnitudeResponse[j] = 20.0 * std::log10(std::hypot(spectrum[j].real(), spectrum[j].imag()));
        phase[j] = std::atan2(spectrum[j].imag(), spectrum[j].real());
    }
    const std::vector<double> unwrapped = unwrap(phase);

    // The transform carries a positive exponent, so a delay shows as a rising phase.
    const double padded = static_cast<double>(std::bit_ceil(static_cast<std::size_t>(kImpulseLength)));
    const double binHz = samplingRate / padded;
    const double binRadPerSecond = 2.0 * std::numbers::pi * binHz;
    const double impulseOffset = kImpulseIndex / samplingRate;
    if (points > 1) {
        responses.groupDelay.resize(points - 1);
        for (std::size_t j = 0; j + 1 < points; ++j) {
            responses.groupDelay[j] = (unwrapped[j + 1] - unwrapped[j]) / binRadPerSecond - impulseOffset;
        }
    }
    responses.frequencies.resize(points);
    for (std::size_t j = 0; j < points; ++j) {
        responses.frequencies[j] = static_cast<double>(j) * binHz;
    }
    return responses;
}

std::map<std::string, std::string> filterDetailUnits() {
    std::map<std::string, std::string> units;
    units.emplace("MagnitudeResponse", "gain/DB");
    units.emplace("GroupDelay", "seconds");
    units.emplace("Frequency", "Hz");
    units.emplace("Bandwidth", "Hz");
    units.emplace("Ripple", "DB");
    return units;
}

std::string approximationTypeName(IIRFamilyType family) {
    switch (family) {
    case IIRFamilyType::butterworth:
        return "Butterworth";
    case IIRFamilyType::chebyshev1:
        return "ChebyshevI";
    case IIRFamilyType::chebyshev2:
        return "ChebyshevII";
    default:
        return "Unknown";
    }
}

std::string windowTypeName(FIRWindowType window) {
    switch (window) {
    case FIRWindowType::RECTANGULAR:
        return "Rectangular";
    case FIRWindowType::BARTLETT:
        return "Bartletts";
    case FIRWindowType::HANNING:
        return "Hanning";
    case FIRWindowType::HAMMING:
        return "Hamming";
    case FIRWindowType::BLACKMAN:
        return "BlackMan";
    case FIRWindowType::KAISER:
        return "Kaiser";
    default:
        return "Unknown";
    }
}

std::string filterTypeName(FilterType type) {
    switch (type) {
    case FilterType::lowpass:
        return "LowPass";
    case FilterType::highpass:
        return "HighPass";
    case FilterType::bandpass:
        return "BandPass";
    case FilterType::bandstop:
        return "BandStop";
    default:
        return "Unknown";
    }
}

}  // namespace Filtering

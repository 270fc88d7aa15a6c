#include "core/filtering/filter_responses.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "core/filtering/fft.hpp"
#include "core/filtering/fir.hpp"

namespace Filtering {

namespace {

constexpr std::size_t kImpulseIndex = 10;
constexpr std::size_t kGridLength = 1024;  // the responses sample the 1024-point transform grid
constexpr std::size_t kGridPoints = 501;   // bins 0..500, those of a 1000-sample record
constexpr std::size_t kSettleBlock = 1024;
constexpr double kSettledFraction = 1e-30;
constexpr std::size_t kMaxImpulseLength = std::size_t{1} << 20;
constexpr std::size_t kMinFineLength = 8192;
constexpr std::size_t kMaxFineLength = std::size_t{1} << 20;

// The response to a unit impulse at sample 10, as long as it lasts: it ends with the first block
// of 1024 samples, past a transversal filter's last tap, that stays below 1e-30 of the peak (the
// rest of a stable recursive response is far below rounding), or after 2^20 samples.
std::vector<double> impulseResponse(FilterInterface& filter) {
    std::size_t minimum = kImpulseIndex + 1;
    if (const auto* fir = dynamic_cast<const Fir*>(&filter)) {
        minimum += fir->getTaps();
    }
    std::vector<double> h;
    double peak = 0.0;
    double blockPeak = 0.0;
    while (h.size() < kMaxImpulseLength) {
        const double y = filter.filterSample(h.size() == kImpulseIndex ? 1.0 : 0.0);
        h.push_back(y);
        peak = std::max(peak, std::abs(y));
        blockPeak = std::max(blockPeak, std::abs(y));
        if (h.size() % kSettleBlock == 0) {
            if (h.size() >= minimum + kSettleBlock && blockPeak <= kSettledFraction * peak) {
                break;
            }
            blockPeak = 0.0;
        }
    }
    return h;
}

}  // namespace

// Exact samples of the transfer function: the whole impulse response is folded onto a transform
// length N (a multiple of 1024 and at least four times the response), so bin j * N / 1024 is the
// response at j / 1024 of the sampling rate however long the filter rings. Its magnitude is
// brought to the 1/sqrt(1024) scaling of a 1024-point transform. The phase is unwrapped on the
// fine grid, where neighbouring bins differ by far less than pi, so long delays do not alias.
FilterResponses measureFrequencyResponses(FilterInterface* filter, double samplingRate) {
    FilterResponses responses;
    if (filter == nullptr) {
        return responses;
    }
    const std::vector<double> h = impulseResponse(*filter);
    const std::size_t fine = std::clamp(std::bit_ceil(4 * h.size()), kMinFineLength, kMaxFineLength);
    std::vector<double> folded(fine, 0.0);
    for (std::size_t n = 0; n < h.size(); ++n) {
        folded[n % fine] += h[n];
    }
    std::vector<std::complex<double>> spectrum;
    calculateFft(folded, spectrum);

    const std::size_t step = fine / kGridLength;
    const double toGridScale = std::sqrt(static_cast<double>(step));
    const std::size_t finePoints = (kGridPoints - 1) * step + 1;
    std::vector<double> phase(finePoints);
    for (std::size_t m = 0; m < finePoints; ++m) {
        phase[m] = std::atan2(spectrum[m].imag(), spectrum[m].real());
    }
    const std::vector<double> unwrapped = unwrap(phase);

    responses.magnitudeResponse.resize(kGridPoints);
    responses.frequencies.resize(kGridPoints);
    responses.groupDelay.resize(kGridPoints - 1);
    const double binHz = samplingRate / static_cast<double>(kGridLength);
    const double binRadPerSecond = 2.0 * std::numbers::pi * binHz;
    const double impulseOffset = static_cast<double>(kImpulseIndex) / samplingRate;
    for (std::size_t j = 0; j < kGridPoints; ++j) {
        const std::complex<double> x = spectrum[j * step];
        responses.magnitudeResponse[j] = 20.0 * std::log10(std::hypot(x.real(), x.imag()) * toGridScale);
        responses.frequencies[j] = static_cast<double>(j) * binHz;
    }
    // The transform carries a positive exponent, so a delay shows as a rising phase.
    for (std::size_t j = 0; j + 1 < kGridPoints; ++j) {
        responses.groupDelay[j] =
            (unwrapped[(j + 1) * step] - unwrapped[j * step]) / binRadPerSecond - impulseOffset;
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

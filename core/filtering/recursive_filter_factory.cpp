#include "core/filtering/recursive_filter_factory.hpp"

#include <cmath>
#include <iostream>
#include <limits>
#include <string_view>

#include "core/filtering/bank_filtering.hpp"
#include "core/filtering/butterworth.hpp"
#include "core/filtering/cascade.hpp"
#include "core/filtering/chebyshev_i.hpp"
#include "core/filtering/chebyshev_ii.hpp"
#include "core/filtering/custom_sos_cascade.hpp"
#include "core/filtering/rbj_biquads.hpp"

namespace Filtering {

namespace {

constexpr std::size_t kSectionSize = 6;

void refuse(std::string_view text) { std::cerr << text << std::endl; }

template <class Filter, class... Args>
FilterPtr makeRBJ(double f, Args... args) {
    auto filter = std::make_unique<Filter>();
    filter->setupN(f, args...);
    return filter;
}

// The filter is built for the order (its class fixes the capacity) and then set up.
template <class Filter, class... Args>
FilterPtr makeDesign(int order, Args... args) {
    auto filter = std::make_unique<Filter>(order);
    filter->setup(order, args...);
    return filter;
}

bool isNaNSection(const double* c) {
    for (std::size_t k = 0; k < kSectionSize; ++k) {
        if (std::isnan(c[k])) return true;
    }
    return false;
}

// A section must have a0 != 0 and finite values whose quotients by a0 stay finite.
bool isUsableSection(const double* c) {
    const double a0 = c[3];
    if (a0 == 0.0) return false;
    for (std::size_t k = 0; k < kSectionSize; ++k) {
        if (!std::isfinite(c[k]) || !std::isfinite(c[k] / a0)) return false;
    }
    return true;
}

// Sections up to the first one holding a NaN are checked here; that one is left to the
// cascade, which reports the NaN by exception.
bool sectionsUsable(int stageCount, const double* coeffs) {
    for (int i = 0; i < stageCount; ++i) {
        const double* c = coeffs + kSectionSize * static_cast<std::size_t>(i);
        if (isNaNSection(c)) return true;
        if (!isUsableSection(c)) return false;
    }
    return true;
}

bool customArgumentsValid(int stageCount, const double* coeffs) {
    return stageCount >= 1 && coeffs != nullptr && sectionsUsable(stageCount, coeffs);
}

}  // namespace

FilterPtr createIIRFilter(IIRFamilyType family, FilterType type, double samplingRate, double cutOff,
                          double qFactor, double bandwidth) {
    if (family != IIRFamilyType::rbj) {
        refuse("Only 'IIRFamilyType::rbj' family can be designed with (cutOff, QFactor) parameters");
        return nullptr;
    }
    return createRBJFilter(type, bandwidth, qFactor, samplingRate, cutOff);
}

FilterPtr createIIRFilter(IIRFamilyType family, FilterType type, int order, double samplingRate,
                          double cutOff, double ripple, double bandwidth) {
    switch (family) {
        case IIRFamilyType::rbj:
            refuse("Only 'IIRFamilyType::chebyshev1' and 'IIRFamilyType::chebyshev2' families can be designed "
                   "with (order, cutOff, ripple) parameters");
            return nullptr;
        case IIRFamilyType::chebyshev1:
        case IIRFamilyType::chebyshev2:
            return createChebyshevFilter(family, type, order, bandwidth, ripple, samplingRate, cutOff);
        case IIRFamilyType::butterworth:
            return createButterworthFilter(family, type, order, bandwidth, samplingRate, cutOff);
    }
    return nullptr;
}

FilterPtrs createIIRFilter(int channels, IIRFamilyType family, FilterType type, double samplingRate,
                           double cutOff, double qFactor, double bandwidth) {
    FilterPtrs filters;
    if (family != IIRFamilyType::rbj) {
        refuse("Only 'IIRFamilyType::rbj' family can be designed with (cutOff, QFactor) parameters");
        return filters;
    }
    if (channels < 1) return filters;
    filters.reserve(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        filters.push_back(createRBJFilter(type, bandwidth, qFactor, samplingRate, cutOff));
    }
    return filters;
}

FilterPtrs createIIRFilter(int channels, IIRFamilyType family, FilterType type, int order,
                           double samplingRate, double cutOff, double ripple, double bandwidth) {
    FilterPtrs filters;
    if (family == IIRFamilyType::rbj) {
        refuse("Only 'IIRFamilyType::chebyshev1' and 'IIRFamilyType::chebyshev2' families can be designed "
               "with (order, cutOff, ripple) parameters");
        return filters;
    }
    if (channels < 1) return filters;
    const bool chebyshev = family == IIRFamilyType::chebyshev1 || family == IIRFamilyType::chebyshev2;
    if (!chebyshev && family != IIRFamilyType::butterworth) return filters;
    filters.reserve(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        if (chebyshev) {
            filters.push_back(createChebyshevFilter(family, type, order, bandwidth, ripple, samplingRate, cutOff));
        } else {
            filters.push_back(createButterworthFilter(family, type, order, bandwidth, samplingRate, cutOff));
        }
    }
    return filters;
}

FilterPtr createRBJFilter(FilterType type, double bandwidth, double qFactor, const double& samplingRate,
                          const double& cutOff) {
    const double f = cutOff / samplingRate;
    switch (type) {
        case FilterType::lowpass:
        case FilterType::highpass:
            if (qFactor < 0.0) {
                refuse("[createRBJFilter] Negative QFactor encountered");
                return nullptr;
            }
            if (type == FilterType::lowpass) return makeRBJ<RBJ::LowPass>(f, qFactor);
            return makeRBJ<RBJ::HighPass>(f, qFactor);
        case FilterType::bandpass:
        case FilterType::bandstop:
            if (bandwidth < 0.0) {
                refuse("[createRBJFilter] Negative bandwidth encountered");
                return nullptr;
            }
            if (type == FilterType::bandpass) return makeRBJ<RBJ::BandPass1>(f, bandwidth);
            return makeRBJ<RBJ::BandStop>(f, bandwidth);
    }
    refuse("[createRBJFilter] Invalid filter type");
    return nullptr;
}

FilterPtr createChebyshevFilter(IIRFamilyType family, FilterType type, int order, double bandwidth,
                                double ripple, const double& samplingRate, const double& cutOff) {
    if (ripple < 0.0) {
        refuse("[createChebyshevIFilter] Negative rippleDB is not allowed for Chebyshev filters");
        return nullptr;
    }
    if (order < 0) {
        refuse("[createChebyshevIFilter] Negative order encountered");
        return nullptr;
    }
    const double f = cutOff / samplingRate;
    const double w = bandwidth / samplingRate;
    const bool type2 = family == IIRFamilyType::chebyshev2;
    const bool type1 = family == IIRFamilyType::chebyshev1;
    switch (type) {
        case FilterType::lowpass:
            if (type2) return makeDesign<ChebyshevII::LowPass>(order, f, ripple);
            if (type1) return makeDesign<ChebyshevI::LowPass>(order, f, ripple);
            break;
        case FilterType::highpass:
            if (type2) return makeDesign<ChebyshevII::HighPass>(order, f, ripple);
            if (type1) return makeDesign<ChebyshevI::HighPass>(order, f, ripple);
            break;
        case FilterType::bandpass:
        case FilterType::bandstop:
            if (bandwidth < 0.0) {
                refuse("[createChebyshevIFilter] Negative bandwidth encountered");
                return nullptr;
            }
            if (type == FilterType::bandpass) {
                if (type2) return makeDesign<ChebyshevII::BandPass>(order, f, w, ripple);
                if (type1) return makeDesign<ChebyshevI::BandPass>(order, f, w, ripple);
            } else {
                if (type2) return makeDesign<ChebyshevII::BandStop>(order, f, w, ripple);
                if (type1) return makeDesign<ChebyshevI::BandStop>(order, f, w, ripple);
            }
            break;
    }
    refuse("[createChebyshevIFilter] Invalid filter type");
    return nullptr;
}

FilterPtr createButterworthFilter(IIRFamilyType /*family*/, FilterType type, int order, double bandwidth,
                                  const double& samplingRate, const double& cutOff) {
    if (order < 0) {
        refuse("[createButterworthFilter] Negative order encountered");
        return nullptr;
    }
    const double f = cutOff / samplingRate;
    const double w = bandwidth / samplingRate;
    switch (type) {
        case FilterType::lowpass:
            return makeDesign<Butterworth::LowPass>(order, f);
        case FilterType::highpass:
            return makeDesign<Butterworth::HighPass>(order, f);
        case FilterType::bandpass:
        case FilterType::bandstop:
            if (bandwidth < 0.0) {
                refuse("[createButterworthFilter] Negative bandwidth encountered");
                return nullptr;
            }
            if (type == FilterType::bandpass) return makeDesign<Butterworth::BandPass>(order, f, w);
            return makeDesign<Butterworth::BandStop>(order, f, w);
    }
    refuse("[createButterworthFilter] Invalid filter type");
    return nullptr;
}

FilterPtr createCustomFilter(int stageCount, const double* coeffs) {
    if (!customArgumentsValid(stageCount, coeffs)) {
        refuse("[createCustomFilter] Invalid input arguments");
        return nullptr;
    }
    return std::make_unique<Custom::SOSCascade>(stageCount, coeffs);
}

FilterPtrs createCustomFilter(int channels, int stageCount, const double* coeffs) {
    FilterPtrs filters;
    if (!customArgumentsValid(stageCount, coeffs)) {
        refuse("[createCustomFilter] Invalid input arguments");
        return filters;
    }
    if (channels < 1) return filters;
    filters.reserve(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        filters.push_back(createCustomFilter(stageCount, coeffs));
    }
    return filters;
}

FilterPtrs createCustomFilter(int channels, const std::vector<std::vector<double>>& rows) {
    bool rowsValid = !rows.empty() && rows.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) / kSectionSize;
    for (const auto& row : rows) {
        rowsValid = rowsValid && row.size() == kSectionSize;
    }
    std::vector<double> flat;
    if (rowsValid) {
        flat.reserve(rows.size() * kSectionSize);
        for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    }
    const int stageCount = rowsValid ? static_cast<int>(rows.size()) : 0;
    return createCustomFilter(channels, stageCount, flat.data());
}

void applyFilters2MultiChannelSamples(const FilterPtrs& filters, const std::vector<std::vector<double>>& input,
                                      std::vector<std::vector<double>>& output) {
    if (input.empty() || input[0].empty()) {
        refuse("[applyFilter2MultiChannelSamples] Invalid input encountered");
        return;
    }
    if (input.size() != filters.size()) {
        refuse("[applyFilter2MultiChannelSamples] Number of channels in input data is not equal to number of filters");
        return;
    }
    const std::size_t samples = input[0].size();
    for (const auto& channel : input) {
        if (channel.size() < samples) {
            refuse("[applyFilter2MultiChannelSamples] Invalid input encountered");
            return;
        }
    }
    output.resize(input.size());
    for (auto& channel : output) channel.resize(samples);
    bank::runChannels(filters, bank::cascadesOf(filters), input, output, samples);
}

void applyFilter2MultiSamples(const FilterPtr& filter, const std::vector<double>& input, std::vector<double>& output) {
    output.resize(input.size());
    if (!filter) return;
    for (std::size_t i = 0; i < input.size(); ++i) {
        output[i] = filter->filterSample(input[i]);
    }
}

}  // namespace Filtering

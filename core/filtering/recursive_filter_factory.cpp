/*
 * Builds recursive filters from design parameters or given coefficients and runs them over single
 * or multi-channel samples. The general entry points choose a family and forward to its factory,
 * which checks the arguments, converts frequencies to cycles per sample and sets up a concrete
 * filter. Designed filters then pass a stability check, while custom sections are checked before
 * construction. Refusals are mostly reported on the standard error stream and returned as a null
 * pointer or an empty list, so callers must test the result. Multi-channel forms build a separate
 * filter for each channel, and the apply functions expect as many filters as channels.
 */
#include "core/filtering/recursive_filter_factory.hpp"

#include <cmath>
#include <iostream>
#include <string>
#include <string_view>

#include "core/filtering/bank_filtering.hpp"
#include "core/filtering/butterworth.hpp"
#include "core/filtering/cascade.hpp"
#include "core/filtering/chebyshev.hpp"
#include "core/filtering/custom_sos_cascade.hpp"
#include "core/filtering/filter_limits.hpp"
#include "core/filtering/rbj_biquads.hpp"

namespace Filtering {

namespace {

// A section is stored as b0, b1, b2, a0, a1, a2, so the denominator starts at index 3.
constexpr std::size_t kSectionSize = 6;

void refuse(std::string_view text) { std::cerr << text << std::endl; }

// A design whose coefficients are not finite or that has a pole outside the unit circle would
// fill its state with infinities or NaN: it is refused with "<factory> Unstable design refused".
FilterPtr stableOrRefused(FilterPtr filter, std::string_view factory) {
    // Ownership stays with the pointer passed in; the casts only look at it. A cascade is asked
    // first, then a single section, and an object that is neither is let through as stable.
    const auto* cascade = dynamic_cast<const CascadeStages*>(filter.get());
    const auto* section = dynamic_cast<const Biquad*>(filter.get());
    const bool stable = cascade ? cascade->isStable() : section == nullptr || section->isStable();
    if (!stable) {
        std::cerr << factory << " Unstable design refused" << std::endl;
        // Returning null destroys the rejected filter, since this function holds its only owner.
        return nullptr;
    }
    return filter;
}

template <class Filter, class... Args>
FilterPtr makeRBJ(double f, Args... args) {
    // A new section is the identity until setupN runs, so the stability check has to come after
    // the setup.
    auto filter = std::make_unique<Filter>();
    filter->setupN(f, args...);
    return stableOrRefused(std::move(filter), "[createRBJFilter]");
}

// The filter is built for the order (its class fixes the capacity) and then set up.
template <class Filter, class... Args>
FilterPtr makeDesign(std::string_view factory, int order, Args... args) {
    // The same order goes to the constructor and to setup, so the capacity reserved always covers
    // the design being made.
    auto filter = std::make_unique<Filter>(order);
    filter->setup(order, args...);
    return stableOrRefused(std::move(filter), factory);
}

// Orders from 0 to kMaxRecursiveOrder; the refusal names the factory.
bool orderAccepted(int order, std::string_view factory) {
    // Order 0 passes this check; only values below it are refused.
    if (order < 0) {
        std::cerr << factory << " Negative order encountered" << std::endl;
        return false;
    }
    if (order > kMaxRecursiveOrder) {
        std::cerr << factory << " Order above " << kMaxRecursiveOrder << " is not supported" << std::endl;
        return false;
    }
    return true;
}

// Channel counts up to kMaxChannels; below 1 gives an empty result without a message.
bool channelsAccepted(int channels, std::string_view factory) {
    if (channels > kMaxChannels) {
        std::cerr << factory << " Number of channels above " << kMaxChannels << " is not supported" << std::endl;
        return false;
    }
    return channels >= 1;
}

// Looks for NaN alone. Infinities are left to isUsableSection, because the two cases lead to
// different outcomes in checkSections.
bool isNaNSection(const double* c) {
    for (std::size_t k = 0; k < kSectionSize; ++k) {
        if (std::isnan(c[k])) return true;
    }
    return false;
}

// A section must have a0 != 0 and finite values whose quotients by a0 stay finite.
bool isUsableSection(const double* c) {
    const double a0 = c[3];
    // Tested before the loop so that no quotient divides by zero. A NaN or infinite a0 passes this
    // line but fails the finiteness test at k = 3.
    if (a0 == 0.0) return false;
    for (std::size_t k = 0; k < kSectionSize; ++k) {
        // The quotient is tested too because finite inputs can still overflow: 1e10 divided by an
        // a0 of 1e-300 exceeds the range of a double.
        if (!std::isfinite(c[k]) || !std::isfinite(c[k] / a0)) return false;
    }
    return true;
}

// Keeps malformed input and unstable poles apart so that the caller can print a different message
// for each.
enum class SectionCheck { usable, malformed, unstable };

// Sections up to the first one holding a NaN are checked here; that one is left to the
// cascade, which reports the NaN by exception.
SectionCheck checkSections(int stageCount, const double* coeffs) {
    for (int i = 0; i < stageCount; ++i) {
        const double* c = coeffs + kSectionSize * static_cast<std::size_t>(i);
        // The NaN test must come before the usability test, which would otherwise report the
        // section as malformed. Returning here also means that later sections are not examined.
        if (isNaNSection(c)) return SectionCheck::usable;
        if (!isUsableSection(c)) return SectionCheck::malformed;
        // The pole test takes a1 and a2 for a leading coefficient of 1; the division is valid
        // because the line above has ruled out a zero a0.
        if (!polesWithinUnitCircle(c[4] / c[3], c[5] / c[3])) return SectionCheck::unstable;
    }
    return SectionCheck::usable;
}

// The whole-call checks of the custom forms, with their messages.
bool customArgumentsValid(int stageCount, const double* coeffs) {
    // The count is tested before coeffs is looked at, so an oversized request is refused for its
    // size even with a null pointer. The overload taking rows depends on this order.
    if (stageCount > kMaxCustomSections) {
        refuse("[createCustomFilter] Number of sections above " + std::to_string(kMaxCustomSections) +
               " is not supported");
        return false;
    }
    // A count below 1 or a null pointer becomes malformed without any coefficient being read.
    const SectionCheck check =
        stageCount >= 1 && coeffs != nullptr ? checkSections(stageCount, coeffs) : SectionCheck::malformed;
    if (check == SectionCheck::unstable) {
        refuse("[createCustomFilter] Section with poles outside the unit circle encountered");
        return false;
    }
    if (check == SectionCheck::malformed) {
        refuse("[createCustomFilter] Invalid input arguments");
        return false;
    }
    return true;
}

}  // namespace

// This overload serves only the family designed by Q. Note that createRBJFilter takes bandwidth
// and Q first and the two frequencies last, so the arguments change places on the way; all are
// doubles, and a swap would compile silently.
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
        // The family without an order parameter is turned away here; the others are forwarded and
        // do their own argument checks.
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
    // Reached only when family holds a value outside the listed enumerators.
    return nullptr;
}

FilterPtrs createIIRFilter(int channels, IIRFamilyType family, FilterType type, double samplingRate,
                           double cutOff, double qFactor, double bandwidth) {
    FilterPtrs filters;
    if (family != IIRFamilyType::rbj) {
        refuse("Only 'IIRFamilyType::rbj' family can be designed with (cutOff, QFactor) parameters");
        return filters;
    }
    // The family is checked first, so a wrong family is reported even when the channel count is
    // also out of range.
    if (!channelsAccepted(channels, "[createIIRFilter]")) return filters;
    filters.reserve(static_cast<std::size_t>(channels));
    // Recursive filters carry past samples, so channels cannot share one object. A refused design
    // adds a null pointer for each channel and repeats its message; the list then has the
    // requested size but no usable entries.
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
    const bool chebyshev = family == IIRFamilyType::chebyshev1 || family == IIRFamilyType::chebyshev2;
    // An unknown family yields an empty list without a message, before the channel count is looked
    // at.
    if (!chebyshev && family != IIRFamilyType::butterworth) return filters;
    if (!channelsAccepted(channels, "[createIIRFilter]")) return filters;
    filters.reserve(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        // The design is computed anew for each channel from the same arguments, giving equal
        // coefficients with independent state.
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
    // A cutoff of 50 at a sampling rate of 200 gives f = 0.25, a quarter of a cycle per sample.
    // The ratio is not range-checked in this function.
    const double f = cutOff / samplingRate;
    switch (type) {
        case FilterType::lowpass:
        case FilterType::highpass:
            // Low-pass and high-pass look only at qFactor; bandwidth is ignored for them, just as
            // qFactor is ignored for the band types below.
            if (qFactor < 0.0) {
                refuse("[createRBJFilter] Negative QFactor encountered");
                return nullptr;
            }
            if (qFactor == 0.0) {  // an infinite a0: the section's coefficients would be NaN
                refuse("[createRBJFilter] Zero QFactor encountered");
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
            if (bandwidth == 0.0) {  // the band width enters as Q: the same NaN section
                refuse("[createRBJFilter] Zero bandwidth encountered");
                return nullptr;
            }
            // The bandwidth is passed on without division by the sampling rate, because it is a
            // dimensionless Q here: a larger value gives a narrower band. The other two families
            // treat it as a frequency.
            if (type == FilterType::bandpass) return makeRBJ<RBJ::BandPass1>(f, bandwidth);
            return makeRBJ<RBJ::BandStop>(f, bandwidth);
    }
    refuse("[createRBJFilter] Invalid filter type");
    return nullptr;
}

FilterPtr createChebyshevFilter(IIRFamilyType family, FilterType type, int order, double bandwidth,
                                double ripple, const double& samplingRate, const double& cutOff) {
    // Zero ripple passes this test. It runs before the order check, so with both wrong only the
    // ripple is reported.
    if (ripple < 0.0) {
        refuse("[createChebyshevIFilter] Negative rippleDB is not allowed for Chebyshev filters");
        return nullptr;
    }
    constexpr std::string_view kName = "[createChebyshevIFilter]";
    if (!orderAccepted(order, kName)) return nullptr;
    const double f = cutOff / samplingRate;
    // The width is scaled like the cutoff: a band of 20 at a sampling rate of 200 becomes 0.1
    // cycles per sample.
    const double w = bandwidth / samplingRate;
    const bool type2 = family == IIRFamilyType::chebyshev2;
    const bool type1 = family == IIRFamilyType::chebyshev1;
    switch (type) {
        case FilterType::lowpass:
            // Both types take the same arguments in the same order, so only the class differs. A
            // family that is neither type leaves the switch and ends in the invalid type message.
            if (type2) return makeDesign<ChebyshevII::LowPass>(kName, order, f, ripple);
            if (type1) return makeDesign<ChebyshevI::LowPass>(kName, order, f, ripple);
            break;
        case FilterType::highpass:
            if (type2) return makeDesign<ChebyshevII::HighPass>(kName, order, f, ripple);
            if (type1) return makeDesign<ChebyshevI::HighPass>(kName, order, f, ripple);
            break;
        case FilterType::bandpass:
        case FilterType::bandstop:
            // A width of zero is not refused at this point, unlike in createRBJFilter; the
            // resulting design still goes through stableOrRefused.
            if (bandwidth < 0.0) {
                refuse("[createChebyshevIFilter] Negative bandwidth encountered");
                return nullptr;
            }
            if (type == FilterType::bandpass) {
                if (type2) return makeDesign<ChebyshevII::BandPass>(kName, order, f, w, ripple);
                if (type1) return makeDesign<ChebyshevI::BandPass>(kName, order, f, w, ripple);
            } else {
                if (type2) return makeDesign<ChebyshevII::BandStop>(kName, order, f, w, ripple);
                if (type1) return makeDesign<ChebyshevI::BandStop>(kName, order, f, w, ripple);
            }
            break;
    }
    refuse("[createChebyshevIFilter] Invalid filter type");
    return nullptr;
}

// The family parameter is unnamed because its value has no influence; it keeps the signature in
// line with the Chebyshev factory.
FilterPtr createButterworthFilter(IIRFamilyType /*family*/, FilterType type, int order, double bandwidth,
                                  const double& samplingRate, const double& cutOff) {
    constexpr std::string_view kName = "[createButterworthFilter]";
    // Checked before the type, so an invalid order is reported first and no design object is
    // constructed for it.
    if (!orderAccepted(order, kName)) return nullptr;
    const double f = cutOff / samplingRate;
    const double w = bandwidth / samplingRate;
    switch (type) {
        case FilterType::lowpass:
            return makeDesign<Butterworth::LowPass>(kName, order, f);
        case FilterType::highpass:
            return makeDesign<Butterworth::HighPass>(kName, order, f);
        case FilterType::bandpass:
        case FilterType::bandstop:
            if (bandwidth < 0.0) {
                refuse("[createButterworthFilter] Negative bandwidth encountered");
                return nullptr;
            }
            if (type == FilterType::bandpass) return makeDesign<Butterworth::BandPass>(kName, order, f, w);
            return makeDesign<Butterworth::BandStop>(kName, order, f, w);
    }
    refuse("[createButterworthFilter] Invalid filter type");
    return nullptr;
}

FilterPtr createCustomFilter(int stageCount, const double* coeffs) {
    // Must precede the construction, which receives the raw pointer and count. A section holding a
    // NaN passes this check on purpose, so callers have to expect an exception from the next line
    // as well as a null result.
    if (!customArgumentsValid(stageCount, coeffs)) return nullptr;
    return std::make_unique<Custom::SOSCascade>(stageCount, coeffs);
}

FilterPtrs createCustomFilter(int channels, int stageCount, const double* coeffs) {
    FilterPtrs filters;
    // Checking once before the loop gives a single message and an empty list, instead of one
    // message and one null pointer for each channel.
    if (!customArgumentsValid(stageCount, coeffs)) return filters;
    if (!channelsAccepted(channels, "[createCustomFilter]")) return filters;
    filters.reserve(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        // The call repeats the validation for each channel; it passes again because the
        // coefficients have not changed.
        filters.push_back(createCustomFilter(stageCount, coeffs));
    }
    return filters;
}

FilterPtrs createCustomFilter(int channels, const std::vector<std::vector<double>>& rows) {
    if (rows.size() > static_cast<std::size_t>(kMaxCustomSections)) {
        // One more than the limit is enough to trigger the size message, and it avoids narrowing a
        // possibly huge row count to int. The null pointer is not read, since the count is refused
        // first.
        return createCustomFilter(channels, kMaxCustomSections + 1, nullptr);  // refused for its size
    }
    // An empty list counts as invalid, and a single row with a length other than six spoils the
    // whole set.
    bool rowsValid = !rows.empty();
    for (const auto& row : rows) {
        rowsValid = rowsValid && row.size() == kSectionSize;
    }
    std::vector<double> flat;
    if (rowsValid) {
        flat.reserve(rows.size() * kSectionSize);
        // Rows are joined end to end, so two rows give 12 values with the second section starting
        // at index 6, the layout checkSections steps through.
        for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    }
    // Invalid rows are turned into a count of 0, which sends them through the same check and
    // message as any other malformed input.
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
    // The first channel sets the sample count. A shorter channel would be read past its end and is
    // refused; in a longer one the values beyond that count are not processed.
    for (const auto& channel : input) {
        if (channel.size() < samples) {
            refuse("[applyFilter2MultiChannelSamples] Invalid input encountered");
            return;
        }
    }
    // The output is resized only after all checks have passed, so a refused call leaves it as it
    // was.
    output.resize(input.size());
    for (auto& channel : output) channel.resize(samples);
    bank::runChannels(filters, bank::laneViewsOf(filters), input, output, input.size(), samples);
}

void applyFilter2MultiSamples(const FilterPtr& filter, const std::vector<double>& input, std::vector<double>& output) {
    output.resize(input.size());
    // Without a filter the output has only been resized: values already in it stay, and added ones
    // are zero.
    if (!filter) return;
    // Samples must go through in time order, since a recursive filter's result depends on earlier
    // ones. Each input is read before its output is written, so both arguments may be the same
    // vector.
    for (std::size_t i = 0; i < input.size(); ++i) {
        output[i] = filter->filterSample(input[i]);
    }
}

}  // namespace Filtering

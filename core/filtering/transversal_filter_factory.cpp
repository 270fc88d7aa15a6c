/*
 * Builds the FIR filters of a multichannel signal: each public create call hands its design
 * arguments to one helper template, which constructs an equal Fir for every channel. The helper
 * owns the limits on the channel count, so the create methods hold no checks of their own. The
 * argument types pick both the overload here and the Fir constructor, and the factory keeps no
 * state between calls.
 */
#include "core/filtering/transversal_filter_factory.hpp"

#include <string>

#include "core/filtering/design_problems.hpp"
#include "core/filtering/filter_limits.hpp"
#include "core/filtering/fir.hpp"

namespace Filtering {

namespace {

// The arguments are passed on as constants rather than forwarded, because the same ones build
// every filter; moving them could leave the second channel with nothing. If a Fir constructor
// throws, the filters built so far are freed and the exception reaches the caller.
template <typename... Args>
TransversalFilterFactory::Filters makePerChannel(int channels, const Args&... args) {
    TransversalFilterFactory::Filters filters;
    if (channels > kMaxChannels) {
        reportDesignProblem("[TransversalFilterFactory] Number of channels above " + std::to_string(kMaxChannels) +
                            " is not supported");
        return filters;
    }
    if (channels < 1) {
        return filters;
    }
    filters.reserve(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        filters.push_back(std::make_unique<Fir>(args...));
    }
    return filters;
}

}  // namespace

TransversalFilterFactory& TransversalFilterFactory::instance() {
    static TransversalFilterFactory factory;
    return factory;
}

TransversalFilterFactory::Filters TransversalFilterFactory::createCustomFilter(
    int channels, const std::vector<double>& coeffs) const {
    return makePerChannel(channels, coeffs);
}

TransversalFilterFactory::Filters TransversalFilterFactory::createTransversalFilter(
    int channels, double samplingRate, int taps, double transFreq, FIRWindowType window, FilterType type) const {
    return makePerChannel(channels, samplingRate, taps, transFreq, window, type);
}

// Differs from the ripple overload with a single transition frequency only in the type of the
// third argument: 51 selects this design by taps, 51.0 the one by ripple.
TransversalFilterFactory::Filters TransversalFilterFactory::createTransversalFilter(
    int channels, double samplingRate, int taps, double transFreq1, double transFreq2, FIRWindowType window,
    FilterType type) const {
    return makePerChannel(channels, samplingRate, taps, transFreq1, transFreq2, window, type);
}

TransversalFilterFactory::Filters TransversalFilterFactory::createTransversalFilter(
    int channels, double samplingRate, double ripple, double transWidth, double transFreq, FIRWindowType window,
    FilterType type) const {
    return makePerChannel(channels, samplingRate, ripple, transWidth, transFreq, window, type);
}

TransversalFilterFactory::Filters TransversalFilterFactory::createTransversalFilter(
    int channels, double samplingRate, double ripple, double transWidth, double transFreq1, double transFreq2,
    FIRWindowType window, FilterType type) const {
    return makePerChannel(channels, samplingRate, ripple, transWidth, transFreq1, transFreq2, window, type);
}

}  // namespace Filtering

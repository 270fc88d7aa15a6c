#include "core/filtering/bank_filtering.hpp"

#include <iostream>
#include <type_traits>

#include "core/filtering/fir_tap_sum.hpp"

namespace Filtering::bank {

namespace {

void report(const char* text) {
    std::cerr << text << std::endl;
}

// Shape of the input: rows present, first row non-empty, every row as long as the first.
template <typename T>
bool inputShapeValid(const Matrix<T>& input) {
    if (input.empty() || input.front().empty()) {
        return false;
    }
    const std::size_t samples = input.front().size();
    for (const auto& row : input) {
        if (row.size() != samples) {
            return false;
        }
    }
    return true;
}

template <typename T>
bool outputShapeValid(const Matrix<T>& output, std::size_t channels, std::size_t samples) {
    if (output.size() < channels) {
        return false;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        if (output[c].size() < samples) {
            return false;
        }
    }
    return true;
}

template <typename T>
bool checkSingle(const FilterSet& filters, const Matrix<T>& input, const char* countText) {
    if (!inputShapeValid(input)) {
        report(kInvalidInputText);
        return false;
    }
    if (input.size() != filters.size()) {
        report(countText);
        return false;
    }
    return true;
}

template <typename T>
bool checkMulti(const std::vector<FilterSet>& sets, bool filtersFailed, const Matrix<T>& input) {
    if (sets.empty() || filtersFailed) {
        report(kFiltersFailedText);
        return false;
    }
    for (const auto& set : sets) {
        if (set.size() != sets.front().size()) {
            report(kInvalidInputText);
            return false;
        }
    }
    if (!inputShapeValid(input)) {
        report(kInvalidInputText);
        return false;
    }
    if (input.size() != sets.front().size()) {
        report(kChannelCountText);
        return false;
    }
    return true;
}

bool allPresent(const FilterSet& filters) {
    for (const auto& filter : filters) {
        if (!filter) {
            return false;
        }
    }
    return true;
}

// Float rows: every sample is widened, filtered and narrowed again.
void runFloatChannels(const FilterSet& filters, const Matrix<float>& input, Matrix<float>& output,
                      std::size_t channels, std::size_t samples) {
    for (std::size_t c = 0; c < channels; ++c) {
        FilterInterface* filter = filters[c].get();
        if (filter == nullptr) {
            continue;
        }
        const float* in = input[c].data();
        float* out = output[c].data();
        for (std::size_t i = 0; i < samples; ++i) {
            out[i] = static_cast<float>(filter->filterSample(static_cast<double>(in[i])));
        }
    }
}

template <typename T>
void runSet(const FilterSet& filters, const LaneViews& views, const Matrix<T>& input, Matrix<T>& output,
            std::size_t channels, std::size_t samples) {
    if constexpr (std::is_same_v<T, float>) {
        runFloatChannels(filters, input, output, channels, samples);
    } else {
        bank::runChannels(filters, views, input, output, channels, samples);
    }
}

// Set 0 reads the input, every later set works in place on the output (float rows are rounded
// between configurations by being stored as floats). The output may hold more rows than the
// input: only the input's channels are filtered, in every set.
template <typename T>
void runSets(const std::vector<FilterSet>& sets, const std::vector<LaneViews>& views, const Matrix<T>& input,
             Matrix<T>& output) {
    const std::size_t channels = input.size();
    const std::size_t samples = input.front().size();
    for (std::size_t k = 0; k < sets.size(); ++k) {
        runSet(sets[k], views[k], k == 0 ? input : output, output, channels, samples);
    }
}

template <typename T>
Matrix<T> zeros(const Matrix<T>& input) {
    return Matrix<T>(input.size(), std::vector<T>(input.front().size(), T(0)));
}

}  // namespace

LaneViews laneViewsOf(const FilterSet& filters) {
    LaneViews views;
    views.cascades.reserve(filters.size());
    views.transversals.reserve(filters.size());
    for (const auto& filter : filters) {
        views.cascades.push_back(dynamic_cast<CascadeStages*>(filter.get()));
        views.transversals.push_back(dynamic_cast<Fir*>(filter.get()));
    }
    // Channels of one long design read one copy of its partition spectra.
    for (std::size_t c = 1; c < views.transversals.size(); ++c) {
        if (views.transversals[c] != nullptr && views.transversals[c - 1] != nullptr) {
            views.transversals[c]->sharePartitionsOf(*views.transversals[c - 1]);
        }
    }
    return views;
}

namespace {

void runAlone(FilterInterface* filter, const double* in, double* out, std::size_t samples) {
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = filter->filterSample(in[i]);
    }
}

// Neighbouring cascades of one stage count, eight, four or two at a time; returns the channels done.
std::size_t runCascades(CascadeStages* const* cascades, std::size_t available, const Matrix<double>& input,
                        Matrix<double>& output, std::size_t c, std::size_t samples) {
    constexpr std::size_t kLanes = CascadeStages::kMaxLanes;
    CascadeStages* first = cascades[0];
    std::size_t run = 1;
    while (run < kLanes && run < available && cascades[run] != nullptr &&
           cascades[run]->getStageCount() == first->getStageCount()) {
        ++run;
    }
    const std::size_t lanes = run == kLanes ? kLanes : run >= 4 ? 4 : run >= 2 ? 2 : 1;
    const double* in[kLanes];
    double* out[kLanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        in[l] = input[c + l].data();
        out[l] = output[c + l].data();
    }
    if (lanes == 1 || !CascadeStages::processLanes(cascades, lanes, in, out, samples)) {
        for (std::size_t l = 0; l < lanes; ++l) {
            for (std::size_t i = 0; i < samples; ++i) {
                out[l][i] = cascades[l]->process(in[l][i]);
            }
        }
    }
    return lanes;
}

// Neighbouring transversal filters of one design, up to kMaxTapSumLanes at a time, sharing each
// coefficient load; returns the channels done.
std::size_t runTransversals(Fir* const* filters, std::size_t available, const Matrix<double>& input,
                            Matrix<double>& output, std::size_t c, std::size_t samples) {
    std::size_t lanes = 1;
    while (lanes < kMaxTapSumLanes && lanes < available && filters[lanes] != nullptr &&
           filters[lanes]->sharesTapsWith(*filters[0])) {
        ++lanes;
    }
    const double* in[kMaxTapSumLanes];
    double* out[kMaxTapSumLanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        in[l] = input[c + l].data();
        out[l] = output[c + l].data();
    }
    Fir::filterLanes(filters, lanes, in, out, samples);
    return lanes;
}

}  // namespace

void runChannels(const FilterSet& filters, const LaneViews& views, const Matrix<double>& input,
                 Matrix<double>& output, std::size_t channels, std::size_t samples) {
    std::size_t c = 0;
    while (c < channels) {
        if (views.cascades[c] != nullptr) {
            c += runCascades(&views.cascades[c], channels - c, input, output, c, samples);
        } else if (views.transversals[c] != nullptr) {
            c += runTransversals(&views.transversals[c], channels - c, input, output, c, samples);
        } else {
            if (FilterInterface* filter = filters[c].get()) {
                runAlone(filter, input[c].data(), output[c].data(), samples);
            }
            ++c;
        }
    }
}

template <typename T>
bool filterInto(const FilterSet& filters, const LaneViews& views, const Matrix<T>& input, Matrix<T>& output,
                const char* countText) {
    if (!checkSingle(filters, input, countText)) {
        return false;
    }
    if (!outputShapeValid(output, input.size(), input.front().size())) {
        report(kInvalidInputText);
        return false;
    }
    runSet(filters, views, input, output, input.size(), input.front().size());
    return allPresent(filters);
}

template <typename T>
Matrix<T> filterReturning(const FilterSet& filters, const LaneViews& views, const Matrix<T>& input) {
    if (!checkSingle(filters, input, kChannelCountText)) {
        return {};
    }
    Matrix<T> output = zeros(input);
    runSet(filters, views, input, output, input.size(), input.front().size());
    return output;
}

template <typename T>
bool cascadeInto(const std::vector<FilterSet>& sets, const std::vector<LaneViews>& views, bool filtersFailed,
                 const Matrix<T>& input, Matrix<T>& output) {
    if (!checkMulti(sets, filtersFailed, input)) {
        return false;
    }
    if (!outputShapeValid(output, input.size(), input.front().size())) {
        report(kInvalidInputText);
        return false;
    }
    runSets(sets, views, input, output);
    return true;
}

template <typename T>
Matrix<T> cascadeReturning(const std::vector<FilterSet>& sets, const std::vector<LaneViews>& views,
                           bool filtersFailed, const Matrix<T>& input) {
    if (!checkMulti(sets, filtersFailed, input)) {
        return {};
    }
    Matrix<T> output = zeros(input);
    runSets(sets, views, input, output);
    return output;
}

bool anyFilterMissing(const std::vector<FilterSet>& sets, const char* message) {
    for (const auto& set : sets) {
        for (const auto& filter : set) {
            if (!filter) {
                report(message);
                return true;
            }
        }
    }
    return false;
}

template bool filterInto<double>(const FilterSet&, const LaneViews&, const Matrix<double>&, Matrix<double>&,
                                 const char*);
template bool filterInto<float>(const FilterSet&, const LaneViews&, const Matrix<float>&, Matrix<float>&,
                                const char*);
template Matrix<double> filterReturning<double>(const FilterSet&, const LaneViews&, const Matrix<double>&);
template Matrix<float> filterReturning<float>(const FilterSet&, const LaneViews&, const Matrix<float>&);
template bool cascadeInto<double>(const std::vector<FilterSet>&, const std::vector<LaneViews>&, bool,
                                  const Matrix<double>&, Matrix<double>&);
template bool cascadeInto<float>(const std::vector<FilterSet>&, const std::vector<LaneViews>&, bool,
                                 const Matrix<float>&, Matrix<float>&);
template Matrix<double> cascadeReturning<double>(const std::vector<FilterSet>&, const std::vector<LaneViews>&,
                                                 bool, const Matrix<double>&);
template Matrix<float> cascadeReturning<float>(const std::vector<FilterSet>&, const std::vector<LaneViews>&,
                                               bool, const Matrix<float>&);

}  // namespace Filtering::bank

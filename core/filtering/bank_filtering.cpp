#include "core/filtering/bank_filtering.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <type_traits>

#include "core/filtering/fir_tap_sum.hpp"

namespace Filtering::bank {

namespace {

// Out of the way of the filtering path, which stays small enough to cost little per block.
[[gnu::cold, gnu::noinline]] void report(const char* text) {
    std::cerr << text << std::endl;
}

// The first problem of a block's shape, as the line to report, or null: rows present, the first
// row non-empty and every row as long as it, then `expected` rows (else countText), then, when
// output is given, as many output rows of at least as many samples.
template <typename T>
[[gnu::cold, gnu::noinline]] const char* shapeProblem(const Matrix<T>& input, std::size_t expected,
                                                      const Matrix<T>* output, const char* countText) {
    if (input.empty() || input[0].empty()) {
        return kInvalidInputText;
    }
    const std::size_t samples = input[0].size();
    for (const auto& row : input) {
        if (row.size() != samples) {
            return kInvalidInputText;
        }
    }
    if (input.size() != expected) {
        return countText;
    }
    if (output != nullptr) {
        if (output->size() < input.size()) {
            return kInvalidInputText;
        }
        for (std::size_t c = 0; c < input.size(); ++c) {
            if ((*output)[c].size() < samples) {
                return kInvalidInputText;
            }
        }
    }
    return nullptr;
}

// Every block of a running stream has the shape the bank wants: tested first, all at once, and
// only a block that fails is looked at again for its first problem.
template <typename T>
[[gnu::always_inline]] inline bool shapeFits(const Matrix<T>& input, std::size_t expected, const Matrix<T>* output) {
    const std::size_t rows = input.size();
    if (rows != expected || rows == 0 || (output != nullptr && output->size() < rows)) {
        return false;
    }
    const std::vector<T>* in = input.data();
    const std::size_t samples = in[0].size();
    if (samples == 0) {
        return false;
    }
    for (std::size_t c = 0; c < rows; ++c) {
        if (in[c].size() != samples || (output != nullptr && (*output)[c].size() < samples)) {
            return false;
        }
    }
    return true;
}

template <typename T>
[[gnu::always_inline]] inline bool checkShape(const Matrix<T>& input, std::size_t expected, const Matrix<T>* output,
                                             const char* countText) {
    if (shapeFits(input, expected, output)) {
        return true;
    }
    const char* problem = shapeProblem(input, expected, output, countText);
    if (problem == nullptr) {
        return true;
    }
    report(problem);
    return false;
}

template <typename T>
[[gnu::always_inline]] inline bool checkSingle(const FilterSet& filters, const Matrix<T>& input,
                                              const Matrix<T>* output, const char* countText) {
    return checkShape(input, filters.size(), output, countText);
}

template <typename T>
[[gnu::always_inline]] inline std::size_t bytesOf(const std::vector<T>& v) {
    return v.size() * sizeof(T);  // folds to the difference of the vector's ends
}

// The block fits the planned bank: its rows' bytes as planned (never matched by no rows, nor
// when the design has a problem), the first row non-empty, every row as long and every output
// row at least as long. Sizes are compared in bytes, which costs no division.
template <typename T>
[[gnu::always_inline]] inline bool plannedShapeFits(const CascadePlan& plan, const Matrix<T>& input,
                                                   const Matrix<T>* output) {
    static_assert(sizeof(std::vector<T>) == sizeof(std::vector<double>));
    const std::size_t rowsBytes = bytesOf(input);
    if (rowsBytes != plan.blockBytes || (output != nullptr && bytesOf(*output) < rowsBytes)) {
        return false;
    }
    const std::vector<T>* in = input.data();
    const std::vector<T>* const last = in + input.size() - 1;
    const std::size_t sampleBytes = bytesOf(*in);
    if (sampleBytes == 0) {
        return false;
    }
    if (output == nullptr) {
        while (in != last) {
            if (bytesOf(*++in) != sampleBytes) return false;
        }
        return true;
    }
    const std::vector<T>* out = output->data();
    if (bytesOf(*out) < sampleBytes) {
        return false;
    }
    while (in != last) {  // the first row is as long as itself
        if ((bytesOf(*++in) != sampleBytes) | (bytesOf(*++out) < sampleBytes)) return false;
    }
    return true;
}

// A block the quick test turned down: the design's problem first, then the block's own, as the
// line to report, or null when there is none after all.
template <typename T>
[[gnu::cold, gnu::noinline]] const char* plannedProblem(const CascadePlan& plan, const Matrix<T>& input,
                                                        const Matrix<T>* output) {
    if (plan.designProblem != nullptr) {
        return plan.designProblem;
    }
    return shapeProblem(input, plan.channels, output, kChannelCountText);
}

// What depends on the design was found once; only the block's shape is tested here.
template <typename T>
[[gnu::always_inline]] inline bool checkPlanned(const CascadePlan& plan, const Matrix<T>& input,
                                               const Matrix<T>* output) {
    if (plannedShapeFits(plan, input, output)) [[likely]] {
        return true;
    }
    const char* problem = plannedProblem(plan, input, output);
    if (problem == nullptr) {
        return true;
    }
    report(problem);
    return false;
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

// runChannels, inlined into the output-parameter forms.
[[gnu::always_inline]] inline void runAll(const FilterSet& filters, const LaneViews& views,
                                          const Matrix<double>& input, Matrix<double>& output, std::size_t channels,
                                          std::size_t samples);

template <typename T>
[[gnu::always_inline]] inline void runSet(const FilterSet& filters, const LaneViews& views, const Matrix<T>& input,
                                          Matrix<T>& output, std::size_t channels, std::size_t samples) {
    if constexpr (std::is_same_v<T, float>) {
        runFloatChannels(filters, input, output, channels, samples);
    } else {
        runAll(filters, views, input, output, channels, samples);
    }
}

// Set 0 reads the input, every later set works in place on the output (rounded between
// configurations by being stored as floats). The output may hold more rows than the input: only
// the input's channels are filtered, in every set.
void runFloatSets(const std::vector<FilterSet>& sets, const Matrix<float>& input, Matrix<float>& output) {
    const std::size_t channels = input.size();
    const std::size_t samples = input.front().size();
    runFloatChannels(sets[0], input, output, channels, samples);
    for (std::size_t k = 1, count = sets.size(); k < count; ++k) {
        runFloatChannels(sets[k], output, output, channels, samples);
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
        views.complete = views.complete && filter != nullptr;
        views.cascades.push_back(dynamic_cast<CascadeStages*>(filter.get()));
        views.transversals.push_back(dynamic_cast<Fir*>(filter.get()));
    }
    // Neighbouring cascades of one stage count, eight, four or two to a group.
    constexpr std::size_t kLanes = CascadeStages::kMaxLanes;
    const std::size_t channels = views.cascades.size();
    for (std::size_t c = 0; c < channels;) {
        CascadeStages* const* run = &views.cascades[c];
        std::size_t length = 0;
        while (length < kLanes && c + length < channels && run[length] != nullptr &&
               run[length]->getStageCount() == run[0]->getStageCount()) {
            ++length;
        }
        const std::size_t lanes = length == kLanes ? kLanes : length >= 4 ? 4 : length >= 2 ? 2 : 1;
        if (lanes > 1) {
            if (std::optional<CascadeLanes> group = CascadeLanes::of(run, lanes)) {
                views.cascadeGroups.push_back(std::move(*group));
                views.groupFirstChannels.push_back(c);
            }
        }
        c += std::max<std::size_t>(lanes, 1);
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

// Channels c onwards through one group of cascades of L lanes.
template <std::size_t L>
void runGroupOf(const CascadeLanes& group, const Matrix<double>& input, Matrix<double>& output, std::size_t c,
                std::size_t samples) {
    const double* in[L];
    double* out[L];
    for (std::size_t l = 0; l < L; ++l) {
        in[l] = input[c + l].data();
        out[l] = output[c + l].data();
    }
    group.run(in, out, samples);
}

// Out of line: its pointer arrays would otherwise weigh on the path of channels that run alone.
[[gnu::noinline]] void runGroup(const CascadeLanes& group, const Matrix<double>& input, Matrix<double>& output,
                                std::size_t c, std::size_t samples) {
    static_assert(CascadeStages::kMaxLanes == 8);
    switch (group.lanes()) {
        case 2:
            runGroupOf<2>(group, input, output, c, samples);
            break;
        case 4:
            runGroupOf<4>(group, input, output, c, samples);
            break;
        default:
            runGroupOf<8>(group, input, output, c, samples);
            break;
    }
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

// Channel c when it is no cascade; returns the channels done.
[[gnu::noinline]] std::size_t runOther(const FilterSet& filters, const LaneViews& views, const Matrix<double>& input,
                                       Matrix<double>& output, std::size_t c, std::size_t end, std::size_t samples) {
    if (views.transversals[c] != nullptr) {
        return runTransversals(&views.transversals[c], end - c, input, output, c, samples);
    }
    if (FilterInterface* filter = filters[c].get()) {
        runAlone(filter, input[c].data(), output[c].data(), samples);
    }
    return 1;
}

// Channels from c up to end with no group of cascades: each cascade alone, neighbouring
// transversal filters side by side where they can, any other filter alone.
[[gnu::always_inline]] inline void runSingles(const FilterSet& filters, const LaneViews& views,
                                              const Matrix<double>& input, Matrix<double>& output, std::size_t c,
                                              std::size_t end, std::size_t samples) {
    while (c < end) {
        if (CascadeStages* cascade = views.cascades[c]) {
            const double* in = input[c].data();
            double* out = output[c].data();
            if (samples == 1) {  // a stream of single samples: no loop around the stages
                out[0] = cascade->process(in[0]);
            } else {
                for (std::size_t i = 0; i < samples; ++i) out[i] = cascade->process(in[i]);
            }
            ++c;
        } else {
            c += runOther(filters, views, input, output, c, end, samples);
        }
    }
}

// Each group of cascades together, every other channel alone.
void runAll(const FilterSet& filters, const LaneViews& views, const Matrix<double>& input, Matrix<double>& output,
            std::size_t channels, std::size_t samples) {
    std::size_t c = 0;
    for (std::size_t g = 0; g < views.groupFirstChannels.size(); ++g) {
        const std::size_t first = views.groupFirstChannels[g];
        const CascadeLanes& group = views.cascadeGroups[g];
        if (first + group.lanes() > channels) {
            break;
        }
        runSingles(filters, views, input, output, c, first, samples);
        runGroup(group, input, output, first, samples);
        c = first + group.lanes();
    }
    runSingles(filters, views, input, output, c, channels, samples);
}

}  // namespace

void runChannels(const FilterSet& filters, const LaneViews& views, const Matrix<double>& input,
                 Matrix<double>& output, std::size_t channels, std::size_t samples) {
    runAll(filters, views, input, output, channels, samples);
}

template <typename T>
bool filterInto(const FilterSet& filters, const LaneViews& views, const Matrix<T>& input, Matrix<T>& output,
                const char* countText) {
    if (!checkSingle(filters, input, &output, countText)) {
        return false;
    }
    runSet(filters, views, input, output, input.size(), input.front().size());
    return views.complete;
}

template <typename T>
Matrix<T> filterReturning(const FilterSet& filters, const LaneViews& views, const Matrix<T>& input) {
    if (!checkSingle(filters, input, static_cast<const Matrix<T>*>(nullptr), kChannelCountText)) {
        return {};
    }
    Matrix<T> output = zeros(input);
    runSet(filters, views, input, output, input.size(), input.front().size());
    return output;
}

CascadePlan cascadePlanOf(const std::vector<FilterSet>& sets, bool filtersFailed) {
    CascadePlan plan;
    plan.views.reserve(sets.size());
    for (const auto& set : sets) {
        plan.views.push_back(laneViewsOf(set));
    }
    if (sets.empty() || filtersFailed) {
        return plan;
    }
    const std::size_t channels = sets.front().size();
    for (const auto& set : sets) {
        if (set.size() != channels) {
            plan.designProblem = kInvalidInputText;
            return plan;
        }
    }
    plan.designProblem = nullptr;
    plan.channels = channels;
    plan.blockBytes = channels == 0 ? SIZE_MAX : channels * sizeof(std::vector<double>);
    bool singleSamplesInline = true;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        const LaneViews& views = plan.views[k];
        std::size_t g = 0;
        for (std::size_t c = 0; c < channels;) {
            PlanStep step;
            step.channel = c;
            if (g < views.groupFirstChannels.size() && views.groupFirstChannels[g] == c) {
                const CascadeLanes& group = views.cascadeGroups[g++];
                step.kind = PlanStep::Kind::group;
                step.group = &group;
                c += group.lanes();
            } else if (views.cascades[c] != nullptr) {
                step.kind = PlanStep::Kind::cascade;
                step.route = views.cascades[c]->route();
                ++c;
            } else {
                // Up to the next cascade: neighbouring transversal filters may run side by side.
                step.kind = PlanStep::Kind::others;
                step.filters = &sets[k];
                step.views = &views;
                do {
                    ++c;
                } while (c < channels && views.cascades[c] == nullptr);
            }
            step.end = c;
            singleSamplesInline = singleSamplesInline && (step.kind == PlanStep::Kind::cascade ||
                                                          (step.kind == PlanStep::Kind::group && step.group->lanes() == 2));
            (k == 0 ? plan.firstSteps : plan.laterSteps).push_back(step);
        }
    }
    plan.singleSampleBytes = singleSamplesInline ? sizeof(double) : 0;
    return plan;
}

namespace {

[[gnu::noinline]] void runOthersStep(const PlanStep& step, const Matrix<double>& input, Matrix<double>& output,
                                     std::size_t samples) {
    for (std::size_t c = step.channel; c < step.end;) {
        c += runOther(*step.filters, *step.views, input, output, c, step.end, samples);
    }
}

// Out of line, so that the single sample's path around it keeps its values in registers.
[[gnu::noinline]] void runCascade(const CascadeStages::Route& route, const double* in, double* out,
                                  std::size_t samples) {
    for (std::size_t i = 0; i < samples; ++i) out[i] = CascadeStages::process(route, in[i]);
}

[[gnu::always_inline]] inline void runSteps(const std::vector<PlanStep>& steps, const Matrix<double>& input,
                                            Matrix<double>& output, std::size_t samples) {
    for (const PlanStep& step : steps) {
        if (step.kind == PlanStep::Kind::cascade) [[likely]] {
            const double* in = input[step.channel].data();
            double* out = output[step.channel].data();
            if (samples == 1) [[likely]] {  // a stream of single samples: no loop around the stages
                out[0] = CascadeStages::process(step.route, in[0]);
            } else {
                runCascade(step.route, in, out, samples);
            }
        } else if (step.kind == PlanStep::Kind::group) {
            step.group->runRows(&input[step.channel], &output[step.channel], samples);
        } else {
            runOthersStep(step, input, output, samples);
        }
    }
}

// The first set reads the input, every later one works in place on the output. The output may
// hold more rows than the input: only the input's channels are filtered, in every set.
[[gnu::noinline]] bool runPlan(const CascadePlan& plan, const Matrix<double>& input, Matrix<double>& output) {
    const std::size_t samples = input.front().size();
    runSteps(plan.firstSteps, input, output, samples);
    runSteps(plan.laterSteps, output, output, samples);
    return true;
}

// One sample through cascades alone and groups of two: a path with no call, so it needs few
// registers saved.
[[gnu::always_inline]] inline void runSingleSample(const std::vector<PlanStep>& steps, const Matrix<double>& input,
                                                   Matrix<double>& output) {
    for (const PlanStep& step : steps) {
        if (step.kind == PlanStep::Kind::cascade) {
            output[step.channel][0] = CascadeStages::process(step.route, input[step.channel][0]);
        } else {
            step.group->runPairSample(&input[step.channel], &output[step.channel]);
        }
    }
}

}  // namespace

bool cascadeInto(const CascadePlan& plan, const Matrix<double>& input, Matrix<double>& output) {
    if (!checkPlanned(plan, input, &output)) {
        return false;
    }
    if (bytesOf(input.front()) == plan.singleSampleBytes) {
        runSingleSample(plan.firstSteps, input, output);
        runSingleSample(plan.laterSteps, output, output);
        return true;
    }
    return runPlan(plan, input, output);
}

bool cascadeInto(const std::vector<FilterSet>& sets, const CascadePlan& plan, const Matrix<float>& input,
                 Matrix<float>& output) {
    if (!checkPlanned(plan, input, &output)) {
        return false;
    }
    runFloatSets(sets, input, output);
    return true;
}

Matrix<double> cascadeReturning(const CascadePlan& plan, const Matrix<double>& input) {
    if (!checkPlanned(plan, input, static_cast<const Matrix<double>*>(nullptr))) {
        return {};
    }
    Matrix<double> output = zeros(input);
    runPlan(plan, input, output);
    return output;
}

Matrix<float> cascadeReturning(const std::vector<FilterSet>& sets, const CascadePlan& plan,
                               const Matrix<float>& input) {
    if (!checkPlanned(plan, input, static_cast<const Matrix<float>*>(nullptr))) {
        return {};
    }
    Matrix<float> output = zeros(input);
    runFloatSets(sets, input, output);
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
}  // namespace Filtering::bank

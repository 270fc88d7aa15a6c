#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/filtering/cascade.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/fir.hpp"

// Sample loops and input checks shared by the four filter banks. Problems are written as one line
// to standard error and nothing is filtered.
namespace Filtering::bank {

using FilterSet = std::vector<std::unique_ptr<FilterInterface>>;

template <typename T>
using Matrix = std::vector<std::vector<T>>;

inline constexpr const char* kFiltersFailedText =
    "[filterSamples] There is a problem on filters, cannot perform filtering";
inline constexpr const char* kInvalidInputText = "[filterSamples] Invalid input encountered";
inline constexpr const char* kChannelCountText =
    "[filterSamples] Number of channels in input data is not equal to number of filters";
inline constexpr const char* kChannelFilterCountText =
    "[filterSamples] Number of channels in input data is not equal to number of channel filters";

// The direct-form II cascades and the transversal filters among a set's filters (null for any
// other kind of filter), found once per design so that blocks can run neighbouring channels side
// by side: neighbouring cascades of one stage count are grouped once, eight, four or two at a time.
// Move-only: the groups hold the cascades' states.
struct LaneViews {
    std::vector<CascadeStages*> cascades;
    std::vector<Fir*> transversals;
    std::vector<CascadeLanes> cascadeGroups;
    std::vector<std::size_t> groupFirstChannels;  // of each group, ascending
    bool complete = true;                           // no filter missing
};
LaneViews laneViewsOf(const FilterSet& filters);

// One configuration: channel c through filters[c]; a channel without a filter is skipped.
// The output-parameter form overwrites output[c][0..S) and needs at least C rows of S samples; it
// returns true only when every channel of the block was filtered.
template <typename T>
bool filterInto(const FilterSet& filters, const LaneViews& views, const Matrix<T>& input, Matrix<T>& output,
                const char* countText);
template <typename T>
Matrix<T> filterReturning(const FilterSet& filters, const LaneViews& views, const Matrix<T>& input);

// One piece of a block's work, in the order the bank does it: a cascade alone, a group of
// cascades side by side, or the channels [channel, end) of other filters.
struct PlanStep {
    enum class Kind : std::uint8_t { cascade, group, others };
    Kind kind = Kind::others;
    std::size_t channel = 0;
    std::size_t end = 0;
    CascadeStages::Route route{};  // cascade: where its stages and states lie (it joins no group)
    const CascadeLanes* group = nullptr;
    const FilterSet* filters = nullptr;  // others: the set and its views
    const LaneViews* views = nullptr;
};

// All a bank of several sets needs to know about its filters that depends on the design alone,
// found once per design, so that a block only has its own shape tested: the first problem of the
// design (as the line a block is refused with, or null), the channel count, and the steps of
// every set in order, in flat lists. Move-only: the steps point into the views and the sets
// (whose elements stay in place when the bank moves).
struct CascadePlan {
    std::vector<LaneViews> views;  // one per set
    std::vector<PlanStep> firstSteps;  // the first set's, which read the input
    std::vector<PlanStep> laterSteps;  // the later sets', set by set, which work in place
    std::size_t channels = 0;
    // The bytes of a block's `channels` rows; SIZE_MAX for none, and while designProblem is set.
    std::size_t blockBytes = SIZE_MAX;
    const char* designProblem = kFiltersFailedText;
    // The bytes of a block of one sample when every step is a cascade alone or a group of two,
    // which one sample passes inline; 0 (never a block's) otherwise.
    std::size_t singleSampleBytes = 0;
};
CascadePlan cascadePlanOf(const std::vector<FilterSet>& sets, bool filtersFailed);

// Several configurations: every sample passes the channel's filter of each set in order; float
// forms round to single precision after every set. The output-parameter forms return true when
// the block was filtered.
bool cascadeInto(const CascadePlan& plan, const Matrix<double>& input, Matrix<double>& output);
bool cascadeInto(const std::vector<FilterSet>& sets, const CascadePlan& plan, const Matrix<float>& input,
                 Matrix<float>& output);
Matrix<double> cascadeReturning(const CascadePlan& plan, const Matrix<double>& input);
Matrix<float> cascadeReturning(const std::vector<FilterSet>& sets, const CascadePlan& plan,
                               const Matrix<float>& input);

// Runs filter c over row c of the input into row c of the output for c below `channels` (at most
// the filters' and both matrices' row counts) and `samples` samples, cascades and transversal
// filters of one design side by side where they can; a missing filter leaves its output row as it
// was. Rows of output may be the input itself. Allocates nothing.
void runChannels(const FilterSet& filters, const LaneViews& views, const Matrix<double>& input,
                 Matrix<double>& output, std::size_t channels, std::size_t samples);

// True when some element of some set is missing; prints message at the first one.
bool anyFilterMissing(const std::vector<FilterSet>& sets, const char* message);

}  // namespace Filtering::bank

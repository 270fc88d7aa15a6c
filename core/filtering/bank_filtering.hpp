#pragma once

#include <memory>
#include <vector>

#include "core/filtering/filter_interface.hpp"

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

// One configuration: channel c through filters[c]; a channel without a filter is skipped.
// The output-parameter form overwrites output[c][0..S) and needs at least C rows of S samples.
template <typename T>
void filterInto(const FilterSet& filters, const Matrix<T>& input, Matrix<T>& output, const char* countText);
template <typename T>
Matrix<T> filterReturning(const FilterSet& filters, const Matrix<T>& input);

// Several configurations: every sample passes the channel's filter of each set in order; float
// forms round to single precision after every set.
template <typename T>
void cascadeInto(const std::vector<FilterSet>& sets, bool filtersFailed, const Matrix<T>& input, Matrix<T>& output);
template <typename T>
Matrix<T> cascadeReturning(const std::vector<FilterSet>& sets, bool filtersFailed, const Matrix<T>& input);

// True when some element of some set is missing; prints message at the first one.
bool anyFilterMissing(const std::vector<FilterSet>& sets, const char* message);

}  // namespace Filtering::bank

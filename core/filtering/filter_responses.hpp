#pragma once

#include <map>
#include <string>

#include "core/filtering/filter_details.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/filter_types.hpp"

namespace Filtering {

// Magnitude (dB, with a 1024-point transform's 1/sqrt(1024) scaling) and group delay (s) of a
// freshly designed filter, measured from its whole response to a unit impulse: point j lies at
// j * fs / 1024 for j = 0..500, and group delay j is the phase step from point j to j + 1 over the
// step's width. The impulse enters at sample 10 and that offset is removed, so a filter delaying by
// k samples reports k / fs, however large k is. A missing filter gives empty responses.
FilterResponses measureFrequencyResponses(FilterInterface* filter, double samplingRate);

// Units of the reported quantities, the same for every bank.
std::map<std::string, std::string> filterDetailUnits();

std::string approximationTypeName(IIRFamilyType family);
std::string windowTypeName(FIRWindowType window);
std::string filterTypeName(FilterType type);

}  // namespace Filtering

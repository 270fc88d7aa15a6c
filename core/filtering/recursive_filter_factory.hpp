#pragma once

#include <memory>
#include <vector>

#include "core/filtering/filter_interface.hpp"
#include "core/filtering/filter_types.hpp"

namespace Filtering {

// Single-channel recursive factories. Frequencies and Butterworth/Chebyshev band widths are in Hz
// and divided by the sampling rate; the RBJ Q and band width pass unchanged. A refused design
// prints one line to standard error and yields an empty pointer (or vector); exceptions raised by
// a design pass through.
using FilterPtr = std::unique_ptr<FilterInterface>;
using FilterPtrs = std::vector<FilterPtr>;

FilterPtr createIIRFilter(IIRFamilyType family, FilterType type, double samplingRate, double cutOff,
                          double qFactor, double bandwidth);
FilterPtr createIIRFilter(IIRFamilyType family, FilterType type, int order, double samplingRate,
                          double cutOff, double ripple, double bandwidth);
FilterPtrs createIIRFilter(int channels, IIRFamilyType family, FilterType type, double samplingRate,
                           double cutOff, double qFactor, double bandwidth);
FilterPtrs createIIRFilter(int channels, IIRFamilyType family, FilterType type, int order,
                           double samplingRate, double cutOff, double ripple, double bandwidth);

FilterPtr createRBJFilter(FilterType type, double bandwidth, double qFactor, const double& samplingRate,
                          const double& cutOff);
FilterPtr createChebyshevFilter(IIRFamilyType family, FilterType type, int order, double bandwidth,
                                double ripple, const double& samplingRate, const double& cutOff);
// The family argument is not consulted.
FilterPtr createButterworthFilter(IIRFamilyType family, FilterType type, int order, double bandwidth,
                                  const double& samplingRate, const double& cutOff);

// Sections are six doubles each: b0, b1, b2, a0, a1, a2, stage after stage.
FilterPtr createCustomFilter(int stageCount, const double* coeffs);
FilterPtrs createCustomFilter(int channels, int stageCount, const double* coeffs);
FilterPtrs createCustomFilter(int channels, const std::vector<std::vector<double>>& rows);

// Runs filter c over channel c of input; channel 0's length is used for every channel.
void applyFilters2MultiChannelSamples(const FilterPtrs& filters, const std::vector<std::vector<double>>& input,
                                      std::vector<std::vector<double>>& output);
void applyFilter2MultiSamples(const FilterPtr& filter, const std::vector<double>& input,
                              std::vector<double>& output);

}  // namespace Filtering

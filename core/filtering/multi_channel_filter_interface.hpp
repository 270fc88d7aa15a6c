#pragma once

#include <vector>

#include "core/filtering/filter_details.hpp"

namespace Filtering {

// Blocks are channels x samples: the outer index is the channel.
using SampleMatrix = std::vector<std::vector<double>>;
using FloatSampleMatrix = std::vector<std::vector<float>>;

// A bank applying one configuration to every channel. The output-parameter forms return true when
// the whole block was filtered; on false (refused input, a missing channel filter) the caller must
// not use output as filtered data. The returning forms return an empty matrix when they refuse.
class MultiChannelFilterInterface {
public:
    virtual ~MultiChannelFilterInterface() = default;
    virtual bool filterSamples(const SampleMatrix& input, SampleMatrix& output) = 0;
    virtual bool filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) = 0;
    virtual SampleMatrix filterSamples(const SampleMatrix& input) = 0;
    virtual FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) = 0;
    virtual FilterDetails getFilterDetails() const = 0;
};

// A bank applying several configurations, one after the other, to every channel; the forms
// report as above (a bank whose design failed refuses every block).
class MultiChannelMultiFilterInterface {
public:
    virtual ~MultiChannelMultiFilterInterface() = default;
    virtual bool filterSamples(const SampleMatrix& input, SampleMatrix& output) = 0;
    virtual bool filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) = 0;
    virtual SampleMatrix filterSamples(const SampleMatrix& input) = 0;
    virtual FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) = 0;
    // One record per configuration, in configuration order.
    virtual std::vector<FilterDetails> getFilterDetails() const = 0;
};

}  // namespace Filtering

#pragma once

#include <vector>

#include "core/filtering/filter_details.hpp"

namespace Filtering {

// Blocks are channels x samples: the outer index is the channel.
using SampleMatrix = std::vector<std::vector<double>>;
using FloatSampleMatrix = std::vector<std::vector<float>>;

// A bank applying one configuration to every channel.
class MultiChannelFilterInterface {
public:
    virtual ~MultiChannelFilterInterface() = default;
    virtual void filterSamples(const SampleMatrix& input, SampleMatrix& output) = 0;
    virtual void filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) = 0;
    virtual SampleMatrix filterSamples(const SampleMatrix& input) = 0;
    virtual FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) = 0;
    virtual FilterDetails getFilterDetails() const = 0;
};

// A bank applying several configurations, one after the other, to every channel.
class MultiChannelMultiFilterInterface {
public:
    virtual ~MultiChannelMultiFilterInterface() = default;
    virtual void filterSamples(const SampleMatrix& input, SampleMatrix& output) = 0;
    virtual void filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) = 0;
    virtual SampleMatrix filterSamples(const SampleMatrix& input) = 0;
    virtual FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) = 0;
    // One record per configuration, in configuration order.
    virtual std::vector<FilterDetails> getFilterDetails() const = 0;
};

}  // namespace Filtering

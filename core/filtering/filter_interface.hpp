#pragma once

namespace Filtering {

// A single-channel filter; each instance holds the state of exactly one channel.
class FilterInterface {
public:
    virtual ~FilterInterface() = default;
    // Takes the next input sample and advances the state.
    virtual double filterSample(double x) = 0;
};

}  // namespace Filtering

/*
 * Defines the setup steps that turn an order and frequencies into a ready cascade. Each setup
 * designs the analog prototype, maps it into the digital layout and hands that layout to the
 * cascade, and the three steps must run in this order because each reads the result of the one
 * before. The mapping happens entirely in the constructor of the transform, so the transform
 * object itself is not used afterwards.
 */
#pragma once

// The pole families' setups, for the family sources that instantiate them (butterworth.cpp,
// chebyshev.cpp); included nowhere else.
#include <numbers>

#include "core/filtering/pole_family.hpp"
#include "core/filtering/pole_zero_transforms.hpp"

namespace Filtering::detail {

template <class AnalogPrototype, class... DesignArgs>
void LowPassDesign<AnalogPrototype, DesignArgs...>::setup(int order, double cutoffFrequency,
                                                          DesignArgs... designArgs) {
    this->m_analogProto.design(order, designArgs...);
    // Constructing the transform fills m_digitalProto; removing this seemingly unused variable
    // would leave the digital layout without the new design.
    [[maybe_unused]] const LowPassTransform transform(cutoffFrequency, this->m_digitalProto, this->m_analogProto);
    this->Cascade::setLayout(this->m_digitalProto);
}

template <class AnalogPrototype, class... DesignArgs>
void HighPassDesign<AnalogPrototype, DesignArgs...>::setup(int order, double cutoffFrequency,
                                                           DesignArgs... designArgs) {
    this->m_analogProto.design(order, designArgs...);
    [[maybe_unused]] const HighPassTransform transform(cutoffFrequency, this->m_digitalProto, this->m_analogProto);
    this->Cascade::setLayout(this->m_digitalProto);
}

template <class AnalogPrototype, class... DesignArgs>
void BandPassDesign<AnalogPrototype, DesignArgs...>::setup(int order, double centerFrequency, double widthFrequency,
                                                           DesignArgs... designArgs) {
    this->m_analogProto.design(order, designArgs...);
    // Each analog pole becomes two digital ones, so the digital layout needs room for twice the
    // order.
    [[maybe_unused]] const BandPassTransform transform(centerFrequency, widthFrequency, this->m_digitalProto,
                                                       this->m_analogProto);
    this->Cascade::setLayout(this->m_digitalProto);
}

template <class AnalogPrototype, class... DesignArgs>
void BandStopDesign<AnalogPrototype, DesignArgs...>::setup(int order, double centerFrequency, double widthFrequency,
                                                           DesignArgs... designArgs) {
    this->m_analogProto.design(order, designArgs...);
    [[maybe_unused]] const BandStopTransform transform(centerFrequency, widthFrequency, this->m_digitalProto,
                                                       this->m_analogProto);
    this->Cascade::setLayout(this->m_digitalProto);
}

template <class AnalogPrototype, class... DesignArgs>
void BandShelfDesign<AnalogPrototype, DesignArgs...>::setup(int order, double centerFrequency,
                                                            double widthFrequency, DesignArgs... designArgs) {
    this->m_analogProto.design(order, designArgs...);
    [[maybe_unused]] const BandPassTransform transform(centerFrequency, widthFrequency, this->m_digitalProto,
                                                       this->m_analogProto);
    // Must follow the transform, whose constructor writes its own normalisation, and precede
    // setLayout, which receives the result. A centre of 0.1 is nearer 0, so the reference is pi; a
    // centre of 0.3 takes 0.
    this->m_digitalProto.setNormal(centerFrequency < 0.25 ? std::numbers::pi : 0.0, 1.0);
    this->Cascade::setLayout(this->m_digitalProto);
}

}  // namespace Filtering::detail

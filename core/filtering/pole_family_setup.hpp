#include "core/filtering/pole_family.hpp"

#include <numbers>

#include "core/filtering/butterworth.hpp"
#include "core/filtering/chebyshev.hpp"
#include "core/filtering/pole_zero_transforms.hpp"

namespace Filtering::detail {

template <class AnalogPrototype, class... DesignArgs>
void LowPassDesign<AnalogPrototype, DesignArgs...>::setup(int order, double cutoffFrequency,
                                                          DesignArgs... designArgs) {
    this->m_analogProto.design(order, designArgs...);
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
    this->m_digitalProto.setNormal(centerFrequency < 0.25 ? std::numbers::pi : 0.0, 1.0);
    this->Cascade::setLayout(this->m_digitalProto);
}

// Butterworth: no arguments but the order; its shelf takes the gain.
template struct LowPassDesign<Butterworth::AnalogLowPass>;
template struct HighPassDesign<Butterworth::AnalogLowPass>;
template struct BandPassDesign<Butterworth::AnalogLowPass>;
template struct BandStopDesign<Butterworth::AnalogLowPass>;
template struct LowPassDesign<Butterworth::AnalogLowShelf, double>;
template struct HighPassDesign<Butterworth::AnalogLowShelf, double>;
template struct BandShelfDesign<Butterworth::AnalogLowShelf, double>;

// Chebyshev: the ripple (type I) or stop-band attenuation (type II); the shelf, one for both
// types, takes the gain first.
template struct LowPassDesign<ChebyshevI::AnalogLowPass, double>;
template struct HighPassDesign<ChebyshevI::AnalogLowPass, double>;
template struct BandPassDesign<ChebyshevI::AnalogLowPass, double>;
template struct BandStopDesign<ChebyshevI::AnalogLowPass, double>;
template struct LowPassDesign<ChebyshevI::AnalogLowShelf, double, double>;
template struct HighPassDesign<ChebyshevI::AnalogLowShelf, double, double>;
template struct BandShelfDesign<ChebyshevI::AnalogLowShelf, double, double>;

template struct LowPassDesign<ChebyshevII::AnalogLowPass, double>;
template struct HighPassDesign<ChebyshevII::AnalogLowPass, double>;
template struct BandPassDesign<ChebyshevII::AnalogLowPass, double>;
template struct BandStopDesign<ChebyshevII::AnalogLowPass, double>;

}  // namespace Filtering::detail

#pragma once

#include <stdexcept>

#include "core/filtering/cascade.hpp"
#include "core/filtering/layout.hpp"

namespace Filtering {

// A cascade with the digital layout its design fills.
class PoleFilterBase2 : public Cascade {
public:
    const LayoutBase& getDigitalLayout() const { return m_digitalProto; }

protected:
    LayoutBase m_digitalProto;
};

// Adds the analog prototype of a family.
template <class AnalogPrototype>
class PoleFilterBase : public PoleFilterBase2 {
public:
    const AnalogPrototype& getAnalogPrototype() const { return m_analogProto; }

protected:
    AnalogPrototype m_analogProto;
};

namespace detail {
// Stage count for a digital capacity; capacities come from a filter order and must not be negative.
inline int stageCountFor(int maxAnalogPoles, int maxDigitalPoles) {
    if (maxAnalogPoles < 0 || maxDigitalPoles < 0) {
        throw std::invalid_argument("Filter order is negative.");
    }
    return (maxDigitalPoles + 1) / 2;
}
}  // namespace detail

// A design base over owned storage: stages, states and both layouts, sized once.
template <class BaseClass>
class PoleFilter : public BaseClass, public CascadeStages {
public:
    PoleFilter(int maxAnalogPoles, int maxDigitalPoles)
        : CascadeStages(detail::stageCountFor(maxAnalogPoles, maxDigitalPoles)),
          m_analogStorage(maxAnalogPoles),
          m_digitalStorage(maxDigitalPoles) {
        this->setCascadeStorage(Cascade::Storage{getStageCount(), getStageArray()});
        this->m_analogProto.setStorage(m_analogStorage);
        this->m_digitalProto.setStorage(m_digitalStorage);
        this->m_digitalProto.setNormal(0.0, 1.0);
    }

    PoleFilter(const PoleFilter&) = delete;
    PoleFilter& operator=(const PoleFilter&) = delete;

private:
    Layout m_analogStorage;
    Layout m_digitalStorage;
};

}  // namespace Filtering

/*
 * Answers by feature name which object handles a request, whether the sign-in gate applies and
 * where a subscription goes. The constructor fixes the rows, attach() fills in their objects, and
 * find() hands out a row whose two predicates then decide per operation. No method adds or removes
 * rows, so pointers from find() stay valid while the table lives.
 */
#include "core/device/feature_table.hpp"

#include <stdexcept>

namespace wek::device::stubs::kadrel {

// True means the gate holds for a signed-out client: for "system", "get_state" gives false and an
// operation outside the two named ones gives true.
bool FeatureEntry::gateApplies(const std::string& operation) const {
    switch (gate) {
        case SignInGate::Open:
            return false;
        case SignInGate::OpenForStateAndCapabilities:
            return operation != "get_state" && operation != "get_capabilities";
        case SignInGate::Closed:
            break;
    }
    return true;
}

// With the rows below, "eeg" routes "stream" only, "motors" every operation and "registers" none.
bool FeatureEntry::routesSubscription(const std::string& operation) const {
    switch (subscriptions) {
        case SubscriptionRoute::AllOperations:
            return true;
        case SubscriptionRoute::StreamOperation:
            return operation == "stream";
        case SubscriptionRoute::None:
            break;
    }
    return false;
}

// The trailing feature member is left out of each row and so starts null. Names must stay unique,
// as lookups stop at the first match.
FeatureTable::FeatureTable()
    : entries_{
          {"system", "System feature not initialized", SignInGate::OpenForStateAndCapabilities,
           SubscriptionRoute::AllOperations, nullptr, nullptr},
          {"registers", "Registers feature not initialized", SignInGate::Closed, SubscriptionRoute::None,
           "registers", "Registers"},
          {"eeg", "EEG feature not initialized", SignInGate::Closed, SubscriptionRoute::StreamOperation, "EEG",
           "EEG"},
          {"impedance", "Impedance feature not initialized", SignInGate::Closed, SubscriptionRoute::StreamOperation,
           "Impedance", "Impedance"},
          {"motors", "Motor feature not initialized", SignInGate::Closed, SubscriptionRoute::AllOperations, "motors",
           "Motors"},
          {"firmware", "Firmware (OTA) feature not initialized", SignInGate::Closed, SubscriptionRoute::AllOperations,
           "firmware", nullptr},
          {"auth", "Auth feature not initialized", SignInGate::Open, SubscriptionRoute::AllOperations, nullptr,
           nullptr},
      } {}

void FeatureTable::attach(const std::string& name, StubFeature* feature) {
    for (FeatureEntry& entry : entries_) {
        if (entry.name == name) {
            entry.feature = feature;
            return;
        }
    }
    throw std::logic_error("No feature entry named " + name);
}

// A row can be found while its object is still null, so callers must check both.
const FeatureEntry* FeatureTable::find(const std::string& name) const {
    for (const FeatureEntry& entry : entries_) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace wek::device::stubs::kadrel

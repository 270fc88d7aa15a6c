#pragma once

#include <string>
#include <vector>

#include "core/device/stub_feature.hpp"

namespace wek::device::stubs::kadrel {

// Which requests of a signed-out client (production mode) a feature still answers.
enum class SignInGate {
    Open,                       // every operation (signing in must stay reachable)
    OpenForStateAndCapabilities,  // only "get_state" and "get_capabilities"
    Closed,                     // none
};

// Which subscriptions go to the feature object; the others are the stub's plain state subscriptions.
enum class SubscriptionRoute {
    AllOperations,
    StreamOperation,  // only the operation "stream"
    None,
};

// One feature the stub routes by name. The object is null until the feature exists; a request
// then fails with missingError.
struct FeatureEntry {
    std::string name;
    const char* missingError;
    SignInGate gate;
    SubscriptionRoute subscriptions;
    // Names in the debug lines around an operation; null: no such line.
    const char* executingName;
    const char* completedName;
    StubFeature* feature = nullptr;

    bool gateApplies(const std::string& operation) const;
    bool routesSubscription(const std::string& operation) const;
};

// The stub's features by name. Filled while the stub is constructed and read-only afterwards,
// so request threads read it without a lock.
class FeatureTable {
public:
    // Every feature the stub routes, none attached yet.
    FeatureTable();

    // Hands the named feature its object (not owned); throws std::logic_error for a name not in the table.
    void attach(const std::string& name, StubFeature* feature);

    // Null for a feature name the table does not route (the stub's generic operations).
    const FeatureEntry* find(const std::string& name) const;

    // In table order, so "eeg" hears of a client's departure before "impedance".
    const std::vector<FeatureEntry>& entries() const { return entries_; }

private:
    std::vector<FeatureEntry> entries_;
};

}  // namespace wek::device::stubs::kadrel

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel::internal {

// One DeviceStateData per feature name (the device itself under ""), and the subscribers
// told when a state changes. Callbacks run on the changing thread with no lock held.
class StateManager {
public:
    // Whoever numbered a subscription's id. Ids are only unique per issuer, so subscribers
    // are keyed by both: one issuer's id can never replace another issuer's callback.
    using Issuer = std::string;

    StateManager();

    DeviceStateData getState(const std::string& feature) const;
    // False (nothing changes) for a non-empty feature the capabilities do not list.
    bool setState(const std::string& feature, const StringMap& parameters, const DeviceCapabilities& capabilities);
    void updateState(const std::string& feature, const DeviceStateData& data);
    void updateState(const std::string& feature, DeviceState state, const std::string& statusMessage,
                     const StringMap& details);

    // An empty feature subscribes to every feature's changes. Same issuer and id: replaces.
    Subscription subscribe(const std::string& feature, DeviceStateCallback callback, std::uint64_t id,
                           const Issuer& issuer);
    // Subscribes, stores `first` as the feature's state and hands it to the new subscriber alone
    // (on this thread, after the registration): the others are not told of it.
    Subscription subscribeWithSnapshot(const std::string& feature, DeviceStateCallback callback, std::uint64_t id,
                                       const Issuer& issuer, const DeviceStateData& first);
    void unsubscribe(Subscription subscription, const Issuer& issuer);

    static DeviceStateData createDefaultState();
    // "unknown", "connected", "disconnected", "error"; empty for codes 4 and above.
    static std::string stateName(DeviceState state);

private:
    using Key = std::pair<Issuer, std::uint64_t>;
    struct Subscriber {
        std::string feature;
        DeviceStateCallback callback;
    };

    void notify(const DeviceStateData& data, const std::string& feature);

    mutable std::mutex stateMutex_;
    std::mutex subscriberMutex_;
    std::unordered_map<std::string, DeviceStateData> states_;
    std::map<Key, Subscriber> subscribers_;
};

}  // namespace wek::device::stubs::kadrel::internal

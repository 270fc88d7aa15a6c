/*
 * Keeps the latest state for each feature, with the device as a whole under the empty name, and
 * tells subscribers when it changes. An update swaps the stored state under stateMutex_, compares
 * old with new after the lock is released, and then calls notify. Subscribers live under a second
 * mutex, and the two are never held together. Callbacks run on the updating thread with neither
 * held, so they may call back into this object.
 */
#include "core/device/state_manager.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal {

namespace logger = wek::utils::logger;

namespace {

using Clock = std::chrono::steady_clock;

// "state" of the device-level entry: base 10, leading number of the text.
DeviceState parseDeviceState(const StringMap& parameters) {
    const auto it = parameters.find("state");
    if (it == parameters.end()) return DeviceState::Unknown;
    int value = 0;
    try {
        // stoi stops at the first character that is no digit, so "2 ok" gives 2; a text without a
        // leading number, or one too large for an int, throws.
        value = std::stoi(it->second, nullptr, 10);
    } catch (const std::exception& e) {
        logger::warn("StateManager::parseState - Failed to parse state value: {}", e.what());
        return DeviceState::Unknown;
    }
    if (value < 0 || value > 255) return DeviceState::Unknown;
    return static_cast<DeviceState>(value);
}

// The time stamp and the name are left out, so storing the same content again notifies nobody.
bool differs(const DeviceStateData& a, const DeviceStateData& b) {
    return a.state != b.state || a.statusMessage != b.statusMessage || a.details != b.details;
}

}  // namespace

StateManager::StateManager() {
    DeviceStateData initial;
    initial.state = DeviceState::Unknown;
    initial.stateName = "unknown";
    initial.statusMessage = "Not initialized";
    initial.lastUpdate = Clock::now();
    states_.emplace("", std::move(initial));
}

// Without a default case, a value that matches no enumerator gives an empty name; setState can
// produce one, since it lets numbers up to 255 through.
std::string StateManager::stateName(DeviceState state) {
    switch (state) {
        case DeviceState::Unknown:
            return "unknown";
        case DeviceState::Connected:
            return "connected";
        case DeviceState::Disconnected:
            return "disconnected";
        case DeviceState::Error:
            return "error";
    }
    return {};
}

DeviceStateData StateManager::createDefaultState() {
    DeviceStateData d;
    d.stateName = "unknown";
    d.lastUpdate = Clock::now();
    return d;
}

// Returns a copy. Asking for a feature without a state makes up an answer and stores nothing.
DeviceStateData StateManager::getState(const std::string& feature) const {
    std::lock_guard lock(stateMutex_);
    const auto it = states_.find(feature);
    if (it != states_.end()) return it->second;
    DeviceStateData d;
    d.stateName = "unknown";
    d.statusMessage = "unknown feature state";
    d.lastUpdate = Clock::now();
    return d;
}

bool StateManager::setState(const std::string& feature, const StringMap& parameters,
                            const DeviceCapabilities& capabilities) {
    // Refuses a feature the device does not have; the empty name is exempt because it stands for
    // the device.
    if (!feature.empty() && !capabilities.features.count(feature)) return false;

    DeviceStateData next;
    // Only the device-level entry takes its state from the parameters. For a feature, "state" is
    // merely kept among the details.
    if (feature.empty()) {
        next.state = parseDeviceState(parameters);
        next.stateName = stateName(next.state);
    }
    const auto message = parameters.find("statusMessage");
    if (message != parameters.end()) next.statusMessage = message->second;
    next.details = parameters;
    next.lastUpdate = Clock::now();

    // Stays at the default values when there was no entry, so a first state that equals them is
    // stored without a notification.
    DeviceStateData previous;
    {
        std::lock_guard lock(stateMutex_);
        const auto it = states_.find(feature);
        if (it != states_.end()) previous = it->second;
        states_[feature] = next;
    }
    if (differs(previous, next)) notify(next, feature);
    return true;
}

void StateManager::updateState(const std::string& feature, const DeviceStateData& data) {
    DeviceStateData previous;
    {
        std::lock_guard lock(stateMutex_);
        const auto it = states_.find(feature);
        if (it != states_.end()) previous = it->second;
        states_[feature] = data;
    }
    // The system snapshot is new on every refresh, so its subscribers hear each one.
    if (differs(previous, data) || (feature == "system" && previous.lastUpdate != data.lastUpdate)) {
        notify(data, feature);
    }
}

void StateManager::updateState(const std::string& feature, DeviceState state, const std::string& statusMessage,
                               const StringMap& details) {
    DeviceStateData d;
    d.state = state;
    d.stateName = stateName(state);
    d.statusMessage = statusMessage;
    d.details = details;
    d.lastUpdate = Clock::now();
    updateState(feature, d);
}

Subscription StateManager::subscribe(const std::string& feature, DeviceStateCallback callback, std::uint64_t id,
                                     const Issuer& issuer) {
    std::lock_guard lock(subscriberMutex_);
    // A second subscription with the same issuer and id replaces the first. The issuer is part of
    // the key so that equal ids from different issuers do not collide.
    subscribers_[Key{issuer, id}] = Subscriber{feature, std::move(callback)};
    return Subscription{id, true};
}

// Stores the snapshot without notifying the others, then hands it to the new subscriber alone.
Subscription StateManager::subscribeWithSnapshot(const std::string& feature, DeviceStateCallback callback,
                                                 std::uint64_t id, const Issuer& issuer,
                                                 const DeviceStateData& first) {
    {
        std::lock_guard lock(stateMutex_);
        states_[feature] = first;
    }
    // Copied because the next call moves the callback away.
    DeviceStateCallback own = callback;
    // Registered before the snapshot is delivered, so a change on another thread in between is not
    // missed; it may then arrive ahead of the snapshot.
    const Subscription subscription = subscribe(feature, std::move(callback), id, issuer);
    if (own) {
        try {
            own(first);
        } catch (const std::exception& e) {
            logger::warn("StateManager::notify - Callback exception: {}", e.what());
        }
    }
    return subscription;
}

// An unknown key is ignored. A notify that has already copied the callback can still run it after
// this returns.
void StateManager::unsubscribe(Subscription subscription, const Issuer& issuer) {
    if (!subscription.valid) return;
    std::lock_guard lock(subscriberMutex_);
    subscribers_.erase(Key{issuer, subscription.id});
}

void StateManager::notify(const DeviceStateData& data, const std::string& feature) {
    std::vector<DeviceStateCallback> callbacks;
    {
        std::lock_guard lock(subscriberMutex_);
        for (const auto& [key, subscriber] : subscribers_) {
            // A subscriber with an empty feature hears every feature. Empty callbacks are skipped,
            // as calling one would throw.
            if ((subscriber.feature.empty() || subscriber.feature == feature) && subscriber.callback) {
                callbacks.push_back(subscriber.callback);
            }
        }
    }
    for (const auto& callback : callbacks) {
        // Caught for each callback, so that one that throws does not keep the rest from being
        // told.
        try {
            callback(data);
        } catch (const std::exception& e) {
            logger::warn("StateManager::notify - Callback exception: {}", e.what());
        }
    }
}

}  // namespace wek::device::stubs::kadrel::internal

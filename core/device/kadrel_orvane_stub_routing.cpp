// Operation routing, the sign-in gate and subscriptions of the built-in headset stub.
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/device/features/auth_feature.hpp"
#include "core/device/features/registers_feature.hpp"
#include "core/auth/auth_paths.hpp"
#include "core/device/kadrel_orvane_stub.hpp"
#include "core/device/manifest_manager.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs {

namespace logger = wek::utils::logger;

namespace {

// Subscriptions numbered by the stub itself, as opposed to those of its features.
const kadrel::internal::StateManager::Issuer kStubIssuer = "stub";

// Shared by both ways of refusing: executeOperation returns it as the result's error, while
// subscribeToOperation throws it.
constexpr const char* kGateError = "Device authentication required. Please sign in.";

// Leaves success at its default, so the paths that succeed have to set it to true themselves.
IDeviceStub::OperationResult failed(const std::string& transactionId, std::string error) {
    IDeviceStub::OperationResult r;
    r.transactionId = transactionId;
    r.error = std::move(error);
    return r;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The checks run from the narrowest exemption outwards: first an entry that exempts this
// operation, then development mode or a stub without a sign-in feature. After that only the exact
// status "authenticated" opens the gate; every other status text keeps it closed. A null entry
// cannot claim an exemption, so generic names are gated for all operations.
bool KadrelOrvaneStub::gateCloses(const kadrel::FeatureEntry* entry, const std::string& operation) const {
    if (entry && !entry->gateApplies(operation)) return false;
    if (wek::auth::developmentMode() || !signIn_) return false;
    return signIn_->getStatus() != "authenticated";
}

// The order of the checks decides which answer a caller sees. The gate comes first, so a
// signed-out caller is told to sign in even when the feature is unknown or has no object.
// Exceptions derived from std::exception, from the gate, the generic route or the feature, become
// a failed result with the same transactionId instead of reaching the caller.
IDeviceStub::OperationResult KadrelOrvaneStub::executeOperation(const std::string& feature,
                                                                const std::string& operation,
                                                                const StringMap& parameters,
                                                                const std::string& transactionId,
                                                                const std::string& clientId) {
    try {
        const kadrel::FeatureEntry* entry = features_.find(feature);
        if (gateCloses(entry, operation)) {
            OperationResult gate = failed(transactionId, kGateError);
            // These two fields let a caller tell a gate refusal from other failures without
            // comparing the error text.
            gate.data["status"] = "unauthenticated";
            gate.data["required_action"] = "sign_in";
            return gate;
        }
        // Has to stay ahead of the lines below, which dereference entry.
        if (!entry) return genericOperation(feature, operation, parameters, transactionId);
        // A name can be in the table while its object was not created; the entry then carries the
        // error text to return.
        if (!entry->feature) return failed(transactionId, entry->missingError);

        // The two log names are independent of each other; a null one only drops its own log line.
        if (entry->executingName) {
            logger::debug("Executing {} operation: deviceId={}, operation={}, transactionId={}", entry->executingName,
                          deviceId_, operation, transactionId);
        }
        OperationResult r = entry->feature->routeOperation(operation, parameters, transactionId, clientId);
        if (entry->completedName) {
            logger::debug("{} operation completed: deviceId={}, operation={}, success={}, error={}",
                          entry->completedName, deviceId_, operation, boolText(r.success), r.error);
        }
        return r;
    } catch (const std::exception& e) {
        return failed(transactionId, e.what());
    }
}

// False means that nothing was started here and the caller still has to run the request through
// executeOperation, which then words any error. So an unknown name, a missing object, a closed
// gate and an exception all end in the same plain false, with no reason passed back.
bool KadrelOrvaneStub::startOperation(const std::string& feature, const std::string& operation,
                                      const StringMap& parameters, const std::string& transactionId,
                                      const std::string&, Done&& done) {
    const kadrel::FeatureEntry* entry = features_.find(feature);
    if (!entry || !entry->feature) return false;
    try {
        // The gate's answer, and every other refusal, is executeOperation's.
        if (gateCloses(entry, operation)) return false;
        return entry->feature->startOperation(operation, parameters, transactionId, done);
    } catch (const std::exception& e) {
        logger::debug("{} {} not started ({}); run as a request of its own", feature, operation, e.what());
        return false;
    }
}

// Looks only at the routing and does not ask the gate, so true says nothing about whether
// executeOperation will let the request through.
bool KadrelOrvaneStub::answersFromMemory(const std::string& feature, const std::string& operation) const {
    const kadrel::FeatureEntry* entry = features_.find(feature);
    return entry && entry->feature && entry->feature->answersFromMemory(operation);
}

// Reached only for names without a table entry, after the gate has let them pass. The feature name
// serves as a free key into the state manager, so a misspelled name still succeeds with get_state.
IDeviceStub::OperationResult KadrelOrvaneStub::genericOperation(const std::string& feature,
                                                                const std::string& operation,
                                                                const StringMap& parameters,
                                                                const std::string& transactionId) {
    if (operation == "get_state") {
        OperationResult r;
        r.success = true;
        r.transactionId = transactionId;
        r.stateData = stateManager_.getState(feature);
        return r;
    }
    if (operation == "set_state") {
        if (!manifestManager_) return failed(transactionId, "Manifest manager not initialized");
        const DeviceCapabilities capabilities = manifestManager_->getCapabilities();
        OperationResult r;
        r.transactionId = transactionId;
        // The state manager's verdict is the result: false becomes a failed reply naming the
        // feature, not an exception.
        r.success = stateManager_.setState(feature, parameters, capabilities);
        if (!r.success) r.error = "Failed to set state for feature: " + feature;
        return r;
    }
    if (operation == "start_stream" || operation == "stop_stream") {
        const bool start = operation == "start_stream";
        // Only a start needs a live connection; a stop is accepted without one. This is checked
        // before streamId, so a start that lacks both reports the connection.
        if (start && (!deviceClient_ || !deviceClient_->isConnected())) {
            return failed(transactionId, "Cannot start streaming: device not connected");
        }
        const auto it = parameters.find("streamId");
        if (it == parameters.end()) return failed(transactionId, "streamId parameter required for " + operation);
        logger::debug("{} feature streaming: deviceId={}, feature={}, streamId={}", start ? "Starting" : "Stopping",
                      deviceId_, feature, it->second);
        OperationResult r;
        r.success = true;
        r.transactionId = transactionId;
        r.data["streamId"] = it->second;
        return r;
    }
    // Any name takes the operations above; another operation on a name no feature has is most
    // likely a typo of the feature, so the reply names the features there are.
    std::string known;
    // The separator goes in front of every name but the first: entries "a" and "b" give "a, b".
    for (const kadrel::FeatureEntry& entry : features_.entries()) known += (known.empty() ? "" : ", ") + entry.name;
    return failed(transactionId, "Unknown feature: " + feature + " (operation: " + operation + "). Known features: " +
                                     known);
}

// Failures are thrown, since a Subscription has no room for an error text. A known feature whose
// entry does not route this operation falls through to the generic route and is subscribed to the
// state kept under its name.
Subscription KadrelOrvaneStub::subscribeToOperation(const std::string& feature, const std::string& operation,
                                                    DeviceStateCallback callback, const StringMap& parameters,
                                                    const std::string& transactionId, const std::string& clientId) {
    try {
        const kadrel::FeatureEntry* entry = features_.find(feature);
        // A signed-out client must not receive device data through a subscription either.
        if (gateCloses(entry, operation)) throw std::runtime_error(kGateError);
        if (entry && entry->routesSubscription(operation)) {
            if (!entry->feature) throw std::runtime_error(entry->missingError);
            return entry->feature->routeSubscribe(operation, std::move(callback), parameters, transactionId, clientId);
        }
        // fetch_add returns the value before the increment, so the first subscription gets 1 and
        // the next 2, and concurrent callers never share a number.
        const std::uint64_t id = nextSubscriptionId_.fetch_add(1);
        {
            // The lock covers the map alone and is released before the state manager is called, as
            // in the other two places that use this map.
            std::lock_guard lock(genericOwnersMutex_);
            genericOwners_[id] = clientId;
        }
        return stateManager_.subscribe(feature, std::move(callback), id, kStubIssuer);
    } catch (const std::exception& e) {
        // Only the text of the original error survives: a closed gate reads "Failed to subscribe
        // to operation: Device authentication required. Please sign in."
        throw DeviceStubException(std::string("Failed to subscribe to operation: ") + e.what());
    }
}

// The caller must pass the same feature and operation as when subscribing, because they choose the
// route again and an id means something only on the route that issued it. An invalid subscription
// is ignored without an error.
void KadrelOrvaneStub::unsubscribeFromOperation(const std::string& feature, const std::string& operation,
                                                Subscription subscription, const std::string& clientId) {
    if (!subscription.valid) return;
    try {
        const kadrel::FeatureEntry* entry = features_.find(feature);
        if (entry && entry->routesSubscription(operation)) {
            if (!entry->feature) throw std::runtime_error(entry->missingError);
            entry->feature->routeClientUnsubscribe(operation, subscription, clientId);
            return;
        }
        {
            // Another client's id, or one this route never issued, ends nothing.
            std::lock_guard lock(genericOwnersMutex_);
            const auto owner = genericOwners_.find(subscription.id);
            // An empty clientId skips the ownership test. With id 7 owned by "a", a call from "b"
            // returns here, while "a" or an empty id goes on.
            if (owner == genericOwners_.end() || (!clientId.empty() && owner->second != clientId)) return;
            // Erasing under the same lock as the lookup lets only one of two simultaneous calls
            // for an id reach the state manager.
            genericOwners_.erase(owner);
        }
        stateManager_.unsubscribe(subscription, kStubIssuer);
    } catch (const std::exception& e) {
        throw DeviceStubException(std::string("Failed to unsubscribe from operation: ") + e.what());
    }
}

// Ends the client's generic subscriptions first, then tells the features, which look after their
// own. Ids are gathered under the lock and unsubscribed after it is released.
void KadrelOrvaneStub::onClientDisconnected(const std::string& clientId) {
    logger::debug("Client disconnected, cleaning up resources: clientId={}", utils::clientLogKey(clientId));
    std::vector<std::uint64_t> generic;
    {
        std::lock_guard lock(genericOwnersMutex_);
        // The predicate also collects the ids, as they are gone from the map afterwards. With
        // owners 1 to "a", 2 to "b" and 3 to "a", the departure of "a" collects 1 and 3 and leaves
        // 2.
        std::erase_if(genericOwners_, [&](const auto& owner) {
            if (owner.second != clientId) return false;
            generic.push_back(owner.first);
            return true;
        });
    }
    // Also those a disconnect or reset made the server forget.
    for (const std::uint64_t id : generic) stateManager_.unsubscribe({id, true}, kStubIssuer);
    // Goes by table entry, not by object, so a feature entered under two names would be told
    // twice.
    for (const kadrel::FeatureEntry& entry : features_.entries()) {
        if (entry.feature) entry.feature->clientDisconnected(clientId);
    }
}

// Exceptions from the transport itself pass through unchanged, without the wrapping that the
// subscription calls add.
kadrel::DeviceCommandResponse KadrelOrvaneStub::executeCommand(const kadrel::DeviceCommandRequest& request) {
    if (!commandTransport_) throw DeviceStubException("WebSocket command executor not initialized");
    return commandTransport_->executeCommand(request);
}

// Without a transport this throws on the calling thread and the callback is never called.
void KadrelOrvaneStub::executeCommandAsync(const kadrel::DeviceCommandRequest& request,
                                           std::function<void(const kadrel::DeviceCommandResponse&)> callback) {
    if (!commandTransport_) throw DeviceStubException("Command manager not initialized");
    commandTransport_->executeCommandAsync(request, std::move(callback));
}

}  // namespace wek::device::stubs

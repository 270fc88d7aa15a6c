// Subscribe and unsubscribe requests, and the callback that pushes updates to one client.
#include "core/device/delivery_outcome.hpp"
#include "core/server/message_text.hpp"
#include "core/server/payload_params.hpp"
#include "core/server/push_gate.hpp"
#include "core/server/state_data_json.hpp"
#include "core/server/stream_notification_encoder.hpp"
#include "core/server/subscription_notification.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/logger.hpp"


#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

namespace wek {

namespace logger = utils::logger;
using utils::formatClientId;

namespace {

std::string payloadString(const nlohmann::json& request, const char* key) {
    auto payload = request.find("payload");
    if (payload == request.end() || !payload->is_object()) return {};
    auto it = payload->find(key);
    if (it == payload->end()) return {};
    return it->get<std::string>();  // a non-string value is a type error for the caller
}

// The id a subscribe asks for ("subscriptionId", read as a number from its start), if any.
std::optional<uint64_t> requestedSubscriptionId(const device::StringMap& params) {
    const auto it = params.find("subscriptionId");
    if (it == params.end()) return std::nullopt;
    const char* text = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno == ERANGE) return std::nullopt;
    return static_cast<uint64_t>(value);
}

}  // namespace

void WekInterfaceServer::handleSubscribeToOperation(const std::string& clientId, const std::string& feature,
                                                    const nlohmann::json& request) {
    logger::debug("Handling subscribe_to_operation for feature {} from client {}", feature, formatClientId(clientId));
    try {
        device::IDeviceStub* stub = getStub();
        if (stub == nullptr) {
            sendErrorResponse(clientId, request, "No device stub loaded");
            return;
        }
        const std::string transactionId = request.value("transactionId", std::string());
        std::string operation;
        if (auto payload = request.find("payload"); payload != request.end() && payload->is_object()) {
            if (auto op = payload->find("operation"); op != payload->end() && op->is_string()) operation = *op;
        }
        if (operation.empty()) {
            sendErrorResponse(clientId, request, "Missing 'operation' in payload for subscribe_to_operation");
            return;
        }
        const auto params = extractPayloadParams(request, {"operation"});
        const auto iso = params.find("isoTimestamp");
        const bool isoTimestamp = iso != params.end() && iso->second == "true";
        const std::string key = feature + "." + operation;
        const auto endOlder = [&](const SubscriptionInfo& older, const char* when) {
            logger::info("Unsubscribing existing {} subscription for client {} {}", key, formatClientId(clientId),
                         when);
            try {
                stub->unsubscribeFromOperation(older.feature, older.operation, older.subscription, clientId);
            } catch (const std::exception& e) {
                logger::warn("Error unsubscribing old subscription: {}", e.what());
            }
        };
        // The new subscription is made before the client's older one under this key ends, so a
        // failed subscribe leaves the older one working. Only a subscribe that asks for the very
        // id the older one holds cannot be made beside it: that older one ends first.
        std::optional<SubscriptionInfo> held;
        {
            std::lock_guard<std::mutex> lock(subscriptionsMutex);
            if (auto client = clientSubscriptions.find(clientId); client != clientSubscriptions.end()) {
                if (auto old = client->second.find(key); old != client->second.end()) held = old->second;
            }
        }
        if (held && requestedSubscriptionId(params) == held->subscription.id) {
            {
                std::lock_guard<std::mutex> lock(subscriptionsMutex);
                auto& subs = clientSubscriptions[clientId];
                const auto old = subs.find(key);
                if (old != subs.end() && old->second.subscription.id == held->subscription.id) {
                    issuedSubscriptions[clientId].erase({old->first, old->second.subscription.id});
                    subs.erase(old);
                }
            }
            endOlder(*held, "before creating new one");
        }
        const auto gate = std::make_shared<PushGate>();
        const device::Subscription subscription = stub->subscribeToOperation(
            feature, operation,
            [gate, push = makeNotificationCallback(clientId, transactionId, feature, operation, isoTimestamp)](
                const device::DeviceStateData& state) {
                if (gate->isOpen()) return push(state);
                switch (gate->hold([push, state] { push(state); })) {
                    case PushGate::Hold::Open: return push(state);
                    case PushGate::Hold::Held: return device::DeliveryOutcome::report(true);
                    case PushGate::Hold::Dropped: return device::DeliveryOutcome::report(false);
                }
            },
            params, transactionId, clientId);
        std::optional<SubscriptionInfo> replaced;
        {
            std::lock_guard<std::mutex> lock(subscriptionsMutex);
            auto& subs = clientSubscriptions[clientId];
            if (auto old = subs.find(key); old != subs.end()) {
                replaced = old->second;
                issuedSubscriptions[clientId].erase({old->first, old->second.subscription.id});
            }
            subs[key] = {subscription, transactionId, feature, operation};
            issuedSubscriptions[clientId].insert({key, subscription.id});
        }
        if (replaced) endOlder(*replaced, "after creating the new one");
        sendSuccessResponse(clientId, request,
                            {{"subscriptionId", std::to_string(subscription.id)}, {"operation", operation}},
                            "Subscribed successfully");
        gate->open();
        logger::debug("✅ Client {} subscribed to {}.{}", formatClientId(clientId), feature, operation);
    } catch (const std::exception& e) {
        logger::error("Failed to subscribe to operation: {}", e.what());
        sendErrorResponse(clientId, request, std::string("Failed to subscribe: ") + e.what());
    }
}

void WekInterfaceServer::handleUnsubscribeFromOperation(const std::string& clientId, const std::string& feature,
                                                        const nlohmann::json& request) {
    logger::debug("Handling unsubscribe_from_operation from client {} for feature {}", formatClientId(clientId), feature);
    device::IDeviceStub* stub = getStub();
    if (stub == nullptr) {
        sendErrorResponse(clientId, request, "No device stub loaded");
        return;
    }
    try {
        std::string operation = payloadString(request, "operation");
        std::string idText = payloadString(request, "subscriptionId");
        if (operation.empty()) operation = request.value("operation", std::string());
        if (idText.empty()) idText = request.value("subscriptionId", std::string());
        if (operation.empty()) {
            sendErrorResponse(clientId, request, "operation parameter required for unsubscribe_from_operation");
            return;
        }
        if (idText.empty()) {
            sendErrorResponse(clientId, request, "subscriptionId parameter required for unsubscribe_from_operation");
            return;
        }
        const device::Subscription subscription = findAndRemoveSubscription(clientId, feature, operation, idText);
        // A client may end only what was issued to it for this feature and operation (ids are
        // numbered per operation); others' ids are answered alike but never reach the stub.
        const std::string key = feature + "." + operation;
        if (subscription.valid && ownsSubscription(clientId, key, subscription.id)) {
            stub->unsubscribeFromOperation(feature, operation, subscription, clientId);
            forgetIssued(clientId, key, subscription.id);
        }
        sendSuccessResponse(clientId, request, {{"message", "Unsubscribed successfully"}, {"subscriptionId", idText}},
                            "Unsubscribed successfully");
        logger::debug("✅ Client {} unsubscribed from {}.{}", formatClientId(clientId), feature, operation);
    } catch (const std::exception& e) {
        logger::error("Failed to unsubscribe from operation: {}", e.what());
        sendErrorResponse(clientId, request, std::string("Failed to unsubscribe: ") + e.what());
    }
}

void WekInterfaceServer::storeSubscriptionInfo(const std::string& clientId, device::Subscription subscription,
                                               const std::string& transactionId, const std::string& feature,
                                               const std::string& operation) {
    std::lock_guard<std::mutex> lock(subscriptionsMutex);
    clientSubscriptions[clientId][feature + "." + operation] = {subscription, transactionId, feature, operation};
    issuedSubscriptions[clientId].insert({feature + "." + operation, subscription.id});
}

device::Subscription WekInterfaceServer::findAndRemoveSubscription(const std::string& clientId,
                                                                   const std::string& feature,
                                                                   const std::string& operation,
                                                                   const std::string& idText) {
    {
        std::lock_guard<std::mutex> lock(subscriptionsMutex);
        auto client = clientSubscriptions.find(clientId);
        if (client != clientSubscriptions.end()) {
            // Ids are numbered per feature and operation: only the record of both can be meant.
            const auto it = client->second.find(feature + "." + operation);
            if (it != client->second.end() && std::to_string(it->second.subscription.id) == idText) {
                device::Subscription found = it->second.subscription;
                client->second.erase(it);
                if (client->second.empty()) clientSubscriptions.erase(client);
                return found;
            }
        }
    }
    const char* text = idText.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno == ERANGE) return {0, false};
    return {static_cast<uint64_t>(value), true};
}

bool WekInterfaceServer::ownsSubscription(const std::string& clientId, const std::string& feature, uint64_t id) const {
    std::lock_guard<std::mutex> lock(subscriptionsMutex);
    auto it = issuedSubscriptions.find(clientId);
    return it != issuedSubscriptions.end() && it->second.count({feature, id}) > 0;
}

void WekInterfaceServer::forgetIssued(const std::string& clientId, const std::string& feature, uint64_t id) {
    std::lock_guard<std::mutex> lock(subscriptionsMutex);
    if (auto it = issuedSubscriptions.find(clientId); it != issuedSubscriptions.end()) it->second.erase({feature, id});
}

device::DeviceStateCallback WekInterfaceServer::makeNotificationCallback(const std::string& clientId,
                                                                         const std::string& transactionId,
                                                                         const std::string& feature,
                                                                         const std::string& operation,
                                                                         bool isoTimestamp) {
    return [this, clientId, transactionId, feature, operation, isoTimestamp](const device::DeviceStateData& state) {
        if (state.details.count("payload") > 0) {
            sendStreamNotification(clientId, transactionId, feature, operation, state);
            return;
        }
        // Pushed on the stub's thread: never waits for a client that stopped reading.
        device::DeliveryOutcome::report(bridge->sendResponse(
            clientId, toMessageText(buildSubscriptionNotification(feature, operation, transactionId,
                                                                  convertStateDataToJson(state, isoTimestamp)))));
    };
}

void WekInterfaceServer::sendStreamNotification(const std::string& clientId, const std::string& transactionId,
                                                const std::string& feature, const std::string& operation,
                                                const device::DeviceStateData& state) {
    StreamNotificationFields fields{transactionId, feature, operation, {}, {}, {}};
    for (const auto& [key, value] : state.details) {
        if (key == "stream_id") fields.streamId = value;
        else if (key == "featureName") fields.featureName = value;
        else if (key == "payload") fields.rawStreamData = value;
    }
    // Encoded straight into the buffer that ZeroMQ then takes over: one copy of the payload.
    // The stub counts what the client's socket took, and what its full queue did not.
    device::DeliveryOutcome::report(bridge->sendResponse(clientId, encodeStreamNotification(fields)));
}

}  // namespace wek

// Subscribe and unsubscribe requests, and the callback that pushes updates to one client.
#include "core/device/delivery_outcome.hpp"
#include "core/utils/client_id.hpp"
#include "core/server/message_text.hpp"
#include "core/server/payload_params.hpp"
#include "core/server/push_gate.hpp"
#include "core/server/state_data_json.hpp"
#include "core/server/stream_notification_encoder.hpp"
#include "core/server/subscription_notification.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace wek {

namespace logger = utils::logger;

namespace {

// What the stub puts before the reason a subscribe failed.
constexpr const char* kStubSubscribePrefix = "Failed to subscribe to operation: ";

// A client that repeats a subscribe the headset refuses writes one line a second.
CountedReport& failedSubscribes() {
    static CountedReport report;
    return report;
}

std::string payloadString(const nlohmann::json& request, const char* key) {
    auto payload = request.find("payload");
    if (payload == request.end() || !payload->is_object()) return {};
    auto it = payload->find(key);
    if (it == payload->end()) return {};
    return it->get<std::string>();  // a non-string value is a type error for the caller
}

// An id the server holds no record of, read from its text (leading white space skipped).
device::Subscription parseSubscriptionId(const std::string& idText) {
    const char* text = idText.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno == ERANGE) return {0, false};
    return {static_cast<uint64_t>(value), true};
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

void WekInterfaceServer::handleSubscribeToOperation(const Client& client, const std::string& feature,
                                                    const nlohmann::json& request) {
    const std::string& clientId = client->id();
    logger::debug("Handling subscribe_to_operation for feature {} from client {}", feature, client->logKey());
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
        if (operation.size() > kMaxNameBytes || feature.size() > kMaxNameBytes) {
            sendErrorResponse(clientId, request,
                              std::string(operation.size() > kMaxNameBytes ? "'operation' in payload" : "'feature'") +
                                  " is longer than " + std::to_string(kMaxNameBytes) + " bytes");
            return;
        }
        const auto params = extractPayloadParams(request, {"operation"});
        const auto iso = params.find("isoTimestamp");
        const bool isoTimestamp = iso != params.end() && iso->second == "true";
        const std::string key = feature + "." + operation;
        const auto endAtStub = [&](const SubscriptionInfo& older) {
            try {
                stub->unsubscribeFromOperation(older.feature, older.operation, older.subscription, clientId);
            } catch (const std::exception& e) {
                logger::warn("Error unsubscribing old subscription: {}", e.what());
            }
        };
        const auto endOlder = [&](const SubscriptionInfo& older, const char* when) {
            logger::info("Unsubscribing existing {} subscription for client {} {}", key, client->logKey(), when);
            endAtStub(older);
        };
        const std::optional<SubscriptionInfo> held = client->find(key);
        if (!held && client->subscriptionCount() >= kMaxSubscriptionsPerClient) {
            sendErrorResponse(clientId, request,
                              "Failed to subscribe: a client may hold at most " +
                                  std::to_string(kMaxSubscriptionsPerClient) + " subscriptions");
            return;
        }
        // The new subscription is made before the client's older one under this key ends, so a
        // failed subscribe leaves the older one working. Only a subscribe that asks for the very
        // id the older one holds cannot be made beside it: that older one ends first.
        if (held && requestedSubscriptionId(params) == held->subscription.id) {
            client->forget(key, held->subscription.id);
            endOlder(*held, "before creating new one");
        }
        const auto gate = std::make_shared<PushGate>();
        const device::Subscription subscription = stub->subscribeToOperation(
            feature, operation,
            [gate, push = makeNotificationCallback(client, transactionId, feature, operation, isoTimestamp)](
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
        switch (client->keep(key, {subscription, transactionId, feature, operation}, kMaxSubscriptionsPerClient,
                             replaced)) {
            case ClientRecord::Keep::Kept:
                break;
            case ClientRecord::Keep::Closed:
                // The client's life ended meanwhile and its removal has run: nothing may outlive it.
                endAtStub({subscription, transactionId, feature, operation});
                return;
            case ClientRecord::Keep::Full:
                endAtStub({subscription, transactionId, feature, operation});
                sendErrorResponse(clientId, request,
                                  "Failed to subscribe: a client may hold at most " +
                                      std::to_string(kMaxSubscriptionsPerClient) + " subscriptions");
                return;
        }
        if (replaced) endOlder(*replaced, "after creating the new one");
        sendSuccessResponse(clientId, request,
                            {{"subscriptionId", std::to_string(subscription.id)}, {"operation", operation}},
                            "Subscribed successfully");
        gate->open();
        logger::debug("✅ Client {} subscribed to {}.{}", client->logKey(), feature, operation);
    } catch (const std::exception& e) {
        // The stub says what failed under its own prefix; the server's prefix stands for both.
        std::string why = e.what();
        if (why.rfind(kStubSubscribePrefix, 0) == 0) why.erase(0, std::strlen(kStubSubscribePrefix));
        if (const auto n = failedSubscribes().count())
            logger::warn("Failed to subscribe to operation: {}{}", utils::logExcerpt(why),
                         n > 1 ? " (" + std::to_string(*n) + " failed since the last line)" : std::string());
        sendErrorResponse(clientId, request, "Failed to subscribe: " + replyExcerpt(why));
    }
}

void WekInterfaceServer::handleUnsubscribeFromOperation(const Client& client, const std::string& feature,
                                                        const nlohmann::json& request) {
    const std::string& clientId = client->id();
    logger::debug("Handling unsubscribe_from_operation from client {} for feature {}", client->logKey(), feature);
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
        if (idText.size() > kMaxNameBytes) idText.resize(kMaxNameBytes);  // no id is that long
        const std::string key = feature + "." + operation;
        const std::optional<SubscriptionInfo> found = client->take(key, idText);
        const device::Subscription subscription = found ? found->subscription : parseSubscriptionId(idText);
        // A client may end only what was issued to it for this feature and operation (ids are
        // numbered per operation); others' ids are answered alike but never reach the stub.
        if (subscription.valid && client->issued(key, subscription.id)) {
            stub->unsubscribeFromOperation(feature, operation, subscription, clientId);
            client->forgetIssued(key, subscription.id);
        }
        sendSuccessResponse(clientId, request, {{"message", "Unsubscribed successfully"}, {"subscriptionId", idText}},
                            "Unsubscribed successfully");
        logger::debug("✅ Client {} unsubscribed from {}.{}", client->logKey(), feature, operation);
    } catch (const std::exception& e) {
        logger::warn("Failed to unsubscribe from operation: {}", utils::logExcerpt(e.what()));
        sendErrorResponse(clientId, request, "Failed to unsubscribe: " + replyExcerpt(e.what()));
    }
}

device::DeviceStateCallback WekInterfaceServer::makeNotificationCallback(const Client& client,
                                                                         const std::string& transactionId,
                                                                         const std::string& feature,
                                                                         const std::string& operation,
                                                                         bool isoTimestamp) {
    return [this, client, clientId = client->id(), transactionId, feature, operation,
            isoTimestamp](const device::DeviceStateData& state) {
        // A life whose end was decided hears nothing more, even when its routing id is back.
        // Nor does any once the server has stopped sending (its subscriptions end next).
        if (client->gone() || !bridge->isRunning()) return device::DeliveryOutcome::report(false);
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

/*
 * Wraps an update in a fixed success envelope; `data` goes in unchanged, so the caller settles its
 * form, including how the timestamp is written, before calling.
 */
#include "core/server/subscription_notification.hpp"

namespace wek {

nlohmann::json buildSubscriptionNotification(const std::string& feature, const std::string& operation,
                                             const std::string& transactionId, const nlohmann::json& data) {
    nlohmann::json out = nlohmann::json::object();
    out["success"] = true;
    out["status"] = "success";
    out["type"] = "subscription";
    out["feature"] = feature;
    out["operation"] = operation;
    out["transactionId"] = transactionId;
    out["data"] = data;
    return out;
}

}  // namespace wek

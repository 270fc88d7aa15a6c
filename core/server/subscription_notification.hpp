#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wek {

// Push message for one state update of a subscription. Unlike a reply it always carries
// "transactionId" (also when empty) and has no "error_code"/"status_code".
nlohmann::json buildSubscriptionNotification(const std::string& feature, const std::string& operation,
                                             const std::string& transactionId, const nlohmann::json& data);

}  // namespace wek

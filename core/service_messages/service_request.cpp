/*
 * Converts the request envelope from and to JSON; the value() calls fall back only when a key is
 * missing, so an explicit null in a string member throws instead of becoming empty.
 */
#include "core/service_messages/service_request.hpp"

namespace wek::services {

ServiceRequest ServiceRequest::fromJson(const nlohmann::json& value) {
    ServiceRequest request;
    request.feature = value.value("feature", std::string());
    request.operation = value.value("operation", std::string());
    request.requestId = value.value("requestId", std::string());
    request.payload = value.value("payload", nlohmann::json::object());
    return request;
}

nlohmann::json ServiceRequest::toJson() const {
    return nlohmann::json{{"feature", feature}, {"operation", operation}, {"requestId", requestId}, {"payload", payload}};
}

}  // namespace wek::services

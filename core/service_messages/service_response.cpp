/*
 * Builds reply envelopes and their JSON form. makeSuccess and makeError both go through
 * fromRequest, so they differ only in the success flag and their argument order, and a reply
 * carries the feature, operation and request id of the request it answers.
 */
#include "core/service_messages/service_response.hpp"

namespace wek::services {

namespace {

ServiceResponse fromRequest(const ServiceRequest& request, bool success, const nlohmann::json& data,
                            const std::string& message) {
    ServiceResponse response;
    response.success = success;
    response.feature = request.feature;
    response.operation = request.operation;
    response.requestId = request.requestId;
    response.data = data;
    response.message = message;
    return response;
}

}  // namespace

ServiceResponse ServiceResponse::makeSuccess(const ServiceRequest& request, const nlohmann::json& data,
                                             const std::string& message) {
    return fromRequest(request, true, data, message);
}

ServiceResponse ServiceResponse::makeError(const ServiceRequest& request, const std::string& message,
                                           const nlohmann::json& data) {
    return fromRequest(request, false, data, message);
}

nlohmann::json ServiceResponse::toJson() const {
    nlohmann::json out = nlohmann::json::object();
    out["success"] = success;
    out["feature"] = feature;
    out["operation"] = operation;
    // A request sent without an id is read with an empty one, so its reply has no "requestId"
    // either.
    if (!requestId.empty()) out["requestId"] = requestId;
    out["data"] = data;
    if (!message.empty()) out["message"] = message;
    return out;
}

}  // namespace wek::services

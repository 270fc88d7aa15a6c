#pragma once

#include "core/service_messages/service_request.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace wek::services {

// Reply envelope of a framework service.
struct ServiceResponse {
    bool success = false;
    std::string feature;
    std::string operation;
    std::string requestId;
    nlohmann::json data;  // null when the operation gives none
    std::string message;

    static ServiceResponse makeSuccess(const ServiceRequest& request, const nlohmann::json& data,
                                       const std::string& message);
    // Note the order: message before data.
    static ServiceResponse makeError(const ServiceRequest& request, const std::string& message,
                                     const nlohmann::json& data);

    // "requestId" and "message" are left out when empty; "data" is always present.
    nlohmann::json toJson() const;
};

}  // namespace wek::services

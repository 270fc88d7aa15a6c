#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wek::services {

// Request envelope of a framework service.
struct ServiceRequest {
    std::string feature;
    std::string operation;
    std::string requestId;
    nlohmann::json payload = nlohmann::json::object();

    // Missing members default (strings empty, payload an empty object); present ones are
    // taken unchanged. Throws the JSON type error for a non-object or a non-string field.
    static ServiceRequest fromJson(const nlohmann::json& value);
    // All four members, always present (the form a client sends).
    nlohmann::json toJson() const;
};

}  // namespace wek::services

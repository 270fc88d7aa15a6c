#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace wek {

// The request's "payload" object as the string-to-string parameters device stubs take:
// numbers as printf "%f" text in the C locale ("5.000000"), booleans as "true"/"false",
// objects and arrays as compact JSON, null members dropped.
std::unordered_map<std::string, std::string> extractPayloadParams(
    const nlohmann::json& request, const std::unordered_set<std::string>& excludedKeys);

}  // namespace wek

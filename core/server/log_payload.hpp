#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>

namespace wek {

// One record of the log socket: {"level","message","payload","source","timestamp","type":"log"},
// stamped with the system clock in whole milliseconds.
nlohmann::json buildLogPayload(const std::string& level, const std::string& source, const std::string& message,
                               const std::unordered_map<std::string, std::string>& fields);

}  // namespace wek

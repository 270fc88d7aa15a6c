#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace wek::services {

// Lifecycle event published on a service's PUB socket.
struct LogEntry {
    std::string type = "log";
    std::string service;
    std::string level;
    std::string source;
    std::string message;
    int64_t timestamp = 0;  // milliseconds since the Unix epoch (wall clock)
    nlohmann::json data;

    // "data" is left out when null, an empty object or an empty array.
    nlohmann::json toJson() const;
};

// Wall-clock milliseconds since the Unix epoch.
int64_t currentTimeMillis();

}  // namespace wek::services

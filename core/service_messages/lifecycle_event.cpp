/*
 * Turns a log event into JSON and reads the wall clock in milliseconds; the members other than
 * "data" are written even when empty.
 */
#include "core/service_messages/lifecycle_event.hpp"

#include <chrono>

namespace wek::services {

nlohmann::json LogEntry::toJson() const {
    nlohmann::json out = nlohmann::json::object();
    out["type"] = type;
    out["service"] = service;
    out["level"] = level;
    out["source"] = source;
    out["message"] = message;
    out["timestamp"] = timestamp;
    // Only null, {} and [] count as empty; "" or 0 are real values.
    const bool empty = data.is_null() || ((data.is_object() || data.is_array()) && data.empty());
    if (!empty) out["data"] = data;
    return out;
}

int64_t currentTimeMillis() {
    using namespace std::chrono;
    // The system clock can be set back, so the difference between two results is no reliable
    // duration.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace wek::services

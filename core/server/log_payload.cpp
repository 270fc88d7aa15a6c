/*
 * Turns one log call into the JSON object sent to subscribers, timed at the moment the object is
 * built.
 */
#include "core/server/log_payload.hpp"

#include <chrono>
#include <cstdint>

namespace wek {

nlohmann::json buildLogPayload(const std::string& level, const std::string& source, const std::string& message,
                               const std::unordered_map<std::string, std::string>& fields) {
    using namespace std::chrono;
    nlohmann::json payload = nlohmann::json::object();
    // Fields go into an object of their own, so a field named "level" or "type" cannot overwrite
    // the record's own member.
    for (const auto& [key, value] : fields) payload[key] = value;
    nlohmann::json record = nlohmann::json::object();
    record["type"] = "log";
    record["level"] = level;
    record["source"] = source;
    record["message"] = message;
    record["timestamp"] =
        static_cast<std::int64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    record["payload"] = std::move(payload);
    return record;
}

}  // namespace wek

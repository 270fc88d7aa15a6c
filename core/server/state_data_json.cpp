/*
 * Renders a device state as the same object in two ways: a JSON tree, or text appended straight to
 * the caller's buffer. Both take the state word and the millisecond timestamp from the same
 * helpers, so a change to a key or its order in one has to be matched in the other. States that
 * carry a "payload" detail are built as a tree even when text is wanted.
 */
#include "core/server/state_data_json.hpp"

#include "core/server/message_text.hpp"
#include "core/utils/logger.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace wek {

namespace {

// Switches on the number, so 0 and values without an enumerator also come out as "unknown".
const char* stateText(device::DeviceState state) {
    switch (static_cast<std::uint8_t>(state)) {
        case 1: return "connected";
        case 2: return "disconnected";
        case 3: return "error";
        default: return "unknown";
    }
}

// lastUpdate on the wall clock, in milliseconds since the Unix epoch: each clock read once.
std::int64_t epochMillisOf(std::chrono::steady_clock::time_point lastUpdate) {
    using namespace std::chrono;
    const auto systemNow = system_clock::now();
    const auto steadyNow = steady_clock::now();
    // A steady clock has no tie to the epoch, so only the distance to its own now is usable. An
    // update 250 ms old, at wall time 1000500, gives 1000250.
    const auto age = duration_cast<milliseconds>(steadyNow - lastUpdate).count();
    const auto nowMs = duration_cast<milliseconds>(systemNow.time_since_epoch()).count();
    return static_cast<std::int64_t>(nowMs - age);
}

}  // namespace

std::string formatIsoUtcMillis(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Floor so that the millisecond field is never negative.
    std::int64_t seconds = ms / 1000;
    std::int64_t millis = ms % 1000;
    // Division truncates toward zero: -1 ms gives second 0 and millis -1, turned here into second
    // -1 and 999, which prints as 23:59:59.999 of the day before the epoch.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    gmtime_r(&whole, &calendar);  // thread-safe, unlike gmtime
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &calendar);
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03d", static_cast<int>(millis));
    return std::string(text, n) + tail + "Z";
}

nlohmann::json convertStateDataToJson(const device::DeviceStateData& stateData, bool isoTimestamp) {
    using namespace std::chrono;
    namespace logger = utils::logger;
    nlohmann::json out = nlohmann::json::object();
    out["state"] = stateText(stateData.state);
    out["statusMessage"] = stateData.statusMessage;
    if (!stateData.details.empty()) {
        nlohmann::json details = nlohmann::json::object();
        for (const auto& [key, value] : stateData.details) {
            // Both branches store the same value; this one only adds the debug lines.
            if (key == "payload") {
                logger::debug("convertStateDataToJson: payload string length={}, first 100 chars: {}", value.size(),
                              value.substr(0, 100));
                details[key] = value;
                const auto& stored = details[key];
                logger::debug("convertStateDataToJson: serialized payload type={}, value={}", stored.type_name(),
                              stored.is_string() ? "STRING" : "NOT STRING");
            } else {
                details[key] = value;
            }
        }
        out["details"] = std::move(details);
    }
    if (isoTimestamp) {
        const auto steadyNow = steady_clock::now();
        const auto systemNow = system_clock::now();
        // Negative for an update in the past, so adding it to the wall clock moves back by the
        // update's age.
        const auto offset = duration_cast<milliseconds>(stateData.lastUpdate - steadyNow);
        out["lastUpdate"] = formatIsoUtcMillis(systemNow + offset);
    } else {
        out["lastUpdate"] = epochMillisOf(stateData.lastUpdate);
    }
    return out;
}

void appendStateDataText(std::string& out, const device::DeviceStateData& stateData) {
    if (stateData.details.contains("payload")) {  // stream data, not in answers: the tree logs it
        out += toMessageText(convertStateDataToJson(stateData, false));
        return;
    }
    // The keys in the ascending order of the tree's dump.
    out += '{';
    if (!stateData.details.empty()) {
        out += "\"details\":{";
        for (const auto* entry : entriesByKey(stateData.details)) {
            // Only the first entry directly follows the opening brace; later ones follow a closing
            // quote and need the comma.
            if (out.back() != '{') out += ',';
            appendStringText(out, entry->first);
            out += ':';
            appendStringText(out, entry->second);
        }
        out += "},";
    }
    out += "\"lastUpdate\":";
    out += std::to_string(epochMillisOf(stateData.lastUpdate));
    out += ",\"state\":\"";
    out += stateText(stateData.state);
    out += "\",\"statusMessage\":";
    // Free text, so it is escaped, unlike the fixed state words above.
    appendStringText(out, stateData.statusMessage);
    out += '}';
}

}  // namespace wek

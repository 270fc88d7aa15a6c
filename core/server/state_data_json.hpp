#pragma once

#include "core/device/i_device_stub.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace wek {

// UTC text with milliseconds, for example "2024-05-01T12:00:00.042Z".
std::string formatIsoUtcMillis(std::chrono::system_clock::time_point t);

// {"state","statusMessage","details"?,"lastUpdate"}: the steady-clock lastUpdate mapped onto
// the wall clock, as epoch milliseconds or, with isoTimestamp, as UTC text with milliseconds.
nlohmann::json convertStateDataToJson(const device::DeviceStateData& stateData, bool isoTimestamp);

// Appends the text of that object in the milliseconds form, as toMessageText writes it.
void appendStateDataText(std::string& out, const device::DeviceStateData& stateData);

}  // namespace wek

#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace wek::nodes {

// What is wrong with a waveform source's settings ("sampleRate", "amplitudes", "frequencies",
// "randomness"), or nothing. The node refuses such settings at start; "validate" says so
// before.
std::optional<std::string> waveformSettingsError(const nlohmann::json& config);

}  // namespace wek::nodes

/*
 * Checks a waveform configuration member by member and returns the text for the first problem
 * found. The members are optional: an absent one passes, and unknown ones are not looked at.
 */
#include "core/service_messages/waveform_settings.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace wek::nodes {

std::optional<std::string> waveformSettingsError(const nlohmann::json& config) {
    if (!config.is_object()) return "the configuration is not a JSON object";
    if (const auto it = config.find("sampleRate"); it != config.end()) {
        // Truncated to an integer; the period and the sample times divide by it.
        if (!it->is_number() || !(std::trunc(it->get<double>()) >= 1.0) ||
            it->get<double>() > std::numeric_limits<int32_t>::max())
            return "\"sampleRate\" must be a number of at least 1";
    }
    for (const char* key : {"amplitudes", "frequencies"}) {
        const auto it = config.find(key);
        if (it == config.end()) continue;
        bool numbers = it->is_array();
        // An empty array passes; the loop ends at the first element that is not a number.
        for (std::size_t i = 0; numbers && i < it->size(); ++i) numbers = (*it)[i].is_number();
        if (!numbers) return std::string("\"") + key + "\" must be an array of numbers";
    }
    if (const auto it = config.find("randomness"); it != config.end() && !it->is_boolean())
        return "\"randomness\" must be a boolean";
    return std::nullopt;
}

}  // namespace wek::nodes

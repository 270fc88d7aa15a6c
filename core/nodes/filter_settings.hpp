#pragma once

// Checks of the filter nodes' settings, the same in the recursive and the transversal node.

#include "core/filtering/filter_limits.hpp"
#include "core/nodes/node.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace wek::nodes {

inline const std::vector<std::string> kFilterTypeWords = {"lowpass", "highpass", "bandpass", "bandstop"};

// A finite number from low to high.
inline bool within(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

// A setting's value as a message shows it: the shortest text that reads back as the value.
inline std::string settingText(double value) {
    char text[32];
    // Whole values in full (1000000, not 1e+06).
    const bool whole = std::isfinite(value) && value == std::floor(value) && std::abs(value) < 1e15;
    const auto end = whole ? std::to_chars(text, text + sizeof text, static_cast<long long>(value)).ptr
                           : std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Refuses a setting whose value is not what it must be; `what` names it in the message.
inline void requireSetting(bool ok, const std::string& what, double value) {
    if (ok) return;
    throw std::out_of_range(what + ' ' + settingText(value) + " is out of range");
}

// The highest "sampling_rate" the filter nodes take, in Hz: far above any headset's, and low
// enough that every frequency setting keeps a meaningful design.
inline constexpr double kMaxSamplingRate = 1e6;

// Refuses a setting of the wrong JSON type, naming it (`what`) and what it must be.
inline void requireType(bool ok, const std::string& what, const char* expected, const nlohmann::json& value) {
    if (!ok) throw std::invalid_argument(what + " must be " + expected + ", but is " + value.type_name());
}

inline double numberSetting(const nlohmann::json& value, const std::string& what) {
    requireType(value.is_number(), what, "a number", value);
    return value.get<double>();
}

inline bool flagSetting(const nlohmann::json& value, const std::string& what) {
    requireType(value.is_boolean(), what, "true or false", value);
    return value.get<bool>();
}

inline std::string wordSetting(const nlohmann::json& value, const std::string& what) {
    requireType(value.is_string(), what, "a string", value);
    return value.get<std::string>();
}

// A count: a JSON number without a fraction (4 or 4.0, not 4.5), else refused naming `what`;
// the range is checked by the caller.
inline double wholeSetting(const nlohmann::json& value, const std::string& what) {
    const double asked = numberSetting(value, what);
    if (std::isfinite(asked) && asked != std::floor(asked)) {
        throw std::invalid_argument(what + ' ' + settingText(asked) + " is not a whole number");
    }
    return asked;
}

// The member `key` of an entry, or null when the entry is no object or has no such member.
inline const nlohmann::json* member(const nlohmann::json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    const auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
}

// A "num_channels" value: a whole number from 1 to the library's channel limit.
inline int32_t channelCount(const nlohmann::json& value) {
    const double asked = wholeSetting(value, "num_channels");
    requireSetting(within(asked, 1, Filtering::kMaxChannels), "num_channels", asked);
    return static_cast<int32_t>(asked);
}

// The entries of "filter_configs": the elements of an array, or the member values of an object
// whose members are all filter objects (in key order); none for null. Anything else, or an element
// that is no object, is refused naming it: one filter's settings given without the array around
// them would otherwise be read as several filters.
inline std::vector<nlohmann::json> filterEntries(const nlohmann::json& entries) {
    std::vector<nlohmann::json> list;
    if (entries.is_null()) return list;
    if (entries.is_object()) {
        for (const auto& [key, value] : entries.items()) {
            if (!value.is_object()) {
                throw std::invalid_argument(
                    "filter_configs must be an array of filter objects, but is an object whose member \"" + key +
                    "\" is " + value.type_name() + " (one filter's settings belong inside [ ])");
            }
        }
    } else {
        requireType(entries.is_array(), "filter_configs", "an array of filter objects", entries);
    }
    std::size_t index = 0;
    for (const auto& entry : entries) {
        requireType(entry.is_object(), "filter_configs[" + std::to_string(index) + "]", "an object", entry);
        list.push_back(entry);
        ++index;
    }
    return list;
}

// A band edge (in Hz) must lie strictly between 0 and the Nyquist frequency: the library would
// clamp it and build another filter than the one asked for. `what` names the edge's setting.
inline void requireBandEdge(double hz, const std::string& what, double samplingRate) {
    const double nyquist = samplingRate / 2;
    if (hz > 0 && hz < nyquist) return;
    std::ostringstream text;
    text << "band edge " << what << " = " << std::setprecision(17) << hz << " Hz is not strictly between 0 and "
         << nyquist << " Hz (half the sampling rate)";
    throw std::out_of_range(text.str());
}

// Stored configurations may rely on an unknown word meaning the default design: it is kept, with a
// WARNING naming the word (under `key`), the known words and the entry.
inline void warnUnknownWord(Node& node, const std::string& message, const char* key, const std::string& word,
                            const std::vector<std::string>& known, std::size_t entry) {
    for (const auto& k : known) {
        if (k == word) return;
    }
    node.log(executor::LogLevel::WARNING, message, {{key, word}, {"known", known}, {"filter_config", entry}});
}

}  // namespace wek::nodes

#pragma once

// Checks of the filter nodes' settings, the same in the recursive and the transversal node.

#include "core/filtering/filter_limits.hpp"
#include "core/nodes/node.hpp"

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

// Refuses a setting whose value is not what it must be; `what` names it in the message.
inline void requireSetting(bool ok, const std::string& what, double value) {
    if (ok) return;
    std::ostringstream text;
    text << what << ' ' << std::setprecision(17) << value << " is out of range";
    throw std::out_of_range(text.str());
}

// A "num_channels" value: a number from 1 to the library's channel limit (a JSON value that is no
// number raises the JSON library's type error).
inline int32_t channelCount(const nlohmann::json& value) {
    const double asked = value.get<double>();
    requireSetting(within(asked, 1, Filtering::kMaxChannels), "num_channels", asked);
    return static_cast<int32_t>(asked);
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

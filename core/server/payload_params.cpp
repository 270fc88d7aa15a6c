/*
 * Flattens the "payload" object of a request into text parameters, one for each member that is not
 * excluded. A request without such an object gives an empty map, and null members are left out.
 */
#include "core/server/payload_params.hpp"

#include "core/server/message_text.hpp"

#include <charconv>
#include <vector>

namespace wek {

namespace {

// Same digits as printf("%f"), independent of the process locale.
std::string fixedSix(double value) {
    std::vector<char> buffer(32);
    for (;;) {
        const auto result =
            std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 6);
        if (result.ec == std::errc()) return std::string(buffer.data(), result.ptr);
        // The size goes 32, 128, 512. The largest double needs 309 digits, a point and six
        // decimals, so 512 is enough and the loop ends.
        buffer.resize(buffer.size() * 4);  // up to ~310 integer digits for the largest doubles
    }
}

}  // namespace

std::unordered_map<std::string, std::string> extractPayloadParams(
    const nlohmann::json& request, const std::unordered_set<std::string>& excludedKeys) {
    std::unordered_map<std::string, std::string> params;
    if (!request.is_object()) return params;
    const auto payload = request.find("payload");
    if (payload == request.end() || !payload->is_object()) return params;
    for (const auto& [key, value] : payload->items()) {
        if (excludedKeys.count(key) != 0) continue;
        if (value.is_string()) {
            params.emplace(key, value.get<std::string>());
        } else if (value.is_number()) {
            // Integers take this path too: 5 becomes "5.000000", and integers beyond 2^53 may be
            // rounded by the conversion to double.
            params.emplace(key, fixedSix(value.get<double>()));
        } else if (value.is_object() || value.is_array()) {
            params.emplace(key, toMessageText(value));
        } else if (value.is_boolean()) {
            params.emplace(key, value.get<bool>() ? "true" : "false");
        }
    }
    return params;
}

}  // namespace wek

/*
 * Reads numbers out of text parameters with range checks, shortens outside text for messages and
 * takes the source id from a configuration. parseStreamNumber is the strict reading and
 * parseStreamId its 32-bit case, while parseUnsignedParameter keeps the looser rules of
 * std::stoull. The error texts show their input through shownText.
 */
#include "core/device/streaming/stream_params.hpp"

#include "core/device/features/payload_numbers.hpp"

#include <stdexcept>

#include "core/utils/log_excerpt.hpp"

namespace wek::device::stubs::kadrel::features {

std::uint64_t parseUnsignedParameter(const std::string& key, const std::string& text) {
    try {
        return std::stoull(text, nullptr, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(key + " is not a number: '" + shownText(text) + "'");
    } catch (const std::out_of_range&) {
        throw std::out_of_range(key + " is out of range: '" + shownText(text) + "'");
    }
}

std::uint64_t parseStreamNumber(const std::string& key, const std::string& text, std::uint64_t lowest,
                                std::uint64_t highest) {
    if (!fixedDecimal(text)) throw std::invalid_argument(key + " is not a number: '" + shownText(text) + "'");
    const std::string written = numberAsWritten(text);
    const std::string shown = shownText(written);
    if (written.find('.') != std::string::npos) {
        throw std::invalid_argument(key + " must be a whole number, got " + shown);
    }
    const auto outOfRange = [&] {
        return std::invalid_argument(key + " is out of range: " + shown + " (" + std::to_string(lowest) + "-" +
                                     std::to_string(highest) + ")");
    };
    if (written[0] == '-') {
        // "-0" counts as zero when the range includes it. Returning or throwing here keeps the
        // minus sign out of the digit loop.
        if (written != "-0" || lowest > 0) throw outOfRange();
        return 0;
    }
    std::uint64_t value = 0;
    for (const char c : written) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never passes highest or wraps. With highest 65535,
        // the last digit of 70000 finds 7000 > 6553 and throws. The first test keeps highest -
        // digit from wrapping.
        if (digit > highest || value > (highest - digit) / 10) throw outOfRange();
        value = value * 10 + digit;
    }
    if (value < lowest) throw outOfRange();
    return value;
}

std::uint32_t parseStreamId(const std::string& text) {
    return static_cast<std::uint32_t>(parseStreamNumber("stream_id", text, 0, 0xFFFFFFFFu));
}

std::string shownText(const std::string& text) { return wek::utils::logExcerpt(text, 64); }

// Throws a JSON type_error when config is not an object or its "stream_type" is not a string.
std::string streamSourceOf(const nlohmann::json& config) { return config.value("stream_type", std::string()); }

}  // namespace wek::device::stubs::kadrel::features

#include "core/device/streaming/stream_params.hpp"

#include <stdexcept>

namespace wek::device::stubs::kadrel::features {

std::uint64_t parseUnsignedParameter(const std::string& key, const std::string& text) {
    try {
        return std::stoull(text, nullptr, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(key + " is not a number: '" + text + "'");
    } catch (const std::out_of_range&) {
        throw std::out_of_range(key + " is out of range: '" + text + "'");
    }
}

std::string streamSourceOf(const nlohmann::json& config) { return config.value("stream_type", std::string()); }

}  // namespace wek::device::stubs::kadrel::features

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace wek::device::stubs::kadrel::features {

// Register word (value text "0x" + 16 hex digits) to a JSON object of named unsigned fields.
// The field parsers never fail: unreadable text parses as the word 0, so a caller that must
// not show such a word checks it with parseRegisterWord first.
class RegisterParser {
public:
    RegisterParser() = delete;

    // Empty, digitless or over-64-bit text gives 0.
    static std::uint64_t hexStringToUint64(const std::string& text);
    // A register word as the headset sends it: hexadecimal digits, optionally after "0x" or
    // "0X", of at most 64 bits, and nothing else; no value for any other text.
    static std::optional<std::uint64_t> parseRegisterWord(const std::string& text);
    // Bits startBit..endBit inclusive, shifted down to bit 0.
    static std::uint64_t extractBits(std::uint64_t value, std::uint8_t startBit, std::uint8_t endBit);

    static nlohmann::json parseSynapRegister(std::uint32_t registerId, const std::string& value);
    static nlohmann::json parseRefRegister(std::uint32_t registerId, const std::string& value);
    static nlohmann::json parseNervRegister(std::uint32_t registerId, const std::string& value);
    static nlohmann::json parseMotorRegister(std::uint32_t registerId, const std::string& value);
    static nlohmann::json parseCmsDrlRegister(std::uint32_t registerId, const std::string& value);
    static nlohmann::json parseFeaturesRegister(std::uint32_t registerId, const std::string& value);
    static nlohmann::json parseDefinitionRegister(std::uint32_t registerId, const std::string& value);
    // "route_id" is a field of the word; the id argument is not used.
    static nlohmann::json parseRoutingRegister(std::uint32_t registerId, const std::string& value);
    static nlohmann::json parseBucketRegister(std::uint32_t registerId, const std::string& value);
};

}  // namespace wek::device::stubs::kadrel::features

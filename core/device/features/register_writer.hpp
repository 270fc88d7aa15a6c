#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace wek::device::stubs::kadrel::features {

// JSON field values plus the register's current word to the word to write. Fields not
// given keep their bits (the motor block starts from zero instead). A field value that is
// no number throws the JSON library's type error 302 and no word is built.
class RegisterWriter {
public:
    RegisterWriter() = delete;

    static std::uint64_t hexStringToUint64(const std::string& text);
    static std::string uint64ToHexString(std::uint64_t value);  // "0x{:016X}"
    // Replaces bits startBit..endBit inclusive with the low bits of fieldValue.
    static std::uint64_t setBits(std::uint64_t value, std::uint8_t startBit, std::uint8_t endBit,
                                 std::uint64_t fieldValue);
    static std::uint64_t extractBits(std::uint64_t value, std::uint8_t startBit, std::uint8_t endBit);

    static std::string buildSynapRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                          const std::string& currentValue);
    static std::string buildRefRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                        const std::string& currentValue);
    static std::string buildNervRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                         const std::string& currentValue);
    // Built from the register id alone: the headset's current motor word is never merged in.
    static std::string buildMotorRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                          const std::string& currentValue);
    static std::string buildCmsDrlRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                           const std::string& currentValue);
    static std::string buildFeaturesRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                             const std::string& currentValue);
    static std::string buildDefinitionRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                               const std::string& currentValue);
    static std::string buildRoutingRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                            const std::string& currentValue);
    static std::string buildBucketRegister(std::uint32_t registerId, const nlohmann::json& fields,
                                           const std::string& currentValue);
};

}  // namespace wek::device::stubs::kadrel::features

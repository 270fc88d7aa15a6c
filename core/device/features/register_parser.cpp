/*
 * Turns the hexadecimal text of a register word into a JSON object of named numbers. The public
 * parse functions differ only in the layout they pass to parseWith, which converts the text once
 * and cuts out one number per field. hexStringToUint64 is lenient and falls back to 0, while
 * parseRegisterWord is the strict check for callers that must tell a real 0 from bad text.
 */
#include "core/device/features/register_parser.hpp"

#include <exception>

#include "core/device/features/register_layouts.hpp"

namespace wek::device::stubs::kadrel::features {

namespace {

nlohmann::json parseWith(const RegisterBlockLayout& layout, std::uint32_t registerId, const std::string& value) {
    const std::uint64_t word = RegisterParser::hexStringToUint64(value);
    nlohmann::json out = nlohmann::json::object();
    // The id comes from the argument and is not compared with the id bits in the word.
    if (layout.idKey) out[layout.idKey] = registerId;
    for (const auto& field : layout.fields) {
        // Skips cms_pga, whose bits are already reported as cms_stage1_gain.
        if (field.side == FieldSide::WriteOnly) continue;
        out[field.name] =
            RegisterParser::extractBits(word, field.lowBit, static_cast<std::uint8_t>(field.lowBit + field.width - 1));
    }
    return out;
}

}  // namespace

// std::stoull stops at the first character that is no hex digit, so "1Fxyz" gives 0x1F. With no
// digit at all, or a value over 64 bits, it throws and the result is 0.
std::uint64_t RegisterParser::hexStringToUint64(const std::string& text) {
    if (text.empty()) return 0;
    try {
        return std::stoull(text, nullptr, 16);
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<std::uint64_t> RegisterParser::parseRegisterWord(const std::string& text) {
    std::size_t at = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
    // Empty text and a bare "0x" both end here.
    if (at == text.size()) return std::nullopt;
    std::uint64_t word = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tested before the shift, which would push the top four bits out. Digits are not counted,
        // so extra leading zeros are accepted.
        if (word >> 60 != 0) return std::nullopt;  // a 65th bit
        word = (word << 4) | digit;
    }
    return word;
}

std::uint64_t RegisterParser::extractBits(std::uint64_t value, std::uint8_t startBit, std::uint8_t endBit) {
    const unsigned width = static_cast<unsigned>(endBit) - startBit + 1;
    // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case. For bits 9 to 12
    // the mask is 15, and the word 0x1E00 gives 15.
    const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1);
    return (value >> startBit) & mask;
}

nlohmann::json RegisterParser::parseSynapRegister(std::uint32_t id, const std::string& v) {
    return parseWith(synapLayout(), id, v);
}
nlohmann::json RegisterParser::parseRefRegister(std::uint32_t id, const std::string& v) {
    return parseWith(refLayout(), id, v);
}
nlohmann::json RegisterParser::parseNervRegister(std::uint32_t id, const std::string& v) {
    return parseWith(nervLayout(), id, v);
}
nlohmann::json RegisterParser::parseMotorRegister(std::uint32_t id, const std::string& v) {
    return parseWith(motorLayout(), id, v);
}
nlohmann::json RegisterParser::parseCmsDrlRegister(std::uint32_t id, const std::string& v) {
    return parseWith(cmsDrlLayout(), id, v);
}
nlohmann::json RegisterParser::parseFeaturesRegister(std::uint32_t id, const std::string& v) {
    return parseWith(featuresLayout(), id, v);
}
nlohmann::json RegisterParser::parseDefinitionRegister(std::uint32_t id, const std::string& v) {
    return parseWith(definitionLayout(), id, v);
}
nlohmann::json RegisterParser::parseRoutingRegister(std::uint32_t id, const std::string& v) {
    return parseWith(routingLayout(), id, v);
}
nlohmann::json RegisterParser::parseBucketRegister(std::uint32_t id, const std::string& v) {
    return parseWith(bucketLayout(), id, v);
}

}  // namespace wek::device::stubs::kadrel::features

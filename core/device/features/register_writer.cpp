#include "core/device/features/register_writer.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/device/features/register_layouts.hpp"
#include "core/device/features/register_parser.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;

namespace {

constexpr std::uint64_t kMaxDisplacement = 127;

// JSON integers give their two's-complement bits, floats truncate toward zero (negative: 0);
// anything else is the library's own "type must be number" error.
std::uint64_t fieldNumber(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d > 0.0)) return 0;  // negative, zero and NaN
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(std::trunc(d));
    }
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
}

std::uint8_t highBit(const RegisterFieldLayout& f) { return static_cast<std::uint8_t>(f.lowBit + f.width - 1); }

std::uint64_t baseWord(const RegisterBlockLayout& layout, std::uint32_t registerId, const std::string& current) {
    if (layout.writerStartsFromZero) return registerId & ((std::uint64_t{1} << layout.idBits) - 1);
    std::uint64_t word = RegisterWriter::hexStringToUint64(current);
    if (layout.idBits > 0) word = RegisterWriter::setBits(word, 0, layout.idBits - 1, registerId);
    return word;
}

std::string buildWith(const RegisterBlockLayout& layout, std::uint32_t registerId, const nlohmann::json& fields,
                      const std::string& current, bool motor = false) {
    std::uint64_t word = baseWord(layout, registerId, current);
    if (!fields.is_object()) return RegisterWriter::uint64ToHexString(word);
    for (const auto& field : layout.fields) {
        if (field.side == FieldSide::ParseOnly) continue;
        const auto it = fields.find(field.name);
        if (it == fields.end()) continue;
        std::uint64_t number = fieldNumber(*it);
        const bool isOperation = motor && std::string_view(field.name) == "operation";
        if (motor && std::string_view(field.name) == "displacement" && number > kMaxDisplacement) {
            number = kMaxDisplacement;
        }
        if (isOperation) {
            logger::info("RegisterWriter::buildMotorRegister - Setting operation to {} (from fields JSON)", number);
        }
        word = RegisterWriter::setBits(word, field.lowBit, highBit(field), number);
        if (isOperation) {
            logger::info("RegisterWriter::buildMotorRegister - After setBits, extracted operation: {} (value hex: {})",
                         RegisterWriter::extractBits(word, field.lowBit, highBit(field)),
                         RegisterWriter::uint64ToHexString(word));
        }
    }
    return RegisterWriter::uint64ToHexString(word);
}

}  // namespace

std::uint64_t RegisterWriter::hexStringToUint64(const std::string& text) { return RegisterParser::hexStringToUint64(text); }

std::string RegisterWriter::uint64ToHexString(std::uint64_t value) { return fmt::format("0x{:016X}", value); }

std::uint64_t RegisterWriter::setBits(std::uint64_t value, std::uint8_t startBit, std::uint8_t endBit,
                                      std::uint64_t fieldValue) {
    const unsigned width = static_cast<unsigned>(endBit) - startBit + 1;
    const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1);
    return (value & ~(mask << startBit)) | ((fieldValue & mask) << startBit);
}

std::uint64_t RegisterWriter::extractBits(std::uint64_t value, std::uint8_t startBit, std::uint8_t endBit) {
    return RegisterParser::extractBits(value, startBit, endBit);
}

std::string RegisterWriter::buildSynapRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(synapLayout(), id, f, c);
}
std::string RegisterWriter::buildRefRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(refLayout(), id, f, c);
}
std::string RegisterWriter::buildNervRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(nervLayout(), id, f, c);
}
std::string RegisterWriter::buildMotorRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(motorLayout(), id, f, c, true);
}
std::string RegisterWriter::buildCmsDrlRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(cmsDrlLayout(), id, f, c);
}
std::string RegisterWriter::buildFeaturesRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(featuresLayout(), id, f, c);
}
std::string RegisterWriter::buildDefinitionRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(definitionLayout(), id, f, c);
}
std::string RegisterWriter::buildRoutingRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(routingLayout(), id, f, c);
}
std::string RegisterWriter::buildBucketRegister(std::uint32_t id, const nlohmann::json& f, const std::string& c) {
    return buildWith(bucketLayout(), id, f, c);
}

}  // namespace wek::device::stubs::kadrel::features

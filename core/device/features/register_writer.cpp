/*
 * Builds the word to write to a register from JSON field values and the register's current word.
 * The public build functions pick a layout and hand it to buildWith, which refuses bad names,
 * takes a start word from baseWord, lays the given fields over it and formats the result as text.
 * A failed check throws, so a half-filled word is never returned. Text conversion and bit
 * extraction are passed on to RegisterParser, so both directions read a word alike.
 */
#include "core/device/features/register_writer.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/device/features/register_layouts.hpp"
#include "core/device/features/register_parser.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;

namespace {

// The largest value of the 7-bit displacement field, 2^7 - 1; it must follow the width given in
// kMotorFields.
constexpr std::uint64_t kMaxDisplacement = 127;

std::uint64_t fieldMax(const RegisterFieldLayout& f) {
    return f.width >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << f.width) - 1;
}

// A whole JSON number from 0 to max (a float with no fraction counts); anything else is refused
// with the field's name and range rather than cut to fit its bits.
std::uint64_t fieldNumber(const RegisterFieldLayout& f, const nlohmann::json& v, std::uint64_t max) {
    // The sign is tested before the conversion to unsigned. Otherwise -1 would become a huge
    // number, which for displacement would pass the full 64-bit range and be clamped to 127.
    if (v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) &&
        v.get<std::uint64_t>() <= max)
        return v.get<std::uint64_t>();
    if (v.is_number_float()) {
        // 3.0 passes as 3 and 3.5 is refused. The bound 18446744073709551616.0 is 2^64: the
        // largest 64-bit integer rounds up to it as a double, so a comparison with max alone would
        // let 2^64 through to an undefined cast.
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d <= static_cast<double>(max) &&
            d < 18446744073709551616.0)
            return static_cast<std::uint64_t>(d);
    }
    // Strings, booleans and null fit neither branch above and are refused here too.
    throw std::invalid_argument(
        fmt::format("Field '{}' must be an integer from 0 to {}, got {}", f.name, max, v.dump()));
}

// Every name a read of the block reports may come back in a write; only writable ones count.
void refuseUnknownFields(const RegisterBlockLayout& layout, const nlohmann::json& fields) {
    for (const auto& item : fields.items()) {
        const std::string& name = item.key();
        // The value under the id key is accepted but not used: the id bits come from registerId.
        bool known = layout.idKey != nullptr && name == layout.idKey;
        for (const auto& field : layout.fields) known = known || name == field.name;
        if (known) continue;
        std::vector<std::string_view> names;
        for (const auto& field : layout.fields)
            if (field.side != FieldSide::ParseOnly) names.emplace_back(field.name);
        throw std::invalid_argument(
            fmt::format("Unknown field '{}'; this register's fields: {}", name, fmt::join(names, ", ")));
    }
}

std::uint8_t highBit(const RegisterFieldLayout& f) { return static_cast<std::uint8_t>(f.lowBit + f.width - 1); }

std::uint64_t baseWord(const RegisterBlockLayout& layout, std::uint32_t registerId, const std::string& current) {
    // Only idBits of the id are kept: with 8 bits, id 258 becomes 2.
    if (layout.writerStartsFromZero) return registerId & ((std::uint64_t{1} << layout.idBits) - 1);
    std::uint64_t word = RegisterWriter::hexStringToUint64(current);
    // The id bits are set from registerId even if the current word holds others. With idBits 0
    // there is no last bit to name, so the step is skipped.
    if (layout.idBits > 0) word = RegisterWriter::setBits(word, 0, layout.idBits - 1, registerId);
    return word;
}

// Example for nerv id 2, current word 0 and the fields enabled 1 and osr_for_exg 3: the start word
// is 0x2, enabled sets bit 4 for 0x12, osr_for_exg adds 3 << 5 for 0x72, and the result is
// "0x0000000000000072".
std::string buildWith(const RegisterBlockLayout& layout, std::uint32_t registerId, const nlohmann::json& fields,
                      const std::string& current, bool motor = false) {
    if (!fields.is_object())
        throw std::invalid_argument("'fields' must be an object of field names and values, got " + wek::utils::logExcerpt(fields.dump()));
    refuseUnknownFields(layout, fields);
    std::uint64_t word = baseWord(layout, registerId, current);
    // Walks the layout, not the JSON, so the order of keys in the request has no effect: given
    // both, cms_pga overwrites cms_stage1_gain.
    for (const auto& field : layout.fields) {
        if (field.side == FieldSide::ParseOnly) continue;
        const auto it = fields.find(field.name);
        if (it == fields.end()) continue;
        // Displacement beyond its 7 bits is clamped to the longest move, never refused.
        const bool isDisplacement = motor && std::string_view(field.name) == "displacement";
        std::uint64_t number =
            fieldNumber(field, *it, isDisplacement ? std::numeric_limits<std::uint64_t>::max() : fieldMax(field));
        const bool isOperation = motor && std::string_view(field.name) == "operation";
        // 200 becomes 127; without this, setBits would keep only the low 7 bits and send 72.
        if (isDisplacement && number > kMaxDisplacement) number = kMaxDisplacement;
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

// Clears the range, then fills it. With value 0xFF, bits 4 to 5 and fieldValue 1, the mask is 3,
// clearing gives 0xCF and the result is 0xDF. Masking fieldValue keeps an oversized number out of
// the neighbouring bits.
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
// true turns on the displacement clamp and the operation log lines; c is passed on, but baseWord
// does not read it for this layout.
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

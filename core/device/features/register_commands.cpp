/*
 * Turns loosely typed request data, either a flat string map or JSON, into checked read commands,
 * and picks the parser or writer that matches a register's block. A read starts from a type name
 * and an id: the name is checked against a fixed table, the id is found under one of several keys
 * and range-checked, and both go into a TamrikCommand with a placeholder value. Bad input surfaces
 * as std::invalid_argument, and one bad element ends a whole batch. The functions share no mutable
 * state; what ties them together is a set of constant tables whose order must match the
 * RegisterTypeName enum.
 */
#include "core/device/features/register_commands.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "core/device/features/payload_numbers.hpp"
#include "core/device/features/register_parser.hpp"
#include "core/device/features/register_writer.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/name_hash.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using internal::KadrelOrvaneStrings;

namespace {

// The position of a name is its RegisterTypeName value, since getRegisterTypeName casts the index
// straight to the enum. Reordering here without the enum would select the wrong codec. Unknown (9)
// has no entry.
constexpr std::array<std::string_view, 9> kBlockNames = {"synap",    "ref",        "nerv",    "motor", "cms_drl",
                                                         "features", "definition", "routing", "bucket"};
// Indexed by RegisterTypeName too, but with a tenth entry so that Unknown maps to "id". The key is
// not always the block name plus "_id": Routing travels as "route_id".
constexpr std::array<const char*, 10> kIdKeys = {"synap_id",      "ref_id",   "nerv_id",   "motor_id",
                                                 "cms_drl_id",    "features_id", "definition_id", "route_id",
                                                 "bucket_id",     "id"};
// The look-up order: "motor_id" before "nerv_id", unlike the enum.
constexpr std::array<const char*, 10> kIdLookupOrder = {"id",         "synap_id",    "ref_id",        "motor_id",
                                                        "nerv_id",    "cms_drl_id",  "features_id",   "definition_id",
                                                        "route_id",   "bucket_id"};

// A double holds 4294967295 exactly, so the comparison in registerIdNumber has no rounding at the
// upper edge.
constexpr double kMaxRegisterId = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void badRegisterId(const char* key, const std::string& given) {
    throw std::invalid_argument(fmt::format("Register id '{}' must be an integer from 0 to {}, got {}", key,
                                            std::numeric_limits<std::uint32_t>::max(), given));
}

// The one range check for ids that arrive as a double. "3.000000" gives 3, while 3.5, -1 and
// 4294967296 are refused.
std::uint32_t registerIdNumber(const char* key, double value, const std::string& given) {
    // This has to come before the cast, because converting a NaN or an out-of-range double to an
    // unsigned integer is undefined behaviour.
    if (!std::isfinite(value) || value != std::trunc(value) || value < 0 || value > kMaxRegisterId)
        badRegisterId(key, given);
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// The sum is computed as int, so cmdId 65535 does not wrap to 0. Ids 1, 2, 99, 199, 299 and so on
// pass.
bool throttledLogId(std::uint16_t cmdId) { return cmdId == 1 || cmdId == 2 || (cmdId + 1) % 100 == 0; }

RegisterTypeName requireRegisterTypeName(const std::string& blockName) {
    const RegisterTypeName block = getRegisterTypeName(blockName);
    // The hash only proposes a block; the exact comparison then rejects a different text with the
    // same hash. Unknown is tested first because its value, 9, would index past the end of
    // kBlockNames.
    if (block != RegisterTypeName::Unknown && kBlockNames[static_cast<std::size_t>(block)] == blockName) return block;
    throw std::invalid_argument(fmt::format("Unknown register type '{}'; known types: {}", blockName,
                                            fmt::join(kBlockNames, ", ")));
}

std::string registerTypeText(const nlohmann::json& command) {
    const auto it = command.find("type");
    if (it == command.end()) return std::string();
    // This call always throws: the dump of a non-string, such as 5 or null, never equals a block
    // name. The get below therefore only sees strings.
    if (!it->is_string()) requireRegisterTypeName(it->dump());
    return it->get<std::string>();
}

std::uint8_t getRegisterOperation(const std::string& operation) {
    // The case labels need djb2 to be usable at compile time. Only hashes are compared here, with
    // no exact check afterwards as in requireRegisterTypeName.
    switch (djb2(operation)) {
        case djb2("read"):
            return 0;
        case djb2("write"):
            return 1;
        default:
            return kRegisterOperationNone;
    }
}

RegisterTypeName getRegisterTypeName(const std::string& blockName) {
    if (blockName.empty()) return RegisterTypeName::Unknown;
    const std::uint32_t hash = djb2(blockName);
    for (std::size_t i = 0; i < kBlockNames.size(); ++i) {
        if (djb2(kBlockNames[i]) == hash) return static_cast<RegisterTypeName>(i);
    }
    return RegisterTypeName::Unknown;
}

const char* registerIdKey(RegisterTypeName block) {
    const auto index = static_cast<std::size_t>(block);
    // The bound covers enum values cast from numbers beyond Unknown; they fall back to "id" as
    // well.
    return index < kIdKeys.size() ? kIdKeys[index] : "id";
}

std::uint32_t extractRegisterIdFromParams(const StringMap& params) {
    // The first key present decides, even when its value is bad: "motor_id" 3 with "nerv_id" 7
    // gives 3, and an unusable "id" throws although a good "motor_id" follows.
    for (const char* key : kIdLookupOrder) {
        const auto it = params.find(key);
        if (it == params.end()) continue;
        // Payload numbers arrive in fixed notation ("3.000000"); anything but a whole number is refused.
        const std::optional<double> value = fixedDecimal(it->second);
        const std::string shown = "'" + shownAsWritten(it->second) + "'";
        if (!value) badRegisterId(key, shown);
        return registerIdNumber(key, *value, shown);
    }
    return 0;
}

std::uint32_t extractRegisterIdFromJson(const nlohmann::json& command) {
    if (!command.is_object()) return 0;
    for (const char* key : kIdLookupOrder) {
        const auto it = command.find(key);
        if (it == command.end()) continue;
        // Integers are compared as integers, without passing through double. The sign is tested
        // before the unsigned conversion, so -1 is not judged by its wrapped value.
        if (it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) &&
            it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(it->get<std::uint64_t>());
        const std::string shown = wek::utils::logExcerpt(it->dump(), 64);
        // An integer that reaches this point is out of range, so it is refused together with
        // non-numbers. A JSON string "3" is refused too, unlike in the string map version. Only
        // floats go on, so 3.0 is accepted as 3.
        if (!it->is_number() || it->is_number_integer()) badRegisterId(key, shown);
        return registerIdNumber(key, it->get<double>(), shown);
    }
    return 0;
}

// Tests presence only and does not validate the value. It lets a caller tell an explicit id of 0
// from a missing one, which extractRegisterIdFromParams reports alike.
bool hasAnyIdField(const StringMap& params) {
    for (const char* key : kIdLookupOrder) {
        if (params.count(key)) return true;
    }
    return false;
}

void addRegisterSpecificId(nlohmann::json& object, RegisterTypeName block, std::uint32_t registerId) {
    // An existing value under the key is overwritten, and a null value becomes an object.
    object[registerIdKey(block)] = registerId;
}

TamrikCommand buildSingleReadCommand(const StringMap& params, const std::string& blockName) {
    TamrikCommand command;
    command.cmd_id = 1;
    command.operation = Operation::Read;
    // Called for its exception: an unlisted name is refused before the wire type is looked up and
    // before the id is read.
    requireRegisterTypeName(blockName);
    command.type = KadrelOrvaneStrings::stringToRegisterType(blockName);
    command.id = extractRegisterIdFromParams(params);
    command.requested = kReadPlaceholder;
    return command;
}

// The pointers refer into the argument, so it must outlive the result and stay unmodified; never
// pass a temporary. A scalar counts as a single element, which leaves it to the caller to refuse
// it.
std::vector<const nlohmann::json*> commandElements(const nlohmann::json& commands) {
    std::vector<const nlohmann::json*> out;
    if (commands.is_null()) return out;
    if (commands.is_array() || commands.is_object()) {
        for (const auto& element : commands) out.push_back(&element);
    } else {
        out.push_back(&commands);
    }
    return out;
}

void requireCommandCountWithinLimit(const nlohmann::json& commands) {
    // Null and scalars yield at most one element, so only containers need counting.
    if ((commands.is_array() || commands.is_object()) && commands.size() > kMaxCommandsPerRequest) {
        throw std::invalid_argument(fmt::format("A request may hold at most {} commands, this one holds {}",
                                                kMaxCommandsPerRequest, commands.size()));
    }
}

std::vector<TamrikCommand> buildBatchReadCommands(const nlohmann::json& commands) {
    // Runs before anything is allocated, and keeps the 16-bit cmdId below from wrapping, since the
    // limit of 10000 is well under 65535.
    requireCommandCountWithinLimit(commands);
    std::vector<TamrikCommand> out;
    std::uint16_t cmdId = 1;
    for (const nlohmann::json* element : commandElements(commands)) {
        // This also catches a lone command sent without its array: {"motor_id": 3, "type":
        // "motor"} is walked by its values, so the first element is 3 and the request is refused.
        if (!element->is_object()) throw std::invalid_argument("Each register command must be an object, got " + wek::utils::logExcerpt(element->dump()));
        const std::string typeName = registerTypeText(*element);
        if (throttledLogId(cmdId)) {
            logger::debug("RegistersFeature::handleRead - Parsing register type: '{}' (cmdId: {})", typeName, cmdId);
        }
        TamrikCommand command;
        try {
            // A missing "type" arrives here as an empty text and is refused like any unknown name.
            requireRegisterTypeName(typeName);
            command.type = KadrelOrvaneStrings::stringToRegisterType(typeName);
        } catch (const std::exception& e) {
            logger::error("RegistersFeature::handleRead - Failed to parse register type '{}': {}", typeName, e.what());
            // Rethrowing drops the commands built so far, so a caller gets the full batch or none
            // of it.
            throw;
        }
        command.cmd_id = cmdId;
        command.operation = Operation::Read;
        command.id = extractRegisterIdFromJson(*element);
        command.requested = kReadPlaceholder;
        out.push_back(std::move(command));
        // Advances once per stored command, so the command at index i has cmd_id i + 1.
        ++cmdId;
    }
    return out;
}

nlohmann::json parseRegisterFields(RegisterTypeName block, std::uint32_t id, const std::string& value) {
    // There is no default label, so a compiler that checks enum switches can point out a block
    // added without a parser.
    switch (block) {
        case RegisterTypeName::Synap:
            return RegisterParser::parseSynapRegister(id, value);
        case RegisterTypeName::Ref:
            return RegisterParser::parseRefRegister(id, value);
        case RegisterTypeName::Nerv:
            return RegisterParser::parseNervRegister(id, value);
        case RegisterTypeName::Motor:
            return RegisterParser::parseMotorRegister(id, value);
        case RegisterTypeName::CmsDrl:
            return RegisterParser::parseCmsDrlRegister(id, value);
        case RegisterTypeName::Features:
            return RegisterParser::parseFeaturesRegister(id, value);
        case RegisterTypeName::Definition:
            return RegisterParser::parseDefinitionRegister(id, value);
        case RegisterTypeName::Routing:
            return RegisterParser::parseRoutingRegister(id, value);
        case RegisterTypeName::Bucket:
            return RegisterParser::parseBucketRegister(id, value);
        case RegisterTypeName::Unknown:
            break;
    }
    // Becomes a JSON null, so reading an unknown block yields no fields instead of an exception.
    return nullptr;
}

std::string buildRegisterValue(RegisterTypeName block, std::uint32_t id, const nlohmann::json& fields,
                               const std::string& current) {
    switch (block) {
        case RegisterTypeName::Synap:
            return RegisterWriter::buildSynapRegister(id, fields, current);
        case RegisterTypeName::Ref:
            return RegisterWriter::buildRefRegister(id, fields, current);
        case RegisterTypeName::Nerv:
            return RegisterWriter::buildNervRegister(id, fields, current);
        // The braces are required: value is initialised in this case, and later labels may not
        // jump past that into its scope.
        case RegisterTypeName::Motor: {
            logger::info("RegistersFeature::handleWrite - Building motor register, fields JSON: {}", fields.dump());
            // Indexing a const JSON object with a missing key is undefined, so presence is checked
            // before "operation" is read for the log.
            if (fields.is_object() && fields.contains("operation")) {
                const auto& op = fields["operation"];
                logger::info("RegistersFeature::handleWrite - Operation in fields: {} (type: {})", op.dump(),
                             op.type_name());
            }
            std::string value = RegisterWriter::buildMotorRegister(id, fields, current);
            logger::info("RegistersFeature::handleWrite - Built motor register value: {}", value);
            return value;
        }
        case RegisterTypeName::CmsDrl:
            return RegisterWriter::buildCmsDrlRegister(id, fields, current);
        case RegisterTypeName::Features:
            return RegisterWriter::buildFeaturesRegister(id, fields, current);
        case RegisterTypeName::Definition:
            return RegisterWriter::buildDefinitionRegister(id, fields, current);
        case RegisterTypeName::Routing:
            return RegisterWriter::buildRoutingRegister(id, fields, current);
        case RegisterTypeName::Bucket:
            return RegisterWriter::buildBucketRegister(id, fields, current);
        case RegisterTypeName::Unknown:
            break;
    }
    // Unlike parseRegisterFields, this throws, so no value text is ever returned for a block
    // without a writer.
    throw std::runtime_error("Unknown register type");
}

std::string getStatusString(CommandStatus status) {
    switch (status) {
        case CommandStatus::Success:
            return "success";
        case CommandStatus::Error:
            return "error";
        case CommandStatus::PartialWrite:
            return "partial_write";
        default:
            return {};
    }
}

// Goes straight to the wire type lookup, without the kBlockNames check that the read builders make
// first.
RegisterType parseRegisterTypeString(const std::string& wireName) {
    return KadrelOrvaneStrings::stringToRegisterType(wireName);
}

}  // namespace wek::device::stubs::kadrel::features

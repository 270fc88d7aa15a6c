#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/i_device_stub.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek::device::stubs::kadrel::features {

// The client-side register block; selects the codec's bit layout and the register's id key.
// Distinct from the wire enum RegisterType, whose words come from the manifest.
enum class RegisterTypeName : std::uint8_t {
    Synap = 0,
    Ref = 1,
    Nerv = 2,
    Motor = 3,
    CmsDrl = 4,
    Features = 5,
    Definition = 6,
    Routing = 7,
    Bucket = 8,
    Unknown = 9,
};

inline constexpr std::uint8_t kRegisterOperationNone = 2;
inline constexpr const char* kReadPlaceholder = "0x0000000000000000";
// The most commands one read or write request may hold: command ids are 16-bit, and every
// command costs memory until its reply is sent, so one client cannot take the server's.
inline constexpr std::size_t kMaxCommandsPerRequest = 10000;
// Throws std::invalid_argument naming the limit when commands holds more than it.
void requireCommandCountWithinLimit(const nlohmann::json& commands);

// 0 read, 1 write, 2 anything else (names matched by their djb2 hash).
std::uint8_t getRegisterOperation(const std::string& operation);
RegisterTypeName getRegisterTypeName(const std::string& blockName);
// The block of exactly this name; anything else throws std::invalid_argument naming it.
RegisterTypeName requireRegisterTypeName(const std::string& blockName);
// A command object's "type" text (empty when missing); a non-string one is refused by name.
std::string registerTypeText(const nlohmann::json& command);
// Which cmd_ids get the per-command debug line: 1, 2 and every one below a multiple of 100.
bool throttledLogId(std::uint16_t cmdId);
// The key a register id of this block travels under ("id" for Unknown).
const char* registerIdKey(RegisterTypeName block);

// The first id key present wins; none gives 0. A value that is no whole number from 0 to
// 4294967295 throws std::invalid_argument naming its key ("3.000000" is 3).
std::uint32_t extractRegisterIdFromParams(const StringMap& params);
// Not an object, or no id key: 0. Anything but a whole JSON number from 0 to 4294967295
// throws std::invalid_argument naming its key.
std::uint32_t extractRegisterIdFromJson(const nlohmann::json& command);
bool hasAnyIdField(const StringMap& params);
void addRegisterSpecificId(nlohmann::json& object, RegisterTypeName block, std::uint32_t registerId);

TamrikCommand buildSingleReadCommand(const StringMap& params, const std::string& blockName);
// cmd_ids 1..N in the value's own order (array elements, object values, nothing for null).
std::vector<TamrikCommand> buildBatchReadCommands(const nlohmann::json& commands);

// Null for Unknown.
nlohmann::json parseRegisterFields(RegisterTypeName block, std::uint32_t registerId, const std::string& value);
// Throws std::runtime_error("Unknown register type") for Unknown.
std::string buildRegisterValue(RegisterTypeName block, std::uint32_t registerId, const nlohmann::json& fields,
                               const std::string& currentValue);

// "success", "error", "partial_write"; empty for every other status.
std::string getStatusString(CommandStatus status);
RegisterType parseRegisterTypeString(const std::string& wireName);

// The elements of a "commands" value in walking order.
std::vector<const nlohmann::json*> commandElements(const nlohmann::json& commands);

}  // namespace wek::device::stubs::kadrel::features

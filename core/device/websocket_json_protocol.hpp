#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/tamrik_commands.hpp"

// Converters between the Tamrik records and the headset's JSON text frames.
// Pure functions: every failure is thrown to the caller.
namespace wek::device::stubs::kadrel {

namespace internal {
class Vocabulary;
}

// Request record to request frame text.
std::string deviceRequestToWebSocketJson(const DeviceCommandRequest& request);
// Reply frame text to response record.
DeviceCommandResponse webSocketJsonToDeviceResponse(const std::string& text);
// What the trace line of one register result shows (outside texts as log excerpts).
struct ResultTrace {
    std::uint16_t cmdId = 0;
    std::string type;
    std::int32_t id = -1;
    std::int32_t status = -1;
    std::string value;
    std::string keys;
};
using ResultTraces = std::vector<ResultTrace>;
// Logs "[trace] parseTamrikResult ..." for one result.
void logResultTrace(const ResultTrace& trace);
// The same, with the trace lines collected into traces (when not null) instead of logged, for a
// caller that logs them only once it knows the frame is awaited.
DeviceCommandResponse webSocketJsonToDeviceResponse(const std::string& text, ResultTraces* traces);

std::string registerTypeToString(RegisterType type);
std::string operationToString(Operation operation);
std::string statusToString(CommandStatus status);
RegisterType stringToRegisterType(const std::string& word);
// Unknown words decode as write: for device replies only, never for client input.
Operation stringToOperation(const std::string& word);
CommandStatus stringToStatus(const std::string& word);

DeviceCommandRequest clientJsonToDeviceRequest(const std::string& text);
std::string deviceResponseToClientJson(const DeviceCommandResponse& response);

namespace internal {

WebSocketRequest deviceRequestToWebSocketRequest(const DeviceCommandRequest& request);
WebSocketRequest deviceRequestToWebSocketRequest(const DeviceCommandRequest& request, const Vocabulary& words);
std::string webSocketRequestToJson(const WebSocketRequest& request);
WebSocketResponse jsonToWebSocketResponse(const std::string& text);
WebSocketResponse jsonToWebSocketResponse(const std::string& text, const Vocabulary& words);
DeviceCommandResponse webSocketResponseToDeviceResponse(const WebSocketResponse& response);
DeviceCommandResponse webSocketResponseToDeviceResponse(const WebSocketResponse& response, const Vocabulary& words,
                                                        ResultTraces* traces = nullptr);
DeviceCommandRequest clientJsonToDeviceRequest(const std::string& text);
std::string deviceResponseToClientJson(const DeviceCommandResponse& response);

namespace utils {

void addOptionalField(nlohmann::json& object, const std::string& key, const std::optional<std::uint16_t>& value);
void addOptionalField(nlohmann::json& object, const std::string& key, const std::optional<std::uint32_t>& value);
void addOptionalField(nlohmann::json& object, const std::string& key, const std::optional<std::int32_t>& value);
void addOptionalField(nlohmann::json& object, const std::string& key, const std::optional<std::string>& value);
void addOptionalField(nlohmann::json& object, const std::string& key, const std::optional<nlohmann::json>& value);

// 0 when absent; numbers and numeric strings (auto base) up to 65535, else throws.
std::uint16_t parseUint16FromJson(const nlohmann::json& object, const std::string& key);

void setFieldFromJson(std::optional<std::vector<nlohmann::json>>& field, const nlohmann::json& object,
                      const std::string& key);
// The same, moving the list out of the object instead of copying it.
void takeFieldFromJson(std::optional<std::vector<nlohmann::json>>& field, nlohmann::json& object, const std::string& key);

}  // namespace utils
}  // namespace internal
}  // namespace wek::device::stubs::kadrel

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace wek::device::protocol {

// Codes travel as words looked up in KadrelOrvaneStrings; any 8-bit code may occur.
enum class Operation : std::uint8_t { Read = 0, Write = 1 };

enum class CommandStatus : std::uint8_t {
    Success = 0,
    Error = 1,
    Failed = 2,
    PartialWrite = 3,
    Pending = 4,
};

}  // namespace wek::device::protocol

namespace wek::device::stubs::kadrel {

using protocol::CommandStatus;
using protocol::Operation;

enum class RegisterType : std::uint8_t {
    Synap = 0,
    Ref = 1,
    Nerv = 2,
    Motor = 3,
    CmsDrl = 4,
    Features = 5,
    Definition = 6,
    Routing = 7,
    Bucket = 8,
};

enum class StreamProtocol : std::uint8_t { Tcp = 0, Udp = 1, WebSocket = 2 };

enum class StreamType : std::uint8_t { Exg = 0, Impedance = 1, Imu = 2, Logs = 3, Custom = 4 };

enum class CommandType : std::uint8_t { Tamrik = 0, Communication = 1 };

// One register command: read or write one register of one block.
struct TamrikCommand {
    std::uint16_t cmd_id = 0;
    Operation operation = Operation::Read;
    RegisterType type = RegisterType::Synap;
    std::uint32_t id = 0;
    std::optional<std::string> requested;
};

struct TamrikCommandResult {
    std::uint16_t cmd_id = 0;
    Operation operation = Operation::Read;
    RegisterType type = RegisterType::Synap;
    std::uint32_t id = 0;
    CommandStatus status = CommandStatus::Success;
    std::optional<std::string> requested;
    std::optional<std::string> response;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};

struct StreamConfig {
    std::uint32_t stream_id = 0;
    std::string stream_type;
    StreamProtocol protocol = StreamProtocol::Tcp;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::uint32_t> buffer_size;
    std::optional<std::uint32_t> elements_before_flush;
};

// One stream-control command ("add_stream", "start_stream", ...).
struct CommunicationCommandItem {
    std::uint16_t cmd_id = 0;
    std::string command;
    std::optional<std::uint32_t> stream_id;
    std::optional<StreamConfig> stream;
    std::optional<std::unordered_map<std::string, std::string>> updates;
};

struct CommunicationCommandResult {
    std::uint16_t cmd_id = 0;
    std::string command;
    CommandStatus status = CommandStatus::Success;
    std::optional<std::int32_t> status_code;
    std::optional<std::uint32_t> stream_id;
    std::optional<std::string> message;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};

// One batch as a feature builds it. A register batch fills command or commands
// (command wins when both are set); a communication batch fills communication_commands.
struct DeviceCommandRequest {
    std::uint16_t batch_id = 0;
    CommandType command_type = CommandType::Tamrik;
    std::optional<TamrikCommand> command;
    std::optional<std::vector<TamrikCommand>> commands;
    std::optional<std::vector<CommunicationCommandItem>> communication_commands;
};

struct DeviceCommandResponse {
    std::uint16_t batch_id = 0;
    CommandType command_type = CommandType::Tamrik;
    std::optional<TamrikCommandResult> result;
    std::optional<std::vector<TamrikCommandResult>> results;
    std::optional<std::vector<CommunicationCommandResult>> communication_results;
};

// Throws on failure.
using CommandExecutor = std::function<DeviceCommandResponse(const DeviceCommandRequest&)>;
// A command without a thread that waits: told the response, or (null) the error text the
// executor would throw.
using CommandDone = std::function<void(const DeviceCommandResponse* response, const std::string& error)>;
using CommandStarter = std::function<void(const DeviceCommandRequest&, CommandDone)>;

// Request frame before it is written; members mirror the frame keys.
struct WebSocketRequest {
    std::string command_type;
    std::optional<std::uint16_t> batch_id;
    std::optional<std::uint16_t> cmd_id;
    std::optional<std::string> operation;
    std::optional<std::string> type;
    std::optional<std::uint32_t> id;
    std::optional<std::string> requested;
    std::optional<nlohmann::json> payload;
    std::optional<std::string> command;
    std::optional<nlohmann::json> stream;
    std::optional<nlohmann::json> updates;
};

// Reply frame after it is read; members mirror the frame keys.
struct WebSocketResponse {
    std::string command_type;
    std::optional<std::string> response_type;
    std::uint16_t batch_id = 0;
    std::optional<std::string> timestamp;
    std::optional<std::uint16_t> cmd_id;
    std::optional<std::string> operation;
    std::optional<std::string> type;
    std::optional<std::uint32_t> id;
    std::optional<std::string> status;
    std::optional<std::int32_t> status_code;
    std::optional<std::string> requested;
    std::optional<std::string> response;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<std::vector<nlohmann::json>> results;
    std::optional<std::string> command;
    std::optional<std::uint32_t> stream_id;
    std::optional<std::string> message;
};

}  // namespace wek::device::stubs::kadrel

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/device/i_device_stub.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek::device::stubs::kadrel::features {

// The headset still holds the stream id from an earlier registration.
inline constexpr std::int32_t kStreamIdAlreadyAssigned = -2;
// The headset does not know the stream.
inline constexpr const char* kStreamNotFoundCode = "0x02";

IDeviceStub::OperationResult failedResult(const std::string& transactionId, std::string error);
IDeviceStub::OperationResult succeededResult(const std::string& transactionId);
// Success that only counted a client's reference: "message" and "client_count".
IDeviceStub::OperationResult sharedResult(const std::string& transactionId, std::string message,
                                          std::size_t clientCount);
// Success with "stream_id" and, when given, "message".
IDeviceStub::OperationResult streamSuccess(const std::string& transactionId, std::uint32_t streamId,
                                           const std::optional<std::string>& message);

// The result that decides a stream command; null when the headset gave none.
const CommunicationCommandResult* firstCommunicationResult(const DeviceCommandResponse& response);
// A failure that names this stream and says the headset does not know it ("0x02"); a failure
// naming no stream or another one is not that.
bool notFoundOnDevice(const CommunicationCommandResult& result, std::uint32_t streamId);
// No answer came in time (the transport's placeholder): the headset may still have done it.
bool unanswered(const CommunicationCommandResult& result);
// A text of the headset as a reply quotes it: at most 512 bytes, then its length.
std::string headsetText(const std::string& text);

// A communication answer of one failed result (status error) carrying the error message.
DeviceCommandResponse communicationFailure(std::uint16_t cmdId, const std::string& command, std::string errorMessage);

}  // namespace wek::device::stubs::kadrel::features

/*
 * Builds the replies to stream commands and interprets the headset's answers. The reply builders
 * start from a plain success or failure and add text fields to its data. The readers pick the
 * entry of an answer that decides the command, then tell an unknown stream and a missing answer
 * apart from other failures. Nothing here keeps state between calls.
 */
#include "core/device/streaming/stream_results.hpp"

#include <utility>
#include <vector>

#include "core/device/websocket_command_executor.hpp"
#include "core/utils/log_excerpt.hpp"

namespace wek::device::stubs::kadrel::features {

IDeviceStub::OperationResult failedResult(const std::string& transactionId, std::string error) {
    IDeviceStub::OperationResult r;
    r.transactionId = transactionId;
    r.error = std::move(error);
    return r;
}

IDeviceStub::OperationResult succeededResult(const std::string& transactionId) {
    IDeviceStub::OperationResult r;
    r.success = true;
    r.transactionId = transactionId;
    return r;
}

IDeviceStub::OperationResult sharedResult(const std::string& transactionId, std::string message,
                                          std::size_t clientCount) {
    IDeviceStub::OperationResult r = succeededResult(transactionId);
    r.data["message"] = std::move(message);
    r.data["client_count"] = std::to_string(clientCount);
    return r;
}

IDeviceStub::OperationResult streamSuccess(const std::string& transactionId, std::uint32_t streamId,
                                           const std::optional<std::string>& message) {
    IDeviceStub::OperationResult r = succeededResult(transactionId);
    r.data["stream_id"] = std::to_string(streamId);
    if (message) r.data["message"] = headsetText(*message);
    return r;
}

const CommunicationCommandResult* firstCommunicationResult(const DeviceCommandResponse& response) {
    // An absent list and an empty one both give null. The pointer refers into response, so it can
    // be used only while the caller keeps that object alive.
    if (!response.communication_results || response.communication_results->empty()) return nullptr;
    return &response.communication_results->front();
}

bool notFoundOnDevice(const CommunicationCommandResult& result, std::uint32_t streamId) {
    // Both optional fields must be present. For stream 7, code "0x02" with stream_id 7 matches,
    // while the same code with stream_id 8 or with none does not.
    return result.status != CommandStatus::Success && result.error_code && *result.error_code == kStreamNotFoundCode &&
           result.stream_id && *result.stream_id == streamId;
}

bool unanswered(const CommunicationCommandResult& result) {
    return internal::transport::isTimeoutPlaceholder(result);
}

std::string headsetText(const std::string& text) { return wek::utils::logExcerpt(text, 512); }

DeviceCommandResponse communicationFailure(std::uint16_t cmdId, const std::string& command, std::string errorMessage) {
    CommunicationCommandResult result;
    result.cmd_id = cmdId;
    result.command = command;
    result.status = CommandStatus::Error;
    result.error_message = std::move(errorMessage);
    DeviceCommandResponse response;
    response.batch_id = 1;
    response.command_type = CommandType::Communication;
    // Placed in the list that firstCommunicationResult reads, so a failure made up locally goes
    // through the same handling as one reported by the headset.
    response.communication_results = std::vector<CommunicationCommandResult>{std::move(result)};
    return response;
}

}  // namespace wek::device::stubs::kadrel::features

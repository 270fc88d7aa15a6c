// start_stream, stop_stream and the clean-up of a client that went away: per source, the
// headset's stream runs while at least one client holds a start reference.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_feature.hpp"
#include "core/device/streaming/stream_params.hpp"
#include "core/device/streaming/stream_results.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using wek::utils::formatClientId;
using json = nlohmann::json;
using Result = IDeviceStub::OperationResult;
using Lock = std::lock_guard<std::mutex>;

namespace {

const TamrikCommandResult* firstRegisterResult(const DeviceCommandResponse& response) {
    if (response.result) return &*response.result;
    if (response.results && !response.results->empty()) return &response.results->front();
    return nullptr;
}

bool contains(const std::unordered_map<std::string, std::unordered_set<std::string>>& table,
              const std::string& sourceId) {
    const auto it = table.find(sourceId);
    return it != table.end() && !it->second.empty();
}

}  // namespace

std::optional<std::string> StreamFeature::writeAcquisition(bool on, const char* handler) {
    DeviceCommandRequest request;
    request.batch_id = 1;
    request.command_type = CommandType::Tamrik;
    // The whole features register: bit 0 switches acquisition, the automatic controls go off.
    request.command = TamrikCommand{1, Operation::Write, RegisterType::Features, 0, std::string(on ? "0x1" : "0x0")};
    const char* verb = on ? "enable" : "disable";
    const std::string failed = std::string("Failed to ") + verb + " acquisition: ";
    try {
        const DeviceCommandResponse response = (*commandExecutor_)(request);
        const TamrikCommandResult* first = firstRegisterResult(response);
        if (!first) return failed + "No response from device";
        if (first->status == CommandStatus::Success) {
            logger::info("StreamFeature::{} - Acquisition {}d successfully", handler, verb);
            return std::nullopt;
        }
        const std::string why = first->error_message.value_or("Unknown error");
        logger::warn("StreamFeature::{} - Failed to {} acquisition: {}", handler, verb, why);
        return failed + why;
    } catch (const std::exception& e) {
        logger::warn("StreamFeature::{} - Exception {} acquisition: {}", handler, on ? "enabling" : "disabling",
                     e.what());
        return failed + e.what();
    }
}

void StreamFeature::dropStartReference(const std::string& sourceId, const std::string& clientId) {
    Lock running(runningMutex_);
    Lock clients(clientMutex_);
    running_[sourceId] = false;
    if (const auto set = startClients_.find(sourceId); set != startClients_.end()) {
        set->second.erase(clientId);
        if (set->second.empty()) startClients_.erase(set);
    }
}

void StreamFeature::notifyStarted(std::uint32_t streamId) {
    if (!streamManager_) return;
    const std::string id = std::to_string(streamId);
    streamManager_->startStreaming(featureName_, id, {{"stream_id", id}});
}

void StreamFeature::notifyStopped(std::uint32_t streamId) {
    if (streamManager_) streamManager_->stopStreaming(featureName_, std::to_string(streamId));
}

Result StreamFeature::handleStartStream(const StringMap& parameters, const std::string& transactionId,
                                        const std::string& clientId) {
    const auto requested = requestedStream(parameters, "start", "start_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);

    std::string sourceId;
    {
        Lock configs(configMutex_);
        Lock running(runningMutex_);
        const auto source = registeredSource(streamId);
        if (!source) {
            return failedResult(transactionId,
                                "Stream " + std::to_string(streamId) + " does not exist. Add stream first.");
        }
        sourceId = *source;
        bool& flag = running_[sourceId];
        if (flag) {
            std::size_t count = 0;
            {
                Lock clients(clientMutex_);
                addClient(startClients_, sourceId, clientId);
                count = startClients_[sourceId].size();
            }
            logger::debug("StreamFeature::handleStartStream - Stream {} already running, client {} added (total "
                          "clients: {})",
                          sourceId, formatClientId(clientId), count);
            return sharedResult(transactionId, getStreamTypeDisplayName(streamType_) + " is already running (reusing)",
                                count);
        }
        // Set before the headset is asked, so a concurrent start only adds its reference.
        flag = true;
        Lock clients(clientMutex_);
        addClient(startClients_, sourceId, clientId);
    }

    std::optional<std::string> acquisitionFailure;
    {
        Lock clients(clientMutex_);
        if (startClients_[sourceId].size() == 1 && commandExecutor_) {
            logger::info("StreamFeature::handleStartStream - First client for stream {}, enabling acquisition",
                         sourceId);
            acquisitionFailure = writeAcquisition(true, "handleStartStream");
        }
    }
    // Without acquisition the stream would carry nothing: the start fails with the write's error.
    if (acquisitionFailure) {
        dropStartReference(sourceId, clientId);
        return failedResult(transactionId, *acquisitionFailure);
    }

    const DeviceCommandResponse response = sendStreamCommand("start_stream", streamId, transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);
    if (first && first->status == CommandStatus::Success) {
        logger::debug("StreamFeature::handleStartStream - Stream {} (source {}) started by client {}", streamId,
                      sourceId, formatClientId(clientId));
        notifyStarted(streamId);
        return streamSuccess(transactionId, streamId, first->message);
    }

    dropStartReference(sourceId, clientId);
    if (!first) return failedResult(transactionId, "No response from device");
    if (first->error_code && *first->error_code == kStreamNotFoundCode) {
        logger::warn("StreamFeature::handleStartStream - Stream {} not found on device (error 0x02). Clearing local "
                     "state.",
                     streamId);
        forgetStream(streamId, sourceId);
    }
    return failedResult(transactionId, first->error_message.value_or("Failed to start stream"));
}

Result StreamFeature::handleStopStream(const StringMap& parameters, const std::string& transactionId,
                                       const std::string& clientId) {
    const auto requested = requestedStream(parameters, "stop", "stop_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);

    std::string sourceId;
    {
        Lock configs(configMutex_);
        Lock running(runningMutex_);
        Lock clients(clientMutex_);
        const auto source = registeredSource(streamId);
        if (!source) return failedResult(transactionId, "Stream " + std::to_string(streamId) + " does not exist");
        sourceId = *source;
        ClientSet& starters = startClients_[sourceId];
        const std::size_t before = starters.size();
        starters.erase(clientId);
        const auto adders = addClients_.find(sourceId);
        logger::info("StreamFeature::handleStopStream - Stream {} (source {}) client {} erased. startClients: {} -> "
                     "{}, addClients: {}",
                     streamId, sourceId, formatClientId(clientId), before, starters.size(),
                     adders == addClients_.end() ? 0 : adders->second.size());
        if (!starters.empty()) {
            logger::debug("StreamFeature::handleStopStream - Stream {} (source {}) client {} removed, {} clients "
                          "remaining. Stream stays ACTIVE.",
                          streamId, sourceId, formatClientId(clientId), starters.size());
            return sharedResult(transactionId, "Reference dropped, stream still active for other clients",
                                starters.size());
        }
        logger::debug("StreamFeature::handleStopStream - Last client for {} (source {}) dropped. Stopping device "
                      "stream.",
                      streamId, sourceId);
        if (const auto flag = running_.find(sourceId); flag == running_.end() || !flag->second) {
            Result r = succeededResult(transactionId);
            r.data["message"] = "Stream was not running";
            return r;
        }
    }

    std::optional<std::string> acquisitionFailure;
    {
        Lock clients(clientMutex_);
        if (!contains(startClients_, sourceId) && commandExecutor_) {
            logger::info("StreamFeature::handleStopStream - Last client for stream {} removed, disabling acquisition",
                         sourceId);
            acquisitionFailure = writeAcquisition(false, "handleStopStream");
        }
    }
    // The stream stays marked running, so that another stop tries the write again.
    if (acquisitionFailure) return failedResult(transactionId, *acquisitionFailure);

    const DeviceCommandResponse response = sendStreamCommand("stop_stream", streamId, transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);
    if (!first) return failedResult(transactionId, "No response from device");
    if (first->status != CommandStatus::Success) {
        if (first->error_code && *first->error_code == kStreamNotFoundCode) {
            logger::warn("StreamFeature::handleStopStream - Stream {} not found on device (error 0x02). Clearing "
                         "local state.",
                         streamId);
            forgetStream(streamId, sourceId);
            notifyStopped(streamId);
            return streamSuccess(transactionId, streamId, std::string("Stream stopped (was not found on device)"));
        }
        return failedResult(transactionId, first->error_message.value_or("Failed to stop stream"));
    }

    bool wasRunning = false;
    {
        Lock running(runningMutex_);
        if (const auto flag = running_.find(sourceId); flag != running_.end() && flag->second) {
            flag->second = false;
            wasRunning = true;
        }
    }
    if (wasRunning) {
        notifyStopped(streamId);
        return streamSuccess(transactionId, streamId, first->message);
    }
    logger::warn("StreamFeature::handleStopStream - Stream not running for source_id {} (race condition detected)",
                 sourceId);
    Result r = failedResult(transactionId, getStreamTypeDisplayName(streamType_) + " is not running");
    r.data["details"] = "Stream is not running for source_id " + sourceId;
    return r;
}

void StreamFeature::onClientDisconnected(const std::string& clientId) {
    logger::debug("StreamFeature::onClientDisconnected - Cleaning up client {} for stream type {}",
                  formatClientId(clientId), featureName_);
    struct CleanupAction {
        std::string sourceId;
        std::uint32_t streamId = 0;
        bool stop = false;
        bool remove = false;
    };
    std::vector<CleanupAction> actions;
    {
        Lock sources(sourceMutex_);
        Lock configs(configMutex_);
        Lock running(runningMutex_);
        Lock clients(clientMutex_);
        for (auto& [sourceId, adders] : addClients_) {
            ClientSet& starters = startClients_[sourceId];
            const bool wasStarter = starters.erase(clientId) > 0;
            adders.erase(clientId);
            const bool stop = wasStarter && starters.empty();
            const bool remove = adders.empty() && starters.empty();
            const auto stream = sources_.find(sourceId);
            if ((stop || remove) && stream != sources_.end()) {
                actions.push_back({sourceId, stream->second, stop, remove});
            }
        }
    }

    for (const CleanupAction& action : actions) {
        if (action.stop) {
            bool isRunning = false;
            {
                Lock running(runningMutex_);
                const auto flag = running_.find(action.sourceId);
                isRunning = flag != running_.end() && flag->second;
            }
            if (isRunning) {
                logger::info("StreamFeature::onClientDisconnected - Stopping stream {} (source {}) — last start "
                             "client gone",
                             action.streamId, action.sourceId);
                sendStreamCommand("stop_stream", action.streamId, "");
                {
                    Lock running(runningMutex_);
                    running_[action.sourceId] = false;
                }
                notifyStopped(action.streamId);
            }
        }
        if (action.remove) {
            logger::info("StreamFeature::onClientDisconnected - Removing stream {} (source {}) — last add client gone",
                         action.streamId, action.sourceId);
            sendStreamCommand("remove_stream", action.streamId, "");
            eraseStream(action.streamId, action.sourceId);
        }
    }
}

}  // namespace wek::device::stubs::kadrel::features

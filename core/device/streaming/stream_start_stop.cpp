// start_stream, stop_stream and the clean-up of a client that went away: per source, the
// headset's stream runs while at least one client holds a start reference.
#include <chrono>
#include <exception>
#include <memory>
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

// How long a client that joined a start waits for it; the start's own commands end well before.
constexpr std::chrono::seconds kJoinedStartWait{120};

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

void StreamFeature::finishStart(const std::string& sourceId, const std::shared_ptr<StartAttempt>& attempt,
                                const std::string& clientId, std::optional<std::string> error) {
    {
        Lock running(runningMutex_);
        Lock clients(clientMutex_);
        // A registry cleared meanwhile is not brought back.
        const auto current = starting_.find(sourceId);
        const bool ours = current != starting_.end() && current->second == attempt;
        if (ours) starting_.erase(current);
        if (!error) {
            if (ours) running_[sourceId] = true;
        } else if (const auto set = startClients_.find(sourceId); set != startClients_.end()) {
            set->second.erase(clientId);
            for (const auto& joiner : attempt->joiners) set->second.erase(joiner);
            if (set->second.empty()) startClients_.erase(set);
        }
    }
    {
        Lock lock(attempt->mutex);
        attempt->done = true;
        attempt->error = std::move(error);
    }
    attempt->finished.notify_all();
}

Result StreamFeature::joinStart(const std::string& sourceId, const std::shared_ptr<StartAttempt>& attempt,
                                const std::string& clientId, const std::string& transactionId) {
    logger::debug("StreamFeature::handleStartStream - Stream {} is being started, client {} waits for the outcome",
                  sourceId, formatClientId(clientId));
    std::unique_lock lock(attempt->mutex);
    // The starter's own commands have deadlines; this one only guards against a lost wake-up.
    if (!attempt->finished.wait_for(lock, kJoinedStartWait, [&] { return attempt->done; })) {
        lock.unlock();
        {
            Lock clients(clientMutex_);
            attempt->joiners.erase(clientId);
            if (const auto set = startClients_.find(sourceId); set != startClients_.end()) set->second.erase(clientId);
        }
        return failedResult(transactionId, "The start of the stream did not finish in time");
    }
    if (attempt->error) return failedResult(transactionId, *attempt->error);
    lock.unlock();
    std::size_t count = 0;
    {
        Lock clients(clientMutex_);
        const auto set = startClients_.find(sourceId);
        count = set == startClients_.end() ? 0 : set->second.size();
    }
    return sharedResult(transactionId, getStreamTypeDisplayName(streamType_) + " is already running (reusing)", count);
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
    std::shared_ptr<StartAttempt> attempt;
    std::shared_ptr<StartAttempt> joined;
    bool firstClient = false;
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
        Lock clients(clientMutex_);
        addClient(startClients_, sourceId, clientId);
        if (const auto pending = starting_.find(sourceId); pending != starting_.end()) {
            joined = pending->second;
            joined->joiners.insert(clientId);
        } else {
            // The source runs only once the headset has said so; until then later starts join this one.
            attempt = std::make_shared<StartAttempt>();
            starting_[sourceId] = attempt;
            firstClient = startClients_[sourceId].size() == 1;
        }
    }
    if (joined) return joinStart(sourceId, joined, clientId, transactionId);

    // No lock is held while the headset is asked: other streams' requests go on meanwhile.
    if (firstClient && commandExecutor_) {
        logger::info("StreamFeature::handleStartStream - First client for stream {}, enabling acquisition", sourceId);
        // Without acquisition the stream would carry nothing: the start fails with the write's error.
        if (auto failure = writeAcquisition(true, "handleStartStream")) {
            finishStart(sourceId, attempt, clientId, *failure);
            return failedResult(transactionId, *failure);
        }
    }

    const DeviceCommandResponse response = sendStreamCommand("start_stream", streamId, transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);
    if (first && first->status == CommandStatus::Success) {
        logger::debug("StreamFeature::handleStartStream - Stream {} (source {}) started by client {}", streamId,
                      sourceId, formatClientId(clientId));
        finishStart(sourceId, attempt, clientId, std::nullopt);
        notifyStarted(streamId);
        return streamSuccess(transactionId, streamId, first->message);
    }

    const std::string error =
        !first ? std::string("No response from device") : first->error_message.value_or("Failed to start stream");
    finishStart(sourceId, attempt, clientId, error);
    if (first && first->error_code && *first->error_code == kStreamNotFoundCode) {
        logger::warn("StreamFeature::handleStartStream - Stream {} not found on device (error 0x02). Clearing local "
                     "state.",
                     streamId);
        forgetStream(streamId, sourceId);
    }
    return failedResult(transactionId, error);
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

    bool lastClient = false;
    {
        Lock clients(clientMutex_);
        lastClient = !contains(startClients_, sourceId);
    }
    // Written without the client lock, so that other streams' requests do not wait for the headset.
    std::optional<std::string> acquisitionFailure;
    if (lastClient && commandExecutor_) {
        logger::info("StreamFeature::handleStopStream - Last client for stream {} removed, disabling acquisition",
                     sourceId);
        acquisitionFailure = writeAcquisition(false, "handleStopStream");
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

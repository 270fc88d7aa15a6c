// The stream registry and the registration commands add_stream, update_stream, remove_stream.
#include "core/device/streaming/stream_feature.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_destination.hpp"
#include "core/device/streaming/stream_params.hpp"
#include "core/device/streaming/stream_results.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using wek::utils::formatClientId;
using json = nlohmann::json;
using Result = IDeviceStub::OperationResult;
using Lock = std::lock_guard<std::mutex>;

namespace {

constexpr std::uint32_t kDefaultBufferSize = 1024;
constexpr std::uint32_t kDefaultElementsBeforeFlush = 8;

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

std::uint32_t parameter32(const StringMap& parameters, const char* key, std::uint32_t fallback) {
    const auto it = parameters.find(key);
    if (it == parameters.end()) return fallback;
    return static_cast<std::uint32_t>(parseStreamNumber(key, it->second, 0, kMax32));
}

// The port the headset sends to: without one no datagram would ever come.
std::uint16_t destinationPort(const std::string& text) {
    return static_cast<std::uint16_t>(parseStreamNumber("port", text, 1, 65535));
}

StreamConfig streamConfigFrom(const json& stream) {
    StreamConfig config;
    config.stream_id = stream.value("stream_id", std::uint32_t{0});
    config.stream_type = stream.value("stream_type", std::string());
    std::optional<std::string> protocol;
    if (const auto it = stream.find("protocol"); it != stream.end()) protocol = it->get<std::string>();
    config.protocol = chooseStreamTransport(protocol).wireProtocol;
    const auto destination = stream.find("destination");
    const json& place = destination != stream.end() && destination->is_object() ? *destination : stream;
    config.host = place.value("host", std::string());
    config.port = static_cast<std::uint16_t>(place.value("port", std::int32_t{0}));
    if (const auto it = stream.find("buffer_size"); it != stream.end()) config.buffer_size = it->get<std::uint32_t>();
    if (const auto it = stream.find("elements_before_flush"); it != stream.end()) {
        config.elements_before_flush = it->get<std::uint32_t>();
    }
    return config;
}

}  // namespace

StreamFeature::StreamFeature(WebSocketClient* deviceConnection, internal::StreamManager* streamManager,
                             std::string featureName, ConnectionProbe probe)
    : deviceConnection_(deviceConnection),
      streamManager_(streamManager),
      featureName_(std::move(featureName)),
      streamType_(parseStreamType(featureName_)),
      probe_(std::move(probe)) {}

void StreamFeature::setCommandExecutor(CommandExecutor executor) { commandExecutor_ = std::move(executor); }

Result StreamFeature::executeOperation(const std::string& operation, const StringMap& parameters,
                                       const std::string& transactionId, const std::string& clientId) {
    try {
        switch (getStreamOperation(operation)) {
            case 0:
                return handleAddStream(parameters, transactionId, clientId);
            case 1:
                return handleUpdateStream(parameters, transactionId, clientId);
            case 2:
                return handleRemoveStream(parameters, transactionId, clientId);
            case 3:
                return handleStartStream(parameters, transactionId, clientId);
            case 4:
                return handleStopStream(parameters, transactionId, clientId);
            default:
                return failedResult(transactionId,
                                    "Unknown operation: " + operation +
                                        " for stream feature. Supported: add_stream, update_stream, remove_stream, "
                                        "start_stream, stop_stream");
        }
    } catch (const std::exception& e) {
        return failedResult(transactionId, e.what());
    }
}

std::variant<std::uint32_t, Result> StreamFeature::requestedStream(const StringMap& parameters, const char* verb,
                                                                   const char* operation,
                                                                   const std::string& transactionId) const {
    const bool connected = probe_ ? probe_() : deviceConnection_ && deviceConnection_->isConnected();
    if (!connected) return failedResult(transactionId, std::string("Cannot ") + verb + " stream: device not connected");
    const auto it = parameters.find("stream_id");
    if (it == parameters.end()) {
        return failedResult(transactionId, std::string("stream_id parameter required for ") + operation);
    }
    return parseStreamId(it->second);
}

std::optional<std::string> StreamFeature::registeredSource(std::uint32_t streamId) const {
    const auto stored = configs_.find(streamId);
    if (stored == configs_.end()) return std::nullopt;
    return streamSourceOf(stored->second);
}

void StreamFeature::addClient(std::unordered_map<std::string, ClientSet>& table, const std::string& sourceId,
                              const std::string& clientId) {
    table[sourceId].insert(clientId);
}

std::optional<Result> StreamFeature::reuseRegistration(std::uint32_t streamId, const std::string& sourceId,
                                                       const std::string& clientId, const std::string& transactionId,
                                                       bool secondCheck) {
    const char* race = secondCheck ? " (race condition)" : "";
    if (const auto registered = sources_.find(sourceId); registered != sources_.end() && registered->second != streamId) {
        // One stream per source: answering for the registered stream would leave the asked-for one nonexistent.
        return failedResult(transactionId, "Stream type " + shownText(sourceId) + " is already registered as stream " +
                                               std::to_string(registered->second) + "; add_stream of stream " +
                                               std::to_string(streamId) + " refused");
    }
    if (const auto registered = sources_.find(sourceId); registered != sources_.end()) {
        std::size_t count = 0;
        {
            Lock clients(clientMutex_);
            addClient(addClients_, sourceId, clientId);
            count = addClients_[sourceId].size();
        }
        logger::debug(secondCheck ? "StreamFeature::handleAddStream - Reusing existing registry for source_id {}{}, "
                                    "client {} added (total: {})"
                                  : "StreamFeature::handleAddStream - Reusing existing registry for source_id {}{}, "
                                    "client {} added (total clients: {})",
                      sourceId, race, formatClientId(clientId), count);
        Result r = sharedResult(transactionId, getStreamTypeDisplayName(streamType_) + " is already registered (reusing)",
                                count);
        r.data["stream_id"] = std::to_string(registered->second);
        return r;
    }
    if (const auto stored = configs_.find(streamId); stored != configs_.end()) {
        std::string storedSource = streamSourceOf(stored->second);
        if (!stored->second.contains("stream_type")) storedSource = sourceId;
        std::size_t count = 0;
        {
            Lock clients(clientMutex_);
            addClient(addClients_, storedSource, clientId);
            count = addClients_[storedSource].size();
        }
        logger::debug("StreamFeature::handleAddStream - Reusing existing registry for stream_id {}{}, client {} "
                      "added (total: {})",
                      streamId, race, formatClientId(clientId), count);
        Result r = sharedResult(transactionId, "Stream ID " + std::to_string(streamId) + " is already registered", count);
        r.data["stream_id"] = std::to_string(streamId);
        return r;
    }
    return std::nullopt;
}

void StreamFeature::forgetStream(std::uint32_t streamId, const std::string& sourceId) {
    Lock sources(sourceMutex_);
    Lock configs(configMutex_);
    Lock running(runningMutex_);
    configs_.erase(streamId);
    sources_.erase(sourceId);
    running_.erase(sourceId);
    starting_.erase(sourceId);
}

void StreamFeature::eraseStream(std::uint32_t streamId, const std::string& sourceId) {
    Lock sources(sourceMutex_);
    Lock configs(configMutex_);
    Lock running(runningMutex_);
    Lock clients(clientMutex_);
    configs_.erase(streamId);
    sources_.erase(sourceId);
    running_.erase(sourceId);
    starting_.erase(sourceId);
    startClients_.erase(sourceId);
    addClients_.erase(sourceId);
}

void StreamFeature::rollBackRegistration(std::uint32_t streamId, const std::string& sourceId,
                                         const std::string& error) {
    forgetStream(streamId, sourceId);
    logger::warn("StreamFeature::handleAddStream - rolled back local registry for stream_id={} sourceId={} (device "
                 "rejected add_stream): {}",
                 streamId, sourceId, error);
}

Result StreamFeature::handleAddStream(const StringMap& parameters, const std::string& transactionId,
                                      const std::string& clientId) {
    const auto requested = requestedStream(parameters, "add", "add_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);
    const auto portText = parameters.find("port");
    if (portText == parameters.end()) return failedResult(transactionId, "port parameter required for add_stream");
    destinationPort(portText->second);

    std::optional<std::string> protocol;
    if (const auto it = parameters.find("protocol"); it != parameters.end()) protocol = it->second;
    if (chooseStreamTransport(protocol).receiver == StreamReceiver::Unsupported) {
        return failedResult(transactionId, "Protocol " + shownText(*protocol) + " is not supported for receiving");
    }

    json config = {{"stream_id", streamId}};
    std::string sourceId;
    if (const auto it = parameters.find("stream_type"); it != parameters.end()) {
        sourceId = it->second;
        config["stream_type"] = sourceId;
    } else if (const auto fallback = defaultStreamType(streamType_)) {
        sourceId = *fallback;
        config["stream_type"] = sourceId;
    }

    {
        Lock sources(sourceMutex_);
        Lock configs(configMutex_);
        if (auto reused = reuseRegistration(streamId, sourceId, clientId, transactionId, false)) return *reused;
    }

    if (protocol) config["protocol"] = *protocol;
    const auto host = parameters.find("host");
    const std::string requestedHost = host == parameters.end() ? std::string() : host->second;
    const std::string deviceUrl = deviceConnection_ ? deviceConnection_->url() : std::string();
    const auto port = destinationPort(parameters.at("port"));
    config["destination"] = {{"host", rewriteDestinationHost(requestedHost, deviceUrl)}, {"port", port}};
    config["buffer_size"] = parameter32(parameters, "buffer_size", kDefaultBufferSize);
    config["elements_before_flush"] = parameter32(parameters, "elements_before_flush", kDefaultElementsBeforeFlush);

    {
        Lock sources(sourceMutex_);
        Lock configs(configMutex_);
        Lock running(runningMutex_);
        if (auto reused = reuseRegistration(streamId, sourceId, clientId, transactionId, true)) return *reused;
        configs_[streamId] = config;
        sources_[sourceId] = streamId;
        running_[sourceId] = false;
    }

    const json description = {{"cmd_id", 1}, {"command", "add_stream"}, {"stream", config}};
    logger::debug("StreamFeature::handleAddStream - Sending add_stream command: streamId={}, sourceId={}, "
                  "transactionId={}",
                  streamId, sourceId, transactionId);
    DeviceCommandResponse response = sendGuarded("add_stream", description, transactionId);
    logger::debug("StreamFeature::handleAddStream - Received response from sendCommunicationCommand: streamId={}, "
                  "sourceId={}, transactionId={}, hasResults={}",
                  streamId, sourceId, transactionId, firstCommunicationResult(response) != nullptr);

    Result r = failedResult(transactionId, "No response from device");
    if (const CommunicationCommandResult* first = firstCommunicationResult(response)) {
        if (first->status == CommandStatus::Success) {
            {
                Lock clients(clientMutex_);
                addClient(addClients_, sourceId, clientId);
            }
            r = succeededResult(transactionId);
            r.data["stream_id"] = std::to_string(streamId);
            if (first->message) r.data["message"] = *first->message;
            return r;
        }
        if (first->status_code && *first->status_code == kStreamIdAlreadyAssigned) {
            logger::info("StreamFeature::handleAddStream - firmware returned STREAM_ID_ALREADY_ASSIGNED for "
                         "stream_id={} — issuing remove_stream and retrying add_stream so the new config "
                         "(host/port/protocol) takes effect",
                         streamId);
            sendGuarded("remove_stream", {{"cmd_id", 1}, {"command", "remove_stream"}, {"stream_id", streamId}},
                        transactionId);
            const DeviceCommandResponse retry = sendGuarded("add_stream", description, transactionId);
            const CommunicationCommandResult* again = firstCommunicationResult(retry);
            if (again && again->status == CommandStatus::Success) {
                {
                    Lock clients(clientMutex_);
                    addClient(addClients_, sourceId, clientId);
                }
                r = succeededResult(transactionId);
                r.data["stream_id"] = std::to_string(streamId);
                r.data["message"] = again->message && !again->message->empty()
                                        ? *again->message
                                        : "Stream re-registered with fresh config after stale ALREADY_ASSIGNED";
                logger::info("StreamFeature::handleAddStream - retry succeeded for stream_id={} after remove+add",
                             streamId);
                return r;
            }
            std::string error = "Retry add_stream after remove failed";
            if (again && again->error_message && !again->error_message->empty()) {
                error = *again->error_message;
            } else if (again && again->message && !again->message->empty()) {
                error = *again->message;
            }
            logger::warn("StreamFeature::handleAddStream - retry add_stream failed for stream_id={}: {}", streamId,
                         error);
            r.error = error;
        } else {
            r.error = first->error_message ? *first->error_message
                                           : first->message ? *first->message : std::string("Failed to add stream");
        }
    }
    rollBackRegistration(streamId, sourceId, r.error);
    return r;
}

Result StreamFeature::handleUpdateStream(const StringMap& parameters, const std::string& transactionId,
                                         const std::string& clientId) {
    const auto requested = requestedStream(parameters, "update", "update_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);

    // Every value is checked as add_stream checks it before anything is sent or stored.
    const std::string deviceUrl = deviceConnection_ ? deviceConnection_->url() : std::string();
    json updates;  // to the headset, as texts; null when there are none
    std::vector<std::pair<std::string, json>> changes;
    for (const auto& [key, value] : parameters) {
        if (key == "stream_id") continue;
        if (key == "port") {
            changes.emplace_back(key, destinationPort(value));
            updates[key] = std::to_string(changes.back().second.get<std::uint16_t>());
        } else if (key == "host") {
            changes.emplace_back(key, rewriteDestinationHost(value, deviceUrl));
            updates[key] = changes.back().second;
        } else if (key == "buffer_size" || key == "elements_before_flush") {
            changes.emplace_back(key, parameter32(parameters, key.c_str(), 0));
            updates[key] = std::to_string(changes.back().second.get<std::uint32_t>());
        } else if (key == "protocol") {
            if (chooseStreamTransport(value).receiver == StreamReceiver::Unsupported) {
                return failedResult(transactionId, "Protocol " + shownText(value) + " is not supported for receiving");
            }
            changes.emplace_back(key, value);
            updates[key] = value;
        } else if (key == "stream_type") {
            changes.emplace_back(key, value);
            updates[key] = value;
        } else {
            return failedResult(transactionId, "update_stream cannot change '" + shownText(key) +
                                                   "'; it changes port, host, protocol, stream_type, buffer_size "
                                                   "and elements_before_flush");
        }
    }

    {
        Lock configs(configMutex_);
        const auto source = registeredSource(streamId);
        if (!source) return failedResult(transactionId, "Stream " + std::to_string(streamId) + " does not exist");
        Lock clients(clientMutex_);
        const auto adders = addClients_.find(*source);
        if (adders == addClients_.end() || !adders->second.contains(clientId)) {
            return failedResult(transactionId, "Stream " + std::to_string(streamId) + " was not added by this client");
        }
    }

    // No lock is held while the headset answers: other streams' requests go on meanwhile.
    const DeviceCommandResponse response = sendGuarded(
        "update_stream", {{"cmd_id", 1}, {"command", "update_stream"}, {"stream_id", streamId}, {"updates", updates}},
        transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);
    if (!first) return failedResult(transactionId, "No response from device");
    if (first->status != CommandStatus::Success) {
        return failedResult(transactionId, first->error_message.value_or("Failed to update stream"));
    }
    // Stored only once the headset took it; the destination is where the receiver reads it. The
    // source map does not change: the stream keeps its source.
    Lock configs(configMutex_);
    const auto stored = configs_.find(streamId);
    if (stored == configs_.end()) {
        return failedResult(transactionId, "Stream " + std::to_string(streamId) + " was removed during the update");
    }
    for (auto& [key, value] : changes) {
        if (key == "port" || key == "host") {
            stored->second["destination"][key] = std::move(value);
        } else {
            stored->second[key] = std::move(value);
        }
    }
    return streamSuccess(transactionId, streamId, first->message);
}

Result StreamFeature::handleRemoveStream(const StringMap& parameters, const std::string& transactionId,
                                         const std::string& clientId) {
    const auto requested = requestedStream(parameters, "remove", "remove_stream", transactionId);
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
        ClientSet& adders = addClients_[sourceId];
        ClientSet& starters = startClients_[sourceId];
        adders.erase(clientId);
        starters.erase(clientId);
        if (!adders.empty() || !starters.empty()) {
            logger::debug("StreamFeature::handleRemoveStream - Stream {} (source {}) client {} removed, {} "
                          "add-clients + {} start-clients remaining. Keeping registry.",
                          streamId, sourceId, formatClientId(clientId), adders.size(), starters.size());
            return sharedResult(transactionId, "Registration reference dropped, keeping entry for other clients",
                                std::max(adders.size(), starters.size()));
        }
        logger::debug("StreamFeature::handleRemoveStream - Last client removed for stream {} (source {}). Removing "
                      "from hardware.",
                      streamId, sourceId);
        if (const auto flag = running_.find(sourceId); flag != running_.end() && flag->second) {
            logger::warn("StreamFeature::handleRemoveStream - Stream is running but forced removal requested for "
                         "source_id {}",
                         sourceId);
        }
    }

    const DeviceCommandResponse response = sendStreamCommand("remove_stream", streamId, transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);
    if (!first) return failedResult(transactionId, "No response from device");
    if (first->status == CommandStatus::Success) {
        eraseStream(streamId, sourceId);
        logger::debug("StreamFeature::handleRemoveStream - Stream {} (source {}) fully removed (last client gone)",
                      streamId, sourceId);
        return streamSuccess(transactionId, streamId, first->message);
    }
    if (first->error_code && *first->error_code == kStreamNotFoundCode) {
        logger::warn("StreamFeature::handleRemoveStream - Stream {} not found on device (error 0x02). Clearing local "
                     "state.",
                     streamId);
        forgetStream(streamId, sourceId);
        return streamSuccess(transactionId, streamId, std::string("Stream removed (was not found on device)"));
    }
    return failedResult(transactionId, first->error_message.value_or("Failed to remove stream"));
}

DeviceCommandResponse StreamFeature::sendCommunicationCommand(const std::string& command, const json& description,
                                                              const std::string& transactionId) {
    logger::debug("StreamFeature::sendCommunicationCommand - Starting: command={}, transactionId={}, streamType={}",
                  command, transactionId, featureName_);
    CommunicationCommandItem item;
    item.cmd_id = static_cast<std::uint16_t>(description.value("cmd_id", std::uint64_t{1}));
    item.command = command;
    if (const auto it = description.find("stream_id"); it != description.end()) {
        item.stream_id = it->get<std::uint32_t>();
    }
    if (const auto it = description.find("stream"); it != description.end()) item.stream = streamConfigFrom(*it);
    if (const auto it = description.find("updates"); it != description.end()) {
        std::unordered_map<std::string, std::string> updates;
        for (const auto& [key, value] : it->items()) updates[key] = value.dump();
        item.updates = std::move(updates);
    }
    DeviceCommandRequest request;
    request.batch_id = 1;
    request.command_type = CommandType::Communication;
    request.communication_commands = std::vector<CommunicationCommandItem>{item};
    logger::debug("StreamFeature::sendCommunicationCommand - Built command request: command={}, cmdId={}, "
                  "batchId={}, transactionId={}",
                  command, item.cmd_id, request.batch_id, transactionId);

    if (!commandExecutor_) {
        logger::error("StreamFeature::sendCommunicationCommand - Command executor not set: command={}, "
                      "transactionId={}",
                      command, transactionId);
        return communicationFailure(item.cmd_id, command, "Command executor not set");
    }
    logger::debug("StreamFeature::sendCommunicationCommand - Calling command executor: command={}, "
                  "transactionId={}, batchId={}",
                  command, transactionId, request.batch_id);
    DeviceCommandResponse response = (*commandExecutor_)(request);
    logger::debug("StreamFeature::sendCommunicationCommand - Received response from executor: command={}, "
                  "transactionId={}, batchId={}, hasResults={}",
                  command, transactionId, request.batch_id,
                  response.communication_results.has_value() && !response.communication_results->empty());
    return response;
}

DeviceCommandResponse StreamFeature::sendGuarded(const char* command, const json& description,
                                                 const std::string& transactionId) {
    try {
        return sendCommunicationCommand(command, description, transactionId);
    } catch (const std::exception& e) {
        // A transport that gives up counts as the headset's refusal, so every caller's undo runs.
        logger::warn("StreamFeature::sendCommunicationCommand - {} failed: {}", command, e.what());
        return communicationFailure(static_cast<std::uint16_t>(description.value("cmd_id", std::uint64_t{1})),
                                    command, e.what());
    }
}

DeviceCommandResponse StreamFeature::sendStreamCommand(const char* command, std::uint32_t streamId,
                                                       const std::string& transactionId) {
    return sendGuarded(command, {{"cmd_id", 1}, {"command", command}, {"stream_id", streamId}}, transactionId);
}

std::optional<json> StreamFeature::getStreamConfig(std::uint32_t streamId) const {
    Lock configs(configMutex_);
    const auto it = configs_.find(streamId);
    if (it == configs_.end()) return std::nullopt;
    return it->second;
}

std::optional<json> StreamFeature::getStreamConfigBySourceId(const std::string& sourceId) const {
    Lock sources(sourceMutex_);
    Lock configs(configMutex_);
    const auto source = sources_.find(sourceId);
    if (source == sources_.end()) return std::nullopt;
    const auto it = configs_.find(source->second);
    if (it == configs_.end()) return std::nullopt;
    return it->second;
}

bool StreamFeature::isStreamRunning(const std::string& sourceId) const {
    Lock running(runningMutex_);
    const auto it = running_.find(sourceId);
    return it != running_.end() && it->second;
}

void StreamFeature::clearRegistries() {
    logger::debug("StreamFeature::clearRegistries - Clearing all stream registries and states for {}", featureName_);
    Lock sources(sourceMutex_);
    Lock configs(configMutex_);
    Lock running(runningMutex_);
    Lock clients(clientMutex_);
    configs_.clear();
    sources_.clear();
    running_.clear();
    starting_.clear();
    startClients_.clear();
    addClients_.clear();
}

}  // namespace wek::device::stubs::kadrel::features

// The stream records and the registration commands add_stream, update_stream, remove_stream.
#include "core/device/streaming/stream_feature.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_destination.hpp"
#include "core/device/streaming/stream_params.hpp"
#include "core/device/streaming/stream_results.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using wek::utils::clientLogKey;
using json = nlohmann::json;
using Result = IDeviceStub::OperationResult;

namespace {

constexpr std::uint32_t kDefaultBufferSize = 1024;
constexpr std::uint32_t kDefaultElementsBeforeFlush = 8;

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

// How long a request waits for another's command about the same stream; that command's own
// attempts end well before.
constexpr std::chrono::seconds kTransitionWait{120};

// A missing parameter gives the fallback without any check. One that is present is parsed with 0
// to 4294967295 as its bounds, the range that the cast to 32 bits keeps whole.
std::uint32_t parameter32(const StringMap& parameters, const char* key, std::uint32_t fallback) {
    const auto it = parameters.find(key);
    if (it == parameters.end()) return fallback;
    return static_cast<std::uint32_t>(parseStreamNumber(key, it->second, 0, kMax32));
}

// The port the headset sends to: without one no datagram would ever come.
std::uint16_t destinationPort(const std::string& text) {
    return static_cast<std::uint16_t>(parseStreamNumber("port", text, 1, 65535));
}

// Turns the JSON form of a stream into the typed form a command carries. Buffer size and flush
// count that are absent keep what StreamConfig starts with.
StreamConfig streamConfigFrom(const json& stream) {
    StreamConfig config;
    config.stream_id = stream.value("stream_id", std::uint32_t{0});
    config.stream_type = stream.value("stream_type", std::string());
    std::optional<std::string> protocol;
    if (const auto it = stream.find("protocol"); it != stream.end()) protocol = it->get<std::string>();
    // An absent protocol goes in as nullopt, so the choice of a default is left to
    // chooseStreamTransport, the same function the handlers use for their checks.
    config.protocol = chooseStreamTransport(protocol).wireProtocol;
    // Reads back the nested "destination" that toldConfig put into the configuration.
    StreamDestination destination = destinationOf(stream);
    config.host = std::move(destination.host);
    config.port = destination.port;
    if (const auto it = stream.find("buffer_size"); it != stream.end()) config.buffer_size = it->get<std::uint32_t>();
    if (const auto it = stream.find("elements_before_flush"); it != stream.end()) {
        config.elements_before_flush = it->get<std::uint32_t>();
    }
    return config;
}

}  // namespace

// Without a shared stream manager the feature makes its own, so claims_ is set either way. claims_
// reads ownClaims_, and streamType_ reads featureName_ after the argument was moved into it, so
// the class must declare the members in the order used here.
StreamFeature::StreamFeature(WebSocketClient* deviceConnection, internal::StreamManager* streamManager,
                             std::string featureName, ConnectionProbe probe)
    : deviceConnection_(deviceConnection),
      ownClaims_(streamManager ? nullptr : std::make_unique<internal::StreamManager>()),
      claims_(streamManager ? streamManager : ownClaims_.get()),
      featureName_(std::move(featureName)),
      streamType_(parseStreamType(featureName_)),
      probe_(std::move(probe)) {}

// A shared stream manager may outlive this feature, so the ids and ports held under its name are
// given back here.
StreamFeature::~StreamFeature() { claims_->releaseAll(featureName_); }

void StreamFeature::setCommandExecutor(CommandExecutor executor) { commandExecutor_ = std::move(executor); }

// The single entry for stream commands. An exception from a handler, for instance from parsing a
// bad number, becomes a failed result with the exception's text, so the handlers can parse without
// catching.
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
                                    "Unknown operation: " + shownText(operation) +
                                        " for stream feature. Supported: add_stream, update_stream, remove_stream, "
                                        "start_stream, stop_stream");
        }
    } catch (const std::exception& e) {
        return failedResult(transactionId, e.what());
    }
}

// Does the checks the handlers begin with and returns either the parsed id or the refusal to pass
// on. The connection is tested before the parameters, so a disconnected device is reported even
// when stream_id is missing too.
std::variant<std::uint32_t, Result> StreamFeature::requestedStream(const StringMap& parameters, const char* verb,
                                                                   const char* operation,
                                                                   const std::string& transactionId) const {
    // A probe, when given, decides alone and the connection object is not asked; without a probe a
    // null connection counts as not connected.
    const bool connected = probe_ ? probe_() : deviceConnection_ && deviceConnection_->isConnected();
    if (!connected) return failedResult(transactionId, std::string("Cannot ") + verb + " stream: device not connected");
    const auto it = parameters.find("stream_id");
    if (it == parameters.end()) {
        return failedResult(transactionId, std::string("stream_id parameter required for ") + operation);
    }
    return parseStreamId(it->second);
}

// A record keeps its destination apart from the rest of the configuration, so a changed host or
// port is stored in one place. This joins the two on a copy, and the record itself stays as it is.
json StreamFeature::toldConfig(json config, const StreamDestination& destination) {
    config["destination"] = destination.toJson();
    return config;
}

StreamFeature::RecordPtr StreamFeature::findLocked(std::uint32_t streamId) const {
    const auto it = streams_.find(streamId);
    return it == streams_.end() ? nullptr : it->second;
}

// Records are keyed by stream id, so finding one by source means walking through them. The caller
// must hold mutex_.
StreamFeature::RecordPtr StreamFeature::findSourceLocked(const std::string& sourceId) const {
    for (const auto& [id, record] : streams_) {
        if (record->sourceId == sourceId) return record;
    }
    return nullptr;
}

// Marks the record as busy with one command. The caller must hold mutex_ and must have seen that
// no other transition is set, because this one replaces it. The shared pointer lets waiters keep
// watching after the record has dropped it.
std::shared_ptr<StreamFeature::Transition> StreamFeature::beginLocked(Record& record, const char* command) {
    record.transition = std::make_shared<Transition>();
    record.transition->command = command;
    return record.transition;
}

// Ends a command, whether it worked or not; a path that skipped this would leave later requests
// waiting until their time runs out. The outcome is stored before the wake-up so that the waiters
// find it.
void StreamFeature::finishLocked(Record& record, const std::shared_ptr<Transition>& transition,
                                 std::optional<std::string> error) {
    transition->done = true;
    transition->error = std::move(error);
    // The record is freed only if it still carries this transition, so a newer command's mark is
    // not wiped out.
    if (record.transition == transition) record.transition.reset();
    changed_.notify_all();
}

// Waits for the record's current command and returns false when the time runs out. The record must
// have a transition. The lock is let go during the wait, so the record may be changed or
// unregistered afterwards and the caller has to look it up again.
bool StreamFeature::awaitLocked(Lock& lock, const Record& record, const char* handler) {
    // Held here: the record lets go of its own when it ends.
    const std::shared_ptr<Transition> transition = record.transition;
    logger::debug("StreamFeature::{} - Stream {} waits for the {} in progress", handler, record.streamId,
                  transition->command);
    // One condition variable serves every stream of the feature; testing this transition's own
    // flag sends the waiter back to sleep when another stream's command ended.
    return changed_.wait_for(lock, kTransitionWait, [&] { return transition->done; });
}

// Takes the record out and gives its id and port back in the same locked step, so a later add
// finds both free.
void StreamFeature::eraseLocked(const RecordPtr& record) {
    const auto it = streams_.find(record->streamId);
    // The id may meanwhile belong to a newer record, after a clear and a fresh add. Comparing the
    // pointers keeps an old command from erasing that one and releasing its claim.
    if (it == streams_.end() || it->second != record) return;
    streams_.erase(it);
    claims_->release(featureName_, record->streamId);
    changed_.notify_all();
}

// Works in three steps: check the parameters, enter the record and its claim under the lock, then
// send the command unlocked and lock again to confirm or roll back. A stream that is already
// registered is shared instead, and then nothing is sent to the headset.
Result StreamFeature::handleAddStream(const StringMap& parameters, const std::string& transactionId,
                                      const std::string& clientId) {
    const auto requested = requestedStream(parameters, "add", "add_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);
    const auto portText = parameters.find("port");
    if (portText == parameters.end()) return failedResult(transactionId, "port parameter required for add_stream");
    const std::uint16_t port = destinationPort(portText->second);

    std::optional<std::string> protocol;
    if (const auto it = parameters.find("protocol"); it != parameters.end()) protocol = it->second;
    if (chooseStreamTransport(protocol).receiver == StreamReceiver::Unsupported) {
        return failedResult(transactionId, "Protocol " + shownText(*protocol) + " is not supported for receiving");
    }

    // Everything is read and checked before the record is looked at.
    json config = {{"stream_id", streamId}};
    // The source is the requested stream type, or the default for this feature when none is named.
    // It identifies the stream for reuse, for lookups and for subscribers.
    std::string sourceId;
    if (const auto it = parameters.find("stream_type"); it != parameters.end()) {
        sourceId = it->second;
        config["stream_type"] = sourceId;
    } else if (const auto fallback = defaultStreamType(streamType_)) {
        sourceId = *fallback;
        config["stream_type"] = sourceId;
    }
    // The record keeps the caller's own word for the protocol; streamConfigFrom turns it into the
    // wire protocol at sending.
    if (protocol) config["protocol"] = *protocol;
    const auto host = parameters.find("host");
    const std::string requestedHost = host == parameters.end() ? std::string() : host->second;
    // The refusal has to come before the rewriting below, which passes hosts it does not recognise
    // through unchanged.
    if (auto refused = destinationHostRefusal(requestedHost)) return failedResult(transactionId, std::move(*refused));
    const std::string deviceUrl = deviceConnection_ ? deviceConnection_->url() : std::string();
    const StreamDestination destination{rewriteDestinationHost(requestedHost, deviceUrl), port};
    // The sizes are stored as numbers, defaults included, so the record states the values in full
    // even when the caller gave none.
    config["buffer_size"] = parameter32(parameters, "buffer_size", kDefaultBufferSize);
    config["elements_before_flush"] = parameter32(parameters, "elements_before_flush", kDefaultElementsBeforeFlush);

    RecordPtr record;
    std::shared_ptr<Transition> transition;
    {
        Lock lock(mutex_);
        // Each round looks the record up afresh, because a wait lets go of the lock.
        for (;;) {
            // The source is looked up before the id, so a request for a known source under a new
            // id meets its own record and is refused below instead of registering that source
            // twice.
            RecordPtr existing = findSourceLocked(sourceId);
            if (!existing) existing = findLocked(streamId);
            if (!existing) break;
            // An add still with the headset: its outcome decides whether there is anything to reuse.
            if (existing->adding) {
                // A failed add erases its record, so after the wait this request may find nothing
                // and become the one that adds. After a successful add it joins the stream.
                if (!awaitLocked(lock, *existing, "handleAddStream")) {
                    return failedResult(transactionId, "Stream " + std::to_string(streamId) +
                                                           " is still being added; try again");
                }
                continue;
            }
            // If a source is registered as stream 3 and the request names stream 4, it is refused
            // and the client is not counted as an adder.
            if (existing->sourceId == sourceId && existing->streamId != streamId) {
                // One stream per source: answering for the registered stream would leave the asked-for one nonexistent.
                return failedResult(transactionId, "Stream type " + shownText(sourceId) +
                                                       " is already registered as stream " +
                                                       std::to_string(existing->streamId) + "; add_stream of stream " +
                                                       std::to_string(streamId) + " refused");
            }
            // The client joins the stream as it stands: its port, host and buffer values are not
            // compared with the registered ones and not applied. Being listed here is what later
            // lets it update the stream and keeps the stream alive when others remove it.
            existing->adders.insert(clientId);
            const std::size_t count = existing->adders.size();
            if (existing->sourceId == sourceId) {
                logger::debug("StreamFeature::handleAddStream - Reusing existing registry for source_id {}, client {} "
                              "added (total clients: {})",
                              sourceId, clientLogKey(clientId), count);
                Result r = sharedResult(transactionId,
                                        getStreamTypeDisplayName(streamType_) + " is already registered (reusing)",
                                        count);
                // The id is the registered one, which at this point equals the requested one.
                r.data["stream_id"] = std::to_string(existing->streamId);
                return r;
            }
            // Here the id matched but the source differs. The client is counted all the same, and
            // the answer names only the id.
            logger::debug("StreamFeature::handleAddStream - Reusing existing registry for stream_id {}, client {} "
                          "added (total: {})",
                          streamId, clientLogKey(clientId), count);
            Result r = sharedResult(transactionId, "Stream ID " + std::to_string(streamId) + " is already registered",
                                    count);
            r.data["stream_id"] = std::to_string(streamId);
            return r;
        }
        // The headset has one id space and a port takes one stream: what the other stream
        // feature holds is not taken from it.
        if (auto taken = claims_->claim(featureName_, streamId, port)) return failedResult(transactionId, *taken);
        // The record is entered before the command goes out, so that a second add of the same
        // stream finds it and waits instead of sending its own.
        record = std::make_shared<Record>();
        record->streamId = streamId;
        record->sourceId = sourceId;
        record->config = config;
        record->destination = destination;
        // Tells other adds that the headset has not confirmed the stream yet; it is cleared only
        // when the headset accepts.
        record->adding = true;
        transition = beginLocked(*record, "add_stream");
        streams_[streamId] = record;
    }

    // The configuration goes in with its destination nested, the form streamConfigFrom unpacks
    // when the command is built.
    const json description = {{"cmd_id", 1}, {"command", "add_stream"}, {"stream", toldConfig(config, destination)}};
    logger::debug("StreamFeature::handleAddStream - Sending add_stream command: streamId={}, sourceId={}, "
                  "transactionId={}",
                  streamId, sourceId, transactionId);
    // The lock is not held during this call. sendGuarded turns a standard exception into a failure
    // response, so control reaches the confirm or roll-back step below.
    DeviceCommandResponse response = sendGuarded("add_stream", description, transactionId);
    logger::debug("StreamFeature::handleAddStream - Received response from sendCommunicationCommand: streamId={}, "
                  "sourceId={}, transactionId={}, hasResults={}",
                  streamId, sourceId, transactionId, firstCommunicationResult(response) != nullptr);

    // Starts as the failure that fits an empty response and is returned as it stands when there is
    // no result to read.
    Result r = failedResult(transactionId, "No response from device");
    // Used below only as a yes or no. The text is copied to acceptedMessage because a retry's
    // response ends with its block, and the pointer into it must not be followed after that.
    const CommunicationCommandResult* accepted = nullptr;
    std::optional<std::string> acceptedMessage;
    if (const CommunicationCommandResult* first = firstCommunicationResult(response)) {
        if (first->status == CommandStatus::Success) {
            accepted = first;
            acceptedMessage = first->message;
        } else if (first->status_code && *first->status_code == kStreamIdAlreadyAssigned) {
            // The id is this feature's (it was claimed above), so what the headset still holds is
            // a stale registration of our own: remove it and add again.
            logger::info("StreamFeature::handleAddStream - firmware returned STREAM_ID_ALREADY_ASSIGNED for "
                         "stream_id={} — issuing remove_stream and retrying add_stream so the new config "
                         "(host/port/protocol) takes effect",
                         streamId);
            // The answer to this removal is not looked at: whether the id is free now shows in the
            // reply to the second add.
            sendStreamCommand("remove_stream", streamId, transactionId);
            const DeviceCommandResponse retry = sendGuarded("add_stream", description, transactionId);
            const CommunicationCommandResult* again = firstCommunicationResult(retry);
            if (again && again->status == CommandStatus::Success) {
                accepted = again;
                // An empty text from the headset counts as none, so the caller still learns that
                // the stream was registered a second time.
                acceptedMessage = again->message && !again->message->empty()
                                      ? headsetText(*again->message)
                                      : "Stream re-registered with fresh config after stale ALREADY_ASSIGNED";
                logger::info("StreamFeature::handleAddStream - retry succeeded for stream_id={} after remove+add",
                             streamId);
            } else {
                std::string error = "Retry add_stream after remove failed";
                // The error text is looked for in order: the headset's error message, its plain
                // message, then the general wording above. Empty ones are passed over.
                if (again && again->error_message && !again->error_message->empty()) {
                    error = headsetText(*again->error_message);
                } else if (again && again->message && !again->message->empty()) {
                    error = headsetText(*again->message);
                }
                logger::warn("StreamFeature::handleAddStream - retry add_stream failed for stream_id={}: {}", streamId,
                             error);
                // accepted stays null here, so the record is rolled back below just as after a
                // first refusal.
                r.error = error;
            }
        } else {
            r.error = first->error_message ? headsetText(*first->error_message)
                      : first->message     ? headsetText(*first->message)
                                           : std::string("Failed to add stream");
        }
    }

    Lock lock(mutex_);
    if (accepted) {
        // From here on other adds may share the stream instead of waiting for it.
        record->adding = false;
        record->adders.insert(clientId);
        finishLocked(*record, transition, std::nullopt);
        // clearRegistries may have run while the headset was answering. It has then dropped the
        // record and released its claim, so a success from the headset no longer stands for a
        // registered stream.
        if (findLocked(streamId) != record) {
            return failedResult(transactionId, "Stream " + std::to_string(streamId) + " was cleared during add_stream");
        }
        return streamSuccess(transactionId, streamId, acceptedMessage);
    }
    // The lock is held through both calls, so the requests this wakes see the record and its claim
    // already gone, and a waiting add can start afresh. The error is copied because r is still
    // returned below.
    finishLocked(*record, transition, r.error);
    eraseLocked(record);
    logger::warn("StreamFeature::handleAddStream - rolled back local registry for stream_id={} sourceId={} (device "
                 "rejected add_stream): {}",
                 streamId, sourceId, r.error);
    return r;
}

// Collects the changes in two forms: typed values for the record and text for the headset. The
// record gets them only after the headset agreed, while a new port is claimed before sending and
// moved back on failure.
Result StreamFeature::handleUpdateStream(const StringMap& parameters, const std::string& transactionId,
                                         const std::string& clientId) {
    const auto requested = requestedStream(parameters, "update", "update_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);

    // Every value is checked as add_stream checks it before anything is sent or stored.
    const std::string deviceUrl = deviceConnection_ ? deviceConnection_->url() : std::string();
    json updates;  // to the headset, each value as its text; null when there are none
    std::vector<std::pair<std::string, json>> changes;
    std::optional<std::uint16_t> newPort;
    // The first unusable parameter ends the request. Nothing is claimed or sent at this stage, so
    // there is nothing to undo.
    for (const auto& [key, value] : parameters) {
        if (key == "stream_id") continue;
        if (key == "port") {
            // A port "9001" is kept as the number 9001 for the record and goes to the headset as
            // the text "9001".
            newPort = destinationPort(value);
            changes.emplace_back(key, *newPort);
            updates[key] = std::to_string(*newPort);
        } else if (key == "host") {
            if (auto refused = destinationHostRefusal(value)) return failedResult(transactionId, std::move(*refused));
            // The record and the headset both get the rewritten address, so the receiver later
            // reads the same host the headset was told.
            changes.emplace_back(key, rewriteDestinationHost(value, deviceUrl));
            updates[key] = changes.back().second;
        } else if (key == "buffer_size" || key == "elements_before_flush") {
            // The fallback of 0 is not reached: the key comes from the very map it is looked up
            // in.
            changes.emplace_back(key, parameter32(parameters, key.c_str(), 0));
            updates[key] = std::to_string(changes.back().second.get<std::uint32_t>());
        } else if (key == "protocol") {
            if (chooseStreamTransport(value).receiver == StreamReceiver::Unsupported) {
                return failedResult(transactionId, "Protocol " + shownText(value) + " is not supported for receiving");
            }
            // The record keeps the caller's word, as an add does, and only the copy for the
            // headset is translated.
            changes.emplace_back(key, value);
            // The headset is told the wire name, as add_stream tells it ("ws" goes as "websocket").
            updates[key] = internal::KadrelOrvaneStrings::streamProtocolToString(
                chooseStreamTransport(value).wireProtocol);
        } else if (key == "stream_type") {
            // The stream type is the stream's source: its receiver and subscribers hang on it.
            return failedResult(transactionId, "update_stream cannot change stream_type; remove the stream and add "
                                               "it again with the new stream_type");
        } else {
            return failedResult(transactionId, "update_stream cannot change '" + shownText(key) +
                                                   "'; it changes port, host, protocol, buffer_size and "
                                                   "elements_before_flush");
        }
    }

    RecordPtr record;
    std::shared_ptr<Transition> transition;
    std::uint16_t oldPort = 0;
    {
        Lock lock(mutex_);
        for (;;) {
            // Looked up again after a wait, since the command waited for may have removed the
            // stream and the client may have dropped its claim on it.
            record = findLocked(streamId);
            if (!record) return failedResult(transactionId, "Stream " + std::to_string(streamId) + " does not exist");
            // Having started the stream is not enough: only a client listed as an adder may change
            // it.
            if (!record->adders.contains(clientId)) {
                return failedResult(transactionId,
                                    "Stream " + std::to_string(streamId) + " was not added by this client");
            }
            // One command at a time works on a stream, so that two updates cannot reach the
            // headset together and leave the record with the values of the wrong one.
            if (!record->transition) break;
            if (!awaitLocked(lock, *record, "handleUpdateStream")) {
                return failedResult(transactionId, "Stream " + std::to_string(streamId) + " is busy; try again");
            }
        }
        // What counts is that the parameter is named, not that it differs: with a hold in place,
        // asking for the port the stream already has is refused as well.
        if (record->destinationHolds > 0 && (newPort || parameters.contains("host") || parameters.contains("protocol"))) {
            // Its receiver listens where the stream was sent before: moving the headset's
            // destination would leave the subscribers without data.
            return failedResult(transactionId, "Stream " + std::to_string(streamId) +
                                                   " is being received; its port, host and protocol change only "
                                                   "while it has no subscriber");
        }
        oldPort = record->destination.port;
        // The new port is claimed before the command goes out, so no other stream can take it
        // while the headset answers. An unchanged port needs no move.
        if (newPort && *newPort != oldPort) {
            if (auto taken = claims_->movePort(featureName_, streamId, *newPort)) {
                return failedResult(transactionId, *taken);
            }
        }
        transition = beginLocked(*record, "update_stream");
    }

    // No lock is held while the headset answers: other streams' requests go on meanwhile.
    const DeviceCommandResponse response = sendGuarded(
        "update_stream", {{"cmd_id", 1}, {"command", "update_stream"}, {"stream_id", streamId}, {"updates", updates}},
        transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);

    Lock lock(mutex_);
    const bool took = first && first->status == CommandStatus::Success;
    // Undoes the early port claim when the headset did not take the update. A record that is no
    // longer registered has lost its claim already, so there is nothing to move back for it.
    if (!took && newPort && findLocked(streamId) == record) claims_->movePort(featureName_, streamId, oldPort);
    if (!first) {
        finishLocked(*record, transition, "No response from device");
        return failedResult(transactionId, "No response from device");
    }
    if (!took) {
        // The text is kept in a variable because it goes both into the transition, where it is
        // copied, and into the result.
        std::string error = first->error_message ? headsetText(*first->error_message) : "Failed to update stream";
        finishLocked(*record, transition, error);
        return failedResult(transactionId, std::move(error));
    }
    finishLocked(*record, transition, std::nullopt);
    // The stream can have been cleared while the headset answered. The changes are then not
    // stored, and the headset's success is reported as a failure.
    if (findLocked(streamId) != record) {
        return failedResult(transactionId, "Stream " + std::to_string(streamId) + " was removed during the update");
    }
    // Stored only once the headset took it; the destination is where the receiver reads it. The
    // stream keeps its source.
    for (auto& [key, value] : changes) {
        // Host and port belong to the destination and the rest to the configuration, the same
        // split that toldConfig joins again.
        if (key == "port") {
            record->destination.port = value.get<std::uint16_t>();
        } else if (key == "host") {
            record->destination.host = value.get<std::string>();
        } else {
            record->config[key] = std::move(value);
        }
    }
    return streamSuccess(transactionId, streamId, first->message);
}

// Withdraws the client from the stream and sends the command only when no adder or starter is
// left. The client's entries are erased before the command is sent and are not put back if it
// fails.
Result StreamFeature::handleRemoveStream(const StringMap& parameters, const std::string& transactionId,
                                         const std::string& clientId) {
    const auto requested = requestedStream(parameters, "remove", "remove_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);

    RecordPtr record;
    std::shared_ptr<Transition> transition;
    {
        Lock lock(mutex_);
        // Remembers over all rounds whether the client had a part in the stream: the first round
        // erases its entries, so a round after a wait would otherwise find none and report that
        // there was nothing to drop.
        bool held = false;
        for (;;) {
            record = findLocked(streamId);
            if (!record) return failedResult(transactionId, "Stream " + std::to_string(streamId) + " does not exist");
            // The erase stands left of the || so that it runs even when held is already true.
            held = record->adders.erase(clientId) > 0 || held;
            held = record->starters.erase(clientId) > 0 || held;
            if (!record->adders.empty() || !record->starters.empty()) {
                logger::debug("StreamFeature::handleRemoveStream - Stream {} (source {}) client {} removed, {} "
                              "add-clients + {} start-clients remaining. Keeping registry.",
                              streamId, record->sourceId, clientLogKey(clientId), record->adders.size(),
                              record->starters.size());
                // One client can be both adder and starter. The larger of the two counts is
                // reported, since the sum would count such a client twice.
                const std::size_t count = std::max(record->adders.size(), record->starters.size());
                if (!held) {
                    return sharedResult(transactionId,
                                        "Nothing to drop: this client had not added or started stream " +
                                            std::to_string(streamId) + "; it stays registered for other clients",
                                        count);
                }
                return sharedResult(transactionId, "Registration reference dropped, keeping entry for other clients",
                                    count);
            }
            // After a wait the loop starts over, because another client may have joined meanwhile,
            // and then the stream has to stay.
            if (!record->transition) break;
            if (!awaitLocked(lock, *record, "handleRemoveStream")) {
                return failedResult(transactionId, "Stream " + std::to_string(streamId) + " is busy; try again");
            }
        }
        logger::debug("StreamFeature::handleRemoveStream - Last client removed for stream {} (source {}). Removing "
                      "from hardware.",
                      streamId, record->sourceId);
        // A running stream does not stop the removal; it is only noted in the log, and no stop
        // command is sent first.
        if (record->state == State::Running) {
            logger::warn("StreamFeature::handleRemoveStream - Stream is running but forced removal requested for "
                         "source_id {}",
                         record->sourceId);
        }
        // Marks the record before the lock is let go, so updates and other removals wait for the
        // outcome instead of sending their own command.
        transition = beginLocked(*record, "remove_stream");
    }

    const DeviceCommandResponse response = sendStreamCommand("remove_stream", streamId, transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);
    Lock lock(mutex_);
    // The record stays registered, now without adders or starters. A later remove_stream, from
    // whichever client, therefore passes the check above and tries again.
    if (!first) {
        finishLocked(*record, transition, "No response from device");
        return failedResult(transactionId, "No response from device");
    }
    if (first->status == CommandStatus::Success) {
        finishLocked(*record, transition, std::nullopt);
        // Erasing also releases the id and the port, so it happens only after the headset has
        // given up the stream.
        eraseLocked(record);
        logger::debug("StreamFeature::handleRemoveStream - Stream {} (source {}) fully removed (last client gone)",
                      streamId, record->sourceId);
        return streamSuccess(transactionId, streamId, first->message);
    }
    // The headset does not know the stream, so the wanted state is already reached. Treating this
    // as a failure would keep the record and its port taken for a stream that is not there.
    if (notFoundOnDevice(*first, streamId)) {
        logger::warn("StreamFeature::handleRemoveStream - Stream {} not found on device (error 0x02). Clearing local "
                     "state.",
                     streamId);
        finishLocked(*record, transition, std::nullopt);
        eraseLocked(record);
        return streamSuccess(transactionId, streamId, std::string("Stream removed (was not found on device)"));
    }
    // Any other refusal keeps the record and its claim, since the headset may still hold the
    // stream.
    std::string error = first->error_message ? headsetText(*first->error_message) : "Failed to remove stream";
    finishLocked(*record, transition, error);
    return failedResult(transactionId, std::move(error));
}

// Builds a batch of one command from its JSON description and runs it through the executor.
// Exceptions pass through; sendGuarded wraps this for the handlers in this file. The caller must
// not hold mutex_, or every other request would stand still until the headset answers.
DeviceCommandResponse StreamFeature::sendCommunicationCommand(const std::string& command, const json& description,
                                                              const std::string& transactionId) {
    logger::debug("StreamFeature::sendCommunicationCommand - Starting: command={}, transactionId={}, streamType={}",
                  command, transactionId, featureName_);
    CommunicationCommandItem item;
    item.cmd_id = static_cast<std::uint16_t>(description.value("cmd_id", std::uint64_t{1}));
    item.command = command;
    // Each part is copied only if the description has it: an add brings "stream", an update
    // "stream_id" and "updates", a removal just "stream_id".
    if (const auto it = description.find("stream_id"); it != description.end()) {
        item.stream_id = it->get<std::uint32_t>();
    }
    if (const auto it = description.find("stream"); it != description.end()) item.stream = streamConfigFrom(*it);
    // An update without changes has a null here. Walking over null gives no entries, so the
    // command carries an empty map, not a missing one.
    if (const auto it = description.find("updates"); it != description.end()) {
        std::unordered_map<std::string, std::string> updates;
        // A text goes as itself ("9001", not the JSON text "\"9001\""), so the headset reads the value.
        for (const auto& [key, value] : it->items()) {
            // A number is written as its JSON text, so 1024 becomes "1024".
            updates[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
        item.updates = std::move(updates);
    }
    DeviceCommandRequest request;
    request.batch_id = 1;
    request.command_type = CommandType::Communication;
    request.communication_commands = std::vector<CommunicationCommandItem>{item};
    logger::debug("StreamFeature::sendCommunicationCommand - Built command request: command={}, cmdId={}, "
                  "batchId={}, transactionId={}",
                  command, item.cmd_id, request.batch_id, transactionId);

    // A missing executor is answered with a failure response instead of an exception, so callers
    // read it like a refusal by the headset.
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

// The handlers claim ports and mark records as busy before they send, so an exception at this
// point would skip their undo and leave the stream blocked. Each handler can count on getting a
// response.
DeviceCommandResponse StreamFeature::sendGuarded(const char* command, const json& description,
                                                 const std::string& transactionId) {
    try {
        return sendCommunicationCommand(command, description, transactionId);
    } catch (const std::exception& e) {
        // A transport that gives up counts as the headset's refusal, so every caller's undo runs.
        logger::warn("StreamFeature::sendCommunicationCommand - {} failed: {}", command, e.what());
        // The id is read with the same default of 1 as in the command itself, so the failure
        // answers the command that was tried.
        return communicationFailure(static_cast<std::uint16_t>(description.value("cmd_id", std::uint64_t{1})),
                                    command, e.what());
    }
}

// For commands that need nothing but the stream id.
DeviceCommandResponse StreamFeature::sendStreamCommand(const char* command, std::uint32_t streamId,
                                                       const std::string& transactionId) {
    return sendGuarded(command, {{"cmd_id", 1}, {"command", command}, {"stream_id", streamId}}, transactionId);
}

// Returns a copy made under the lock, so the caller may keep it, but later updates do not show in
// it. A stream whose add is still with the headset is found as well.
std::optional<json> StreamFeature::getStreamConfig(std::uint32_t streamId) const {
    std::lock_guard lock(mutex_);
    const RecordPtr record = findLocked(streamId);
    if (!record) return std::nullopt;
    return toldConfig(record->config, record->destination);
}

std::optional<json> StreamFeature::getStreamConfigBySourceId(const std::string& sourceId) const {
    std::lock_guard lock(mutex_);
    const RecordPtr record = findSourceLocked(sourceId);
    if (!record) return std::nullopt;
    return toldConfig(record->config, record->destination);
}

// Gives a receiver the configuration together with a hold. While a hold exists, handleUpdateStream
// refuses changes to port, host and protocol, so the receiver can go on listening where the
// configuration says.
std::optional<StreamFeature::ReceiverConfig> StreamFeature::holdDestination(std::uint32_t streamId) {
    Lock lock(mutex_);
    for (;;) {
        const RecordPtr record = findLocked(streamId);
        if (!record) return std::nullopt;
        // An update with the headset may move the destination: the receiver waits for where it lands.
        if (record->transition && std::string_view(record->transition->command) == "update_stream") {
            // A wait that runs out gives the same empty answer as an unknown stream, so the caller
            // cannot tell the two apart.
            if (!awaitLocked(lock, *record, "holdDestination")) return std::nullopt;
            continue;
        }
        // Counting and reading the configuration happen under one lock, so no update can move the
        // destination between the two.
        ++record->destinationHolds;
        // The hold must not keep a removed stream's record alive. Once the record is gone, giving
        // up the hold changes nothing.
        const std::weak_ptr<Record> held = record;
        // The pointer is null because the hold carries no object; its purpose is the function that
        // runs when it is given up. That function locks mutex_ and uses this feature, so a hold
        // must not be dropped by a thread that has mutex_ locked, nor outlive the feature.
        DestinationHold hold(static_cast<void*>(nullptr), [this, held](void*) {
            std::lock_guard release(mutex_);
            if (const RecordPtr r = held.lock(); r && r->destinationHolds > 0) --r->destinationHolds;
        });
        return ReceiverConfig{toldConfig(record->config, record->destination), std::move(hold)};
    }
}

// A stream that is being stopped still counts as running, because its stop is not finished. An
// unknown source gives false.
bool StreamFeature::isStreamRunning(const std::string& sourceId) const {
    std::lock_guard lock(mutex_);
    const RecordPtr record = findSourceLocked(sourceId);
    return record && (record->state == State::Running || record->state == State::Stopping);
}

// Forgets the streams of this feature without telling the headset, and gives back their ids and
// ports.
void StreamFeature::clearRegistries() {
    logger::debug("StreamFeature::clearRegistries - Clearing all stream registries and states for {}", featureName_);
    std::lock_guard lock(mutex_);
    // A handler still waiting for the headset keeps its own pointer to the record. It later sees
    // that the record is no longer the registered one and reports that instead of a success.
    streams_.clear();
    claims_->releaseAll(featureName_);
    // This wakes the waiters, but one waiting for a command goes back to sleep until that
    // command's handler marks it done or the time runs out.
    changed_.notify_all();
}

}  // namespace wek::device::stubs::kadrel::features

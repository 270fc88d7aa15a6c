// start_stream, stop_stream and the clean-up of a client that went away: the headset's stream
// runs while at least one client holds a start reference, and after a failed start or stop the
// headset is left as the reply says.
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
using wek::utils::clientLogKey;
using Result = IDeviceStub::OperationResult;

namespace {

// A single result takes precedence over the list, and null means the answer held neither. The
// pointer refers into response and must not outlive it.
const TamrikCommandResult* firstRegisterResult(const DeviceCommandResponse& response) {
    if (response.result) return &*response.result;
    if (response.results && !response.results->empty()) return &response.results->front();
    return nullptr;
}

// Accepts null, so the outcome of firstCommunicationResult can be passed in unchecked; no answer
// counts as no success.
bool succeeded(const CommunicationCommandResult* result) {
    return result && result->status == CommandStatus::Success;
}

}  // namespace

// Writes the register and sorts the answer into three outcomes: confirmed, refused (neither flag
// set) and unknown, where the write may have taken effect. Callers need the difference, because
// only an unknown write has to be undone. The executor is dereferenced here, so callers check it
// first, and they call without holding mutex_ because the answer is waited for.
StreamFeature::WriteOutcome StreamFeature::writeAcquisition(bool on, const char* handler) {
    DeviceCommandRequest request;
    request.batch_id = 1;
    request.command_type = CommandType::Tamrik;
    // The whole features register: bit 0 switches acquisition, the automatic controls go off.
    request.command = TamrikCommand{1, Operation::Write, RegisterType::Features, 0, std::string(on ? "0x1" : "0x0")};
    const char* verb = on ? "enable" : "disable";
    const std::string failed = std::string("Failed to ") + verb + " acquisition: ";
    WriteOutcome outcome;
    try {
        const DeviceCommandResponse response = (*commandExecutor_)(request);
        const TamrikCommandResult* first = firstRegisterResult(response);
        if (!first) {
            // An answer without a result proves nothing about the register, so it is treated like
            // a timeout and not like a refusal.
            outcome.unknown = true;
            outcome.error = failed + "No response from device";
            return outcome;
        }
        if (first->status == CommandStatus::Success) {
            logger::debug("StreamFeature::{} - Acquisition {}d successfully", handler, verb);
            outcome.confirmed = true;
            return outcome;
        }
        // The headset's own text is clipped before it reaches both the log and the reply. Neither
        // flag is set on this path, which tells the caller that the register was refused, not left
        // in doubt.
        const std::string why = headsetText(first->error_message.value_or("Unknown error"));
        logger::warn("StreamFeature::{} - Failed to {} acquisition: {}", handler, verb, why);
        outcome.error = failed + why;
        return outcome;
    } catch (const std::exception& e) {
        // Timed out (or not sent): the write may still reach the headset.
        logger::warn("StreamFeature::{} - Exception {} acquisition: {}", handler, on ? "enabling" : "disabling",
                     e.what());
        outcome.unknown = true;
        outcome.error = failed + e.what();
        return outcome;
    }
}

// Reverses the parts of a failed start that may have reached the headset, and returns true only if
// each needed step was confirmed. The caller turns false into the record's unsure mark, so that a
// later stop is still sent. If stop_stream times out but acquisition is confirmed off, the result
// is false. With neither flag set nothing is sent and the result is true.
bool StreamFeature::undoStart(std::uint32_t streamId, bool streamMayRun, bool acquisitionMayBeOn) {
    if (!streamMayRun && !acquisitionMayBeOn) return true;
    logger::info("StreamFeature::handleStartStream - Start of stream {} failed; putting the headset back{}{}",
                 streamId, streamMayRun ? " (stop_stream)" : "", acquisitionMayBeOn ? " (acquisition off)" : "");
    bool confirmed = true;
    if (streamMayRun) {
        const DeviceCommandResponse response = sendStreamCommand("stop_stream", streamId, "");
        const CommunicationCommandResult* first = firstCommunicationResult(response);
        // A headset that does not know the stream is not running it, so that answer is as good as
        // a confirmed stop.
        confirmed = succeeded(first) || (first && notFoundOnDevice(*first, streamId));
    }
    if (acquisitionMayBeOn && commandExecutor_) {
        // The write stands left of the && so that it is carried out even when the stop was not
        // confirmed; swapped, a failed stop would leave acquisition on.
        confirmed = writeAcquisition(false, "handleStartStream").confirmed && confirmed;
    }
    return confirmed;
}

// Takes a start reference for the client and asks the headset only when the stream is not already
// running or being started. The decision is made under mutex_, the commands are sent without it,
// and the outcome is stored under it again. Meanwhile the open transition makes other commands for
// this stream wait. Each path after beginLocked has to call finishLocked, or those waiters would
// run into their time limit.
Result StreamFeature::handleStartStream(const StringMap& parameters, const std::string& transactionId,
                                        const std::string& clientId) {
    const auto requested = requestedStream(parameters, "start", "start_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);
    const std::string running = getStreamTypeDisplayName(streamType_) + " is already running (reusing)";

    RecordPtr record;
    std::shared_ptr<Transition> transition;
    {
        Lock lock(mutex_);
        for (;;) {
            // Looked up again on each turn, because the record may have been erased or replaced
            // while awaitLocked was waiting.
            record = findLocked(streamId);
            if (!record) {
                return failedResult(transactionId,
                                    "Stream " + std::to_string(streamId) + " does not exist. Add stream first.");
            }
            if (record->state == State::Running) {
                record->starters.insert(clientId);
                logger::debug("StreamFeature::handleStartStream - Stream {} already running, client {} added (total "
                              "clients: {})",
                              record->sourceId, clientLogKey(clientId), record->starters.size());
                return sharedResult(transactionId, running, record->starters.size());
            }
            if (record->state == State::Starting) {
                // The start with the headset decides for this client too.
                record->starters.insert(clientId);
                // A copy of the pointer is kept because the record may have moved on to another
                // command by the time this thread wakes; the error read below is then still that
                // of the start it joined.
                const auto joined = record->transition;
                logger::debug("StreamFeature::handleStartStream - Stream {} is being started, client {} waits for the "
                              "outcome",
                              record->sourceId, clientLogKey(clientId));
                if (!awaitLocked(lock, *record, "handleStartStream")) {
                    // The client is told the start failed, so its reference is withdrawn; left in
                    // place, it would keep the stream running for a client that believes it has
                    // none.
                    record->starters.erase(clientId);
                    return failedResult(transactionId, "The start of the stream did not finish in time");
                }
                // No reference needs dropping here: the thread that ran the start cleared starters
                // under the same lock in which it finished the transition.
                if (joined->error) return failedResult(transactionId, *joined->error);
                return sharedResult(transactionId, running, record->starters.size());
            }
            // A stop, or another command, is with the headset: this start follows what it leaves.
            if (!record->transition) break;
            if (!awaitLocked(lock, *record, "handleStartStream")) {
                return failedResult(transactionId, "Stream " + std::to_string(streamId) + " is busy; try again");
            }
        }
        // State, starters and transition change under one lock, so another thread that sees
        // Starting also finds a transition to wait on.
        record->state = State::Starting;
        record->starters = {clientId};
        transition = beginLocked(*record, "start_stream");
    }

    // No lock is held while the headset is asked: other streams' requests go on meanwhile.
    bool acquisitionMayBeOn = false;
    if (commandExecutor_) {
        logger::info("StreamFeature::handleStartStream - First client for stream {}, enabling acquisition",
                     record->sourceId);
        // Without acquisition the stream would carry nothing: the start fails with the write's error.
        const WriteOutcome on = writeAcquisition(true, "handleStartStream");
        if (!on.confirmed) {
            // Nothing was asked of the stream yet, hence false. A refused write has on.unknown
            // false and sends nothing more; after a timeout the register is written off, in case
            // the first write arrived after all.
            const bool undone = undoStart(streamId, false, on.unknown);
            Lock lock(mutex_);
            record->state = State::Idle;
            record->starters.clear();
            // Doubt from an earlier command is kept: a clean undo of this start does not settle
            // what an older unanswered one left behind. A confirmed start or stop clears it.
            record->unsure = record->unsure || !undone;
            finishLocked(*record, transition, on.error);
            return failedResult(transactionId, on.error);
        }
        // From here on a failure has to switch acquisition off again. Without an executor the flag
        // stays false and undoStart leaves the register alone.
        acquisitionMayBeOn = true;
    }

    const DeviceCommandResponse response = sendStreamCommand("start_stream", streamId, transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);
    if (succeeded(first)) {
        logger::debug("StreamFeature::handleStartStream - Stream {} (source {}) started by client {}", streamId,
                      record->sourceId, clientLogKey(clientId));
        {
            Lock lock(mutex_);
            // starters is left as it is, since it may have gained clients that joined during the
            // start or lost this one. If it became empty, the stop or disconnect that emptied it
            // is waiting for this transition and then stops the stream.
            record->state = State::Running;
            record->unsure = false;
            finishLocked(*record, transition, std::nullopt);
        }
        return streamSuccess(transactionId, streamId, first->message);
    }

    // Three cases in order: no answer at all, the headset's own text clipped to size, and a fixed
    // text when it failed without giving one.
    const std::string error = !first ? std::string("No response from device")
                                     : first->error_message ? headsetText(*first->error_message)
                                                            : std::string("Failed to start stream");
    const bool notFound = first && notFoundOnDevice(*first, streamId);
    // Unanswered, the start may yet be taken (a late confirmation): it is stopped again.
    const bool streamMayRun = !first || unanswered(*first);
    // Done before the lock is taken and while the transition is still open, so no other command
    // for this stream can slip between the failed start and its undoing.
    const bool undone = undoStart(streamId, streamMayRun && !notFound, acquisitionMayBeOn);
    Lock lock(mutex_);
    record->state = State::Idle;
    record->starters.clear();
    record->unsure = record->unsure || !undone;
    finishLocked(*record, transition, error);
    if (notFound) {
        logger::warn("StreamFeature::handleStartStream - Stream {} not found on device (error 0x02). Clearing local "
                     "state.",
                     streamId);
        // A stop that was waiting for this start loops, finds no record and replies that the
        // stream does not exist. A new start needs the stream to be added again.
        eraseLocked(record);
    }
    return failedResult(transactionId, error);
}

// Carries out a stop that the caller has already opened: the record must be in Stopping with this
// transition, and mutex_ must be free, because it is locked here for each outcome. Every return
// finishes the transition. unconfirmed is the state the record goes back to when the headset did
// not confirm anything.
Result StreamFeature::stopOnHeadset(const RecordPtr& record, const std::shared_ptr<Transition>& transition,
                                    bool writeAcquisitionOff, State unconfirmed, const std::string& transactionId) {
    const std::uint32_t streamId = record->streamId;
    bool acquisitionOff = false;
    // If the acquisition write is refused while the stream was Running, it goes back to Running.
    // If that write succeeded and stop_stream then timed out, it becomes Idle with unsure set.
    const auto fail = [&](std::string error) {
        Lock lock(mutex_);
        // With acquisition off the stream carries nothing, whatever the headset did with the
        // stop: it is idle but unsure, so a start switches acquisition on again and a stop still asks.
        record->state = acquisitionOff ? State::Idle : unconfirmed;
        if (acquisitionOff) record->unsure = true;
        finishLocked(*record, transition, error);
        return failedResult(transactionId, std::move(error));
    };
    if (writeAcquisitionOff && commandExecutor_) {
        logger::info("StreamFeature::handleStopStream - Last client for stream {} removed, disabling acquisition",
                     record->sourceId);
        // The stream stays marked running, so that another stop tries the write again.
        const WriteOutcome off = writeAcquisition(false, "handleStopStream");
        // Returns before stop_stream is sent, so the stream itself has not been touched when the
        // write fails.
        if (!off.confirmed) return fail(off.error);
        acquisitionOff = true;
    }

    const DeviceCommandResponse response = sendStreamCommand("stop_stream", streamId, transactionId);
    const CommunicationCommandResult* first = firstCommunicationResult(response);
    if (!first) return fail("No response from device");
    if (first->status != CommandStatus::Success) {
        // Not found means there is nothing left to stop, so it is reported as success below and
        // the local record is dropped; any other failure keeps the record.
        if (!notFoundOnDevice(*first, streamId)) {
            return fail(first->error_message ? headsetText(*first->error_message) : "Failed to stop stream");
        }
        logger::warn("StreamFeature::handleStopStream - Stream {} not found on device (error 0x02). Clearing local "
                     "state.",
                     streamId);
        {
            Lock lock(mutex_);
            record->state = State::Idle;
            finishLocked(*record, transition, std::nullopt);
            eraseLocked(record);
        }
        return streamSuccess(transactionId, streamId, std::string("Stream stopped (was not found on device)"));
    }
    {
        Lock lock(mutex_);
        record->state = State::Idle;
        record->unsure = false;
        finishLocked(*record, transition, std::nullopt);
    }
    return streamSuccess(transactionId, streamId, first->message);
}

// Drops the client's start reference first and talks to the headset only when no reference is
// left. Waiting for another command sends it round the loop again, because a new client may have
// started the stream in the meantime. The last step hands over to stopOnHeadset with mutex_
// released.
Result StreamFeature::handleStopStream(const StringMap& parameters, const std::string& transactionId,
                                       const std::string& clientId) {
    const auto requested = requestedStream(parameters, "stop", "stop_stream", transactionId);
    if (const Result* refusal = std::get_if<Result>(&requested)) return *refusal;
    const std::uint32_t streamId = std::get<std::uint32_t>(requested);

    RecordPtr record;
    std::shared_ptr<Transition> transition;
    State unconfirmed = State::Running;
    {
        Lock lock(mutex_);
        bool logged = false;
        bool held = false;
        for (;;) {
            record = findLocked(streamId);
            if (!record) return failedResult(transactionId, "Stream " + std::to_string(streamId) + " does not exist");
            const std::size_t before = record->starters.size();
            // held remembers a reference dropped on an earlier turn. If client A stops during its
            // own start and B joins while A waits, the second turn erases nothing for A, yet A
            // must still be told that its reference was dropped. erase comes first in the
            // expression so that it runs on each turn.
            held = record->starters.erase(clientId) > 0 || held;
            if (!logged) {
                logger::debug("StreamFeature::handleStopStream - Stream {} (source {}) client {} erased. startClients: "
                             "{} -> {}, addClients: {}",
                             streamId, record->sourceId, clientLogKey(clientId), before, record->starters.size(),
                             record->adders.size());
                logged = true;
            }
            if (!record->starters.empty()) {
                logger::debug("StreamFeature::handleStopStream - Stream {} (source {}) client {} removed, {} clients "
                              "remaining. Stream stays ACTIVE.",
                              streamId, record->sourceId, clientLogKey(clientId), record->starters.size());
                if (!held) {
                    return sharedResult(transactionId,
                                        "Nothing to drop: this client had not started stream " +
                                            std::to_string(streamId) + "; it stays active for other clients",
                                        record->starters.size());
                }
                return sharedResult(transactionId, "Reference dropped, stream still active for other clients",
                                    record->starters.size());
            }
            // A start or another stop with the headset: this stop follows what it leaves.
            if (!record->transition) break;
            if (!awaitLocked(lock, *record, "handleStopStream")) {
                return failedResult(transactionId, "Stream " + std::to_string(streamId) + " is busy; try again");
            }
        }
        logger::debug("StreamFeature::handleStopStream - Last client for {} (source {}) dropped. Stopping device "
                      "stream.",
                      streamId, record->sourceId);
        // An idle stream whose last command went unanswered may be running on the headset: the
        // stop is sent all the same.
        if (record->state != State::Running && !record->unsure) {
            Result r = succeededResult(transactionId);
            r.data["message"] = "Stream was not running";
            return r;
        }
        // Either Running or an unsure Idle; it is saved before being overwritten so that a failed
        // stop can restore it.
        unconfirmed = record->state;
        record->state = State::Stopping;
        transition = beginLocked(*record, "stop_stream");
    }
    return stopOnHeadset(record, transition, true, unconfirmed, transactionId);
}

// Works in two passes. The first drops the client's references in all streams under one lock and
// notes which streams may need a stop or a removal. The second sends the commands stream by
// stream, with the lock released while the headset is asked. The notes can be out of date by then,
// so each step checks the record again before it acts.
void StreamFeature::onClientDisconnected(const std::string& clientId) {
    logger::debug("StreamFeature::onClientDisconnected - Cleaning up client {} for stream type {}",
                  clientLogKey(clientId), featureName_);
    struct CleanupAction {
        // Shares ownership, so the record stays valid even if another thread erases it from
        // streams_ between the passes.
        RecordPtr record;
        bool stop = false;
        bool remove = false;
    };
    std::vector<CleanupAction> actions;
    {
        Lock lock(mutex_);
        for (auto& [id, record] : streams_) {
            const bool wasStarter = record->starters.erase(clientId) > 0;
            record->adders.erase(clientId);
            // A stop is planned only where this client's departure emptied starters; a stream that
            // had none before is not stopped on its account.
            const bool stop = wasStarter && record->starters.empty();
            // A record whose adding is set is left alone even when it has no clients.
            const bool remove = record->adders.empty() && record->starters.empty() && !record->adding;
            if (stop || remove) actions.push_back({record, stop, remove});
        }
    }

    for (const CleanupAction& action : actions) {
        const RecordPtr& record = action.record;
        if (action.stop) {
            std::shared_ptr<Transition> transition;
            {
                Lock lock(mutex_);
                // Another command with the headset first; then the state it left decides.
                while (record->transition && awaitLocked(lock, *record, "onClientDisconnected")) {
                }
                // The pointer comparison catches an id that was erased and registered anew: the
                // new record belongs to other clients. If the wait above gave up, the transition
                // is still set and the step is skipped.
                if (findLocked(record->streamId) == record && !record->transition && record->starters.empty() &&
                    record->state == State::Running) {
                    record->state = State::Stopping;
                    transition = beginLocked(*record, "stop_stream");
                }
            }
            if (transition) {
                logger::info("StreamFeature::onClientDisconnected - Stopping stream {} (source {}) — last start "
                             "client gone",
                             record->streamId, record->sourceId);
                // With false the acquisition register is not written, so a stop that fails puts
                // the record back to Running. The transaction id is empty because no request is
                // waiting for the reply.
                stopOnHeadset(record, transition, false, State::Running, "");
            }
        }
        if (action.remove) {
            std::shared_ptr<Transition> transition;
            {
                Lock lock(mutex_);
                while (record->transition && awaitLocked(lock, *record, "onClientDisconnected")) {
                }
                // Checked after the stop above, since a client may have added or started the
                // stream in the meantime; either reference keeps it registered.
                if (findLocked(record->streamId) == record && !record->transition && record->adders.empty() &&
                    record->starters.empty()) {
                    transition = beginLocked(*record, "remove_stream");
                }
            }
            if (!transition) continue;
            logger::info("StreamFeature::onClientDisconnected - Removing stream {} (source {}) — last add client gone",
                         record->streamId, record->sourceId);
            // The answer is not examined: the local record is erased whatever the headset replies.
            // The open transition holds back starts and stops of this stream until then.
            sendStreamCommand("remove_stream", record->streamId, "");
            Lock lock(mutex_);
            finishLocked(*record, transition, std::nullopt);
            eraseLocked(record);
        }
    }
}

}  // namespace wek::device::stubs::kadrel::features

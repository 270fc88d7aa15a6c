// The streams after the headset connection came back by itself: put back on a headset that
// lost them, or forgotten when it does not take them back.
#include <string>
#include <vector>

#include "core/device/streaming/stream_feature.hpp"
#include "core/device/streaming/stream_results.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using json = nlohmann::json;

namespace {

// Picks the most specific text there is: the headset's error message, then its general message,
// then the caller's fallback. Empty texts are passed over, and a null result counts as no
// response.
std::string failureText(const CommunicationCommandResult* result, const char* fallback) {
    if (!result) return "No response from device";
    if (result->error_message && !result->error_message->empty()) return headsetText(*result->error_message);
    if (result->message && !result->message->empty()) return headsetText(*result->message);
    return fallback;
}

}  // namespace

// Each stream is offered to the headset again with add_stream. Success means the headset had lost
// it, and it is started again if it was running; an id already assigned means the headset kept it;
// any other answer ends the stream and adds it to the returned list.
std::vector<StreamFeature::EndedStream> StreamFeature::restoreAfterReconnection(
    const std::function<bool()>& cancelled) {
    std::vector<RecordPtr> records;
    {
        Lock lock(mutex_);
        // The shared pointers are copied so that the mutex is free while commands are sent. A
        // record can therefore leave streams_ during the loop, which is why it is looked up again
        // under each later lock.
        for (const auto& [id, record] : streams_) records.push_back(record);
    }
    std::vector<EndedStream> ended;
    for (const RecordPtr& record : records) {
        // Cancelling takes effect between streams. One already begun is carried through, and the
        // remaining ones are left as they are.
        if (cancelled && cancelled()) break;
        std::shared_ptr<Transition> transition;
        bool wasRunning = false;
        json config;
        {
            Lock lock(mutex_);
            // A command with the headset first: the state it leaves decides.
            while (record->transition && awaitLocked(lock, *record, "restoreAfterReconnection")) {
            }
            // An add still with the headset went out on the new connection and decides by itself.
            if (findLocked(record->streamId) != record || record->transition || record->adding) continue;
            // State and configuration are read under the same lock that begins the transition, so
            // both belong to the same moment. Both outcomes below close the transition with
            // finishLocked.
            wasRunning = record->state == State::Running;
            config = toldConfig(record->config, record->destination);
            transition = beginLocked(*record, "add_stream");
        }
        const std::uint32_t streamId = record->streamId;

        std::optional<std::string> failure;
        bool added = false;
        const DeviceCommandResponse response =
            sendGuarded("add_stream", {{"cmd_id", 1}, {"command", "add_stream"}, {"stream", config}}, "");
        const CommunicationCommandResult* first = firstCommunicationResult(response);
        if (first && first->status == CommandStatus::Success) {
            added = true;
        } else if (!(first && first->status_code && *first->status_code == kStreamIdAlreadyAssigned)) {
            // The id already being assigned is not a failure: added stays false, so nothing is
            // started and the record is kept.
            failure = "add_stream failed: " + failureText(first, "Failed to add stream");
        }
        bool started = false;
        // A stream that was idle before is only added, not started.
        if (added && wasRunning) {
            if (commandExecutor_) {
                // Acquisition is switched on before start_stream, and without confirmation the
                // start is not sent. With no command executor this step is left out.
                const WriteOutcome on = writeAcquisition(true, "restoreAfterReconnection");
                if (!on.confirmed) failure = on.error;
            }
            if (!failure) {
                const CommunicationCommandResult* start =
                    firstCommunicationResult(sendStreamCommand("start_stream", streamId, ""));
                if (start && start->status == CommandStatus::Success) {
                    started = true;
                } else {
                    failure = "start_stream failed: " + failureText(start, "Failed to start stream");
                }
            }
            // Nothing half made stays on the headset.
            if (failure) sendStreamCommand("remove_stream", streamId, "");
        }

        Lock lock(mutex_);
        if (failure) {
            record->state = State::Idle;
            finishLocked(*record, transition, failure);
            // Pointers are compared, not just ids. If the record was removed or another took its
            // id while the lock was free, nothing is erased or reported here.
            if (findLocked(streamId) != record) continue;
            eraseLocked(record);
            logger::warn("StreamFeature::restoreAfterReconnection - Stream {} (source {}) ended: the headset "
                         "connection came back, but {}",
                         streamId, record->sourceId, *failure);
            ended.push_back({streamId, record->sourceId,
                             "the headset connection came back, but the headset did not take the stream back (" +
                                 *failure + ")"});
            continue;
        }
        finishLocked(*record, transition, std::nullopt);
        if (added) {
            logger::info("StreamFeature::restoreAfterReconnection - Stream {} (source {}) put back on the headset "
                         "after a reconnection (added{})",
                         streamId, record->sourceId, started ? ", acquisition on, started" : "");
        } else {
            logger::debug("StreamFeature::restoreAfterReconnection - Stream {} (source {}) kept by the headset",
                          streamId, record->sourceId);
        }
    }
    // After a cancellation this holds only the streams that ended before it.
    return ended;
}

std::vector<std::uint32_t> StreamFeature::startedStreams() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, record] : streams_) {
        // An unsure record is listed even when its state is Idle. The ids are a snapshot and can
        // be out of date once the lock is released.
        if (record->state != State::Idle || record->unsure) ids.push_back(id);
    }
    return ids;
}

}  // namespace wek::device::stubs::kadrel::features

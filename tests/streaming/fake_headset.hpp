/*
 * Answers device commands from memory, so streaming code can be tested without hardware. A request
 * is first recorded, then offered to the hook, and only without an answer from there is it applied
 * to the stored streams. One mutex guards the streams, the record and the hook while requests are
 * handled, so calls may come from several threads. Tests read the record back through commands()
 * and lastItem(), and forget() clears it between steps.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/device/tamrik_commands.hpp"

namespace wek::device::stubs::kadrel::streamtest {

// A headset behind the CommandExecutor interface that keeps streams as the real one does:
// ALREADY_ASSIGNED (status_code -2) for a known id, "0x02" for an unknown one. Every request
// is recorded; a hook may answer (or throw) in its place.
struct FakeHeadset {
    struct Stream {
        StreamConfig config;
        bool running = false;
    };

    std::mutex mutex;
    std::map<std::uint32_t, Stream> streams;
    std::vector<DeviceCommandRequest> sent;
    // Return nullopt to let the headset answer.
    std::function<std::optional<DeviceCommandResponse>(const DeviceCommandRequest&)> hook;

    DeviceCommandResponse operator()(const DeviceCommandRequest& request) {
        // The hook is copied under the lock but called after its release. It may therefore block,
        // throw or call commands() itself; with the lock held, that last call would deadlock, as
        // std::mutex is not recursive.
        std::function<std::optional<DeviceCommandResponse>(const DeviceCommandRequest&)> h;
        {
            std::lock_guard lock(mutex);
            sent.push_back(request);
            h = hook;
        }
        if (h) {
            // An answer from the hook ends the request here: it is recorded, but the stored
            // streams do not change.
            if (auto answer = h(request)) return *answer;
        }
        std::lock_guard lock(mutex);
        DeviceCommandResponse response;
        response.batch_id = request.batch_id;
        response.command_type = request.command_type;
        if (request.command) {
            TamrikCommandResult r;
            r.cmd_id = request.command->cmd_id;
            r.operation = request.command->operation;
            r.type = request.command->type;
            r.status = CommandStatus::Success;
            // A single command always succeeds and echoes the requested value.
            r.response = request.command->requested;
            response.result = r;
            return response;
        }
        // Creates an empty list first, so the response has results even when the request carried
        // no communication commands.
        response.communication_results.emplace();
        for (const auto& item : request.communication_commands.value_or(std::vector<CommunicationCommandItem>{})) {
            // Items are answered in order under one lock, so a later item sees the effect of an
            // earlier one, such as a start right after an add.
            response.communication_results->push_back(answer(item));
        }
        return response;
    }

    // Takes no lock itself; the caller must hold the mutex, as operator() does.
    CommunicationCommandResult answer(const CommunicationCommandItem& item) {
        CommunicationCommandResult r;
        r.cmd_id = item.cmd_id;
        r.command = item.command;
        // A full stream description takes precedence over the bare id; with neither present the id
        // is 0.
        const std::uint32_t id = item.stream ? item.stream->stream_id : item.stream_id.value_or(0);
        r.stream_id = id;
        const auto found = streams.find(id);
        if (item.command == "add_stream") {
            if (found != streams.end()) {
                r.status = CommandStatus::Error;
                r.status_code = -2;
                r.error_message = "STREAM_ID_ALREADY_ASSIGNED";
                return r;
            }
            // Needs item.stream to be set: an add command without a description has no
            // configuration to store.
            streams[id].config = *item.stream;
            r.message = "Stream added";
            return r;
        }
        if (found == streams.end()) {
            r.status = CommandStatus::Error;
            r.error_code = "0x02";
            r.error_message = "stream " + std::to_string(id) + " not found";
            return r;
        }
        // erase invalidates found. The checks below stay valid because they compare the same
        // command with other names and so do not touch it. Any other command for a known stream,
        // such as update_stream, is answered with "done" and changes nothing.
        if (item.command == "remove_stream") streams.erase(found);
        if (item.command == "start_stream") found->second.running = true;
        if (item.command == "stop_stream") found->second.running = false;
        r.message = "done";
        return r;
    }

    // The communication commands sent, by name, in order.
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& r : sent) {
            if (r.communication_commands) {
                for (const auto& c : *r.communication_commands) out.push_back(c.command);
            } else if (r.command) {
                out.push_back("write " + r.command->requested.value_or(""));
            }
        }
        return out;
    }

    // Returns the first item of the latest request that has any. The reference points into the
    // record, so it must not be used after another request or forget().
    const CommunicationCommandItem& lastItem() {
        std::lock_guard lock(mutex);
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->communication_commands && !it->communication_commands->empty()) {
                return it->communication_commands->front();
            }
        }
        throw std::logic_error("no communication command sent");
    }

    // Clears the record only; streams and hook stay as they are.
    void forget() {
        std::lock_guard lock(mutex);
        sent.clear();
    }
};

// Answers of a headset that returns nothing for the named command.
inline std::optional<DeviceCommandResponse> silentFor(const DeviceCommandRequest& request, const std::string& command) {
    // Looks at the first command only and needs a non-empty list, since front() is called without
    // a check. The matching answer has no results at all, which differs from an empty list;
    // nullopt lets the headset reply normally.
    if (request.communication_commands && request.communication_commands->front().command == command) {
        DeviceCommandResponse empty;
        empty.command_type = CommandType::Communication;
        return empty;
    }
    return std::nullopt;
}

}  // namespace wek::device::stubs::kadrel::streamtest

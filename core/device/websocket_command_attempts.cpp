// The public side of the command transport: the firmware-batch cap, sub-batches with
// renumbered wire cmd_ids, and repeated attempts for commands that stayed silent.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/device/i_device_stub.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal::transport {

namespace logger = wek::utils::logger;
using Clock = std::chrono::steady_clock;

namespace {

// 0: not determined yet.
std::atomic<std::uint64_t> g_maxFirmwareBatch{0};

constexpr const char* kNoResultMessage = "Sub-batch returned no result for this cmd_id";
constexpr const char* kNotConnected = "Cannot execute command: device not connected";

// Text for a request refused because the limit is reached. HeadsetPlace throws it and startCommand
// passes it to its callback, so both ways in report the same reason.
std::string busyMessage() {
    return "Device busy: " + std::to_string(WebSocketCommandExecutor::kMaxRequestsWithHeadset) +
           " requests are already waiting for the headset";
}

// Takes one of the executor's places with the headset; false when all are taken.
bool takePlace(std::atomic<std::size_t>& taken) {
    // fetch_add returns the count before the addition, so with a limit of N the callers that see 0
    // to N-1 get in and one that sees N is refused. Counting and testing in one atomic step keeps
    // two callers from both taking the last place.
    if (taken.fetch_add(1) < WebSocketCommandExecutor::kMaxRequestsWithHeadset) return true;
    // A refused caller takes its own addition back, otherwise each refusal would use up a place
    // for good. Until then the counter can stand above the limit for a moment.
    taken.fetch_sub(1);
    return false;
}

// Holds one of the executor's places with the headset for the life of a request.
class HeadsetPlace {
public:
    explicit HeadsetPlace(std::atomic<std::size_t>& taken) : taken_(taken) {
        // When this throws, the object was never constructed and its destructor does not run. That
        // is right, because takePlace has already given the place back and a second subtraction
        // would free someone else's.
        if (!takePlace(taken_)) throw DeviceStubException(busyMessage());
    }
    ~HeadsetPlace() { taken_.fetch_sub(1); }
    HeadsetPlace(const HeadsetPlace&) = delete;
    HeadsetPlace& operator=(const HeadsetPlace&) = delete;

private:
    std::atomic<std::size_t>& taken_;
};

// Reads the cap from the environment and gives the built-in default when the variable is unset,
// empty, not a whole number, out of range or below 1. It never returns 0, which
// getMaxFirmwareBatch relies on because 0 marks the cap as undetermined.
std::uint64_t capFromEnvironment() {
    const std::uint64_t fallback = WebSocketCommandExecutor::DEFAULT_MAX_FIRMWARE_BATCH;
    const char* raw = std::getenv("WEK_MAX_FIRMWARE_BATCH");
    if (raw == nullptr || *raw == '\0') return fallback;
    const std::string text(raw);
    try {
        std::size_t used = 0;
        // stol skips leading blanks and stops at the first character that is not part of the
        // number, leaving its position in used. For "12 " used is 2 and only a blank follows, so
        // 12 is taken; for "7xyz" used is 1 and the x behind it leads to the default.
        const long value = std::stol(text, &used);
        // Taken whole: "7xyz" is no count of commands.
        if (text.find_first_not_of(" \t\n", used) != std::string::npos) throw std::invalid_argument("not a whole number");
        if (value >= 1) return static_cast<std::uint64_t>(value);
        logger::warn("WEK_MAX_FIRMWARE_BATCH={} is < 1; falling back to default {}", text, fallback);
    } catch (const std::exception& e) {  // invalid_argument or out_of_range
        logger::warn("WEK_MAX_FIRMWARE_BATCH={} is unparseable ({}); falling back to default {}", text, e.what(),
                     fallback);
    }
    return fallback;
}

}  // namespace

// The first call settles the cap and later calls just load it, so a change to the environment
// variable after that has no effect.
std::uint64_t WebSocketCommandExecutor::getMaxFirmwareBatch() {
    if (const auto cap = g_maxFirmwareBatch.load(std::memory_order_acquire); cap != 0) return cap;
    std::uint64_t expected = 0;
    // Stores the environment's value only if the cap is still 0. If another thread or
    // setMaxFirmwareBatch got there first, its value stays, and the load below returns that one to
    // everybody.
    g_maxFirmwareBatch.compare_exchange_strong(expected, capFromEnvironment(), std::memory_order_acq_rel);
    const auto cap = g_maxFirmwareBatch.load(std::memory_order_acquire);
    logger::info("WebSocketCommandExecutor: firmware-batch cap initialized to {}", cap);
    return cap;
}

void WebSocketCommandExecutor::setMaxFirmwareBatch(std::uint64_t value) {
    // Zero is the mark for "not determined yet": storing it would make the next
    // getMaxFirmwareBatch read the environment again.
    if (value == 0) {
        logger::warn("setMaxFirmwareBatch({}) rejected — must be ≥ 1; current cap unchanged", value);
        return;
    }
    std::uint64_t previous = g_maxFirmwareBatch.exchange(value, std::memory_order_acq_rel);
    // Nothing had been determined before this call, so the log names the built-in default as the
    // old value; the environment variable is not consulted here, nor later once a cap is stored.
    if (previous == 0) previous = DEFAULT_MAX_FIRMWARE_BATCH;
    logger::info("WebSocketCommandExecutor: firmware-batch cap changed {} → {}", previous, value);
}

DeviceCommandResponse WebSocketCommandExecutor::executeCommand(const DeviceCommandRequest& request) {
    // One register command takes the started path, with this thread waiting for its end.
    if (request.command && !request.commands) return awaitStarted(request);
    // Taken before the checks below, so that a disconnect at any later moment shows up in
    // endedSince(ends), even if the connection is open again by then.
    const std::uint64_t ends = ends_.load();
    if (!clientConnected()) throw DeviceStubException(kNotConnected);
    if (closingConnection()) throw DeviceStubException(kEndedByDisconnect);
    // One place covers the whole request with its repeated attempts and sub-batches, and is given
    // back on return as well as on a throw.
    HeadsetPlace place(withHeadset_);
    // Requests that are not register commands get one try, and its exception goes straight to the
    // caller.
    if (!request.commands) return executeCommandInternal(request, ends);

    const std::vector<TamrikCommand>& all = *request.commands;
    // Silence does not tell whether a command was carried out, so sending it again could do it
    // twice. One motor write in the list therefore limits the whole list to a single attempt.
    const int limit = std::any_of(all.begin(), all.end(), isMotorWrite) ? 1 : kMaxCommandAttempts;

    // Latest result by the caller's cmd_id. Commands that share a cmd_id share one entry, and so
    // one result.
    std::map<std::uint16_t, TamrikCommandResult> merged;
    for (int attempt = 1; attempt <= limit; ++attempt) {
        std::vector<TamrikCommand> toSend;
        if (attempt == 1) {
            toSend = all;
        } else {
            // Picks the commands without a real answer so far. With ids 4, 5 and 6 sent and a
            // time-out placeholder for 5, the second attempt carries just 5, and its result then
            // replaces the placeholder.
            for (const auto& c : all) {
                auto it = merged.find(c.cmd_id);
                if (it == merged.end() || isTimeoutPlaceholder(it->second)) toSend.push_back(c);
            }
        }
        if (toSend.empty()) break;
        if (attempt >= 2) {
            logger::info("executeCommand - retry {}/{}: re-sending {} command(s) that did not respond", attempt,
                         kMaxCommandAttempts, toSend.size());
        }

        DeviceCommandRequest attemptRequest;
        attemptRequest.batch_id = request.batch_id;
        attemptRequest.command_type = request.command_type;
        attemptRequest.commands = std::move(toSend);

        try {
            const DeviceCommandResponse reply = executeCommandInternal(attemptRequest, ends);
            if (reply.results) {
                for (const auto& r : *reply.results) merged[r.cmd_id] = r;
            }
            if (reply.result) merged[reply.result->cmd_id] = *reply.result;
        } catch (const std::exception& e) {
            // Without a connection another attempt cannot help, and a time-out would hide the cause.
            if (endedSince(ends)) throw DeviceStubException(kEndedByDisconnect);
            // Tested after endedSince, because a deliberate disconnect usually leaves the client
            // unconnected too and its own message says more.
            if (!clientConnected()) throw DeviceStubException(kNotConnected);
            logger::warn("executeCommand - attempt {} threw ({}); will retry if attempts remain", attempt, e.what());
        }
    }

    std::vector<TamrikCommandResult> collected;
    // Puts the results in the order of the request, whatever order the replies came in. A command
    // still silent after the last attempt keeps its placeholder; one with no entry at all is left
    // out, so the list can be shorter than the request.
    for (const auto& c : all) {
        if (auto it = merged.find(c.cmd_id); it != merged.end()) collected.push_back(it->second);
    }

    DeviceCommandResponse response;
    response.batch_id = request.batch_id;
    response.command_type = request.command_type;
    response.results = std::move(collected);
    return response;
}

DeviceCommandResponse WebSocketCommandExecutor::awaitStarted(const DeviceCommandRequest& request) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::optional<DeviceCommandResponse> response;
        std::string error;
    };
    // Shared with the callback, which may run on another thread and still be unlocking the mutex
    // while this function returns. The mutex is not held during startCommand, since a refusal
    // calls the callback right inside it.
    const auto outcome = std::make_shared<Outcome>();
    startCommand(request, [outcome](const DeviceCommandResponse* response, const std::string& error) {
        std::lock_guard lock(outcome->mutex);
        // Copied, because the pointer is good only during the call: attemptEnded passes the
        // address of a local variable.
        if (response != nullptr) outcome->response = *response;
        outcome->error = error;
        outcome->done = true;
        outcome->ended.notify_all();
    });
    // Bounded by the started command's own deadlines: each attempt ends by its time-out watch.
    std::unique_lock lock(outcome->mutex);
    // The predicate covers a callback that ran before this wait began, whose notification would
    // otherwise be missed.
    outcome->ended.wait(lock, [&] { return outcome->done; });
    if (!outcome->response) throw DeviceStubException(outcome->error);
    return std::move(*outcome->response);
}

DeviceCommandResponse WebSocketCommandExecutor::executeCommandInternal(const DeviceCommandRequest& request,
                                                                      std::uint64_t ends) {
    if (!clientConnected()) throw DeviceStubException(kNotConnected);
    // Read once per attempt, so a setMaxFirmwareBatch in the middle of a batch cannot shift the
    // sub-batch boundaries.
    const std::uint64_t cap = getMaxFirmwareBatch();
    // Each sub-batch takes its own place in the line: other requests reach the headset in between.
    if (request.commands && request.commands->size() > cap) return executeSubBatches(request, cap, ends);
    if (request.commands) return executeSingleChunk(request, ends);

    std::size_t size = 0;
    if (request.communication_commands) {
        size = request.communication_commands->size();
    } else if (request.command) {
        size = 1;
    }
    if (size > cap) {
        logger::warn("executeCommand - oversized non-tamrik request ({} commands) not chunkable, forwarding as single "
                     "batch",
                     size);
    }
    return executeSingleChunk(request, ends);
}

// Each sub-batch queues anew in the line to the headset.
DeviceCommandResponse WebSocketCommandExecutor::executeSubBatches(const DeviceCommandRequest& request,
                                                                  std::uint64_t cap, std::uint64_t ends) {
    const auto& commands = *request.commands;
    const std::size_t n = commands.size();
    // Division rounded up: 10 commands with a cap of 4 give (10 + 3) / 4 = 3 sub-batches, of 4, 4
    // and 2.
    const std::size_t chunks = (n + cap - 1) / cap;
    logger::debug("executeCommand - splitting {} tamrik commands into {} sub-batch(es) of ≤{} (sequential)", n, chunks,
                 cap);
    const auto start = Clock::now();

    std::vector<TamrikCommandResult> collected;
    collected.reserve(n);
    for (std::size_t k = 1; k <= chunks; ++k) {
        const std::size_t first = (k - 1) * cap;
        // The last sub-batch takes what is left: with 10 commands and a cap of 4, the third starts
        // at index 8 and has min(4, 2) = 2 commands.
        const std::size_t len = std::min<std::size_t>(cap, n - first);

        // Checked before each sub-batch, since the connection may have gone while the previous one
        // was waiting for its replies. Throwing here drops the results collected in this call.
        if (endedSince(ends)) throw DeviceStubException(kEndedByDisconnect);
        if (!clientConnected()) {
            logger::error("executeCommand - ✗ WebSocket disconnected mid-batch at chunk {}/{} after {}ms ({} of {} "
                          "results collected so far)",
                          k, chunks, msSince(start), collected.size(), n);
            throw DeviceStubException("WebSocket disconnected mid-batch at sub-batch " + std::to_string(k) + "/" +
                                      std::to_string(chunks) + " — aborting (" + std::to_string(collected.size()) +
                                      "/" + std::to_string(n) + " results collected)");
        }

        // Wire cmd_ids run 1..len within each frame; callerIds maps them back.
        std::vector<TamrikCommand> chunk(commands.begin() + static_cast<std::ptrdiff_t>(first),
                                         commands.begin() + static_cast<std::ptrdiff_t>(first + len));
        std::vector<std::uint16_t> callerIds;
        callerIds.reserve(len);
        for (std::size_t i = 0; i < len; ++i) {
            // The caller's id must be saved before it is overwritten. Caller ids 40, 41 and 42 go
            // out as 1, 2 and 3, and callerIds[w - 1] leads back from wire id w.
            callerIds.push_back(chunk[i].cmd_id);
            chunk[i].cmd_id = static_cast<std::uint16_t>(i + 1);
        }
        DeviceCommandRequest sub;
        sub.batch_id = request.batch_id;
        sub.command_type = request.command_type;
        sub.commands = std::move(chunk);

        logger::debug("executeCommand - → sub-batch {}/{}: {} command(s) (caller cmdIds [{}..{}], wire cmdIds 1..{})", k,
                     chunks, len, callerIds.front(), callerIds.back(), len);
        const auto chunkStart = Clock::now();
        // Marks where this sub-batch's results begin, so that the padding below does not mistake
        // an equal cmd_id from an earlier sub-batch for an answer.
        const std::size_t chunkBegin = collected.size();

        DeviceCommandResponse reply;
        try {
            reply = executeSingleChunk(sub, ends);
        } catch (const std::exception& e) {
            // Ended by a disconnect: the rest is not sent, and placeholders would hide why.
            if (endedSince(ends)) throw DeviceStubException(kEndedByDisconnect);
            logger::warn("executeCommand - ⚠ sub-batch {}/{} threw after {}ms: {} — synthesizing TIMEOUT placeholders "
                         "for {} cmd_id(s) and continuing",
                         k, chunks, msSince(chunkStart), e.what(), len);
            const std::string message = std::string("Sub-batch failed (") + e.what() + ")";
            for (std::size_t i = 0; i < len; ++i) {
                // Built from the caller's command, not the renumbered copy, so the placeholder
                // carries the id by which executeCommand looks for silent commands to send again.
                collected.push_back(makeTimeoutPlaceholder(commands[first + i], message));
            }
            continue;
        }

        std::vector<TamrikCommandResult> results;
        if (reply.results) {
            results = std::move(*reply.results);
        } else if (reply.result) {
            results.push_back(std::move(*reply.result));
        }
        std::size_t accepted = 0;
        for (auto& r : results) {
            const std::uint16_t w = r.cmd_id;
            // Keeps the index w - 1 within callerIds: 0 would wrap around and anything above len
            // would read past the end.
            if (w == 0 || w > len) {
                logger::warn("executeCommand - sub-batch {}/{} got out-of-range wire cmd_id={} (chunkLen={}); dropping "
                             "(pad path will fill)",
                             k, chunks, w, len);
                continue;
            }
            r.cmd_id = callerIds[w - 1];
            collected.push_back(std::move(r));
            ++accepted;
        }
        logger::debug("executeCommand - ← sub-batch {}/{}: {} result(s) in {}ms (expected {})", k, chunks, accepted,
                     msSince(chunkStart), len);

        // Fills the gaps with placeholders. If caller ids 40, 41 and 42 were sent and wire ids 1
        // and 3 came back, 41 is not found among this sub-batch's results and gets one.
        if (accepted < len) {
            std::size_t padded = 0;
            for (std::size_t i = 0; i < len; ++i) {
                const std::uint16_t id = callerIds[i];
                const bool carried = std::any_of(collected.begin() + static_cast<std::ptrdiff_t>(chunkBegin),
                                                 collected.end(), [id](const auto& r) { return r.cmd_id == id; });
                if (!carried) {
                    collected.push_back(makeTimeoutPlaceholder(commands[first + i], kNoResultMessage));
                    ++padded;
                }
            }
            if (padded > 0) {
                logger::warn("executeCommand - ⚠ sub-batch {}/{} short-replied; synthesized {} TIMEOUT placeholder(s) "
                             "so the merged response stays size-stable",
                             k, chunks, padded);
            }
        }
    }

    DeviceCommandResponse response;
    response.batch_id = request.batch_id;
    response.command_type = request.command_type;
    // Taken before the move below, after which collected can no longer be counted on to hold its
    // elements.
    const std::size_t total = collected.size();
    response.results = std::move(collected);
    logger::debug("executeCommand - ✅ merged {} sub-batch(es) into {} result(s) in {}ms (caller batchId={})", chunks,
                 total, msSince(start), request.batch_id);
    return response;
}

// The attempts of a started command, as executeCommand makes them for one command.
struct WebSocketCommandExecutor::Started {
    TamrikCommand command;
    std::uint16_t batchId = 0;
    CommandType type = CommandType::Tamrik;
    int limit = kMaxCommandAttempts;
    int attempt = 0;
    std::uint64_t ends = 0;  // the executor's clearPendingResponses count when it began
    // The latest result for this command's cmd_id, possibly just a time-out placeholder.
    std::optional<TamrikCommandResult> result;
    StartedDone done;
};

// Starts one register command without waiting for its end, which is reported through done: with a
// response on success, or with null and a reason. A refusal calls done on the caller's own thread
// before this function returns, so the caller must not hold a lock that done needs.
void WebSocketCommandExecutor::startCommand(const DeviceCommandRequest& request, StartedDone done) {
    const std::uint64_t ends = ends_.load();
    if (!request.command || request.commands) {
        done(nullptr, "Failed to execute command: only one register command can be started");
        return;
    }
    if (!clientConnected()) {
        done(nullptr, kNotConnected);
        return;
    }
    if (closingConnection()) {
        done(nullptr, kEndedByDisconnect);
        return;
    }
    // Taken by hand and not with HeadsetPlace, because the place must outlast this function. From
    // here on each ending has to go through finish in attemptEnded, which gives it back; the
    // refusals above hold no place and must not.
    if (!takePlace(withHeadset_)) {
        done(nullptr, busyMessage());
        return;
    }
    auto started = std::make_shared<Started>();
    started->ends = ends;
    started->command = *request.command;
    started->batchId = request.batch_id;
    started->type = request.command_type;
    started->limit = isMotorWrite(started->command) ? 1 : kMaxCommandAttempts;
    started->done = std::move(done);
    startAttempt(started);
}

// Queues the next attempt and returns. attemptEnded receives its outcome and either comes back
// here or ends the command, still on the same place with the headset.
void WebSocketCommandExecutor::startAttempt(const std::shared_ptr<Started>& started) {
    const int attempt = ++started->attempt;
    DeviceCommandRequest attemptRequest;
    attemptRequest.batch_id = started->batchId;
    attemptRequest.command_type = started->type;
    if (attempt == 1) {
        attemptRequest.command = started->command;
    } else {
        logger::info("executeCommand - retry {}/{}: re-sending {} command(s) that did not respond", attempt,
                     kMaxCommandAttempts, 1);
        // A repeat goes out as a list of one where the first attempt used the single-command
        // field, which is why attemptEnded looks for the answer in both results and result.
        attemptRequest.commands = std::vector<TamrikCommand>{started->command};
    }
    // The callback keeps started alive but holds the executor as a plain pointer, so the executor
    // must exist until the callback has run.
    queueStarted(attemptRequest, started->ends, [this, started](const DeviceCommandResponse* reply, const std::string& error) {
        attemptEnded(started, reply, error);
    });
}

void WebSocketCommandExecutor::attemptEnded(const std::shared_ptr<Started>& started,
                                            const DeviceCommandResponse* reply, const std::string& error) {
    // The single way out of a started command, run once. The place is given back before done is
    // called, so done can start another command even when this one held the last place.
    const auto finish = [&](const DeviceCommandResponse* response, const std::string& why) {
        withHeadset_.fetch_sub(1);
        started->done(response, why);
    };
    if (reply != nullptr) {
        if (reply->results) {
            // Results for other cmd_ids are ignored; if several match, the last one counts.
            for (const auto& r : *reply->results)
                if (r.cmd_id == started->command.cmd_id) started->result = r;
        }
        if (reply->result && reply->result->cmd_id == started->command.cmd_id) started->result = *reply->result;
    } else {
        // Without a connection another attempt cannot help, and a time-out would hide the cause.
        if (endedSince(started->ends)) return finish(nullptr, kEndedByDisconnect);
        // closing_ is tested as well, so no new attempt is queued while the executor is closing,
        // even if the client still reports a connection.
        if (!clientConnected() || closing_) return finish(nullptr, kNotConnected);
        logger::warn("executeCommand - attempt {} threw ({}); will retry if attempts remain", started->attempt, error);
    }
    // A time-out placeholder counts as silence, just like a reply without this cmd_id or a failed
    // attempt. A motor write has a limit of 1, so it ends here with "Command timed out after 1
    // attempt(s)".
    const bool answered = started->result && !isTimeoutPlaceholder(*started->result);
    if (!answered && started->attempt < started->limit) return startAttempt(started);
    if (!answered)
        return finish(nullptr, "Command timed out after " + std::to_string(started->limit) + " attempt(s)");
    DeviceCommandResponse response;
    response.batch_id = started->batchId;
    response.command_type = started->type;
    response.result = std::move(*started->result);
    // The response lives on this stack frame, so done must copy whatever it wants to keep.
    finish(&response, std::string());
}

// Runs the blocking executeCommand on a thread of its own, with copies of the request and the
// callback. Nothing joins that thread, so the executor must outlive it. The callback runs on that
// thread and only when there is a response; a failure is logged and the callback is not called.
void WebSocketCommandExecutor::executeCommandAsync(const DeviceCommandRequest& request, ResponseCallback callback) {
    std::thread([this, request, callback = std::move(callback)] {
        try {
            DeviceCommandResponse response = executeCommand(request);
            if (callback) callback(response);
        } catch (const std::exception& e) {
            logger::error("WebSocketCommandExecutor::executeCommandAsync - Error: {}", e.what());
        }
    }).detach();
}

}  // namespace wek::device::stubs::kadrel::internal::transport

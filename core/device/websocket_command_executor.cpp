// One frame out, its reply frames in: wire batch ids, reply matching, accumulation of list
// replies, time-outs and TIMEOUT placeholders.
#include "core/device/websocket_command_executor.hpp"

#include <chrono>
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/device/i_device_stub.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_json_protocol.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal::transport {

namespace logger = wek::utils::logger;
using Clock = std::chrono::steady_clock;

namespace {

// Written into a placeholder by makeTimeoutPlaceholder and compared by isTimeoutPlaceholder, so
// both sides must keep using this one constant.
constexpr const char* kTimeoutCode = "TIMEOUT";
constexpr const char* kBatchWindowMessage = "Command did not respond within batch timeout window";
constexpr long kMotorWriteTimeoutMs = 18000;
constexpr long kBaseTimeoutMs = 2000;
constexpr long kPerCommandTimeoutMs = 400;
constexpr auto kStalledWriteLookMs = std::chrono::milliseconds(100);
// Carries the "Failed to execute command: " prefix in full because a started turn is ended
// directly with this text, while a waiting sender's text gets that prefix in the catch of
// executeSingleChunk.
constexpr const char* kSendFailedMessage = "Failed to execute command: Failed to send command to device";
// A started turn's time runs from its write, which is after now: no earlier than this can it be
// due, so the watch looks again by then at the latest.
constexpr auto kWatchStep = std::chrono::milliseconds(kBaseTimeoutMs);

// Thrown inside executeSingleChunk when clearPendingResponses ends the command.
struct EndedByDisconnect {};

// The wait grows with the batch; a motor write gets a flat, long window because the
// motors answer only once they have moved.
long timeoutMsFor(const DeviceCommandRequest& request) {
    // A list is checked first. Three reads get 2000 + 3 * 400 = 3200 ms; if one of the three were
    // a motor write, the whole batch would get 18000 ms, whatever its size.
    if (request.commands) {
        for (const auto& c : *request.commands) {
            if (isMotorWrite(c)) return kMotorWriteTimeoutMs;
        }
        return kBaseTimeoutMs + kPerCommandTimeoutMs * static_cast<long>(request.commands->size());
    }
    if (request.communication_commands) {
        if (request.command && isMotorWrite(*request.command)) return kMotorWriteTimeoutMs;
        return kBaseTimeoutMs + kPerCommandTimeoutMs * static_cast<long>(request.communication_commands->size());
    }
    if (request.command) return isMotorWrite(*request.command) ? kMotorWriteTimeoutMs : kBaseTimeoutMs + kPerCommandTimeoutMs;
    // A request with no command at all still gets the base window, so the wait is never zero.
    return kBaseTimeoutMs;
}

// A result answers a command sent when it carries that command's cmd_id, register type and
// register id; one with a sent cmd_id but another register answers something else (a stray
// or forged frame under a reused batch id).
bool answersCommand(const std::map<std::uint16_t, TamrikCommand>& sent, const TamrikCommandResult& r) {
    // All three parts must agree: a result with cmd_id 4 for register 7 does not answer a command
    // sent as cmd_id 4 for register 8. An unknown cmd_id gives false as well, so callers that
    // treat the two cases differently look the id up themselves first.
    const auto it = sent.find(r.cmd_id);
    return it != sent.end() && it->second.type == r.type && it->second.id == r.id;
}

// A result answers a stream command when it names the same command and, when it names a
// stream, the same stream ("stream_id" is optional in a result): a stray or forged result of
// another command or stream never answers this one.
bool answersCommand(const std::map<std::uint16_t, CommunicationCommandItem>& sent,
                    const CommunicationCommandResult& r) {
    const auto it = sent.find(r.cmd_id);
    if (it == sent.end() || it->second.command != r.command) return false;
    const CommunicationCommandItem& item = it->second;
    // The item's own stream_id wins; the id inside its stream description is used only when the
    // first is absent.
    const std::optional<std::uint32_t> stream =
        item.stream_id ? item.stream_id : item.stream ? std::optional<std::uint32_t>(item.stream->stream_id) : std::nullopt;
    // A command that names no stream has nothing more to compare, so the command name alone
    // decides, even if the result does carry a stream id.
    if (!stream) return true;
    return !r.stream_id || *r.stream_id == *stream;
}

// One warning for a dropped frame or result, at most once a second, with the count since the last.
template <typename... Args>
void warnDropped(CountedReport& report, fmt::string_view what, const Args&... args) {
    // An empty count means a line was written too recently. Returning here, before any formatting,
    // keeps a flood of dropped frames cheap; the drop is still counted and shows up in the next
    // line's number.
    const auto n = report.count();
    if (!n) return;
    logger::warn("{} ({} dropped since the last line)", fmt::vformat(what, fmt::make_format_args(args...)), *n);
}

}  // namespace

bool isMotorWrite(const TamrikCommand& c) { return c.operation == Operation::Write && c.type == RegisterType::Motor; }

// Steady clock, so a change of the wall clock cannot bend the figure. Part milliseconds are cut
// off: 1.9 ms reads as 1.
long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Copies the command's cmd_id, operation and register, so the caller can pair the placeholder with
// its command just as it would a real result.
TamrikCommandResult makeTimeoutPlaceholder(const TamrikCommand& command, const std::string& message) {
    TamrikCommandResult r;
    r.cmd_id = command.cmd_id;
    r.operation = command.operation;
    r.type = command.type;
    r.id = command.id;
    r.status = CommandStatus::Error;
    r.requested = command.requested;
    r.error_code = kTimeoutCode;
    r.error_message = message;
    return r;
}

CommunicationCommandResult makeTimeoutPlaceholder(const CommunicationCommandItem& item, const std::string& message) {
    CommunicationCommandResult r;
    r.cmd_id = item.cmd_id;
    r.command = item.command;
    r.status = CommandStatus::Error;
    r.stream_id = item.stream_id;
    r.error_code = kTimeoutCode;
    r.error_message = message;
    return r;
}

// Needs both the Error status and the code, so an ordinary device error is not taken for a
// time-out. The test looks at the content alone: a result that arrived over the wire with this
// status and code counts as a placeholder too.
bool isTimeoutPlaceholder(const TamrikCommandResult& result) {
    return result.status == CommandStatus::Error && result.error_code && *result.error_code == kTimeoutCode;
}

bool isTimeoutPlaceholder(const CommunicationCommandResult& result) {
    return result.status == CommandStatus::Error && result.error_code && *result.error_code == kTimeoutCode;
}

// Each turn has its own signal, so waking everybody means going through the line. The caller holds
// tableMutex_, which keeps the line from changing meanwhile.
void WebSocketCommandExecutor::wakeAllLocked() {
    for (const auto& turn : line_) turn->signal.notify_all();
}

// Sends the frame of the turn at the front, unless that one is already queued, so one frame at a
// time is out and the rest wait behind it. Called with the lock held and returns with it held, but
// lets it go while encoding, while queuing and while continuations run: iterators into the line
// and anything read from the tables before the call must be looked up again afterwards.
void WebSocketCommandExecutor::sendFront(std::unique_lock<std::mutex>& lock) {
    while (!line_.empty() && !line_.front()->queuedAt) {
        if (line_.front()->ended) {  // its sender is leaving: nothing of it goes out
            line_.pop_front();
            continue;
        }
        // May replace the turns in front with one group turn, so the front is read after this call
        // and not before.
        groupReadsLocked();
        // A counted reference, because the turn can be answered or ended and leave the line while
        // the lock is released below.
        const std::shared_ptr<Turn> turn = line_.front();
        // Set before the lock is released: the loop condition looks at queuedAt, so another thread
        // entering sendFront meanwhile finds this frame taken and does not send it twice.
        turn->queuedAt = Clock::now();  // taken: nobody else sends it or reads its text
        if (turn->started()) {
            // Its batch id and tables come as it goes out (a waiting sender sets up its own), so
            // a read that goes in a group never has any.
            turn->batchId = getNextBatchId();
            turn->wire.batch_id = turn->batchId;
            // The tables are filled before the frame is handed over, since the reply may come in
            // on another thread before queueSend has even returned.
            enterBatchLocked(turn->wire);
        }
        // The client's callback holds the turn weakly, so a write report that comes after the turn
        // is gone finds nothing to update. The WriteWatch is held strongly, because its mutex and
        // executor pointer must outlive the turn for that check.
        const std::weak_ptr<Turn> weak = turn;
        const std::shared_ptr<WriteWatch> watch = turn->watch;
        lock.unlock();
        // A started turn is encoded only now, so a read sent as part of a group is encoded once.
        std::string encodeError;
        // Only a started turn can arrive here without text; a waiting sender has encoded its own
        // frame before joining the line. Encoding happens without the lock so that replies can be
        // handled meanwhile.
        if (turn->text.empty()) {
            try {
                turn->text = kadrel::deviceRequestToWebSocketJson(turn->wire);
            } catch (const std::exception& e) {
                encodeError = std::string("Failed to execute command: ") + e.what();
            }
        }
        std::shared_ptr<QueuedFrame> frame;
        if (encodeError.empty()) {
            frame = client_->queueSend(
                turn->text,
                [weak, watch](bool written) {
                    // Held for the whole report. Clearing the executor pointer takes the same
                    // mutex, so whoever clears it waits for a running report to end, and later
                    // ones stop at the null check. The order is this mutex first, then tableMutex_
                    // inside frameOutcome; taking them the other way round could deadlock.
                    std::lock_guard watchLock(watch->mutex);
                    if (watch->executor == nullptr) return;
                    if (const auto t = weak.lock()) watch->executor->frameOutcome(*t, written);
                },
                true);
        }
        lock.lock();
        // Success ends the loop, because the line now waits for this frame's answer. Without a
        // frame the turn is failed and the loop tries the next one, so one bad command does not
        // block those behind it.
        if (frame) {
            turn->frame = std::move(frame);
            break;
        }
        turn->failed = true;
        if (turn->started()) {
            if (!encodeError.empty()) {
                logger::error("WebSocketCommandExecutor::executeCommand - Exception: {}", encodeError);
                // The result of endStarted is not needed here: the loop goes round and looks at
                // the new front anyway.
                endStarted(turn, std::nullopt, encodeError);
                continue;
            }
            logSendFailed(turn->batchId);
            endStarted(turn, std::nullopt, kSendFailedMessage);
            continue;
        }
        turn->signal.notify_all();
        // The lock was released in between, so the turn may have left the line already; popping
        // without this check could remove somebody else's turn.
        if (!line_.empty() && line_.front() == turn) line_.pop_front();
    }
    // Continuations of turns ended above are run last, when the line is in order again, since they
    // may queue new commands themselves.
    runEnded(lock);
}

// Takes a turn out wherever it stands, and does nothing if it has already gone, so it can run on
// every way out of executeSingleChunk. If the turn held the front, the next frame must be sent
// now, or the line would stand still until another sender came along.
void WebSocketCommandExecutor::leaveLine(const std::shared_ptr<Turn>& turn, std::unique_lock<std::mutex>& lock) {
    const auto it = std::find(line_.begin(), line_.end(), turn);
    if (it == line_.end()) return;
    const bool front = it == line_.begin();
    line_.erase(it);
    turn->frame.reset();
    if (front) sendFront(lock);
}

// Called once pendingResponses_ holds the batch's reply. A started turn is ended here and its
// reply handed to its continuation; a waiting sender is only woken and fetches the reply from the
// table on its own thread, so that entry must stay.
void WebSocketCommandExecutor::answered(std::uint16_t batchId, std::unique_lock<std::mutex>& lock) {
    const auto it = std::find_if(line_.begin(), line_.end(), [batchId](const auto& t) { return t->batchId == batchId; });
    if (it == line_.end()) return;
    const std::shared_ptr<Turn> turn = *it;
    if (turn->started()) {
        auto pending = pendingResponses_.find(batchId);
        // Moved out before endStarted, which erases the batch's entry from the table.
        std::optional<DeviceCommandResponse> response = std::move(pending->second);
        if (endStarted(turn, std::move(response), std::string())) sendFront(lock);
        // Needed for a turn that was not at the front: its continuation is queued but sendFront,
        // which would have run it, was not called.
        runEnded(lock);
        return;
    }
    turn->signal.notify_all();
    // The next frame goes out now, on this thread, instead of once the sender has woken.
    if (it == line_.begin()) {
        line_.pop_front();
        sendFront(lock);
    }
}

// Reached from the client's write callback with the turn's WriteWatch mutex held. The reply window
// starts here and not when the frame was queued, so time spent in a slow write does not eat into
// it: a single read written at t is due at t + 2400 ms.
void WebSocketCommandExecutor::frameOutcome(Turn& turn, bool written) {
    std::lock_guard lock(tableMutex_);
    if (written) {
        turn.writtenAt = Clock::now();
        if (turn.started()) watchBy(*turn.writtenAt + std::chrono::milliseconds(turn.timeoutMs));
    } else {
        turn.failed = true;
        // A waiting sender gets no signal for a successful write, since it would have nothing to
        // do but sleep again; a failure must wake it at once.
        turn.signal.notify_all();
        // The watch ends a started turn: this thread holds the lock its continuation's release takes.
        if (turn.started()) watchBy(Clock::now());
    }
}

WebSocketCommandExecutor::WebSocketCommandExecutor(WebSocketClient* client, std::string deviceId, ReportClock clock)
    : client_(client),
      deviceId_(std::move(deviceId)),
      unsolicitedReport_(clock),
      mismatchReport_(clock),
      surplusReport_(std::move(clock)) {}

bool WebSocketCommandExecutor::clientConnected() const { return client_ != nullptr && client_->isConnected(); }

std::uint16_t WebSocketCommandExecutor::getNextBatchId() {
    // The result is 16 bits wide, so after 65535 comes 0, which is skipped by taking the next
    // number. Ids are therefore reused after a full round, which is one reason why replies are
    // matched by register or stream too.
    std::uint16_t id = nextBatchId_.fetch_add(1);
    if (id == 0) id = nextBatchId_.fetch_add(1);  // 0 is never a wire batch id
    return id;
}

void WebSocketCommandExecutor::handleBatchCleanup(std::uint16_t batchId) {
    std::lock_guard lock(tableMutex_);
    cleanupLocked(batchId);
}

// Drops every trace of a batch from the five tables together. An id left in one of them would meet
// the next batch that gets the same number. The caller holds tableMutex_, and erasing an id that
// is not there does nothing.
void WebSocketCommandExecutor::cleanupLocked(std::uint16_t batchId) {
    awaitedBatchIds_.erase(batchId);
    pendingResponses_.erase(batchId);
    accumulators_.erase(batchId);
    sentRegisters_.erase(batchId);
    sentStreams_.erase(batchId);
}

// True from the moment clearPendingResponses has run until the client counts another open. It
// catches a command that begins after the clearing but on the same connection, which a comparison
// of ends_ alone would let through.
bool WebSocketCommandExecutor::closingConnection() const {
    return client_ != nullptr && clearedOpen_.load() == client_->opens();
}

void WebSocketCommandExecutor::clearPendingResponses() {
    std::unique_lock lock(tableMutex_);
    if (client_ != nullptr) clearedOpen_ = client_->opens();
    // Counts up once per clearing, so a command holding an earlier count can tell that it was
    // ended while it was on its way to the line.
    ++ends_;
    pendingResponses_.clear();
    awaitedBatchIds_.clear();
    accumulators_.clear();
    sentRegisters_.clear();
    sentStreams_.clear();
    // Started commands end here; a waiting sender ends on its own thread once woken. Those behind
    // leave the line before anything more of it is sent.
    std::vector<std::shared_ptr<Turn>> started;
    std::size_t waiting = 0;
    for (const auto& turn : line_) {
        if (turn->started()) {
            // Collected first and ended after the loop, because endStarted erases from the line
            // this loop walks over.
            started.push_back(turn);
            // A group counts as the reads in it: a group of three and one waiting sender are
            // reported as 4. A single started turn has no members, hence the minimum of 1.
            waiting += std::max<std::size_t>(1, turn->members.size());
        } else {
            turn->ended = true;
            turn->signal.notify_all();
            ++waiting;
        }
    }
    for (const auto& turn : started) endStarted(turn, std::nullopt, kEndedByDisconnect);
    if (waiting != 0) logger::info("WebSocketCommandExecutor: {} command(s) waiting for the headset ended", waiting);
    sendFront(lock);  // drops the ended turns in front; sends one begun since, if any
    runEnded(lock);
}

// Sends one request and blocks until its reply, its failure or its deadline. ends is the count of
// clearings the caller took beforehand; if it has moved on by the time the turn would join the
// line, the command ends unsent. Failures inside the try leave as a DeviceStubException.
DeviceCommandResponse WebSocketCommandExecutor::executeSingleChunk(const DeviceCommandRequest& request,
                                                                   std::uint64_t ends) {
    if (!clientConnected()) throw DeviceStubException("Cannot execute command: device not connected");

    const std::uint16_t batchId = getNextBatchId();
    // Works on a copy, as the batch id is set per frame and the caller's request is const.
    DeviceCommandRequest wire = request;
    wire.batch_id = batchId;

    try {
        const std::string text = kadrel::deviceRequestToWebSocketJson(wire);
        logger::debug("WebSocketCommandExecutor::executeCommand - Starting command: deviceId={}, batchId={}, size={} bytes",
                      deviceId_, batchId, text.size());

        // Set up before the tables are entered, so that a throw anywhere later still finds the
        // guard in place for this batch id.
        BatchIdGuard guard(this, batchId);
        {
            std::lock_guard lock(tableMutex_);
            // Entered under a short lock of its own, before the turn joins the line: from then on
            // any thread may send this frame and its reply may follow at once.
            enterBatchLocked(wire);
        }

        const auto sendFailed = [&] {
            logSendFailed(batchId);
            return DeviceStubException("Failed to send command to device");
        };
        // The frame waits its turn in the line; whoever ends the batch before it (on the
        // connection's thread when a reply completes it) hands it to the client, so the sender
        // sleeps once for its turn, the write and the reply together: only the answer, a frame
        // that fails to go out, or its time running out wake it.
        auto turn = std::make_shared<Turn>();
        turn->batchId = batchId;
        turn->text = text;
        auto watch = std::make_shared<WriteWatch>();
        watch->executor = this;
        // Declared before the lock and therefore destroyed after it, when tableMutex_ is free
        // again. A write report takes the watch's mutex first and tableMutex_ second, so the
        // release must not run with tableMutex_ held.
        WriteWatchRelease release{watch};
        const long timeoutMs = timeoutMsFor(wire);
        const auto replyWait = std::chrono::milliseconds(timeoutMs);
        std::unique_lock lock(tableMutex_);
        // Takes the turn out of the line on every exit, by return or by throw. It is declared
        // after the lock, so the lock object still exists when it runs; some exits have unlocked
        // it by then, hence the check for ownership.
        struct LinePlace {
            WebSocketCommandExecutor* executor;
            const std::shared_ptr<Turn>& turn;
            std::unique_lock<std::mutex>& lock;
            ~LinePlace() {
                try {
                    if (!lock.owns_lock()) lock.lock();
                    executor->leaveLine(turn, lock);
                } catch (const std::exception& e) {
                    // The next sender finds itself in front unsent and sends its frame itself.
                    logger::error("WebSocketCommandExecutor::executeCommand - Leaving the line failed: {}", e.what());
                }
            }
        } place{this, turn, lock};
        turn->watch = watch;
        // Checked under the same lock that clearPendingResponses takes. Either the clearing came
        // first and is seen here, or it comes later and finds the turn in the line; there is no
        // gap between.
        if (endedSince(ends) || closingConnection()) throw EndedByDisconnect{};
        line_.push_back(turn);
        sendFront(lock);
        // Given up on the way out: whether it went out after all (the client's last word).
        const auto giveUp = [&] {
            // A reference of its own, because turn->frame can be reset by another thread while the
            // lock is released for finishSend.
            const std::shared_ptr<QueuedFrame> frame = turn->frame;
            lock.unlock();
            const bool sent = frame && client_->finishSend(*frame);
            lock.lock();
            if (!sent) {
                turn->failed = true;
            } else if (!turn->writtenAt) {
                // The frame did go out though no report has come yet, so its reply window starts
                // now. A report that arrived while the lock was free has set the time already and
                // is kept.
                turn->writtenAt = Clock::now();
            }
        };
        // Every pass looks at the whole state again, because the lock is released in each wait and
        // in each send, and a condition variable may also wake without cause.
        while (!pendingResponses_.contains(batchId) && !turn->failed && !turn->ended) {
            const auto now = Clock::now();
            if (!turn->queuedAt) {
                if (!line_.empty() && line_.front() == turn) {  // in front but not sent (its sender's duty when nobody else did)
                    sendFront(lock);
                    continue;
                }
                // Its time runs from its write, which is later than now: no deadline comes sooner.
                turn->signal.wait_until(lock, now + replyWait);
                continue;
            }
            if (!turn->writtenAt) {
                // No frame yet means the thread that took the turn is still inside queueSend.
                // There is nothing to give up on then, so a plain reply window serves as the time
                // to look again.
                const auto giveUpAt = turn->frame ? WebSocketClient::sendGiveUpAt(*turn->frame) : now + replyWait;
                if (turn->frame && (WebSocketClient::sendSettled(*turn->frame) || now >= giveUpAt)) {
                    giveUp();
                    continue;
                }
                // Its write is not reported to this thread: it looks again by then, and every
                // 100 ms while the write stalls past that, instead of spinning.
                turn->signal.wait_until(lock, std::min(giveUpAt, std::max(*turn->queuedAt + replyWait,
                                                                           now + kStalledWriteLookMs)));
                continue;
            }
            if (now >= *turn->writtenAt + replyWait) break;
            turn->signal.wait_until(lock, *turn->writtenAt + replyWait);
        }
        // The clearing emptied the tables, so this must be tested before the checks below, which
        // would report the same end as a failure or a time-out.
        if (turn->ended) throw EndedByDisconnect{};
        // A reply that is already in the table wins over a failed write report.
        if (turn->failed && !pendingResponses_.contains(batchId)) {
            lock.unlock();
            throw sendFailed();
        }
        const auto sentAt = turn->writtenAt;
        const auto queuedAt = turn->queuedAt.value_or(Clock::now());
        // Without a reply, a batch that has an accumulator is closed with placeholders and still
        // returns a response; a single command has none and throws.
        if (!pendingResponses_.contains(batchId) && !closeAtDeadlineLocked(wire, timeoutMs)) {
            awaitedBatchIds_.erase(batchId);
            lock.unlock();
            throw DeviceStubException(timedOutText(timeoutMs));
        }

        logger::debug("WebSocketCommandExecutor::executeCommand - Response wait completed: deviceId={}, batchId={}, "
                      "waitDurationMs={}",
                      deviceId_, batchId, msSince(sentAt.value_or(queuedAt)));
        auto pending = pendingResponses_.find(batchId);
        if (pending == pendingResponses_.end()) {
            awaitedBatchIds_.erase(batchId);
            lock.unlock();
            logger::error("WebSocketCommandExecutor::executeCommand - Timeout waiting for response: deviceId={}, batchId={}",
                          deviceId_, batchId);
            throw DeviceStubException("Timeout waiting for response (batchId=" + std::to_string(batchId) + ")");
        }
        // Moved out and erased under the lock, so the response leaves the table exactly once and a
        // later frame does not meet a half-moved entry.
        DeviceCommandResponse response = std::move(pending->second);
        pendingResponses_.erase(pending);
        lock.unlock();
        return response;
    } catch (const EndedByDisconnect&) {
        // Told once by clearPendingResponses, not once per command.
        throw DeviceStubException(kEndedByDisconnect);
    } catch (const std::exception& e) {
        logger::error("WebSocketCommandExecutor::executeCommand - Exception: {}", e.what());
        throw DeviceStubException(std::string("Failed to execute command: ") + e.what());
    }
}

// Fills the tables a reply is judged by. The sent tables say what each cmd_id was for; the
// accumulator says which ids a list must collect before it is complete. A single register command
// gets no accumulator, so its first matching frame is its whole answer. The caller holds
// tableMutex_.
void WebSocketCommandExecutor::enterBatchLocked(const DeviceCommandRequest& wire) {
    const std::uint16_t batchId = wire.batch_id;
    awaitedBatchIds_.insert(batchId);
    if (wire.command_type == CommandType::Tamrik) {
        auto& sent = sentRegisters_[batchId];
        if (wire.commands) {
            // emplace keeps the first of two commands with the same cmd_id, and expectedCmdIds
            // counts that id once, so a repeated id in the request is waited for once.
            for (const auto& c : *wire.commands) sent.emplace(c.cmd_id, c);
        } else if (wire.command) {
            sent.emplace(wire.command->cmd_id, *wire.command);
        }
    } else if (wire.communication_commands) {
        auto& sent = sentStreams_[batchId];
        for (const auto& c : *wire.communication_commands) sent.emplace(c.cmd_id, c);
    }
    // Registered before sending, so a reply that beats the sender's wait is kept.
    if (wire.commands && !wire.commands->empty()) {
        BatchAccumulator acc;
        for (const auto& c : *wire.commands) acc.expectedCmdIds.insert(c.cmd_id);
        accumulators_[batchId] = std::move(acc);
    } else if (wire.communication_commands && !wire.communication_commands->empty()) {
        BatchAccumulator acc;
        acc.communication = true;
        for (const auto& c : *wire.communication_commands) acc.expectedCmdIds.insert(c.cmd_id);
        accumulators_[batchId] = std::move(acc);
    }
}

// Called when the window is over and no reply is complete. True means pendingResponses_ now holds
// a full-size response, part real, part placeholder; false means there was nothing to fill and the
// caller must report the time-out itself.
bool WebSocketCommandExecutor::closeAtDeadlineLocked(const DeviceCommandRequest& wire, long timeoutMs) {
    const std::uint16_t batchId = wire.batch_id;
    const auto acc = accumulators_.find(batchId);
    if (acc == accumulators_.end() || acc->second.completed) {
        logger::error("WebSocketCommandExecutor::executeCommand - Command timed out: deviceId={}, batchId={}, timeoutMs={}",
                      deviceId_, batchId, timeoutMs);
        return false;
    }
    BatchAccumulator& a = acc->second;
    // Counted before the next two steps: filling adds placeholders to the same maps and finalizing
    // empties them. With 5 ids sent and 3 answered, the line below says 3 real and 2 synthesized.
    const std::size_t real = a.communication ? a.commResults.size() : a.tamrikResults.size();
    const std::size_t expected = a.expectedCmdIds.size();
    fillTimeoutPlaceholders(a, wire);
    finalizeAccumulator(batchId, a);
    logger::warn("WebSocketCommandExecutor::executeCommand - batch {} timed out after {}ms: {} real frame(s) received, "
                 "{} synthesized as TIMEOUT placeholders (total {} of {} cmd_ids in size-stable response)",
                 batchId, timeoutMs, real, expected - real, expected, expected);
    return true;
}

std::string WebSocketCommandExecutor::timedOutText(long timeoutMs) {
    return "Command timed out after " + std::to_string(timeoutMs) + " ms";
}

void WebSocketCommandExecutor::logSendFailed(std::uint16_t batchId) const {
    logger::error("WebSocketCommandExecutor::executeCommand - Send failed: deviceId={}, batchId={}", deviceId_, batchId);
}

WebSocketCommandExecutor::~WebSocketCommandExecutor() {
    std::unique_lock lock(tableMutex_);
    closing_ = true;
    watchSignal_.notify_all();
    // The watch thread needs tableMutex_ to wake from its wait and see closing_, so joining it
    // with the lock held would never end.
    lock.unlock();
    if (watch_.joinable()) watch_.join();
    lock.lock();
    // With the watch thread gone, nothing else would end the started turns still in the line, so
    // each continuation gets its error here.
    std::vector<std::shared_ptr<Turn>> left;
    for (const auto& turn : line_)
        if (turn->started()) left.push_back(turn);
    for (const auto& turn : left) endStarted(turn, std::nullopt, "Cannot execute command: device not connected");
    runEnded(lock);
}

// Queues a command without blocking; onEnd is later called with the response, or with null and an
// error text. It can run on this thread before queueStarted returns, when the command is refused
// or its send fails at once, so the caller must not hold a lock that onEnd takes.
void WebSocketCommandExecutor::queueStarted(const DeviceCommandRequest& request, std::uint64_t ends,
                                            StartedDone onEnd) {
    if (!clientConnected() || closing_) {
        onEnd(nullptr, "Cannot execute command: device not connected");
        return;
    }
    auto turn = std::make_shared<Turn>();
    turn->wire = request;
    turn->timeoutMs = timeoutMsFor(turn->wire);
    turn->onEnd = std::move(onEnd);
    turn->watch = std::make_shared<WriteWatch>();
    turn->watch->executor = this;
    std::unique_lock lock(tableMutex_);
    if (closing_ || endedSince(ends) || closingConnection()) {
        // The continuation is called without the lock, since it may queue another command and that
        // would take tableMutex_ again.
        lock.unlock();
        turn->onEnd(nullptr, closing_ ? "Cannot execute command: device not connected" : kEndedByDisconnect);
        return;
    }
    line_.push_back(turn);
    // The watch thread is created with the first started command, under the lock, so two callers
    // cannot both create it. An executor that has only waiting senders runs none.
    if (!watch_.joinable()) watch_ = std::thread([this] { watchLoop(); });
    // Asked for before sending, so the thread looks at this turn even if no write report ever
    // comes.
    watchBy(Clock::now() + kWatchStep);
    sendFront(lock);
}

// Removes a started turn and puts its end into ended_; no continuation runs here. The caller holds
// the lock and must call runEnded afterwards, and sendFront as well when true comes back, since
// the front has then become free. A turn already gone gives false, which keeps a reply and a
// deadline that meet from ending it twice.
bool WebSocketCommandExecutor::endStarted(const std::shared_ptr<Turn>& turn, std::optional<DeviceCommandResponse> response,
                                          std::string error) {
    const auto it = std::find(line_.begin(), line_.end(), turn);
    if (it == line_.end()) return false;  // ended already
    const bool front = it == line_.begin();
    line_.erase(it);
    turn->frame.reset();
    cleanupLocked(turn->batchId);
    if (turn->members.empty()) {
        ended_.push_back({turn, std::move(response), std::move(error)});
    } else {
        shareOutLocked(*turn, response ? &*response : nullptr, error);
    }
    return front;
}

namespace {

// The register read of a started turn's first attempt, which can share a frame with others; null
// for anything else. Writes keep a frame of their own, so what they do never depends on their
// neighbours; so does a read sent again, so a register the headset leaves unanswered holds the
// line for one read's window, not a group's, on each of its later attempts.
const TamrikCommand* loneRead(const DeviceCommandRequest& wire) {
    // The pointer points into wire and is good only as long as that request stays where it is. A
    // list is refused even if it holds a single read.
    if (wire.command_type != CommandType::Tamrik || wire.communication_commands || wire.commands || !wire.command)
        return nullptr;
    return wire.command->operation == Operation::Read ? &*wire.command : nullptr;
}

// One read's part of its group's reply: its result, if it has one, under its own cmd_id.
DeviceCommandResponse shareOf(std::uint16_t batchId, CommandType type, std::optional<TamrikCommandResult> result,
                              std::uint16_t cmdId) {
    DeviceCommandResponse share;
    share.batch_id = batchId;
    share.command_type = type;
    if (result) {
        // The group renumbered its reads, so the caller's own cmd_id is put back: a read queued as
        // cmd_id 9 and sent as 2 comes back as 9.
        result->cmd_id = cmdId;
        share.results = std::vector<TamrikCommandResult>{std::move(*result)};
    }
    return share;
}

}  // namespace

// Joins the reads at the head of the line into one frame. The count stops at the first turn that
// does not qualify, so nothing overtakes: read, read, write, read becomes a group of two, then the
// write, then the last read. The group's size is limited by getMaxFirmwareBatch and by the length
// of the line.
void WebSocketCommandExecutor::groupReadsLocked() {
    const std::size_t cap = std::min<std::uint64_t>(getMaxFirmwareBatch(), line_.size());
    std::size_t n = 0;
    while (n < cap) {
        const Turn& turn = *line_[n];
        // Turns of waiting senders have no onEnd and stay single, because those threads wait for a
        // reply under their own batch id.
        if (!turn.onEnd || turn.queuedAt || turn.failed || loneRead(turn.wire) == nullptr) break;
        ++n;
    }
    // A lone read goes out as it is, without the detour through a group.
    if (n < 2) return;
    auto group = std::make_shared<Turn>();
    group->wire.command_type = CommandType::Tamrik;
    std::vector<TamrikCommand> commands;
    commands.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::shared_ptr<Turn>& member = line_[i];
        TamrikCommand command = *loneRead(member->wire);
        group->memberCmdIds.push_back(command.cmd_id);
        // Members come from separate callers, so their cmd_ids may be equal. The place in the
        // group plus one is used on the wire, and memberCmdIds keeps the caller's number at the
        // same index.
        command.cmd_id = static_cast<std::uint16_t>(i + 1);  // unique within the frame
        commands.push_back(std::move(command));
        group->members.push_back(member);
    }
    line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(n));
    group->wire.commands = std::move(commands);
    // The window covers the whole group: three reads get 2000 + 3 * 400 = 3200 ms, running from
    // the write of their common frame.
    group->timeoutMs = timeoutMsFor(group->wire);
    group->watch = std::make_shared<WriteWatch>();
    group->watch->executor = this;
    // The members are now held by the group alone and no longer stand in the line, so they can end
    // only through shareOutLocked or endArrivedLocked.
    line_.push_front(std::move(group));
}

// Ends the members that are still open when their group ends. Without a reply each gets the error;
// with one each gets its own result, found by its wire id. At a deadline, closeAtDeadlineLocked
// has put placeholders into the reply under those same ids, so they are shared out like real
// results.
void WebSocketCommandExecutor::shareOutLocked(Turn& group, const DeviceCommandResponse* reply,
                                              const std::string& error) {
    for (std::size_t i = 0; i < group.members.size(); ++i) {
        std::shared_ptr<Turn> member = std::move(group.members[i]);
        if (!member) continue;  // answered already
        if (reply == nullptr) {
            ended_.push_back({std::move(member), std::nullopt, error});
            continue;
        }
        const auto wireId = static_cast<std::uint16_t>(i + 1);
        // Not answered: no result, and the read's next attempt, if it has one, asks again.
        std::optional<TamrikCommandResult> result;
        if (reply->results) {
            for (const auto& r : *reply->results)
                if (r.cmd_id == wireId) result = r;
        }
        if (!result && reply->result && reply->result->cmd_id == wireId) result = reply->result;
        ended_.push_back({std::move(member), shareOf(reply->batch_id, reply->command_type, std::move(result),
                                                     group.memberCmdIds[i]),
                          std::string()});
    }
}

// Lets reads whose results have come go ahead while the group still waits for the others. The
// accumulator keeps its results between frames, so the same ones are seen again each time; the
// moved-out member pointer marks those already ended.
void WebSocketCommandExecutor::endArrivedLocked(Turn& group, const BatchAccumulator& accumulator) {
    for (const auto& [wireId, result] : accumulator.tamrikResults) {
        // Wire ids run from 1 to the number of members; checking both ends protects the index
        // wireId - 1 below.
        if (wireId == 0 || wireId > group.members.size()) continue;
        std::shared_ptr<Turn>& member = group.members[wireId - 1];
        if (!member) continue;
        ended_.push_back({std::move(member), shareOf(group.batchId, CommandType::Tamrik, result, group.memberCmdIds[wireId - 1]),
                          std::string()});
    }
}

// Runs the queued continuations on the calling thread with the lock released, and takes it again
// before returning. The outer loop is there because continuations and other threads can add to
// ended_ meanwhile.
void WebSocketCommandExecutor::runEnded(std::unique_lock<std::mutex>& lock) {
    while (!ended_.empty()) {
        std::vector<Ending> batch;
        // Swapped out under the lock, so two threads in here at the same time each run their own
        // endings and none runs twice.
        batch.swap(ended_);
        lock.unlock();
        for (Ending& e : batch) {
            {
                std::lock_guard watchLock(e.turn->watch->mutex);
                // Cut off before the continuation is called, so no write report for this turn
                // reaches the executor through this watch afterwards. tableMutex_ is free here,
                // which keeps the order of the two mutexes.
                e.turn->watch->executor = nullptr;
            }
            try {
                e.turn->onEnd(e.response ? &*e.response : nullptr, e.error);
            } catch (const std::exception& ex) {
                // Caught per turn, so that one throwing continuation does not keep the rest of the
                // batch from being told.
                logger::error("WebSocketCommandExecutor - a started command's continuation threw: {}", ex.what());
            }
        }
        lock.lock();
    }
}

void WebSocketCommandExecutor::watchBy(Clock::time_point due) {
    // An earlier or equal wake-up is already planned, and the loop works out the next time afresh
    // when it wakes, so nothing is lost by not signalling.
    if (watchWake_ && *watchWake_ <= due) return;
    watchWake_ = due;
    watchSignal_.notify_one();
}

// Gives started turns the deadline a waiting sender would keep by itself. Each round ends what is
// due, then sleeps until the earliest time among the turns left. That time is worked out and the
// wait begun under one lock, so a change made in between cannot be missed.
void WebSocketCommandExecutor::watchLoop() {
    std::unique_lock lock(tableMutex_);
    while (!closing_) {
        endDue(lock);
        // endDue releases the lock while it sends and runs continuations, so the destructor may
        // have set closing_ meanwhile; its notification would be gone by the time the wait below
        // began.
        if (closing_) break;
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (const auto& turn : line_) {
            if (!turn->started()) continue;
            // A turn not yet written has no deadline of its own, so it is looked at again after
            // 2000 ms at the latest, or sooner if its frame is to be given up before that.
            Clock::time_point due = now + kWatchStep;
            if (turn->failed) {
                due = now;
            } else if (turn->writtenAt) {
                due = *turn->writtenAt + std::chrono::milliseconds(turn->timeoutMs);
            } else if (turn->frame) {
                due = std::min(due, WebSocketClient::sendGiveUpAt(*turn->frame));
            }
            if (!next || due < *next) next = due;
        }
        watchWake_ = next;
        if (next) {
            watchSignal_.wait_until(lock, *next);
        } else {
            watchSignal_.wait(lock);
        }
    }
}

// Ends started turns that failed or ran out of time, then settles those whose write is overdue.
// The settling changes their state, so the loop goes round again until a pass finds nobody left to
// give up on.
void WebSocketCommandExecutor::endDue(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Turn>> due;
        std::vector<std::shared_ptr<Turn>> givingUp;
        for (const auto& turn : line_) {
            // A turn whose reply is in the table is left to the thread that put it there.
            if (!turn->started() || pendingResponses_.contains(turn->batchId)) continue;
            if (turn->failed || (turn->writtenAt && now >= *turn->writtenAt + std::chrono::milliseconds(turn->timeoutMs))) {
                due.push_back(turn);
            } else if (!turn->writtenAt && turn->frame &&
                       (WebSocketClient::sendSettled(*turn->frame) || now >= WebSocketClient::sendGiveUpAt(*turn->frame))) {
                givingUp.push_back(turn);
            }
        }
        bool front = false;
        for (const auto& turn : due) {
            const std::uint16_t batchId = turn->batchId;
            if (turn->failed) {
                logSendFailed(batchId);
                // endStarted stands before || front on purpose: the other way round, the short
                // circuit would skip it once front was true and leave the turn in the line.
                front = endStarted(turn, std::nullopt, kSendFailedMessage) || front;
                continue;
            }
            if (closeAtDeadlineLocked(turn->wire, turn->timeoutMs)) {
                std::optional<DeviceCommandResponse> response = std::move(pendingResponses_[batchId]);
                front = endStarted(turn, std::move(response), std::string()) || front;
                continue;
            }
            front = endStarted(turn, std::nullopt, "Failed to execute command: " + timedOutText(turn->timeoutMs)) ||
                    front;
        }
        // Sent once after all due turns are out. Sending after each would put out a frame for a
        // turn that this same pass is about to end.
        if (front) sendFront(lock);
        runEnded(lock);
        if (givingUp.empty()) return;
        // Whether each went out after all (the client's last word), asked without the lock.
        std::vector<std::pair<std::shared_ptr<Turn>, std::shared_ptr<QueuedFrame>>> frames;
        // The lock may have been released since the list was made, and a turn that ended meanwhile
        // has had its frame reset, so it is left out.
        for (const auto& turn : givingUp)
            if (turn->frame) frames.emplace_back(turn, turn->frame);
        lock.unlock();
        std::vector<bool> sent;
        for (const auto& [turn, frame] : frames) sent.push_back(client_->finishSend(*frame));
        lock.lock();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            Turn& turn = *frames[i].first;
            if (!sent[i]) {
                // Only marked here; the next pass finds it among the due turns and ends it with
                // the send-failed text.
                turn.failed = true;
            } else if (!turn.writtenAt) {
                turn.writtenAt = Clock::now();
            }
        }
    }
}

bool WebSocketCommandExecutor::wants(const DeviceCommandResponse& frame) {
    std::lock_guard lock(tableMutex_);
    return wantsLocked(frame);
}

// Says whether a frame would bring a batch something it still waits for, without changing any
// table. One fitting result in the frame is enough; the others are sorted out when the frame is
// handled.
bool WebSocketCommandExecutor::wantsLocked(const DeviceCommandResponse& frame) const {
    const std::uint16_t batchId = frame.batch_id;
    if (!awaitedBatchIds_.contains(batchId) || pendingResponses_.contains(batchId)) return false;
    if (const auto streams = sentStreams_.find(batchId); streams != sentStreams_.end()) {
        return frame.communication_results &&
               std::any_of(frame.communication_results->begin(), frame.communication_results->end(),
                           [&](const CommunicationCommandResult& r) { return answersCommand(streams->second, r); });
    }
    const auto sent = sentRegisters_.find(batchId);
    // No record of what was sent means there is nothing to compare, so any frame under an awaited
    // id is accepted.
    if (sent == sentRegisters_.end()) return true;
    const auto answersSent = [&](const TamrikCommandResult& r) { return answersCommand(sent->second, r); };
    if (frame.result && answersSent(*frame.result)) return true;
    return frame.results && std::any_of(frame.results->begin(), frame.results->end(), answersSent);
}

// Takes a reply frame through three steps under the lock: drop results that answer something else,
// collect into the accumulator if the batch has one, else store the frame as the whole answer.
// When that completes the batch, answered passes it on and sends the next frame from this same
// thread.
void WebSocketCommandExecutor::handleResponse(const DeviceCommandResponse& frame) {
    const std::uint16_t batchId = frame.batch_id;
    std::unique_lock lock(tableMutex_);
    const bool awaited = awaitedBatchIds_.contains(batchId);
    // A flood of frames nobody awaits gets one line a second, with the count since the last;
    // an awaited frame of which nothing is taken is reported by the drop warnings below.
    std::optional<std::uint64_t> unsolicited;
    // count() is called for every unawaited frame, even when no line results, because the number
    // in the next line depends on it.
    if (!awaited) unsolicited = unsolicitedReport_.count();
    if ((unsolicited || (awaited && wantsLocked(frame))) &&
        logger::wouldLog(awaited ? logger::LogLevel::Debug : logger::LogLevel::Info)) {
        std::string pool;  // the awaited ids, listed only for a line that is written
        for (auto id : awaitedBatchIds_) {
            if (!pool.empty()) pool += ',';
            pool += std::to_string(id);
        }
        if (awaited) {
            logger::debug("[trace] WebSocketCommandExecutor::handleResponse batchId={} awaiting=YES (pool=[{}])",
                          batchId, pool);
        } else {
            logger::info("[trace] WebSocketCommandExecutor::handleResponse batchId={} awaiting=NO-DROPPED (pool=[{}]) "
                         "({} unsolicited frame(s) dropped since the last line, {} in all)",
                         batchId, pool, *unsolicited, unsolicitedReport_.total());
        }
    }
    if (!awaited) return;

    // A copy, because the filter below removes results and the caller's frame is const.
    DeviceCommandResponse response = frame;
    if (!keepMatchingResults(batchId, response)) return;
    if (tryAccumulate(batchId, response)) {
        // True from tryAccumulate means only that the batch collects its results; whether this
        // frame completed it shows in pendingResponses_.
        if (pendingResponses_.contains(batchId)) {
            answered(batchId, lock);
            return;
        }
        // A group's reads answered so far end now; the line waits for the rest as before.
        const auto it = std::find_if(line_.begin(), line_.end(), [batchId](const auto& t) { return t->batchId == batchId; });
        if (it != line_.end() && !(*it)->members.empty()) {
            if (const auto acc = accumulators_.find(batchId); acc != accumulators_.end()) endArrivedLocked(**it, acc->second);
            runEnded(lock);
        }
        return;
    }
    if (pendingResponses_.contains(batchId)) {
        warnDropped(surplusReport_,
                    "WebSocketCommandExecutor::handleResponse batchId={} already has a pending response; "
                    "ignoring duplicate frame",
                    batchId);
        return;
    }
    // Single commands come here: they have no accumulator, so the first frame that got through the
    // filter is the answer and later ones are dropped above.
    pendingResponses_[batchId] = std::move(response);
    answered(batchId, lock);
}

// Removes results whose cmd_id was sent but for another command or stream. False means nothing was
// left of a list that had entries, and the frame must then be ignored; frames without stream
// results pass unchanged.
bool WebSocketCommandExecutor::keepMatchingStreamResults(std::uint16_t batchId, DeviceCommandResponse& response) {
    const auto sent = sentStreams_.find(batchId);
    if (sent == sentStreams_.end() || !response.communication_results || response.communication_results->empty()) {
        return true;
    }
    const auto answersOther = [&](const CommunicationCommandResult& r) {
        // Results for cmd_ids not sent are left to the accumulator, which drops them.
        const auto it = sent->second.find(r.cmd_id);
        if (it == sent->second.end() || answersCommand(sent->second, r)) return false;
        warnDropped(mismatchReport_,
                    "WebSocketCommandExecutor::handleResponse batchId={} cmd_id={} answers {} of stream {}, not the "
                    "{} it was sent for — dropping",
                    batchId, r.cmd_id, wek::utils::logExcerpt(r.command),
                    r.stream_id ? std::to_string(*r.stream_id) : std::string("(none)"), it->second.command);
        return true;
    };
    auto& list = *response.communication_results;
    list.erase(std::remove_if(list.begin(), list.end(), answersOther), list.end());
    return !list.empty();
}

bool WebSocketCommandExecutor::keepMatchingResults(std::uint16_t batchId, DeviceCommandResponse& response) {
    if (!keepMatchingStreamResults(batchId, response)) return false;
    const auto sent = sentRegisters_.find(batchId);
    if (sent == sentRegisters_.end()) return true;
    const auto answersOther = [&](const TamrikCommandResult& r) {
        // Results for cmd_ids not sent are left to the accumulator, which drops them.
        const auto it = sent->second.find(r.cmd_id);
        if (it == sent->second.end() || answersCommand(sent->second, r)) return false;
        const TamrikCommand& command = it->second;
        warnDropped(mismatchReport_,
                    "WebSocketCommandExecutor::handleResponse batchId={} cmd_id={} answers register {}:{}, not the {}:{} "
                    "it was sent for — dropping",
                    batchId, r.cmd_id, static_cast<int>(r.type), r.id, static_cast<int>(command.type), command.id);
        return true;
    };
    // any tells whether the frame carried results at all, kept whether one survived. A frame
    // answering ids 1 and 2 with a wrong register under 2 goes on with 1 alone; if both are wrong
    // it is ignored and the command keeps waiting. A frame without results passes.
    bool any = false;
    bool kept = false;
    if (response.result) {
        any = true;
        if (answersOther(*response.result)) {
            response.result.reset();
        } else {
            kept = true;
        }
    }
    if (response.results && !response.results->empty()) {
        any = true;
        auto& list = *response.results;
        list.erase(std::remove_if(list.begin(), list.end(), answersOther), list.end());
        kept = kept || !list.empty();
    }
    return !any || kept;
}

// Returns true whenever the batch has an accumulator, even if the frame was dropped, so that the
// caller does not store a partial list as the whole answer. False is for single commands alone.
bool WebSocketCommandExecutor::tryAccumulate(std::uint16_t batchId, const DeviceCommandResponse& response) {
    auto it = accumulators_.find(batchId);
    if (it == accumulators_.end()) return false;
    BatchAccumulator& acc = it->second;
    if (acc.completed) {
        warnDropped(surplusReport_,
                    "WebSocketCommandExecutor::handleResponse batchId={} accumulator already completed; "
                    "dropping late frame",
                    batchId);
        return true;
    }
    auto kindMismatch = [this, batchId] {
        warnDropped(surplusReport_,
                    "WebSocketCommandExecutor::handleResponse batchId={} frame payload kind does not match "
                    "batch kind — dropping",
                    batchId);
    };

    if (acc.communication) {
        if (!response.communication_results) {
            kindMismatch();
            return true;
        }
        for (const auto& r : *response.communication_results) {
            if (!acc.expectedCmdIds.contains(r.cmd_id)) {
                warnDropped(surplusReport_,
                            "WebSocketCommandExecutor::handleResponse batchId={} unexpected comm cmd_id={} — "
                            "dropping",
                            batchId, r.cmd_id);
            } else if (!acc.commResults.try_emplace(r.cmd_id, r).second) {
                warnDropped(surplusReport_,
                            "WebSocketCommandExecutor::handleResponse batchId={} duplicate comm cmd_id={} — "
                            "keeping first",
                            batchId, r.cmd_id);
            }
        }
    } else {
        if (!response.results && !response.result) {
            kindMismatch();
            return true;
        }
        // Shared by the list and the single result, since a reply to a batch may arrive either
        // way, spread over several frames.
        auto offer = [&](const TamrikCommandResult& r) {
            if (!acc.expectedCmdIds.contains(r.cmd_id)) {
                warnDropped(surplusReport_,
                            "WebSocketCommandExecutor::handleResponse batchId={} unexpected tamrik cmd_id={} — "
                            "dropping",
                            batchId, r.cmd_id);
            } else if (!acc.tamrikResults.try_emplace(r.cmd_id, r).second) {
                warnDropped(surplusReport_,
                            "WebSocketCommandExecutor::handleResponse batchId={} duplicate tamrik cmd_id={} — "
                            "keeping first",
                            batchId, r.cmd_id);
            }
        };
        if (response.results) {
            for (const auto& r : *response.results) offer(r);
        }
        if (response.result) offer(*response.result);
    }

    const std::size_t have = acc.communication ? acc.commResults.size() : acc.tamrikResults.size();
    // Ids not expected were refused above, so the count reaches the expected number exactly when
    // each id has its result: with three ids, a frame of two and then a frame of one complete the
    // batch.
    if (have >= acc.expectedCmdIds.size()) finalizeAccumulator(batchId, acc);
    return true;
}

// Turns the collected results into one response and stores it in pendingResponses_, which is what
// waiting senders and answered look for. It wakes nobody; that is left to the caller.
void WebSocketCommandExecutor::finalizeAccumulator(std::uint16_t batchId, BatchAccumulator& accumulator) {
    DeviceCommandResponse response;
    response.batch_id = batchId;
    if (accumulator.communication) {
        response.command_type = CommandType::Communication;
        std::vector<CommunicationCommandResult> list;
        list.reserve(accumulator.commResults.size());
        for (auto& [id, r] : accumulator.commResults) list.push_back(std::move(r));
        response.communication_results = std::move(list);
    } else {
        response.command_type = CommandType::Tamrik;
        std::vector<TamrikCommandResult> list;
        list.reserve(accumulator.tamrikResults.size());
        for (auto& [id, r] : accumulator.tamrikResults) list.push_back(std::move(r));
        response.results = std::move(list);
    }
    pendingResponses_[batchId] = std::move(response);
    // The accumulator stays, marked and emptied, until the batch is cleaned up, so that late
    // frames are recognised and dropped instead of starting a new collection.
    accumulator.completed = true;
    accumulator.tamrikResults.clear();
    accumulator.commResults.clear();
}

// Adds a placeholder for each command without a result and leaves real results alone, so the
// response has an entry for each cmd_id sent. The request must be the one the batch was entered
// with, because its cmd_ids are the keys.
void WebSocketCommandExecutor::fillTimeoutPlaceholders(BatchAccumulator& accumulator,
                                                       const DeviceCommandRequest& request) {
    if (accumulator.communication) {
        if (!request.communication_commands) return;
        for (const auto& item : *request.communication_commands) {
            if (!accumulator.commResults.contains(item.cmd_id)) {
                accumulator.commResults.emplace(item.cmd_id, makeTimeoutPlaceholder(item, kBatchWindowMessage));
            }
        }
    } else {
        if (!request.commands) return;
        for (const auto& c : *request.commands) {
            if (!accumulator.tamrikResults.contains(c.cmd_id)) {
                accumulator.tamrikResults.emplace(c.cmd_id, makeTimeoutPlaceholder(c, kBatchWindowMessage));
            }
        }
    }
}

}  // namespace wek::device::stubs::kadrel::internal::transport

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/utils/counted_report.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek {
class WebSocketClient;
struct QueuedFrame;
}

namespace wek::device::stubs::kadrel::internal::transport {

struct WriteWatch;

// Carries Tamrik command batches over the headset's command WebSocket and brings their
// results back. Every frame sent gets a fresh wire batch id; replies are matched by it and
// may arrive in any number of frames, in any order. Long register lists are split into
// sub-batches under the firmware-batch cap, and silent commands are sent again.
class WebSocketCommandExecutor {
public:
    static constexpr std::uint64_t DEFAULT_MAX_FIRMWARE_BATCH = 15;
    static constexpr int kMaxCommandAttempts = 3;
    // Requests with the headset at once: the one being sent and those waiting their turn.
    // One more is refused at once ("Device busy: ..."), so a silent headset holds at most this
    // many request threads.
    static constexpr std::size_t kMaxRequestsWithHeadset = 16;

    // Collection state of one batch sent as a list.
    struct BatchAccumulator {
        bool communication = false;
        std::set<std::uint16_t> expectedCmdIds;
        std::map<std::uint16_t, TamrikCommandResult> tamrikResults;
        std::map<std::uint16_t, CommunicationCommandResult> commResults;
        bool completed = false;
    };

    using ResponseCallback = std::function<void(const DeviceCommandResponse&)>;
    // What a started command comes to: its response, or (response null) the error text that
    // executeCommand would throw.
    using StartedDone = std::function<void(const DeviceCommandResponse* response, const std::string& error)>;

    // The client is not owned and must outlive the executor. The clock paces the once-a-second
    // lines of dropped frames and results.
    WebSocketCommandExecutor(WebSocketClient* client, std::string deviceId, ReportClock clock = {});
    // Ends every started command (its `done` runs with an error) and the time-out watch.
    ~WebSocketCommandExecutor();

    WebSocketCommandExecutor(const WebSocketCommandExecutor&) = delete;
    WebSocketCommandExecutor& operator=(const WebSocketCommandExecutor&) = delete;

    // The public entry point: sub-batching plus up to kMaxCommandAttempts attempts for
    // register requests. Throws DeviceStubException.
    DeviceCommandResponse executeCommand(const DeviceCommandRequest& request);
    // executeCommand for one register command (`request.command`, no list), without a thread that
    // waits for it: `done` runs once, on the connection's thread when the answer comes, on the
    // executor's time-out watch when none comes in time, or on this thread when it cannot start.
    // It holds one of the places with the headset until then.
    void startCommand(const DeviceCommandRequest& request, StartedDone done);
    // Runs executeCommand on a detached thread; the executor must outlive it.
    void executeCommandAsync(const DeviceCommandRequest& request, ResponseCallback callback);

    // One decoded reply frame, from the frame handler's thread.
    void handleResponse(const DeviceCommandResponse& response);
    // Whether a waiting sender would take something of this frame: its batch is awaited and not
    // complete, and for a register batch it carries a result for a register sent. The frame
    // handler logs such frames in full and the others at most once a second.
    bool wants(const DeviceCommandResponse& frame);
    // Drops every table entry and ends, at once, every command waiting for the headset or for its
    // turn, each with kEndedByDisconnect; none of them is sent again, nor a further sub-batch of
    // it, and no command is taken any more on the connection open now (on disconnect, which
    // closes it, and so at a stop).
    void clearPendingResponses();
    static constexpr const char* kEndedByDisconnect =
        "Cannot execute command: the headset was disconnected while the command waited";

    std::uint16_t getNextBatchId();
    void handleBatchCleanup(std::uint16_t batchId);

    static std::uint64_t getMaxFirmwareBatch();
    static void setMaxFirmwareBatch(std::uint64_t value);

    static void fillTimeoutPlaceholders(BatchAccumulator& accumulator, const DeviceCommandRequest& request);

private:
    // `ends` is the count of clearPendingResponses calls when the command began: a command begun
    // before one of them neither enters the line nor goes on with another sub-batch or attempt.
    DeviceCommandResponse executeCommandInternal(const DeviceCommandRequest& request, std::uint64_t ends);
    DeviceCommandResponse executeSingleChunk(const DeviceCommandRequest& request, std::uint64_t ends);
    DeviceCommandResponse executeSubBatches(const DeviceCommandRequest& request, std::uint64_t cap,
                                            std::uint64_t ends);
    bool endedSince(std::uint64_t ends) const { return ends_.load() != ends; }
    // The connection is one clearPendingResponses was called on: it is being closed.
    bool closingConnection() const;
    // The five below are called with the table lock held.
    bool wantsLocked(const DeviceCommandResponse& frame) const;
    bool tryAccumulate(std::uint16_t batchId, const DeviceCommandResponse& response);
    // The frame without the results that answer another register, command or stream than the
    // command of their cmd_id; false when nothing of it is left.
    bool keepMatchingResults(std::uint16_t batchId, DeviceCommandResponse& response);
    bool keepMatchingStreamResults(std::uint16_t batchId, DeviceCommandResponse& response);
    void finalizeAccumulator(std::uint16_t batchId, BatchAccumulator& accumulator);

    bool clientConnected() const;
    // Under the table lock: the tables that match a batch's replies, set up before it is sent.
    void enterBatchLocked(const DeviceCommandRequest& wire);
    void cleanupLocked(std::uint16_t batchId);
    // Under the table lock, at the deadline of a batch without its response: a list's missing
    // results become TIMEOUT placeholders and it has its response (true); anything else has timed
    // out (false, and the error is logged).
    bool closeAtDeadlineLocked(const DeviceCommandRequest& wire, long timeoutMs);
    static std::string timedOutText(long timeoutMs);
    void logSendFailed(std::uint16_t batchId) const;

    // One frame with its place in the line to the headset. Its sender sleeps on its own signal
    // until the frame is answered, fails to go out, or its time runs out.
    struct Turn {
        std::uint16_t batchId = 0;  // a started turn's only once it goes out (0 is never a wire id)
        std::string text;
        std::condition_variable signal;
        // The rest under the table lock.
        std::optional<std::chrono::steady_clock::time_point> queuedAt;  // handed to the client
        std::optional<std::chrono::steady_clock::time_point> writtenAt;
        bool failed = false;  // refused by the client or given up on the way out
        bool ended = false;   // ended by clearPendingResponses: its sender leaves at once
        std::shared_ptr<QueuedFrame> frame;
        std::shared_ptr<WriteWatch> watch;
        // A started command's turn: nobody sleeps on `signal`; this runs once its batch is over.
        StartedDone onEnd;
        // A frame of started single reads sent together: the turns of those not yet answered
        // (null once answered), in wire cmd_id order (1, 2, ...), and their own cmd_ids.
        std::vector<std::shared_ptr<Turn>> members;
        std::vector<std::uint16_t> memberCmdIds;
        DeviceCommandRequest wire;  // as sent, for the placeholders of a list that times out
        long timeoutMs = 0;
        // Nobody sleeps on `signal`: its end is handed on from the thread that ends it.
        bool started() const { return onEnd || !members.empty(); }
    };
    struct Started;  // one started command, across its attempts
    // How a started turn ended, for `runEnded`.
    struct Ending {
        std::shared_ptr<Turn> turn;
        std::optional<DeviceCommandResponse> response;
        std::string error;
    };
    // executeCommand of one register command: started, and waited for here.
    DeviceCommandResponse awaitStarted(const DeviceCommandRequest& request);
    void startAttempt(const std::shared_ptr<Started>& started);
    void attemptEnded(const std::shared_ptr<Started>& started, const DeviceCommandResponse* response,
                      const std::string& error);
    // The started counterpart of executeSingleChunk: one frame in the line, `onEnd` told its end.
    void queueStarted(const DeviceCommandRequest& request, std::uint64_t ends, StartedDone onEnd);
    // Under the table lock: the started turn leaves the line and its batch's tables, and its
    // continuation waits in `ended_`. True when it was in front (the caller sends the next frame).
    bool endStarted(const std::shared_ptr<Turn>& turn, std::optional<DeviceCommandResponse> response,
                    std::string error);
    // Under the table lock: runs the continuations of ended turns, the lock let go meanwhile.
    void runEnded(std::unique_lock<std::mutex>& lock);
    // Under the table lock: the started single reads waiting at the front of the line become one
    // frame, so a burst of clients' reads costs one write and one reply instead of one each.
    void groupReadsLocked();
    // Under the table lock: each read of a group still waiting ends with its own part of the
    // group's end (its result, with its own cmd_id, or the group's error).
    void shareOutLocked(Turn& group, const DeviceCommandResponse* reply, const std::string& error);
    // Under the table lock: the reads of a group that now have a result end at once, before the
    // rest of the group is answered or times out.
    void endArrivedLocked(Turn& group, const BatchAccumulator& accumulator);
    // The time-out watch of started turns: it sleeps until the earliest time one could be due.
    void watchLoop();
    // Under the table lock: makes sure the watch looks again no later than `due`.
    void watchBy(std::chrono::steady_clock::time_point due);
    // Under the table lock: the started turns now due are ended (or their write is given up).
    void endDue(std::unique_lock<std::mutex>& lock);
    // Under the table lock: the frame at the front of the line goes out unless it has; one that
    // the client refuses fails and the next goes. The lock is let go while a frame is handed over.
    void sendFront(std::unique_lock<std::mutex>& lock);
    // Under the table lock: the turn leaves the line; when it was in front, the next frame goes out.
    void leaveLine(const std::shared_ptr<Turn>& turn, std::unique_lock<std::mutex>& lock);
    // Under the table lock: the batch has its response; its sender is woken and, when its frame
    // was the one with the headset, the next frame goes out.
    void answered(std::uint16_t batchId, std::unique_lock<std::mutex>& lock);
    // What the client reports of a frame's write (the connection's thread).
    void frameOutcome(Turn& turn, bool written);
    // Wakes every waiting sender; the caller holds the table lock.
    void wakeAllLocked();

    WebSocketClient* client_;
    std::string deviceId_;
    std::mutex tableMutex_;
    // Frames in the order asked for; only the one in front is with the headset (or on its way).
    // A frame enters when its sender asks to send it and leaves when its batch is over, so a
    // long batch's sub-batches and attempts each queue anew behind the requests waiting.
    std::deque<std::shared_ptr<Turn>> line_;
    std::unordered_map<std::uint16_t, DeviceCommandResponse> pendingResponses_;
    std::unordered_set<std::uint16_t> awaitedBatchIds_;
    std::unordered_map<std::uint16_t, BatchAccumulator> accumulators_;
    // Per awaited register batch: cmd_id to the command sent, whose type and id a result must carry.
    std::unordered_map<std::uint16_t, std::map<std::uint16_t, TamrikCommand>> sentRegisters_;
    // Per awaited communication batch: cmd_id to the stream command sent, whose command word and
    // stream a result must carry.
    std::unordered_map<std::uint16_t, std::map<std::uint16_t, CommunicationCommandItem>> sentStreams_;
    std::atomic<std::size_t> withHeadset_{0};
    std::atomic<std::uint64_t> ends_{0};  // clearPendingResponses calls; raised under the table lock
    // The client's open count at the latest clearPendingResponses (none before the first).
    std::atomic<std::uint64_t> clearedOpen_{UINT64_MAX};
    // Under the table lock.
    std::vector<Ending> ended_;
    std::atomic<bool> closing_{false};  // set under the table lock
    std::optional<std::chrono::steady_clock::time_point> watchWake_;  // none: the watch sleeps until told
    std::condition_variable watchSignal_;
    std::thread watch_;
    CountedReport unsolicitedReport_;
    CountedReport mismatchReport_;
    CountedReport surplusReport_;
    std::atomic<std::uint16_t> nextBatchId_{1};
};

// How the connection's thread reaches the executor about one sent frame. The outcome may be
// reported after the sender has left, so the executor is reached only while the sender still waits.
struct WriteWatch {
    std::mutex mutex;
    WebSocketCommandExecutor* executor = nullptr;
};

// Cuts the watch off from its executor when the sender leaves.
struct WriteWatchRelease {
    std::shared_ptr<WriteWatch> watch;
    ~WriteWatchRelease() {
        std::lock_guard lock(watch->mutex);
        watch->executor = nullptr;
    }
};

// Removes its batch id from every table of the executor when it goes out of scope.
class BatchIdGuard {
public:
    BatchIdGuard(WebSocketCommandExecutor* executor, std::uint16_t batchId) : executor_(executor), batchId_(batchId) {}
    ~BatchIdGuard() {
        if (executor_) executor_->handleBatchCleanup(batchId_);
    }
    BatchIdGuard(const BatchIdGuard&) = delete;
    BatchIdGuard& operator=(const BatchIdGuard&) = delete;

private:
    WebSocketCommandExecutor* executor_;
    std::uint16_t batchId_;
};

// A result standing for a command without an answer: status error, error code "TIMEOUT".
TamrikCommandResult makeTimeoutPlaceholder(const TamrikCommand& command, const std::string& message);
CommunicationCommandResult makeTimeoutPlaceholder(const CommunicationCommandItem& item, const std::string& message);

// Motor writes are answered only once the motors have moved: one long attempt, no repeats.
bool isMotorWrite(const TamrikCommand& command);
// Whole milliseconds since start, for log lines.
long msSince(std::chrono::steady_clock::time_point start);
bool isTimeoutPlaceholder(const TamrikCommandResult& result);
bool isTimeoutPlaceholder(const CommunicationCommandResult& result);

}  // namespace wek::device::stubs::kadrel::internal::transport

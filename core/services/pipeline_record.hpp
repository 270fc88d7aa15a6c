#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "core/service_messages/pipeline_runner_contract.hpp"
#include "core/services/runner_watch.hpp"
#include "core/utils/fair_mutex.hpp"
#include "core/utils/wake_pipe.hpp"

namespace wek::services::executor {

using wek::pipeline::PipelineState;

// What the service knows of one pipeline. Held through shared ownership in the registry, so
// a request that is using the control socket keeps the record alive even when the record
// is removed from the registry meanwhile. What the runner reported and how it ended are kept
// under the record's one lock; whoever also needs the registry takes the registry's lock first.
class PipelineRecord {
public:
    // Set before the record is shared, then only read.
    std::string id;  // the pipeline id it is registered under
    std::string controlEndpoint;

    zmq::socket_t controlSocket;  // DEALER in the service's control context; may be empty
    // One control request at a time on controlSocket, in the order they came: the listener for
    // late replies takes it again after each slice and must not hold off a waiting request.
    wek::utils::FairMutex controlMutex;
    // Control requests whose reply did not come in time, oldest first: their late replies are
    // still taken (the state they report is the runner's), not dropped. Guarded by controlMutex.
    std::vector<nlohmann::json> unanswered;
    // A task listens for those late replies while no request uses the socket; guarded by controlMutex.
    bool listeningForLate = false;
    // Control requests of this pipeline under way (one at the runner, the others waiting their turn).
    std::atomic<std::size_t> requestsUnderWay{0};

    PipelineRecord() = default;
    PipelineRecord(const PipelineRecord&) = delete;
    PipelineRecord& operator=(const PipelineRecord&) = delete;

    // What the runner says of itself (its handshake, or its answer to an adoption's probe);
    // it has answered, so it is no longer awaited.
    void setReported(int32_t pid, std::string logEndpoint, std::string logFile, std::string_view state,
                     uint64_t nodeCount) {
        std::lock_guard<std::mutex> lock(mutex_);
        pid_ = pid;
        logEndpoint_ = std::move(logEndpoint);
        logFile_ = std::move(logFile);
        setStateLocked(runnerState(state), state);
        nodeCount_ = nodeCount;
        awaitingAnswer_ = false;
    }
    // Adopted while its runner (the socket's listener) did not answer: "unresponsive", asked
    // again until it does.
    void setUnresponsive(int32_t listener) {
        std::lock_guard<std::mutex> lock(mutex_);
        pid_ = listener;
        setStateLocked(PipelineState::Unresponsive, {});
        awaitingAnswer_ = true;
    }
    // The state the runner reports, unless the record already says it has ended.
    void setState(PipelineState state) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != PipelineState::Ended) setStateLocked(state, {});
    }
    // The same for a state the runner names (one outside the enumeration is kept as named).
    void setState(std::string_view name) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != PipelineState::Ended) setStateLocked(runnerState(name), name);
    }
    // Set while a "destroy" asks the runner to end: its exit then is no death.
    void setDestroying(bool destroying) {
        std::lock_guard<std::mutex> lock(mutex_);
        destroying_ = destroying;
    }

    int32_t pid() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pid_;
    }
    PipelineState state() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    // Its name, or the runner's own name of a state outside the enumeration.
    std::string stateName() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stateNameLocked();
    }
    bool destroying() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return destroying_;
    }
    bool awaitingAnswer() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return awaitingAnswer_;
    }

    // The runner process `pid` is watched (its end is seen at once): our child for a created
    // pipeline, the control socket's listener or the reported pid for an adopted one. It is
    // the process a "destroy" ends; the replies show the pid the runner reports.
    void markWatched(int32_t pid, bool isChild) {
        std::lock_guard<std::mutex> lock(mutex_);
        watchedPid_ = pid;
        watchedIsChild_ = isChild;
    }
    // The watched process (0 when none) and whether it is our child.
    std::pair<int32_t, bool> watchedProcess() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {watchedPid_, watchedIsChild_};
    }

    // The runner is seen to have ended: kept (the first end seen counts) and every wait on its
    // control socket woken.
    void markGone(const RunnerEnd& end) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!end_) end_ = end;
        goneWake_.wake();
    }
    // As markGone, and the pipeline's state becomes "ended", unless it already is or a
    // "destroy" ends it: true when it became so now.
    bool markEnded(const RunnerEnd& end) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == PipelineState::Ended || destroying_) return false;
        if (!end_) end_ = end;
        setStateLocked(PipelineState::Ended, {});
        goneWake_.wake();
        return true;
    }
    // How the runner ended ("exit code 3", "signal 9", "exit status unknown"), once it is
    // seen to have ended, for whatever reason.
    std::optional<std::string> goneText() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!end_) return std::nullopt;
        return endText(*end_);
    }
    // The same, only once the pipeline's state is "ended" (a death, not a destroy).
    std::optional<std::string> endedText() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != PipelineState::Ended || !end_) return std::nullopt;
        return endText(*end_);
    }
    // Readable once the runner has ended (stays so): a wait on the control socket polls it too.
    int goneFd() const { return goneWake_.readFd(); }
    // True once the runner has ended, waiting up to `bound` for it, or until `stopFd` (when
    // given) is readable.
    bool waitGone(std::chrono::milliseconds bound, int stopFd = -1) const;

    // As "list" shows it: "pipelineId", "state", "nodeCount", "pid", and "exitCode" or
    // "signal" of an ended runner.
    nlohmann::json listEntry(const std::string& pipelineId) const;
    // As "info" reports it without the runner's answer: the list entry with "logEndpoint" and "logFile".
    nlohmann::json knownInfo(const std::string& pipelineId) const;

    // Linger is 0, so unsent requests are discarded.
    void closeControlSocket() { controlSocket.close(); }

private:
    static std::string endText(const RunnerEnd& end);
    // A state a runner names: one of those a runner says, else its own name (a runner saying
    // "ended" or "unresponsive" is passed on as said, but is not taken for one the daemon saw).
    static PipelineState runnerState(std::string_view name) {
        const PipelineState state = wek::pipeline::stateFromName(name);
        return state == PipelineState::Ended || state == PipelineState::Unresponsive ? PipelineState::Other : state;
    }
    void setStateLocked(PipelineState state, std::string_view name) {
        state_ = state;
        otherState_ = state == PipelineState::Other ? std::string(name) : std::string();
    }
    std::string stateNameLocked() const {
        return state_ == PipelineState::Other ? otherState_ : wek::pipeline::stateName(state_);
    }
    void addEndFieldsLocked(nlohmann::json& data) const;

    mutable std::mutex mutex_;
    int32_t pid_ = 0;
    std::string logEndpoint_;
    std::string logFile_;
    PipelineState state_ = PipelineState::Created;
    std::string otherState_;  // the runner's name of a state outside the enumeration
    uint64_t nodeCount_ = 0;
    bool awaitingAnswer_ = false;
    bool destroying_ = false;
    int32_t watchedPid_ = 0;
    bool watchedIsChild_ = false;
    std::optional<RunnerEnd> end_;
    wek::utils::WakePipe goneWake_;
};

}  // namespace wek::services::executor

/*
 * Waits for a runner to end and turns a record's fields into text and JSON. The wait relies on
 * goneWake_, woken when an end is recorded, while the JSON builders read the fields under mutex_.
 * Helpers ending in Locked expect the caller to hold it.
 */
#include "core/services/pipeline_record.hpp"

#include <poll.h>

namespace wek::services::executor {

bool PipelineRecord::waitGone(std::chrono::milliseconds bound, int stopFd) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (goneText()) return true;
        // Rounded up: with 0.4 ms left this gives 1, where truncation would give 0 and end the
        // wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{goneWake_.readFd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        // Asked once more, since the end may be recorded while poll returns; it then wins over the
        // stop.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0 && !goneText()) return false;
    }
}

std::string PipelineRecord::endText(const RunnerEnd& end) {
    if (end.exitCode) return "exit code " + std::to_string(*end.exitCode);
    if (end.signal) return "signal " + std::to_string(*end.signal);
    return "exit status unknown";  // an adopted runner
}

void PipelineRecord::addEndFieldsLocked(nlohmann::json& data) const {
    if (state_ != PipelineState::Ended || !end_) return;
    if (end_->exitCode) data["exitCode"] = *end_->exitCode;
    if (end_->signal) data["signal"] = *end_->signal;
}

nlohmann::json PipelineRecord::listEntry(const std::string& pipelineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json entry = {
        {"pipelineId", pipelineId}, {"state", stateNameLocked()}, {"nodeCount", nodeCount_}, {"pid", pid_}};
    addEndFieldsLocked(entry);
    return entry;
}

nlohmann::json PipelineRecord::knownInfo(const std::string& pipelineId) const {
    nlohmann::json info = listEntry(pipelineId);
    // listEntry locks mutex_ itself and std::mutex is not recursive, so this lock must come after
    // it.
    std::lock_guard<std::mutex> lock(mutex_);
    info["logEndpoint"] = logEndpoint_;
    info["logFile"] = logFile_;
    return info;
}

}  // namespace wek::services::executor

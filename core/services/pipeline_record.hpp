#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <zmq.hpp>

namespace wek::services::executor {

// What the service knows of one pipeline. Held through shared ownership in the registry, so
// a request that is using the control socket keeps the record alive even when the record
// is removed from the registry meanwhile.
struct PipelineRecord {
    int32_t pid = 0;
    std::string controlEndpoint;
    std::string logEndpoint;
    std::string logFile;
    std::string state;
    uint64_t nodeCount = 0;
    zmq::socket_t controlSocket;  // DEALER in the service's control context; may be empty
    std::mutex controlMutex;      // one control request at a time on controlSocket
    // Set when the runner process is seen to end (state "ended"); guarded like state.
    bool ended = false;
    std::optional<int> exitCode;
    std::optional<int> exitSignal;
    // Adopted while its runner did not answer (state "unresponsive"): asked again until it
    // does; guarded like state.
    bool awaitingAnswer = false;
    // Set while a "destroy" asks the runner to end: its exit then is no death; guarded like state.
    bool destroying = false;

    PipelineRecord() = default;

    // The runner process is watched (its end is seen at once), and whether it has ended; also
    // seen during a "destroy", which waits for it.
    void markWatched(int32_t pid, bool isChild) {
        std::lock_guard<std::mutex> lock(goneMutex_);
        watched_ = true;
        watchedPid_ = pid;
        watchedIsChild_ = isChild;
    }
    void markGone() {
        std::lock_guard<std::mutex> lock(goneMutex_);
        gone_ = true;
        goneChanged_.notify_all();
    }
    // The watched process (0 when none) and whether it is our child.
    std::pair<int32_t, bool> watchedProcess() {
        std::lock_guard<std::mutex> lock(goneMutex_);
        return {watched_ ? watchedPid_ : 0, watchedIsChild_};
    }
    // True once the runner has ended, waiting up to `bound` for it.
    bool waitGone(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(goneMutex_);
        return goneChanged_.wait_for(lock, bound, [this] { return gone_; });
    }
    PipelineRecord(const PipelineRecord&) = delete;
    PipelineRecord& operator=(const PipelineRecord&) = delete;

private:
    std::mutex goneMutex_;
    std::condition_variable goneChanged_;
    bool watched_ = false;
    int32_t watchedPid_ = 0;
    bool watchedIsChild_ = false;
    bool gone_ = false;

public:
    // Linger is 0, so unsent requests are discarded.
    void closeControlSocket() { controlSocket.close(); }

    // "exit code 3", "signal 9" or "exit status unknown" (an adopted runner).
    std::string endText() const {
        if (exitCode) return "exit code " + std::to_string(*exitCode);
        if (exitSignal) return "signal " + std::to_string(*exitSignal);
        return "exit status unknown";
    }
    // Adds "exitCode" or "signal" of an ended runner to a reply object.
    void addEndFields(nlohmann::json& data) const {
        if (!ended) return;
        if (exitCode) data["exitCode"] = *exitCode;
        if (exitSignal) data["signal"] = *exitSignal;
    }
};

}  // namespace wek::services::executor

#pragma once

#include <nlohmann/json.hpp>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "core/utils/fair_mutex.hpp"
#include "core/utils/wake_pipe.hpp"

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
    // One control request at a time on controlSocket, in the order they came: the listener for
    // late replies takes it again after each slice and must not hold off a waiting request.
    wek::utils::FairMutex controlMutex;
    // Set when the runner process is seen to end (state "ended"); guarded like state.
    bool ended = false;
    std::optional<int> exitCode;
    std::optional<int> exitSignal;
    // Adopted while its runner did not answer (state "unresponsive"): asked again until it
    // does; guarded like state.
    bool awaitingAnswer = false;
    // Set while a "destroy" asks the runner to end: its exit then is no death; guarded like state.
    bool destroying = false;
    // The pipeline id it is registered under.
    std::string id;
    // Control requests whose reply did not come in time, oldest first: their late replies are
    // still taken (the state they report is the runner's), not dropped. Guarded by controlMutex.
    std::vector<nlohmann::json> unanswered;
    // A task listens for those late replies while no request uses the socket; guarded by controlMutex.
    bool listeningForLate = false;
    // Control requests of this pipeline under way (one at the runner, the others waiting their turn).
    std::atomic<std::size_t> requestsUnderWay{0};

    PipelineRecord() = default;

    // The runner process is watched (its end is seen at once), and whether it has ended; also
    // seen during a "destroy", which waits for it.
    void markWatched(int32_t pid, bool isChild) {
        std::lock_guard<std::mutex> lock(goneMutex_);
        watched_ = true;
        watchedPid_ = pid;
        watchedIsChild_ = isChild;
    }
    // The runner has ended (`how` as endText says it); wakes every wait on its control socket.
    void markGone(std::string how) {
        std::lock_guard<std::mutex> lock(goneMutex_);
        gone_ = true;
        goneText_ = std::move(how);
        goneWake_.wake();
    }
    // How the runner ended, once it is seen to have ended.
    std::optional<std::string> goneText() {
        std::lock_guard<std::mutex> lock(goneMutex_);
        if (!gone_) return std::nullopt;
        return goneText_;
    }
    // Readable once the runner has ended (stays so): a wait on the control socket polls it too.
    int goneFd() const { return goneWake_.readFd(); }
    // The watched process (0 when none) and whether it is our child.
    std::pair<int32_t, bool> watchedProcess() {
        std::lock_guard<std::mutex> lock(goneMutex_);
        return {watched_ ? watchedPid_ : 0, watchedIsChild_};
    }
    // True once the runner has ended, waiting up to `bound` for it, or until `stopFd` (when
    // given) is readable.
    bool waitGone(std::chrono::milliseconds bound, int stopFd = -1) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (goneText()) return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{goneWake_.readFd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
            const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (ready > 0 && (fds[1].revents & POLLIN) != 0 && !goneText()) return false;
        }
    }
    PipelineRecord(const PipelineRecord&) = delete;
    PipelineRecord& operator=(const PipelineRecord&) = delete;

private:
    std::mutex goneMutex_;
    bool watched_ = false;
    int32_t watchedPid_ = 0;
    bool watchedIsChild_ = false;
    bool gone_ = false;
    std::string goneText_;
    wek::utils::WakePipe goneWake_;

public:
    // Linger is 0, so unsent requests are discarded.
    void closeControlSocket() { controlSocket.close(); }

    // "exit code 3", "signal 9" or "exit status unknown" (an adopted runner).
    static std::string endText(const std::optional<int>& code, const std::optional<int>& signal) {
        if (code) return "exit code " + std::to_string(*code);
        if (signal) return "signal " + std::to_string(*signal);
        return "exit status unknown";
    }
    std::string endText() const { return endText(exitCode, exitSignal); }
    // Adds "exitCode" or "signal" of an ended runner to a reply object.
    void addEndFields(nlohmann::json& data) const {
        if (!ended) return;
        if (exitCode) data["exitCode"] = *exitCode;
        if (exitSignal) data["signal"] = *exitSignal;
    }
};

}  // namespace wek::services::executor

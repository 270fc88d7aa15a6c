#pragma once

#include "core/utils/wake_pipe.hpp"

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace wek::services::executor {

// How a watched runner ended. A child's exit status is collected; for a process that is not
// our child (an adopted runner) it cannot be known.
struct RunnerEnd {
    pid_t pid = 0;
    std::optional<int> exitCode;
    std::optional<int> signal;
};

// Learns at once when watched processes end (one thread waiting on process descriptors, no
// periodic wake-ups), collects the exit status of children so none is left a zombie, and
// tells the caller. The thread runs only while something is watched.
class RunnerWatch {
public:
    using EndHandler = std::function<void(const RunnerEnd&)>;

    RunnerWatch();
    ~RunnerWatch();
    RunnerWatch(const RunnerWatch&) = delete;
    RunnerWatch& operator=(const RunnerWatch&) = delete;

    // `onEnd` (may be empty) runs on the watch thread, without any lock of ours held.
    void watch(pid_t pid, bool isChild, EndHandler onEnd);

private:
    struct Entry {
        pid_t pid;
        bool isChild;
        int fd;  // process descriptor, or -1 where the platform has none (then polled)
        EndHandler onEnd;
    };
    void run();

    std::mutex mutex_;
    std::vector<Entry> entries_;
    bool stopping_ = false;
    bool threadRunning_ = false;  // guarded by mutex_
    wek::utils::WakePipe wakeup_;
    std::thread thread_;
};

}  // namespace wek::services::executor

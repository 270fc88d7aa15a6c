#include "core/services/runner_watch.hpp"

#include "core/services/runner_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace wek::services::executor {

namespace {

// Without a process descriptor the entry is looked at this often.
constexpr int kFallbackPollMs = 500;

// Whether the process has ended, with its status when it was our child.
bool ended(pid_t pid, bool isChild, RunnerEnd& end) {
    end.pid = pid;
    if (isChild) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        if (r == pid) {
            if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
        }
        return true;  // collected, or no longer ours to wait for
    }
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

RunnerWatch::RunnerWatch() = default;

RunnerWatch::~RunnerWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wakeup_.wake();
    if (thread_.joinable()) thread_.join();
    for (const Entry& e : entries_) {
        if (e.fd >= 0) ::close(e.fd);
    }
}

void RunnerWatch::watch(pid_t pid, bool isChild, EndHandler onEnd) {
    if (pid <= 0) return;
    const int fd = openProcessDescriptor(pid);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
    }
    entries_.push_back({pid, isChild, fd, std::move(onEnd)});
    if (!threadRunning_) {
        // The previous thread said it is done under this lock and touches nothing after.
        if (thread_.joinable()) thread_.join();
        threadRunning_ = true;
        thread_ = std::thread([this] { run(); });
    }
    wakeup_.wake();
}

void RunnerWatch::run() {
    for (;;) {
        std::vector<pollfd> fds;
        bool fallback = false;
        std::vector<std::pair<RunnerEnd, EndHandler>> finished;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                threadRunning_ = false;
                return;
            }
            for (auto it = entries_.begin(); it != entries_.end();) {
                RunnerEnd end;
                if (ended(it->pid, it->isChild, end)) {
                    if (it->fd >= 0) ::close(it->fd);
                    finished.emplace_back(end, std::move(it->onEnd));
                    it = entries_.erase(it);
                    continue;
                }
                if (it->fd >= 0) {
                    fds.push_back({it->fd, POLLIN, 0});
                } else {
                    fallback = true;
                }
                ++it;
            }
            // Nothing left to watch: the thread ends (watch starts a new one when needed).
            if (entries_.empty() && finished.empty()) {
                threadRunning_ = false;
                return;
            }
        }
        for (auto& [end, onEnd] : finished) {
            if (onEnd) onEnd(end);
        }
        if (!finished.empty()) continue;
        fds.push_back({wakeup_.readFd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), fallback ? kFallbackPollMs : -1);
        wakeup_.drain();
    }
}

}  // namespace wek::services::executor

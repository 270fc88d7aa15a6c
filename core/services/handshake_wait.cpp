#include "core/services/handshake_wait.hpp"

#include "core/services/runner_process.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace wek::services::executor {

namespace {

constexpr auto kFallbackPeriod = std::chrono::milliseconds(50);
// A writer that renames its file into place gives IN_MOVED_TO, one that writes in place
// IN_CLOSE_WRITE; IN_CREATE also catches links and files still being written.
constexpr uint32_t kFileEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO;

}  // namespace

HandshakeWait::HandshakeWait(const std::filesystem::path& handshakeFile, int stopFd)
    : name_(handshakeFile.filename().string()), stopFd_(stopFd) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) return;
    const std::string folder = handshakeFile.parent_path().string();
    if (::inotify_add_watch(inotifyFd_, folder.c_str(), kFileEvents | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
        ::close(inotifyFd_);
        inotifyFd_ = -1;
    }
}

HandshakeWait::~HandshakeWait() {
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (childFd_ >= 0) ::close(childFd_);
}

void HandshakeWait::watchChild(pid_t child) {
    if (childFd_ < 0) childFd_ = openProcessDescriptor(child);
}

bool HandshakeWait::drainEvents() {
    bool concerned = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_Q_OVERFLOW) != 0) concerned = true;
            if ((event->mask & IN_IGNORED) != 0) {
                // The folder went away: nothing more will come, so the wait falls back.
                ::close(inotifyFd_);
                inotifyFd_ = -1;
                return true;
            }
            if (event->len > 0 && std::string_view(event->name) == name_) concerned = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return concerned;
}

void HandshakeWait::wait(Clock::time_point until, std::chrono::milliseconds recheckAfter) {
    const Clock::time_point start = Clock::now();
    if (inotifyFd_ < 0 || (childFd_ < 0 && !childSignalled_)) {
        recheckAfter = recheckAfter.count() > 0 ? std::min(recheckAfter, kFallbackPeriod) : kFallbackPeriod;
    }
    if (recheckAfter.count() > 0) until = std::min(until, start + recheckAfter);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= until) return;
        // Rounded up, so a wait never ends just short of its time and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        pollfd fds[3];
        nfds_t count = 0;
        if (inotifyFd_ >= 0) fds[count++] = {inotifyFd_, POLLIN, 0};
        if (childFd_ >= 0) fds[count++] = {childFd_, POLLIN, 0};
        if (stopFd_ >= 0) fds[count++] = {stopFd_, POLLIN, 0};
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;  // time is up (or poll failed: the caller looks again)
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == stopFd_) return;  // stays readable: the caller sees the stop
            if (fds[i].fd == childFd_) {
                // Stays readable until the child is collected; told once.
                ::close(childFd_);
                childFd_ = -1;
                childSignalled_ = true;
                return;
            }
            if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || drainEvents()) return;
        }
    }
}

}  // namespace wek::services::executor

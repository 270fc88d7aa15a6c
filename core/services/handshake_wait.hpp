#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace wek::services::executor {

// Sleeps until a runner's handshake file may have changed or the runner may have ended,
// without periodic wake-ups: inotify on the file's folder, filtered by its name, and the
// child's process descriptor. Where either is missing (inotify instances used up, an old
// kernel) the wait falls back to waking every 50 ms, so a caller always looks again.
class HandshakeWait {
public:
    using Clock = std::chrono::steady_clock;

    // Starts watching the folder; made before the runner starts so no change is missed. A wait
    // also ends once `stopFd` (when given) is readable.
    explicit HandshakeWait(const std::filesystem::path& handshakeFile, int stopFd = -1);
    ~HandshakeWait();
    HandshakeWait(const HandshakeWait&) = delete;
    HandshakeWait& operator=(const HandshakeWait&) = delete;

    void watchChild(pid_t child);

    // Returns once the file was created, closed after writing or moved into place, the child
    // ended, the stop came, `until` came, or `recheckAfter` passed (when positive). Spurious returns are
    // possible; the caller looks again each time.
    void wait(Clock::time_point until, std::chrono::milliseconds recheckAfter);

private:
    // Reads what inotify queued; true when some event may concern the file.
    bool drainEvents();

    std::string name_;
    int inotifyFd_ = -1;
    int childFd_ = -1;
    int stopFd_ = -1;
    bool childSignalled_ = false;  // its descriptor fired (and was closed)
};

}  // namespace wek::services::executor

#pragma once

namespace wek::utils {

// A self-pipe that wakes a thread blocked in poll(): readFd() becomes readable after wake().
// Both ends are non-blocking and close-on-exec. wake() is async-signal-safe.
class WakePipe {
public:
    WakePipe();  // throws std::system_error
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int readFd() const { return read_; }
    void wake() const noexcept;
    // Empties the pipe after a wake-up.
    void drain() const noexcept;

private:
    int read_ = -1;
    int write_ = -1;
};

}  // namespace wek::utils

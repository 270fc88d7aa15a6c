#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace wek::device::stubs::kadrel::features {

// Runs the streams' work after a reconnection on a thread of its own: the work sends commands
// and waits for their answers, which come on the connection's thread that asks for it.
class StreamRestorer {
public:
    // The work is told, by `cancelled`, when to give up early.
    using Work = std::function<void(const std::function<bool()>& cancelled)>;

    explicit StreamRestorer(Work work);
    // Ends the thread; the work in progress sees itself cancelled.
    ~StreamRestorer();

    StreamRestorer(const StreamRestorer&) = delete;
    StreamRestorer& operator=(const StreamRestorer&) = delete;

    // The work runs once more, soon, on the restorer's thread (started on first use).
    void schedule();
    // The work in progress, and one scheduled, are given up (the connection was closed on purpose).
    void cancel();
    // Ends the thread for good (the work in progress sees itself cancelled); schedule does
    // nothing afterwards.
    void stop();

private:
    void run();

    Work work_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::uint64_t generation_ = 0;
    std::thread thread_;
};

}  // namespace wek::device::stubs::kadrel::features

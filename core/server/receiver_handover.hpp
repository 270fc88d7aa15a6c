#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wek {

// Lets a message callback run a long call on the receiving thread without holding up the
// clients behind it. Two threads share the receive loop: one receives, the other stands by.
// A callback that says it may overrun and is still running one to two periods later is
// relieved: the standby takes over receiving (making first the reports that were due after
// that message), and the relieved thread stands by once its callback returns.
//
// While receiving is busy the standby looks once a period; after a quiet spell it sleeps
// until a callback says it may overrun, so an idle server is never woken by it.
class ReceiverHandover {
public:
    explicit ReceiverHandover(std::chrono::microseconds period = std::chrono::milliseconds(1));

    // Receiving thread, around each message callback. `begin` holds the reports due after the
    // message and returns the callback's number; `end` returns false when another thread took
    // over meanwhile or a stop came (the caller then stands by), else hands the reports back.
    uint64_t begin(std::vector<std::string>& afterMessage);
    bool end(uint64_t callback, std::vector<std::string>& afterMessage);
    // From inside a callback: what follows may take long. Does nothing on another thread.
    void mayOverrun();

    // Standby: true once this thread is to receive, with the reports to make first; false on stop.
    bool standBy(std::vector<std::string>& afterMessage);

    void stop();
    void restart();
    // Threads inside a callback that may overrun (stop leaves them to return in their own time).
    bool inLongCallback(std::thread::id thread) const;

private:
    const std::chrono::microseconds period;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool standbyAsleep = false;
    uint64_t callbacks = 0;          // callbacks begun
    uint64_t overrunning = 0;        // the callback that may overrun and has not been relieved, 0: none
    uint64_t relieved = 0;           // the callback whose thread no longer receives, 0: none
    uint64_t allowed = 0;            // callbacks that said they may overrun
    std::thread::id receiving;       // the thread inside the current callback
    std::vector<std::thread::id> longCallbacks;
    std::vector<std::string> pending;  // reports due after the current message
};

}  // namespace wek

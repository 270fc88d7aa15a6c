/*
 * Polls the client count from its own thread and sets timeoutReached once the count has stayed at
 * zero long enough. timerActive says whether idleStart is in force; requestBegun clears it from
 * other threads, which makes the next check start the timer afresh. Both stop and the time-out end
 * the loop through running.
 */
#include "core/server/idle_monitor.hpp"

#include "core/utils/logger.hpp"

namespace wek {

namespace logger = utils::logger;

namespace {

// How often a daemon looks for clients: the idle time-out ends it at most this much late.
constexpr auto kIdleCheckPeriod = std::chrono::seconds(1);

}  // namespace

IdleMonitor::IdleMonitor(bool daemon, uint32_t timeoutMs, std::function<std::size_t()> count)
    : daemonMode(daemon), idleTimeoutMs(timeoutMs), clientCount(std::move(count)) {
    // Done before the thread starts, so idleStart is never written by two threads at once.
    if (daemonMode) {
        idleStart = std::chrono::steady_clock::now();
        timerActive = true;
        logger::info("No clients connected, starting idle shutdown timer ({}ms)", idleTimeoutMs);
    }
    thread = std::thread(&IdleMonitor::loop, this);
}

IdleMonitor::~IdleMonitor() {
    stop();
    if (thread.joinable()) thread.join();
}

void IdleMonitor::stop() {
    {
        // Under the monitor's mutex, so the wake-up cannot fall between its test and its wait.
        std::lock_guard<std::mutex> lock(wakeMutex);
        running = false;
    }
    wake.notify_all();
}

void IdleMonitor::loop() {
    while (running) {
        {
            std::unique_lock<std::mutex> lock(wakeMutex);
            // Outside daemon mode the wait has no period and ends only on stop, so the client
            // count is never asked for.
            if (daemonMode)
                wake.wait_for(lock, kIdleCheckPeriod, [this] { return !running; });
            else
                wake.wait(lock, [this] { return !running; });
        }
        if (!running) return;
        // Called with wakeMutex released, so stop is not held up by the callback.
        const std::size_t count = clientCount();
        const auto now = std::chrono::steady_clock::now();
        const bool active = timerActive;
        // Also taken when a client came and went between two checks. With a time-out of 5000 ms
        // running from 0 s, a request at 3.5 s and no client at the 4 s check, the timer restarts
        // at 4 s and runs out at about 9 s.
        if (count == 0 && !active) {
            timerActive = true;
            idleStart = now;
            logger::info("No clients connected, starting idle shutdown timer ({}ms)", idleTimeoutMs);
        } else if (count == 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - idleStart).count();
            if (elapsed >= static_cast<long long>(idleTimeoutMs)) {
                logger::info("Idle timeout reached ({}ms with 0 clients), shutting down daemon...", elapsed);
                timeoutReached = true;
                running = false;
                return;
            }
        } else if (active) {
            logger::info("Client connected, cancelling idle shutdown timer");
            timerActive = false;
        }
    }
}

}  // namespace wek

// The idle monitor: in daemon mode, ends the daemon after its idle time.
#include "core/server/server_limits.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/logger.hpp"

namespace wek {

namespace logger = utils::logger;

void WekInterfaceServer::stopMonitor() {
    {
        // Under the monitor's mutex, so the wake-up cannot fall between its test and its wait.
        std::lock_guard<std::mutex> lock(monitorWakeMutex);
        monitorRunning = false;
    }
    monitorWake.notify_all();
}

namespace {

// How often a daemon looks for clients: the idle time-out ends it at most this much late.
constexpr auto kIdleCheckPeriod = std::chrono::seconds(1);

}  // namespace

// The idle timer of a daemon counts from its start when no client comes, and from the first
// check after its last client left; a client is a connection that has sent a request.
void WekInterfaceServer::monitorLoop() {
    if (config.daemonMode && monitorRunning) {
        idleStartTime = std::chrono::steady_clock::now();
        idleTimerActive = true;
        logger::info("No clients connected, starting idle shutdown timer ({}ms)", config.idleTimeoutMs);
    }
    while (monitorRunning) {
        {
            std::unique_lock<std::mutex> lock(monitorWakeMutex);
            // Outside daemon mode there is nothing to watch: the monitor only waits for the stop.
            if (config.daemonMode)
                monitorWake.wait_for(lock, kIdleCheckPeriod, [this] { return !monitorRunning; });
            else
                monitorWake.wait(lock, [this] { return !monitorRunning; });
        }
        if (!monitorRunning) return;
        const size_t count = getClientCount();
        const auto now = std::chrono::steady_clock::now();
        const bool timerActive = idleTimerActive;
        if (count == 0 && !timerActive) {
            idleTimerActive = true;
            idleStartTime = now;
            logger::info("No clients connected, starting idle shutdown timer ({}ms)", config.idleTimeoutMs);
        } else if (count == 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - idleStartTime).count();
            if (elapsed >= static_cast<long long>(config.idleTimeoutMs)) {
                logger::info("Idle timeout reached ({}ms with 0 clients), shutting down daemon...", elapsed);
                idleTimeoutReached = true;
                monitorRunning = false;
                return;
            }
        } else if (timerActive) {
            logger::info("Client connected, cancelling idle shutdown timer");
            idleTimerActive = false;
        }
    }
}

}  // namespace wek

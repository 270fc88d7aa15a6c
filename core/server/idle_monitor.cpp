// The monitor: prunes finished tasks and, in daemon mode, ends the daemon after its idle time.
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

void WekInterfaceServer::cleanupAsyncFutures() {
    for (auto it = asyncFutures.begin(); it != asyncFutures.end();) {
        if (it->valid() && it->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            it = asyncFutures.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

// How often a daemon looks for clients: the idle time-out ends it at most this much late.
constexpr auto kIdleCheckPeriod = std::chrono::seconds(1);

}  // namespace

// The idle timer of a daemon counts from its start when no client comes, and from the first
// check after its last client left; a client is a connection that has sent a request.
void WekInterfaceServer::monitorLoop() {
    auto nextPrune = std::chrono::steady_clock::now() + server_limits::kMonitorPeriod;
    if (config.daemonMode && monitorRunning) {
        idleStartTime = std::chrono::steady_clock::now();
        idleTimerActive = true;
        logger::info("No clients connected, starting idle shutdown timer ({}ms)", config.idleTimeoutMs);
    }
    while (monitorRunning) {
        {
            const auto wait = config.daemonMode ? std::chrono::steady_clock::duration(kIdleCheckPeriod)
                                                : std::chrono::steady_clock::duration(server_limits::kMonitorPeriod);
            std::unique_lock<std::mutex> lock(monitorWakeMutex);
            monitorWake.wait_for(lock, wait, [this] { return !monitorRunning; });
        }
        if (!monitorRunning) return;
        if (std::chrono::steady_clock::now() >= nextPrune) {
            std::lock_guard<std::mutex> lock(futuresMutex);
            cleanupAsyncFutures();
            nextPrune = std::chrono::steady_clock::now() + server_limits::kMonitorPeriod;
        }
        if (!config.daemonMode) continue;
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

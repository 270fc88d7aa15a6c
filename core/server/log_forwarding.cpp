// A stub's log records published to subscribers of the log socket, and its error reports.
#include "core/server/log_payload.hpp"
#include "core/server/message_text.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/logger.hpp"

#include <chrono>
#include <mutex>

namespace wek {

namespace logger = utils::logger;

void WekInterfaceServer::setupLogForwarding() {
    deviceManager->setLogCallback([this](const std::string& level, const std::string& source, const std::string& message,
                                         const std::unordered_map<std::string, std::string>& fields) {
        forwardLogToClients(level, source, message, fields);
    });
    logger::info("Debug log forwarding enabled - all logs will be sent to connected clients");
}

void WekInterfaceServer::forwardLogToClients(const std::string& level, const std::string& source,
                                             const std::string& message,
                                             const std::unordered_map<std::string, std::string>& fields) {
    if (!config.debugLogForwarding || !logPublisher || !logPublisher->isRunning()) return;
    logPublisher->publish(toMessageText(buildLogPayload(level, source, message, fields)));
}

void WekInterfaceServer::handleDeviceError(const std::string& stubId, const std::string& error) {
    // The same error again within this long of the last is the same failure retried.
    constexpr auto kRepeatWindow = std::chrono::minutes(1);
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(deviceErrorMutex);
        const auto now = std::chrono::steady_clock::now();
        again = error == lastDeviceError && now - lastDeviceErrorAt < kRepeatWindow;
        lastDeviceError = error;
        lastDeviceErrorAt = now;
    }
    if (again) {
        logger::debug("Device stub error from {} again: {}", stubId, error);
    } else {
        logger::error("Device stub error from {}: {}", stubId, error);
    }
}

}  // namespace wek

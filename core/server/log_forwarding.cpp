// A stub's log records published to subscribers of the log socket, and its error reports.
#include "core/server/log_payload.hpp"
#include "core/server/message_text.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/logger.hpp"

#include <mutex>

namespace wek {

namespace logger = utils::logger;

void WekInterfaceServer::setupLogForwarding() {
    // The callback keeps a bare this, so the device manager must not call it once the server is
    // gone.
    deviceManager->setLogCallback([this](const std::string& level, const std::string& source, const std::string& message,
                                         const std::unordered_map<std::string, std::string>& fields) {
        forwardLogToClients(level, source, message, fields);
    });
    logger::info("Debug log forwarding enabled - all logs will be sent to connected clients");
}

void WekInterfaceServer::forwardLogToClients(const std::string& level, const std::string& source,
                                             const std::string& message,
                                             const std::unordered_map<std::string, std::string>& fields) {
    // Tested before the record is built, so a log line costs no JSON work while forwarding is off
    // or the publisher is absent or not running. Such records are dropped, not queued for later
    // subscribers.
    if (!config.debugLogForwarding || !logPublisher || !logPublisher->isRunning()) return;
    logPublisher->publish(toMessageText(buildLogPayload(level, source, message, fields)));
}

void WekInterfaceServer::handleDeviceError(const std::string& stubId, const std::string& error) {
    // The lookup gets the error text without the stub id, so the same text from two stubs counts
    // as one error.
    if (recentDeviceErrors.seenAgain(error)) {
        logger::debug("Device stub error from {} again: {}", stubId, error);
    } else {
        logger::error("Device stub error from {}: {}", stubId, error);
    }
}

}  // namespace wek

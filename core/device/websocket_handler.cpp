#include "core/device/websocket_handler.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "core/device/features/system_feature.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/device/websocket_json_protocol.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"


namespace wek::device::stubs::kadrel::internal::transport {

namespace logger = wek::utils::logger;

namespace {

constexpr std::size_t kPreviewBytes = 100;

std::string_view preview(const std::string& text) { return std::string_view(text).substr(0, kPreviewBytes); }
constexpr std::uint64_t kStatsEvery = 1000;
constexpr std::size_t kMaxTracedResults = 64;

// A frame a sender awaits is routine, traced at debug; one that nobody awaits is reported at info,
// at most once a second with its count.
template <typename... Args>
void traceFrame(bool unsolicited, fmt::string_view format, const Args&... args) {
    if (unsolicited) {
        logger::info(format, args...);
    } else {
        logger::debug(format, args...);
    }
}

// Shared by every handler of the process and never reset.
std::atomic<std::uint64_t> g_messageCount{0};
std::atomic<std::uint64_t> g_totalBytes{0};
std::atomic<std::uint64_t> g_maxMessageBytes{0};

}  // namespace

WebSocketHandler::WebSocketHandler(WebSocketCommandExecutor& executor, features::SystemFeature* systemFeature,
                                   std::string deviceId, StateCallback stateCallback, ReportClock clock)
    : executor_(executor),
      systemFeature_(systemFeature),
      deviceId_(std::move(deviceId)),
      stateCallback_(std::move(stateCallback)),
      badFrames_(clock),
      unsolicitedFrames_(std::move(clock)) {}

void WebSocketHandler::handleMessage(const std::string& text) {
    const std::uint64_t size = text.size();
    const std::uint64_t count = g_messageCount.fetch_add(1) + 1;
    const std::uint64_t total = g_totalBytes.fetch_add(size) + size;
    std::uint64_t largest = g_maxMessageBytes.load();
    while (size > largest && !g_maxMessageBytes.compare_exchange_weak(largest, size)) {
    }
    if (count % kStatsEvery == 0) {
        logger::info("WebSocketHandler::handleMessage - [DEBUG] Processed: {}, Total bytes: {} KB, Max size: {} bytes",
                     count, total / 1024, g_maxMessageBytes.load());
    }

    // A frame that fails to decode, or that no sender awaits, is logged at most once a second
    // with the count since the last line: a flood of them must not flood the log.
    ResultTraces traces;
    DeviceCommandResponse response;
    try {
        response = kadrel::webSocketJsonToDeviceResponse(text, &traces);
    } catch (const std::exception& e) {
        if (const auto n = badFrames_.count()) {
            logger::info("[trace] WebSocketHandler::handleMessage RX {} bytes | preview: {}", size, preview(text));
            logger::error("Failed to parse/convert WebSocket response: deviceId={}, error={} ({} undecodable frame(s) "
                          "since the last line, {} in all)",
                          deviceId_, wek::utils::logExcerpt(e.what()), *n, badFrames_.total());
            logger::error("Failed message body ({} bytes): {}", size, wek::utils::logExcerpt(text));
        }
        std::lock_guard lock(callbackMutex_);
        if (messageCallback_) {
            try {
                messageCallback_(text);
            } catch (const std::exception& ce) {
                logger::error("Error in message callback: deviceId={}, error={}", deviceId_, ce.what());
            }
        }
        return;
    }

    std::optional<std::uint64_t> unsolicited;
    const bool wanted = executor_.wants(response);
    if (!wanted) unsolicited = unsolicitedFrames_.count();
    if (wanted || unsolicited) {
        traceFrame(unsolicited.has_value(), "[trace] WebSocketHandler::handleMessage RX {} bytes | preview: {}", size,
                   preview(text));
        // A sub-batch holds at most a few dozen results; a frame with more shows its first ones.
        const std::size_t shown = std::min(traces.size(), kMaxTracedResults);
        for (std::size_t i = 0; i < shown; ++i) kadrel::logResultTrace(traces[i]);
        if (traces.size() > shown) {
            logger::debug("[trace] parseTamrikResult ... and {} more result(s) in this frame", traces.size() - shown);
        }
        const bool hasTamrik = response.results && !response.results->empty();
        const bool hasComm = response.communication_results && !response.communication_results->empty();
        traceFrame(unsolicited.has_value(),
                   "[trace] WebSocketHandler parsed: batchId={}, tamrikResults={} (count={}), commResults={}{}",
                   response.batch_id, hasTamrik ? "yes" : "no", response.results ? response.results->size() : 0,
                   hasComm ? "yes" : "no",
                   unsolicited ? fmt::format(" ({} frame(s) no sender waits for since the last line, {} in all)",
                                             *unsolicited, unsolicitedFrames_.total())
                               : std::string());
    }

    try {
        executor_.handleResponse(response);
        std::lock_guard lock(callbackMutex_);
        if (!messageCallback_) {
            // The client JSON is made only for a callback: every string of a decoded frame came out
            // of valid JSON, so making it could not fail, and without a callback nobody reads it.
            logger::debug("No message callback registered, message dropped (expected during shutdown): deviceId={}",
                          deviceId_);
            return;
        }
        const std::string clientJson = kadrel::deviceResponseToClientJson(response);
        forward(clientJson);
    } catch (const std::exception& e) {
        logger::error("Failed to parse/convert WebSocket response: deviceId={}, error={}", deviceId_,
                      wek::utils::logExcerpt(e.what()));
        logger::error("Failed message body ({} bytes): {}", size, wek::utils::logExcerpt(text));
    }
}

void WebSocketHandler::forward(const std::string& clientJson) {
    logger::trace("Forwarding message to callback: deviceId={}", deviceId_);
    try {
        messageCallback_(clientJson);
    } catch (const std::exception& e) {
        logger::error("Error in message callback: deviceId={}, error={}", deviceId_, e.what());
    }
}

void WebSocketHandler::handleError(const std::string& error) {
    if (stateCallback_) stateCallback_(DeviceState::Error, "WebSocket error: " + error);
    if (systemFeature_) systemFeature_->onLifecycleChange();

    std::lock_guard lock(callbackMutex_);
    if (!errorCallback_) {
        // Nobody else reports it: this is the event's one line.
        logger::warn("WebSocket error occurred: deviceId={}, error={}", deviceId_, error);
        return;
    }
    // The callback's owner reports the error: one line per event.
    logger::debug("WebSocket error occurred: deviceId={}, error={}", deviceId_, error);
    logger::trace("Forwarding error to callback: deviceId={}", deviceId_);
    try {
        errorCallback_(error);
    } catch (const std::exception& e) {
        logger::error("Error in error callback: deviceId={}, callbackError={}", deviceId_, e.what());
    }
}

void WebSocketHandler::setMessageCallback(MessageCallback callback) {
    std::lock_guard lock(callbackMutex_);
    messageCallback_ = std::move(callback);
}

void WebSocketHandler::setErrorCallback(ErrorCallback callback) {
    std::lock_guard lock(callbackMutex_);
    errorCallback_ = std::move(callback);
}

}  // namespace wek::device::stubs::kadrel::internal::transport

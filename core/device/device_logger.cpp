/*
 * Turns log calls into structured entries and hands them to a callback on the calling thread. The
 * methods named after a level are thin fronts for log(), which adds the stub's identity and the
 * time.
 */
#include "core/device/device_logger.hpp"

#include <chrono>
#include <utility>

namespace wek::device {

DeviceLogger::DeviceLogger(DeviceLogCallback cb, std::string id, std::string type, bool verboseFlag)
    : callback(std::move(cb)), stubId(std::move(id)), deviceType(std::move(type)), verbose(verboseFlag) {}

void DeviceLogger::trace(const std::string& message, const Fields& fields) const {
    // The verbose check sits in trace() and debug(), not in log(): a direct log() call with one of
    // these levels gets through even when verbose is off.
    if (verbose) log(DeviceLogLevel::Trace, message, fields);
}

void DeviceLogger::debug(const std::string& message, const Fields& fields) const {
    if (verbose) log(DeviceLogLevel::Debug, message, fields);
}

void DeviceLogger::info(const std::string& message, const Fields& fields) const {
    log(DeviceLogLevel::Info, message, fields);
}

void DeviceLogger::warn(const std::string& message, const Fields& fields) const {
    log(DeviceLogLevel::Warn, message, fields);
}

void DeviceLogger::error(const std::string& message, const Fields& fields) const {
    log(DeviceLogLevel::Error, message, fields);
}

void DeviceLogger::critical(const std::string& message, const Fields& fields) const {
    log(DeviceLogLevel::Critical, message, fields);
}

void DeviceLogger::log(DeviceLogLevel level, const std::string& message, const Fields& fields) const {
    // Calling an empty std::function would throw; leaving first also saves copying the strings and
    // fields.
    if (!callback) return;
    DeviceLogEntry entry;
    entry.level = level;
    entry.message = message;
    entry.stubId = stubId;
    entry.deviceType = deviceType;
    entry.fields = fields;
    // Wall-clock time, so the stamps can step backwards when the system clock is set.
    entry.timestampMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    callback(entry);
}

}  // namespace wek::device

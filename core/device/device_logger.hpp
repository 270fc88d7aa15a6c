#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace wek::device {

enum class DeviceLogLevel : std::uint8_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Critical = 5,
};

// One structured log record written by a stub.
struct DeviceLogEntry {
    DeviceLogLevel level = DeviceLogLevel::Info;
    std::string message;
    std::string stubId;
    std::string deviceType;
    std::unordered_map<std::string, std::string> fields;
    std::int64_t timestampMs = 0;  // system clock, ms since the Unix epoch
};

using DeviceLogCallback = std::function<void(const DeviceLogEntry&)>;

// Handed to a stub through setLogger; records go to the server's log stream.
// Takes no lock: the callback must accept concurrent calls, and setVerbose is
// meant to be called before the logger is handed over.
class DeviceLogger {
public:
    using Fields = std::unordered_map<std::string, std::string>;

    DeviceLogger(DeviceLogCallback cb, std::string id, std::string type, bool verboseFlag);

    void trace(const std::string& message, const Fields& fields = {}) const;
    void debug(const std::string& message, const Fields& fields = {}) const;
    void info(const std::string& message, const Fields& fields = {}) const;
    void warn(const std::string& message, const Fields& fields = {}) const;
    void error(const std::string& message, const Fields& fields = {}) const;
    void critical(const std::string& message, const Fields& fields = {}) const;

    void log(DeviceLogLevel level, const std::string& message, const Fields& fields = {}) const;

    void setVerbose(bool value) { verbose = value; }
    bool isVerbose() const { return verbose; }

    DeviceLogCallback callback;
    std::string stubId;
    std::string deviceType;
    bool verbose = false;
};

}  // namespace wek::device

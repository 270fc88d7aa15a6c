#include "core/utils/config.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace wek::utils::config {

namespace parse {

bool boolEnv(const char* text, bool fallback) {
    if (text == nullptr) return fallback;
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

uint32_t uint32Env(const char* text, uint32_t fallback) {
    if (text == nullptr) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || errno == ERANGE) return fallback;
    return static_cast<uint32_t>(value);
}

int32_t int32Env(const char* text, int32_t fallback) {
    if (text == nullptr) return fallback;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return fallback;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

}  // namespace parse

namespace {

void readString(const char* key, std::string& field) {
    if (const char* v = std::getenv(key)) field = v;
}

// Never destroyed, so it stays valid during static destruction.
Config& record() {
    static Config* config = new Config();
    return *config;
}

}  // namespace

Config& initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        Config& c = record();
        readString("WEK_LOGGER_NAME", c.loggerName);
        readString("WEK_WEBSOCKET_URL", c.websocketUrl);
        readString("WEK_ZMQ_ADDRESS", c.zmqAddress);
        c.connectionTimeoutMs = parse::uint32Env(std::getenv("WEK_CONNECTION_TIMEOUT_MS"), c.connectionTimeoutMs);
        c.reconnectDelayMs = parse::uint32Env(std::getenv("WEK_RECONNECT_DELAY_MS"), c.reconnectDelayMs);
        c.zmqReceiveTimeoutMs = parse::int32Env(std::getenv("WEK_ZMQ_RECEIVE_TIMEOUT_MS"), c.zmqReceiveTimeoutMs);
        c.zmqLinger = parse::int32Env(std::getenv("WEK_ZMQ_LINGER"), c.zmqLinger);
        c.loggingEnabled = parse::boolEnv(std::getenv("WEK_ENABLE_LOGGING"), c.loggingEnabled);
        c.deviceVerboseLogging = parse::boolEnv(std::getenv("WEK_DEVICE_VERBOSE_LOGGING"), c.deviceVerboseLogging);
        c.maxMessageSize = parse::uint32Env(std::getenv("WEK_MAX_MESSAGE_SIZE"), c.maxMessageSize);
    });
    return record();
}

const Config& get() { return initialize(); }

bool isLoggingEnabled() { return get().loggingEnabled; }

int64_t zmqMaxMessageSize() {
    const uint32_t limit = get().maxMessageSize;
    return limit == 0 ? -1 : static_cast<int64_t>(limit);
}

}  // namespace wek::utils::config

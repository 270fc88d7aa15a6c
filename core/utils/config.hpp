#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wek::utils::config {

// Settings taken from the environment, read once per process on first use.
struct Config {
    std::string loggerName = "wek";                      // WEK_LOGGER_NAME
    std::string websocketUrl = "wss://127.0.0.1:9250";   // WEK_WEBSOCKET_URL (empty: this default)
    std::string zmqAddress = "ipc:///tmp/wek-interface.sock";  // WEK_ZMQ_ADDRESS
    uint32_t connectionTimeoutMs = 5000;  // WEK_CONNECTION_TIMEOUT_MS (stored only)
    uint32_t reconnectDelayMs = 1000;     // WEK_RECONNECT_DELAY_MS (stored only)
    int32_t zmqReceiveTimeoutMs = 100;    // WEK_ZMQ_RECEIVE_TIMEOUT_MS (stored only)
    int32_t zmqLinger = 0;                // WEK_ZMQ_LINGER (stored only)
    bool loggingEnabled = true;           // WEK_ENABLE_LOGGING: false silences every log call
    bool deviceVerboseLogging = false;    // WEK_DEVICE_VERBOSE_LOGGING
    // WEK_MAX_MESSAGE_SIZE: largest message in bytes that a socket taking outside messages
    // accepts (a larger one drops its sender's connection); 0 turns the limit off.
    uint32_t maxMessageSize = 16u * 1024u * 1024u;
    // One sentence per setting that was refused (not a whole number in its range): the default
    // was kept. Read before the logger exists, so main logs them once the logger runs.
    std::vector<std::string> refused;
};

// The smallest message bound that still lets ordinary requests through.
constexpr uint32_t kMinMaxMessageSize = 4096;

// maxMessageSize in the form of ZeroMQ's maximum-message-size option (-1: no limit).
int64_t zmqMaxMessageSize();

// Reads the environment on the first call only; later calls return the same record.
Config& initialize();
const Config& get();
bool isLoggingEnabled();

// Logs each refused setting as a warning; for main, once the logger runs.
void logRefused();

// The parsing rules, exposed for tests. A null text means "unset" and keeps the default.
// Numbers are taken whole: optional white space around decimal digits (a "-" for signed ones),
// nothing else; text that is not, or a value out of range, keeps the default.
namespace parse {
bool boolEnv(const char* text, bool fallback);
uint32_t uint32Env(const char* text, uint32_t fallback);
int32_t int32Env(const char* text, int32_t fallback);
// The whole text as a decimal number from min to max; empty otherwise.
std::optional<int64_t> wholeNumber(const std::string& text, int64_t min, int64_t max);
}  // namespace parse

// A numeric setting from the environment: its value when set to a whole number from min to
// max; otherwise the fallback, with a warning that names the key, the text and the range
// (logged now, or held in `refused` while the record is being read).
uint32_t uint32Setting(const char* key, uint32_t fallback, uint32_t min, uint32_t max);

}  // namespace wek::utils::config

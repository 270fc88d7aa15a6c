#pragma once

#include <cstdint>
#include <string>

namespace wek::utils::config {

// Settings taken from the environment, read once per process on first use.
struct Config {
    std::string loggerName = "wek";                      // WEK_LOGGER_NAME
    std::string websocketUrl = "wss://127.0.0.1:9250";   // WEK_WEBSOCKET_URL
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
};

// maxMessageSize in the form of ZeroMQ's maximum-message-size option (-1: no limit).
int64_t zmqMaxMessageSize();

// Reads the environment on the first call only; later calls return the same record.
Config& initialize();
const Config& get();
bool isLoggingEnabled();

// The parsing rules, exposed for tests. A null text means "unset" and keeps the default.
namespace parse {
bool boolEnv(const char* text, bool fallback);
uint32_t uint32Env(const char* text, uint32_t fallback);
int32_t int32Env(const char* text, int32_t fallback);
}  // namespace parse

}  // namespace wek::utils::config

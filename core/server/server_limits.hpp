#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wek::server_limits {

// The server's status byte.
enum : uint8_t { kStopped = 0, kStarting = 1, kRunning = 2, kStopping = 3, kError = 4 };

// Request threads: enough for many clients' device calls at once; one client gets a share,
// so its slow calls leave threads for the others. Beyond the queue the receive loop waits.
constexpr std::size_t kRequestThreads = 32;
constexpr std::size_t kRequestThreadsPerClient = 8;
constexpr std::size_t kRequestQueue = 10000;

// How long a stop waits for the requests that run before answering them itself.
constexpr auto kStopTaskDeadline = std::chrono::seconds(2);
// A request that comes while the server is starting waits this long for the start to end.
constexpr auto kStartWait = std::chrono::seconds(30);

constexpr const char* kShuttingDown = "Server shutting down";

}  // namespace wek::server_limits

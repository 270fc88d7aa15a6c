#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wek::services::executor {

// Threads for the requests that wait for runners; one client holds at most its share of them,
// so its requests to a stalled runner leave threads for the others.
constexpr std::size_t kRequestThreads = 16;
constexpr std::size_t kRequestThreadsPerClient = 4;
// Requests waiting for a thread, in all and per client; beyond them a request is answered busy.
constexpr std::size_t kRequestQueue = 256;
constexpr std::size_t kQueuedRequestsPerClient = 32;
// Requests of one pipeline under way at once (one at its runner, the others waiting their
// turn); a further one is answered busy rather than wait behind them.
constexpr std::size_t kRequestsPerPipeline = 4;
// How long a stop waits for the requests under way before answering them itself; every wait
// on a runner ends at the stop, so they are seldom still running by then.
constexpr auto kStopDeadline = std::chrono::seconds(2);

constexpr const char* kShuttingDown = "Executor shutting down";

}  // namespace wek::services::executor

#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/server/pooled_request.hpp"

namespace wek {

// The requests that run outside the pool: the one a receiving thread runs itself (one at a
// time), and those started at the stub, which no thread waits for. A stop closes it, waits for
// them a while and answers those still running itself (their tickets keep the answer single).
class InPlaceRequests {
public:
    void open();
    // The receiving thread's own request: false when closed or when one runs already.
    bool beginOwn(const RequestPool::Request& r);
    void endOwn();
    // A request started at the stub: false when closed.
    bool beginStarted(const RequestPool::Request& r);
    void endStarted(const RequestTicket* ticket);
    // Takes none further and waits, at most until the deadline, for those running; gives those
    // still running then.
    std::vector<RequestPool::Request> close(std::chrono::steady_clock::time_point deadline);
    // Waits, at most until the deadline, until no receiving thread runs a request of its own (it
    // uses the stub); false when one still does.
    bool awaitOwn(std::chrono::steady_clock::time_point deadline);

    // How many run now.
    std::size_t runningCount() const;

private:
    bool idleLocked() const { return !own && started.empty(); }

    mutable std::mutex mutex;
    std::condition_variable ended;
    bool isOpen = false;
    std::optional<RequestPool::Request> own;
    std::unordered_map<const RequestTicket*, RequestPool::Request> started;
};

}  // namespace wek

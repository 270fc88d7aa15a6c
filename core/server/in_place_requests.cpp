/*
 * Tracks requests running outside the pool: one slot for a receiving thread's own and a map, keyed
 * by ticket address, for those started at the stub. Each successful begin needs its matching end,
 * which wakes close and awaitOwn. Nothing is accepted until open is called.
 */
#include "core/server/in_place_requests.hpp"

namespace wek {

void InPlaceRequests::open() {
    std::lock_guard<std::mutex> lock(mutex);
    isOpen = true;
}

bool InPlaceRequests::beginOwn(const RequestPool::Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!isOpen || own) return false;
    own = r;
    return true;
}

void InPlaceRequests::endOwn() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        own.reset();
    }
    ended.notify_all();
}

std::size_t InPlaceRequests::runningCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return (own ? 1 : 0) + started.size();
}

bool InPlaceRequests::beginStarted(const RequestPool::Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!isOpen) return false;
    // The stored copy of the request keeps its ticket, whose address is the key endStarted erases
    // by.
    started.emplace(r.ticket.get(), r);
    return true;
}

void InPlaceRequests::endStarted(const RequestTicket* ticket) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        started.erase(ticket);
    }
    ended.notify_all();
}

std::vector<RequestPool::Request> InPlaceRequests::close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    isOpen = false;
    // The result is not needed: after a time-out, whatever is still registered is copied out below
    // and stays registered until its own end call.
    ended.wait_until(lock, deadline, [this] { return idleLocked(); });
    std::vector<RequestPool::Request> running;
    if (own) running.push_back(*own);
    for (const auto& entry : started) running.push_back(entry.second);
    return running;
}

bool InPlaceRequests::awaitOwn(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // Looks at the own slot alone; requests started at the stub do not delay it.
    return ended.wait_until(lock, deadline, [this] { return !own; });
}

}  // namespace wek

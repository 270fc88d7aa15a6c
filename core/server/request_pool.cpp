#include "core/server/request_pool.hpp"

#include <utility>

namespace wek {

RequestPool::RequestPool(Handler handler, std::size_t maxThreads, std::size_t threadsPerClient,
                         std::size_t maxQueued)
    : handler(std::move(handler)),
      maxThreads(maxThreads == 0 ? 1 : maxThreads),
      threadsPerClient(threadsPerClient == 0 ? 1 : threadsPerClient),
      maxQueued(maxQueued == 0 ? 1 : maxQueued) {}

RequestPool::~RequestPool() { join(); }

bool RequestPool::submit(Request request) {
    std::unique_lock<std::mutex> lock(mutex);
    roomOrIdle.wait(lock, [this] { return closed || queued < maxQueued; });
    if (closed) return false;
    const std::string id = request.clientId;
    ClientQueue& queue = clients[id];
    queue.waiting.push_back(std::move(request));
    ++queued;
    markReady(id, queue);
    // A thread more while requests outnumber the threads free to take them.
    if (threads.size() < maxThreads && queued > threads.size() - busy) threads.emplace_back(&RequestPool::work, this);
    lock.unlock();  // the woken thread then finds the lock free instead of sleeping on it again
    workReady.notify_one();
    return true;
}

void RequestPool::markReady(const std::string& clientId, ClientQueue& queue) {
    if (queue.inReady || queue.waiting.empty() || queue.active >= threadsPerClient) return;
    queue.inReady = true;
    ready.push_back(clientId);
}

bool RequestPool::takeNext(Request& out, std::string& owner) {
    if (ready.empty()) return false;
    owner = std::move(ready.front());
    ready.pop_front();
    ClientQueue& queue = clients[owner];
    queue.inReady = false;
    out = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    --queued;
    ++queue.active;
    markReady(owner, queue);  // to the back of the turn order
    roomOrIdle.notify_all();
    return true;
}

void RequestPool::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        Request request;
        std::string owner;
        if (!takeNext(request, owner)) {
            if (closed) return;
            workReady.wait(lock);
            continue;
        }
        ++busy;
        inFlight[std::this_thread::get_id()] = request;
        lock.unlock();
        try {
            handler(request);
        } catch (...) {
            // A failed request ends only itself; its handler answers its own failures.
        }
        lock.lock();
        inFlight.erase(std::this_thread::get_id());
        --busy;
        auto it = clients.find(owner);
        if (it != clients.end()) {
            --it->second.active;
            if (it->second.active == 0 && it->second.waiting.empty()) {
                clients.erase(it);
            } else {
                markReady(owner, it->second);
                workReady.notify_one();
            }
        }
        roomOrIdle.notify_all();
    }
}

std::vector<RequestPool::Request> RequestPool::close() {
    std::vector<Request> left;
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    for (const std::string& id : ready) {
        for (Request& r : clients[id].waiting) left.push_back(std::move(r));
        clients[id].waiting.clear();
    }
    // Clients at their share are not in the turn order but may still have requests waiting.
    for (auto& [id, queue] : clients) {
        for (Request& r : queue.waiting) left.push_back(std::move(r));
        queue.waiting.clear();
        queue.inReady = false;
    }
    ready.clear();
    queued = 0;
    workReady.notify_all();
    roomOrIdle.notify_all();
    return left;
}

bool RequestPool::waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return roomOrIdle.wait_until(lock, deadline, [this] { return busy == 0; });
}

std::vector<RequestPool::Request> RequestPool::running() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Request> out;
    out.reserve(inFlight.size());
    for (const auto& entry : inFlight) out.push_back(entry.second);
    return out;
}

std::size_t RequestPool::runningCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return busy;
}

void RequestPool::join() {
    std::vector<std::thread> ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        ending.swap(threads);
        workReady.notify_all();
        roomOrIdle.notify_all();
    }
    for (std::thread& t : ending) t.join();
}

void RequestPool::reopen() {
    join();
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
}

std::size_t RequestPool::threadCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
}

}  // namespace wek

/*
 * Queues requests per client and hands them to threads that are started on demand, with the shared
 * state under one mutex. An admitted request joins its client's queue, and the client enters a
 * turn order while it has work waiting and a share free. A request leaves through that order,
 * either to a sleeping worker picked by another thread or to a worker that has just finished one.
 * Workers picked under the mutex are woken after it is released. Closing hands back what has not
 * started, joining instead lets the workers drain it, and reopening joins first.
 */
#include "core/server/request_pool.hpp"

#include <algorithm>
#include <utility>

namespace wek {

// Zero becomes one for the first three bounds: with no thread or no share nothing would ever run,
// and with no queue room admit would wait until the pool closes.
RequestPool::RequestPool(Handler handler, std::size_t maxThreads, std::size_t threadsPerClient,
                         std::size_t maxQueued, std::size_t maxQueuedPerClient)
    : handler(std::move(handler)),
      maxThreads(maxThreads == 0 ? 1 : maxThreads),
      threadsPerClient(threadsPerClient == 0 ? 1 : threadsPerClient),
      maxQueued(maxQueued == 0 ? 1 : maxQueued),
      maxQueuedPerClient(maxQueuedPerClient) {}

RequestPool::~RequestPool() { join(); }

RequestPool::Admission RequestPool::admit(Request request) {
    std::vector<Worker*> woken;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Tested before the wait for room, so a client at its bound is refused at once even while
        // the whole queue is full.
        if (maxQueuedPerClient != 0 && !closed) {
            const auto it = clients.find(request.clientId);
            if (it != clients.end() && it->second.waiting.size() >= maxQueuedPerClient) return Admission::ClientFull;
        }
        roomOrIdle.wait(lock, [this] { return closed || queued < maxQueued; });
        if (closed) return Admission::Closed;
        // Copied because the request, and its clientId with it, is moved into the queue before
        // markReady needs the id.
        const std::string id = request.clientId;
        ClientQueue& queue = clients[id];
        queue.waiting.push_back(std::move(request));
        ++queued;
        markReady(id, queue);
        assignIdle(woken);
        // A thread more while requests outnumber the threads free to take them.
        if (threads.size() < maxThreads && queued > threads.size() - busy) {
            // Held by pointer so that the worker's address, kept by its thread and by `idle`,
            // survives growth of `threads`. With 4 threads of which 3 are busy, one request left
            // in the queue starts nothing, a second starts a fifth thread.
            auto worker = std::make_unique<Worker>();
            Worker& self = *worker;
            threads.push_back(std::move(worker));
            self.thread = std::thread(&RequestPool::work, this, std::ref(self));
        }
    }
    wakeAll(woken);
    return Admission::Queued;
}

bool RequestPool::holdShare(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return false;
    const auto it = clients.find(clientId);
    if (it == clients.end()) {
        clients[clientId].active = 1;
        return true;
    }
    // Refusing while requests wait also keeps a promise to takeNext: a client in the turn order
    // still has its free share when its turn comes.
    if (it->second.active >= threadsPerClient || !it->second.waiting.empty()) return false;
    ++it->second.active;
    return true;
}

void RequestPool::releaseShare(const std::string& clientId) {
    std::vector<Worker*> woken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = clients.find(clientId);
        if (it == clients.end() || it->second.active == 0) return;
        --it->second.active;
        if (it->second.active == 0 && it->second.waiting.empty()) {
            clients.erase(it);
        } else {
            // The freed share may let a waiting request run. The caller is not a worker that would
            // look for it, so an idle one is given it here.
            markReady(clientId, it->second);
            assignIdle(woken);
        }
    }
    wakeAll(woken);
}

void RequestPool::markReady(const std::string& clientId, ClientQueue& queue) {
    if (queue.inReady || queue.waiting.empty() || queue.active >= threadsPerClient) return;
    queue.inReady = true;
    ready.push_back(clientId);
}

// Needs the mutex. An id in `ready` has a request waiting, so front() is valid. With a share of 2,
// A holding a1 and a2 and B holding b1, the order is a1, b1, a2.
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
    ++busy;
    markReady(owner, queue);  // to the back of the turn order
    // All are notified because threads waiting for room and threads waiting for idleness share
    // this condition variable.
    roomOrIdle.notify_all();
    return true;
}

void RequestPool::assignIdle(std::vector<Worker*>& woken) {
    while (!idle.empty() && !ready.empty()) {
        Worker* worker = idle.back();
        idle.pop_back();
        // Counts the request as busy before its worker wakes, so waitIdle cannot see zero in
        // between.
        takeNext(worker->request, worker->owner);
        worker->assigned = true;
        woken.push_back(worker);
    }
}

void RequestPool::Worker::wake() {
    {
        std::lock_guard<std::mutex> lock(signalMutex);
        signalled = true;
    }
    signal.notify_one();
}

void RequestPool::Worker::sleep() {
    std::unique_lock<std::mutex> lock(signalMutex);
    // The flag keeps a wake that arrives after the worker entered `idle` but before it waits here,
    // and spurious wakeups are ignored.
    signal.wait(lock, [this] { return signalled; });
    signalled = false;
}

void RequestPool::wakeAll(const std::vector<Worker*>& woken) {
    for (Worker* worker : woken) worker->wake();
}

void RequestPool::work(Worker& self) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!self.assigned) self.assigned = takeNext(self.request, self.owner);
        if (self.assigned) {
            lock.unlock();
        } else {
            // Reached only when no request could be taken, so a closed pool still runs what is
            // ready before its threads end.
            if (closed) return;
            idle.push_back(&self);
            lock.unlock();
            // Woken with a request (the waker set it before the signal, and nobody else
            // touches it while this thread is out of `idle`), or to end.
            self.sleep();
            if (!self.assigned) {
                lock.lock();
                continue;
            }
        }
        try {
            handler(self.request);
        } catch (...) {
            // A failed request ends only itself; its handler answers its own failures.
        }
        std::vector<Worker*> woken;
        lock.lock();
        self.assigned = false;
        --busy;
        // Must come before takeNext, which overwrites `owner` with the next request's client.
        auto it = clients.find(self.owner);
        if (it != clients.end()) {
            --it->second.active;
            if (it->second.active == 0 && it->second.waiting.empty()) {
                clients.erase(it);
            } else {
                markReady(self.owner, it->second);
            }
        }
        // This thread takes the next turn itself; any further one its end freed goes to an idle one.
        self.assigned = takeNext(self.request, self.owner);
        assignIdle(woken);
        roomOrIdle.notify_all();
        if (!woken.empty()) {
            lock.unlock();
            wakeAll(woken);
            lock.lock();
        }
    }
}

std::vector<RequestPool::Request> RequestPool::close() {
    std::vector<Request> left;
    std::vector<Worker*> woken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        for (const std::string& id : ready) {
            for (Request& r : clients[id].waiting) left.push_back(std::move(r));
            // Emptied so that the loop below does not hand the same requests back twice. Entries
            // stay, as running requests still have their share to give back.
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
        woken.swap(idle);  // to end
        roomOrIdle.notify_all();
    }
    wakeAll(woken);
    return left;
}

bool RequestPool::waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // Counts only requests held by workers: neither queued ones nor shares taken through holdShare
    // delay it.
    return roomOrIdle.wait_until(lock, deadline, [this] { return busy == 0; });
}

std::vector<RequestPool::Request> RequestPool::running() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Request> out;
    for (const auto& worker : threads) {
        // Copying is sound while the handler reads the same request, since a worker's request is
        // replaced only under the mutex.
        if (worker->assigned) out.push_back(worker->request);
    }
    return out;
}

std::size_t RequestPool::runningCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return busy;
}

void RequestPool::join() {
    std::vector<std::unique_ptr<Worker>> ending;
    std::vector<Worker*> woken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        ending.swap(threads);
        woken.swap(idle);  // they take what is still queued, then end
        roomOrIdle.notify_all();
    }
    wakeAll(woken);
    // Joined without the mutex, which the workers need to finish. Must not be called from a
    // handler, as a thread cannot join itself. A repeated call finds no threads left and returns.
    for (auto& worker : ending) worker->thread.join();
}

void RequestPool::reopen() {
    join();
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared only after the old threads have ended, so none of them can miss the close and go
    // back to sleep. New threads start with the next admissions.
    closed = false;
}

std::size_t RequestPool::threadCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
}

}  // namespace wek

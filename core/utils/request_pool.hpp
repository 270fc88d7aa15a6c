#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wek::utils {

// One thread's own wake-up: a lock and a signal of its own, so waking it touches no lock
// another thread waits on.
class ThreadSignal {
public:
    void wake();
    // Returns once woken (at once when woken since the last return).
    void sleep();

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool signalled_ = false;
};

// Runs client requests on a bounded set of threads. Clients take turns, and one client
// never holds more than its share of the threads, so a slow call of one client does not
// hold up the requests of others. A full queue makes admit wait (the receiving socket then
// pushes back on the senders); a client with its own bound of requests waiting is refused at
// once instead, so that no one client can fill the queue that all share.
//
// `R` is copyable and has a `std::string clientId`: the client whose share it takes.
template <class R>
class RequestPool {
public:
    using Request = R;
    using Handler = std::function<void(const Request&)>;

    // maxQueuedPerClient 0: a client may fill the whole queue.
    RequestPool(Handler handler, std::size_t maxThreads, std::size_t threadsPerClient, std::size_t maxQueued,
                std::size_t maxQueuedPerClient = 0);
    ~RequestPool();

    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    enum class Admission { Queued, Closed, ClientFull, Full };
    // Closed or ClientFull: the caller answers the request itself. Throws std::system_error
    // when a thread cannot be made; the request stays queued for the threads there are.
    Admission admit(Request request) { return enqueue(std::move(request), true); }
    // As admit, but a full queue refuses the request (Full) instead of waiting for room: for a
    // receiving thread that must go on answering.
    Admission admitOrRefuse(Request request) { return enqueue(std::move(request), false); }
    bool submit(Request request) { return admit(std::move(request)) == Admission::Queued; }

    // Stops taking requests and hands back those queued but not started.
    std::vector<Request> close();
    // Waits until no request runs, at most until the deadline; true when none runs.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);
    // The requests running right now (or handed to a thread that is about to run them).
    std::vector<Request> running() const;
    std::size_t runningCount() const;
    // Waits for every running request and ends the threads.
    void join();
    // Opens a closed and joined pool again.
    void reopen();

    std::size_t threadCount() const;

    // A request that runs without a thread of the pool takes one of its client's share all
    // the same, so that the client's own and pooled requests together hold no more than its
    // share. False when the share is used up, when requests of the client wait already (they
    // go first), or when the pool is closed.
    bool holdShare(const std::string& clientId);
    void releaseShare(const std::string& clientId);

private:
    Admission enqueue(Request request, bool waitForRoom);

    struct ClientQueue {
        std::deque<Request> waiting;
        std::size_t active = 0;
        bool inReady = false;
    };
    // A thread of the pool. While idle it sleeps on a signal of its own: whoever hands it a
    // request wakes that one thread, which starts on it without retaking the pool's lock.
    struct Worker {
        ThreadSignal signal;
        bool assigned = false;  // under mutex: `request` is its to run (or running)
        Request request;
        std::string owner;
        std::thread thread;
    };
    void work(Worker& self);
    bool takeNext(Request& out, std::string& owner);
    void markReady(const std::string& clientId, ClientQueue& queue);
    // Under the lock: hands ready requests to idle workers, which the caller wakes unlocked.
    void assignIdle(std::vector<Worker*>& woken);
    static void wakeAll(const std::vector<Worker*>& woken);

    Handler handler;
    const std::size_t maxThreads;
    const std::size_t threadsPerClient;
    const std::size_t maxQueued;
    const std::size_t maxQueuedPerClient;

    mutable std::mutex mutex;
    std::condition_variable roomOrIdle;
    std::unordered_map<std::string, ClientQueue> clients;
    // Clients with waiting requests and a free share, in turn order; each at most once.
    std::deque<std::string> ready;
    // Workers asleep without a request, the latest first (its stack and caches are warm).
    std::vector<Worker*> idle;
    std::size_t queued = 0;
    std::size_t busy = 0;  // workers holding a request
    bool closed = false;
    std::vector<std::unique_ptr<Worker>> threads;
};

template <class R>
RequestPool<R>::RequestPool(Handler handler, std::size_t maxThreads, std::size_t threadsPerClient,
                         std::size_t maxQueued, std::size_t maxQueuedPerClient)
    : handler(std::move(handler)),
      maxThreads(maxThreads == 0 ? 1 : maxThreads),
      threadsPerClient(threadsPerClient == 0 ? 1 : threadsPerClient),
      maxQueued(maxQueued == 0 ? 1 : maxQueued),
      maxQueuedPerClient(maxQueuedPerClient) {}

template <class R>
RequestPool<R>::~RequestPool() { join(); }

template <class R>
typename RequestPool<R>::Admission RequestPool<R>::enqueue(R request, bool waitForRoom) {
    std::vector<Worker*> woken;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (maxQueuedPerClient != 0 && !closed) {
            const auto it = clients.find(request.clientId);
            if (it != clients.end() && it->second.waiting.size() >= maxQueuedPerClient) return Admission::ClientFull;
        }
        if (waitForRoom) roomOrIdle.wait(lock, [this] { return closed || queued < maxQueued; });
        if (closed) return Admission::Closed;
        if (queued >= maxQueued) return Admission::Full;
        const std::string id = request.clientId;
        ClientQueue& queue = clients[id];
        queue.waiting.push_back(std::move(request));
        ++queued;
        markReady(id, queue);
        assignIdle(woken);
        // A thread more while requests outnumber the threads free to take them.
        if (threads.size() < maxThreads && queued > threads.size() - busy) {
            auto worker = std::make_unique<Worker>();
            Worker& self = *worker;
            threads.push_back(std::move(worker));
            self.thread = std::thread(&RequestPool::work, this, std::ref(self));
        }
    }
    wakeAll(woken);
    return Admission::Queued;
}

template <class R>
bool RequestPool<R>::holdShare(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return false;
    const auto it = clients.find(clientId);
    if (it == clients.end()) {
        clients[clientId].active = 1;
        return true;
    }
    if (it->second.active >= threadsPerClient || !it->second.waiting.empty()) return false;
    ++it->second.active;
    return true;
}

template <class R>
void RequestPool<R>::releaseShare(const std::string& clientId) {
    std::vector<Worker*> woken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = clients.find(clientId);
        if (it == clients.end() || it->second.active == 0) return;
        --it->second.active;
        if (it->second.active == 0 && it->second.waiting.empty()) {
            clients.erase(it);
        } else {
            markReady(clientId, it->second);
            assignIdle(woken);
        }
    }
    wakeAll(woken);
}

template <class R>
void RequestPool<R>::markReady(const std::string& clientId, ClientQueue& queue) {
    if (queue.inReady || queue.waiting.empty() || queue.active >= threadsPerClient) return;
    queue.inReady = true;
    ready.push_back(clientId);
}

template <class R>
bool RequestPool<R>::takeNext(R& out, std::string& owner) {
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
    roomOrIdle.notify_all();
    return true;
}

template <class R>
void RequestPool<R>::assignIdle(std::vector<Worker*>& woken) {
    while (!idle.empty() && !ready.empty()) {
        Worker* worker = idle.back();
        idle.pop_back();
        takeNext(worker->request, worker->owner);
        worker->assigned = true;
        woken.push_back(worker);
    }
}

template <class R>
void RequestPool<R>::wakeAll(const std::vector<Worker*>& woken) {
    for (Worker* worker : woken) worker->signal.wake();
}

template <class R>
void RequestPool<R>::work(Worker& self) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!self.assigned) self.assigned = takeNext(self.request, self.owner);
        if (self.assigned) {
            lock.unlock();
        } else {
            if (closed) return;
            idle.push_back(&self);
            lock.unlock();
            // Woken with a request (the waker set it before the signal, and nobody else
            // touches it while this thread is out of `idle`), or to end.
            self.signal.sleep();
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

template <class R>
std::vector<R> RequestPool<R>::close() {
    std::vector<Request> left;
    std::vector<Worker*> woken;
    {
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
        woken.swap(idle);  // to end
        roomOrIdle.notify_all();
    }
    wakeAll(woken);
    return left;
}

template <class R>
bool RequestPool<R>::waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return roomOrIdle.wait_until(lock, deadline, [this] { return busy == 0; });
}

template <class R>
std::vector<R> RequestPool<R>::running() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Request> out;
    for (const auto& worker : threads) {
        if (worker->assigned) out.push_back(worker->request);
    }
    return out;
}

template <class R>
std::size_t RequestPool<R>::runningCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return busy;
}

template <class R>
void RequestPool<R>::join() {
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
    for (auto& worker : ending) worker->thread.join();
}

template <class R>
void RequestPool<R>::reopen() {
    join();
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
}

template <class R>
std::size_t RequestPool<R>::threadCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
}

}  // namespace wek::utils

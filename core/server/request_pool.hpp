#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/server/client_record.hpp"
#include "core/server/request_envelope.hpp"
#include "core/server/request_ticket.hpp"

namespace wek {

// Runs client requests on a bounded set of threads. Clients take turns, and one client
// never holds more than its share of the threads, so a slow device call of one client does
// not hold up the requests of others. A full queue makes submit wait (the ROUTER socket
// then pushes back on the senders); a client with its own bound of requests waiting is refused
// at once instead, so that no one client can fill the queue that all share.
class RequestPool {
public:
    struct Request {
        std::string clientId;
        std::string payload;
        std::shared_ptr<ClientRecord> client;  // the life of its client it was read in
        std::shared_ptr<RequestTicket> ticket;
        // The envelope of a stub operation, when the receiving thread has read it already.
        std::optional<RequestEnvelope> envelope;
    };
    using Handler = std::function<void(const Request&)>;

    // maxQueuedPerClient 0: a client may fill the whole queue.
    RequestPool(Handler handler, std::size_t maxThreads, std::size_t threadsPerClient, std::size_t maxQueued,
                std::size_t maxQueuedPerClient = 0);
    ~RequestPool();

    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    enum class Admission { Queued, Closed, ClientFull };
    // Closed or ClientFull: the caller answers the request itself.
    Admission admit(Request request);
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

    // A request that runs without a thread of the pool (started at the stub) takes one of its
    // client's share all the same, so that the client's started and pooled requests together
    // hold no more than its share. False when the share is used up, when requests of the client
    // wait already (they go first), or when the pool is closed.
    bool holdShare(const std::string& clientId);
    void releaseShare(const std::string& clientId);

private:
    struct ClientQueue {
        std::deque<Request> waiting;
        std::size_t active = 0;
        bool inReady = false;
    };
    // A thread of the pool. While idle it sleeps on a signal of its own: whoever hands it a
    // request wakes that one thread, which starts on it without retaking the pool's lock.
    struct Worker {
        // Its own lock and signal, so waking it touches no lock another thread waits on.
        std::mutex signalMutex;
        std::condition_variable signal;
        bool signalled = false;
        void wake();
        void sleep();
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

}  // namespace wek

#pragma once

#include "core/utils/futex_word.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wek::graph {

class NodeRunner;

// The threads that make every call into a pipeline's nodes. A runner with work is queued here
// once and run by one worker at a time (NodeRunner keeps that); with as many workers as nodes,
// a node with work always finds a free worker, however many others are busy, so a slow node
// only delays itself. The queue holds each runner at most once: it never outgrows the nodes.
class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts workers until there are `count`, and makes room for `count` queued runners, so
    // that queueing one never allocates. When a thread cannot be started, the workers started
    // so far are ended and joined (their stacks are given back) and std::runtime_error says how
    // many threads could not be started and why; the pool is then closed.
    void start(std::size_t count);
    // Queues a runner that has work and wakes the worker that went idle last (its core and
    // caches are the warmest).
    void submit(NodeRunner* runner);
    // Call once every runner is closed: queued runners are let go, and the workers end except
    // those still inside a node call. Waits until at most `stillInside` workers are left (or
    // the deadline) and returns how many are: none, all joined; otherwise they are detached
    // and run on in this pool, which the runners they are in keep alive.
    std::size_t close(std::chrono::steady_clock::time_point deadline, std::size_t stillInside);

private:
    struct Worker {
        // 1 once handed work or told to end; set under mutex_, waited on outside it, so a
        // woken worker does not go back through a condition variable's mutex.
        FutexWord woken;
    };
    void workerLoop(Worker& me);
    // Room for `size` queued runners; under mutex_.
    void growRing(std::size_t size);

    std::mutex mutex_;
    // The queued runners, a ring of room for every runner; made before the first submit.
    std::vector<NodeRunner*> ring_;
    std::size_t head_ = 0;
    std::size_t queued_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;  // most recently idle last
    std::vector<std::thread> threads_;
    std::size_t live_ = 0;  // workers whose loop has not ended
    std::condition_variable ended_;
    bool closed_ = false;
};

}  // namespace wek::graph

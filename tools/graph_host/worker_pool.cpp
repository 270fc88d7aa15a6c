#include "tools/graph_host/worker_pool.hpp"

#include "tools/graph_host/alt_signal_stack.hpp"
#include "tools/graph_host/node_runner.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace wek::graph {

WorkerPool::~WorkerPool() {
    if (!closed_) close(std::chrono::steady_clock::now() + std::chrono::seconds(5), 0);
}

void WorkerPool::start(std::size_t count) {
    std::string failure;
    std::size_t started = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        started = threads_.size();
        try {
            growRing(count);
            // Every worker is idle at most once: pushing one later never allocates.
            idle_.reserve(count);
            workers_.reserve(count);
            threads_.reserve(count);
            while (threads_.size() < count) {
                workers_.push_back(std::make_unique<Worker>());
                Worker* worker = workers_.back().get();
                threads_.emplace_back([this, worker] { workerLoop(*worker); });
                ++live_;
                started = threads_.size();
            }
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // What the started workers hold (stacks above all) goes back before anything else runs.
    close(std::chrono::steady_clock::now() + std::chrono::seconds(30), 0);
    throw std::runtime_error("could not start " + std::to_string(count) + " threads (" + std::to_string(started) +
                             " started): " + failure);
}

void WorkerPool::growRing(std::size_t size) {
    if (ring_.size() >= size) return;
    // In queue order from the front, with room behind.
    std::vector<NodeRunner*> ring(size, nullptr);
    for (std::size_t i = 0; i < queued_; ++i) ring[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(ring);
    head_ = 0;
}

void WorkerPool::submit(NodeRunner* runner) {
    Worker* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        // Each runner is queued at most once and start made room for all: this grows only
        // for runners the pool was not started for.
        if (queued_ == ring_.size()) growRing(std::max<std::size_t>(1, 2 * ring_.size()));
        ring_[(head_ + queued_) % ring_.size()] = runner;
        ++queued_;
        if (!idle_.empty()) {
            woken = idle_.back();
            idle_.pop_back();
            woken->woken.store(1);
        }
    }
    // Woken after the unlock, so the worker does not wake only to wait for this lock.
    if (woken) woken->woken.wakeOne();
}

std::size_t WorkerPool::close(std::chrono::steady_clock::time_point deadline, std::size_t stillInside) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!closed_) {
        closed_ = true;
        queued_ = 0;  // closed runners: nothing left to run
        for (Worker* worker : idle_) {
            worker->woken.store(1);
            worker->woken.wakeOne();
        }
        idle_.clear();
    }
    ended_.wait_until(lock, deadline, [&] { return live_ <= stillInside; });
    const std::size_t left = live_;
    std::vector<std::thread> threads;
    threads.swap(threads_);
    lock.unlock();
    for (auto& thread : threads) {
        if (left == 0) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    return left;
}

void WorkerPool::workerLoop(Worker& me) {
    // Node code runs here: a node that overflows this stack still gets its crash report.
    const AltSignalStack altStack;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_) {
        if (queued_ == 0) {
            me.woken.store(0);
            idle_.push_back(&me);
            lock.unlock();
            while (me.woken.load() == 0) me.woken.wait(0);
            lock.lock();
            continue;
        }
        NodeRunner* runner = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --queued_;
        lock.unlock();
        // The runner is this worker's until it says whom to run next. Nothing leaves the
        // thread: the runner guards its calls, and whatever else fails ends only this turn.
        try {
            while (runner) runner = runner->runNext();
        } catch (...) {
        }
        lock.lock();
    }
    --live_;
    ended_.notify_all();
}

}  // namespace wek::graph

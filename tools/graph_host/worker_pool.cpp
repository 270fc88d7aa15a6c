#include "tools/graph_host/worker_pool.hpp"

#include "tools/graph_host/alt_signal_stack.hpp"
#include "tools/graph_host/node_runner.hpp"

namespace wek::graph {

WorkerPool::~WorkerPool() {
    if (!closed_) close(std::chrono::steady_clock::now() + std::chrono::seconds(5), 0);
}

void WorkerPool::start(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!closed_ && threads_.size() < count) {
        workers_.push_back(std::make_unique<Worker>());
        Worker* worker = workers_.back().get();
        ++live_;
        threads_.emplace_back([this, worker] { workerLoop(*worker); });
    }
}

void WorkerPool::submit(NodeRunner* runner) {
    Worker* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        ready_.push_back(runner);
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
        ready_.clear();  // closed runners: nothing left to run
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
        if (ready_.empty()) {
            me.woken.store(0);
            idle_.push_back(&me);
            lock.unlock();
            while (me.woken.load() == 0) me.woken.wait(0);
            lock.lock();
            continue;
        }
        NodeRunner* runner = ready_.front();
        ready_.pop_front();
        lock.unlock();
        // The runner is this worker's until it says whom to run next.
        while (runner) runner = runner->runNext();
        lock.lock();
    }
    --live_;
    ended_.notify_all();
}

}  // namespace wek::graph

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/utils/fair_mutex.hpp"

using wek::utils::FairMutex;
using namespace std::chrono_literals;

namespace {

// Waits until the mutex holds `count` callers (the holder included), or a minute.
bool awaitQueued(FairMutex& mutex, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (mutex.queued() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// A holder that unlocks and locks again at once goes behind whoever was waiting: this is what
// lets another client's request reach the headset between a long batch's attempts.
TEST(FairMutex, AThreadThatLocksAgainGoesBehindTheWaitingOnes) {
    FairMutex mutex;
    std::vector<int> order;
    mutex.lock();
    std::vector<std::thread> waiting;
    for (int i = 1; i <= 3; ++i) {
        waiting.emplace_back([&, i] {
            std::lock_guard<FairMutex> lock(mutex);
            order.push_back(i);
        });
        ASSERT_TRUE(awaitQueued(mutex, static_cast<std::uint64_t>(i) + 1));  // each in line before the next
    }
    mutex.unlock();
    mutex.lock();  // the former holder, again
    order.push_back(0);
    mutex.unlock();
    for (auto& t : waiting) t.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(mutex.queued(), 0u);
}

TEST(FairMutex, KeepsOutEveryOtherHolder) {
    FairMutex mutex;
    int inside = 0, most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::unique_lock<FairMutex> lock(mutex);
                most = std::max(most, ++inside);
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 1);
}

namespace {

// The times this thread has gone to sleep (given up the processor of its own accord).
long sleepsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

}  // namespace

// Each hand-over wakes the next in line only: a caller far back in a long line sleeps about once
// while it waits, not once per caller served before it (with every request thread of a busy
// headset waiting here, waking them all at each hand-over cost more than the requests).
TEST(FairMutex, AHandOverWakesOnlyTheNextInLine) {
    constexpr int kWaiting = 12;
    FairMutex mutex;
    std::vector<long> sleeps(kWaiting, 0);
    mutex.lock();
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.emplace_back([&, i] {
            const long before = sleepsOfThisThread();
            std::lock_guard<FairMutex> lock(mutex);
            sleeps[i] = sleepsOfThisThread() - before;
            // Held a moment, so that a waiter woken for nothing would be back asleep (and woken
            // again) at the next hand-over.
            std::this_thread::sleep_for(2ms);
        });
        ASSERT_TRUE(awaitQueued(mutex, static_cast<std::uint64_t>(i) + 2));
    }
    mutex.unlock();
    for (auto& t : waiting) t.join();
    // Its own sleep in line, and at most a few short waits for the mutex's inner lock.
    EXPECT_LE(*std::max_element(sleeps.begin(), sleeps.end()), 4) << "the last in line: " << sleeps.back();
}

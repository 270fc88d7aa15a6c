#include <gtest/gtest.h>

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

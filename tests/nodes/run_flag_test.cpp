#include "core/nodes/run_flag.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pause of a set flag lasts its whole timeout: early returns of the wait (a signal handled
// on the thread meanwhile) are waited out.
TEST(RunFlag, PauseOfASetFlagLastsItsTimeoutThroughSignals) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    wek::nodes::RunFlag flag;
    flag.set();
    std::atomic<bool> pausing{false};
    std::promise<std::pair<bool, Clock::duration>> result;
    std::thread pauser([&] {
        pausing = true;
        const auto start = Clock::now();
        const bool set = flag.pause(milliseconds(300));
        result.set_value({set, Clock::now() - start});
    });
    auto outcome = result.get_future();
    while (!pausing) std::this_thread::yield();
    // Signals until the pause ends, each one interrupting the wait if it lands inside it.
    while (outcome.wait_for(milliseconds(5)) != std::future_status::ready) ::pthread_kill(pauser.native_handle(), SIGUSR1);
    pauser.join();
    const auto [set, took] = outcome.get();
    EXPECT_TRUE(set);
    EXPECT_GE(took, milliseconds(300));
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// Clearing ends a pause at once, every pause after it returns at once, and a flag set again
// pauses again (no wake is left over from the clear).
TEST(RunFlag, ClearEndsThePauseAndSetPausesAgain) {
    wek::nodes::RunFlag flag;
    EXPECT_FALSE(flag.pause(milliseconds(0)));
    flag.set();
    EXPECT_TRUE(flag.pause(milliseconds(0)));

    auto pause = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        const bool set = flag.pause(std::chrono::seconds(120));
        return std::make_pair(set, Clock::now() - start);
    });
    // Cleared whether the pause has begun or not: either way it must end long before its timeout.
    flag.clear();
    ASSERT_EQ(pause.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [set, took] = pause.get();
    EXPECT_FALSE(set);
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_FALSE(flag.pause(std::chrono::seconds(120)));

    flag.set();
    const auto start = Clock::now();
    EXPECT_TRUE(flag.pause(milliseconds(50)));
    EXPECT_GE(Clock::now() - start, milliseconds(50));
}

}  // namespace

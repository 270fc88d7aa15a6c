/*
 * Checks that RecentFailures knows a text again only within the window since its last sighting and
 * while it is among the latest texts kept. Times are passed in, so nothing sleeps.
 */
#include "core/server/recent_failures.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using wek::RecentFailures;

TEST(RecentFailures, TextsThatAlternateAreEachToldOncePerWindow) {
    RecentFailures recent(1min);
    const auto t0 = RecentFailures::Clock::time_point{} + 1h;
    EXPECT_FALSE(recent.seenAgain("reset", t0));
    EXPECT_FALSE(recent.seenAgain("truncated", t0 + 1s));
    EXPECT_TRUE(recent.seenAgain("reset", t0 + 2s));
    EXPECT_TRUE(recent.seenAgain("truncated", t0 + 3s));
    // Each sighting moves the window on: a failure that keeps coming is never told again.
    EXPECT_TRUE(recent.seenAgain("reset", t0 + 61s));
    // Exactly one minute after the last sighting counts as new, so the window excludes its end.
    EXPECT_FALSE(recent.seenAgain("reset", t0 + 61s + 1min));
}

TEST(RecentFailures, KeepsABoundedNumberOfTextsForgettingTheOldest) {
    RecentFailures recent(1min);
    const auto t0 = RecentFailures::Clock::time_point{} + 1h;
    // One text more than kKept, so the last pushes out "error 0".
    for (std::size_t i = 0; i <= RecentFailures::kKept; ++i)
        EXPECT_FALSE(recent.seenAgain("error " + std::to_string(i), t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(recent.seenAgain("error 0", t0 + 20s));  // pushed out by the ninth
    EXPECT_TRUE(recent.seenAgain("error " + std::to_string(RecentFailures::kKept), t0 + 21s));
}

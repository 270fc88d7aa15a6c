#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/device/features/auth_feature.hpp"
#include "core/device/features/firmware_feature.hpp"
#include "core/device/features/motor_feature.hpp"
#include "core/device/features/system_feature.hpp"
#include "core/device/state_manager.hpp"

using namespace wek::device;
using wek::device::stubs::kadrel::features::SystemFeature;
using wek::device::stubs::kadrel::internal::StateManager;
using namespace std::chrono_literals;

namespace {

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A joined thread leaves /proc/self/task a moment after pthread_join returns, and nothing
// signals when: the count is polled until it reaches `expected` (at most 5 s), and returned.
std::size_t threadCountReaching(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t n = threadCount();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        n = threadCount();
    }
    return n;
}

// The idle count, once any thread of an earlier test has left: the same count 50 times running.
// A sanitizer may add a helper thread of its own at the first thread start (ThreadSanitizer
// does): one thread started and joined first, so the counts differ only by the feature's threads.
std::size_t idleThreadCount() {
    std::thread([] {}).join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t n = threadCount();
    for (int same = 0; same < 50 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t now = threadCount();
        same = now == n ? same + 1 : 0;
        n = now;
    }
    return n;
}

// Counts the snapshots a subscriber hears and lets the test wait for a number of them.
struct Pushes {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    DeviceStateCallback callback() {
        return [this](const DeviceStateData&) {
            std::lock_guard lock(m);
            ++count;
            cv.notify_all();
        };
    }
    bool waitFor(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return count >= n; });
    }
};

class SystemFeatureTest : public ::testing::Test {
protected:
    StateManager states;
    DeviceInfo info{"dev-1", "kadrel-orvane", "2.3.4", "Kadrel", "Orvane", {}};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

}  // namespace

TEST_F(SystemFeatureTest, SnapshotFollowsTheStubsOverallState) {
    SystemFeature feature(nullptr, states, info, "0.1.0", start);
    EXPECT_EQ(states.getState("system").statusMessage, "Device is disconnected");  // published from the start
    DeviceStateData s = feature.getState();
    EXPECT_EQ(s.state, DeviceState::Disconnected);
    EXPECT_EQ(s.stateName, "disconnected");
    EXPECT_TRUE(s.details.empty());

    states.updateState("", DeviceState::Error, "WebSocket error: x", {});
    EXPECT_EQ(feature.getState().stateName, "disconnected");  // "get_state" is the latest refresh, not a new one
    feature.onLifecycleChange();
    s = feature.getState();
    EXPECT_EQ(s.state, DeviceState::Error);
    EXPECT_EQ(s.stateName, "error");
    EXPECT_EQ(s.statusMessage, "Connection error occurred");
    const auto r = feature.executeOperation("get_state", {}, {}, 0, "tx");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.transactionId, "tx");
    EXPECT_EQ(r.stateData.statusMessage, "Connection error occurred");
}

TEST_F(SystemFeatureTest, OperationsAndTheirErrors) {
    SystemFeature feature(nullptr, states, info, "0.1.0", start);
    const struct {
        const char* operation;
        StringMap params;
        const char* error;
    } cases[] = {
        {"get_capabilities", {}, "Operation executor not set. Cannot read capabilities from device."},
        {"subscribe", {}, "Callback required for subscribe operation"},
        {"unsubscribe", {}, "subscriptionId parameter required for unsubscribe"},
        {"unsubscribe", {{"subscriptionId", "x7"}}, "Invalid subscriptionId: stoull"},
        {"reboot", {},
         "Unknown operation: reboot for system feature. Supported: get_state, get_capabilities, subscribe, "
         "unsubscribe, connect, disconnect"},
    };
    for (const auto& c : cases) {
        const auto r = feature.executeOperation(c.operation, c.params, {}, 0, "tx");
        EXPECT_FALSE(r.success) << c.operation;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.transactionId, "tx");
    }
    const auto unknownId = feature.executeOperation("unsubscribe", {{"subscriptionId", "7.000000"}}, {}, 0, "tx");
    EXPECT_TRUE(unknownId.success);
    EXPECT_EQ(unknownId.data.at("message"), "Unsubscribed successfully");
    EXPECT_EQ(feature.executeOperation("connect", {}, {}, 0, "tx").data.at("message"),
              "Connect operation forwarded to device stub");
    EXPECT_EQ(feature.executeOperation("disconnect", {}, {}, 0, "tx").data.at("message"),
              "Disconnect operation forwarded to device stub");

    EXPECT_THROW(feature.subscribeToOperation("GET_STATE", [](const DeviceStateData&) {}, {}, "t"), std::runtime_error);
    EXPECT_THROW(feature.subscribeToOperation("get_state ", [](const DeviceStateData&) {}, {}, "t"), std::runtime_error);
    EXPECT_THROW(feature.subscribeToOperation("get_state", {}, {}, "t"), std::runtime_error);
}

TEST_F(SystemFeatureTest, RefreshThreadRunsOnlyWhileSubscribed) {
    SystemFeature feature(nullptr, states, info, "0.1.0", start);
    const std::size_t idle = idleThreadCount();
    Pushes a, b;
    const Subscription first = feature.subscribeToOperation("get_state", a.callback(), {{"subscriptionId", "42"}}, "t");
    EXPECT_EQ(first.id, 42u);
    EXPECT_TRUE(feature.ownsSubscription(42));
    try {
        feature.subscribeToOperation("get_state", b.callback(), {{"subscriptionId", "42"}}, "t");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "subscriptionId already in use");
    }
    const Subscription second = feature.subscribeToOperation("get_state", b.callback(), {}, "t");
    EXPECT_NE(second.id, 42u);  // from the clock
    EXPECT_EQ(threadCountReaching(idle + 1), idle + 1);
    ASSERT_TRUE(a.waitFor(3));
    ASSERT_TRUE(b.waitFor(3));

    // An id this feature never issued changes nothing.
    feature.unsubscribe(Subscription{999, true});
    EXPECT_EQ(threadCountReaching(idle + 1), idle + 1);
    feature.unsubscribe(first);
    EXPECT_EQ(threadCountReaching(idle + 1), idle + 1);
    feature.unsubscribe(second);
    EXPECT_EQ(threadCountReaching(idle), idle);  // the last one out has joined the loop
    EXPECT_FALSE(feature.ownsSubscription(42));

    // The loop starts again for a new subscriber.
    Pushes c;
    const Subscription third = feature.subscribeToOperation("get_state", c.callback(), {}, "t");
    ASSERT_TRUE(c.waitFor(2));
    EXPECT_EQ(threadCountReaching(idle + 1), idle + 1);
    feature.unsubscribe(third);
    EXPECT_EQ(threadCountReaching(idle), idle);
}

TEST_F(SystemFeatureTest, LastSubscriberMayLeaveFromInsideItsNotification) {
    SystemFeature feature(nullptr, states, info, "0.1.0", start);
    const std::size_t idle = idleThreadCount();
    std::atomic<int> heard{0};
    std::mutex m;
    std::condition_variable cv;
    bool left = false;
    feature.subscribeToOperation(
        "get_state",
        [&](const DeviceStateData&) {
            // The subscribe's own refresh runs before the id is handed back; leave from the loop's pass.
            if (++heard < 3) return;
            std::lock_guard lock(m);
            if (left) return;
            feature.unsubscribe(Subscription{5, true});
            left = true;
            cv.notify_all();
        },
        {{"subscriptionId", "5"}}, "t");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return left; }));
    }
    // The loop ends by itself after that pass; a later subscriber still gets a running loop.
    Pushes later;
    const Subscription next = feature.subscribeToOperation("get_state", later.callback(), {}, "t");
    ASSERT_TRUE(later.waitFor(3));
    feature.unsubscribe(next);
    EXPECT_EQ(threadCountReaching(idle), idle);
}

TEST_F(SystemFeatureTest, StopEndsARunningLoop) {
    auto feature = std::make_unique<SystemFeature>(nullptr, states, info, "0.1.0", start);
    const std::size_t idle = idleThreadCount();
    Pushes a;
    feature->subscribeToOperation("get_state", a.callback(), {}, "t");
    ASSERT_TRUE(a.waitFor(2));
    feature->stop();
    EXPECT_EQ(threadCountReaching(idle), idle);
    feature.reset();  // the destructor stops again, harmlessly
}

// A client ends only its own subscription by id, and its removal ends all of its own.
TEST_F(SystemFeatureTest, SubscriptionsBelongToTheirClient) {
    SystemFeature feature(nullptr, states, info, "0.1.0", start);
    Pushes a, b;
    const Subscription own = feature.routeSubscribe("get_state", a.callback(), {}, "t", "owner");
    const Subscription other = feature.routeSubscribe("get_state", b.callback(), {}, "t", "other");
    const auto unsubscribe = [&](std::uint64_t id, const std::string& client) {
        return feature.routeOperation("unsubscribe", {{"subscriptionId", std::to_string(id)}}, "t", client);
    };
    const auto foreign = unsubscribe(own.id, "intruder");
    const auto unknown = unsubscribe(7, "intruder");
    EXPECT_EQ(foreign.success, unknown.success);
    EXPECT_EQ(foreign.data, unknown.data);
    EXPECT_TRUE(feature.ownsSubscription(own.id));

    feature.clientDisconnected("owner");
    EXPECT_FALSE(feature.ownsSubscription(own.id));
    EXPECT_TRUE(feature.ownsSubscription(other.id));
    feature.clientDisconnected("");  // no client: ends nothing
    EXPECT_TRUE(feature.ownsSubscription(other.id));
    EXPECT_TRUE(unsubscribe(other.id, "other").success);
    EXPECT_FALSE(feature.ownsSubscription(other.id));
}

// After a "reset" the server no longer ends a subscription itself: a client's removal must end,
// in every feature that keeps its own subscribers, that client's subscriptions and no other's.
TEST(FeatureSubscriptions, AClientsRemovalEndsItsOwnEvenWithoutItsUnsubscribe) {
    using namespace wek::device::stubs::kadrel;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<StubFeature>()> make;
        const char* operation;
        StringMap params;
        // Sends one push to every subscriber of the feature.
        std::function<void(StubFeature&)> push;
    };
    const std::vector<Case> cases = {
        {"motors", [] { return std::make_unique<features::MotorFeature>(nullptr); }, "read", {},
         [](StubFeature& f) {
             IDeviceStub::OperationResult read;
             read.success = true;
             static_cast<features::MotorFeature&>(f).notifySubscribers(1, read);
         }},
        {"firmware", [] { return std::make_unique<features::FirmwareFeature>(nullptr, nullptr); }, "update_progress",
         {}, [](StubFeature& f) { static_cast<features::FirmwareFeature&>(f).emitProgress("flash", 50, "half"); }},
        {"auth", [] { return std::make_unique<features::AuthFeature>(); }, "get_status", {},
         [](StubFeature& f) {
             static_cast<features::AuthFeature&>(f).notifySubscribers(
                 features::AuthFeature::AuthStatus::Unauthenticated, "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<StubFeature> feature = c.make();
        Pushes leaving, staying;
        feature->routeSubscribe(c.operation, leaving.callback(), c.params, "t", "leaving");
        feature->routeSubscribe(c.operation, staying.callback(), c.params, "t", "staying");
        c.push(*feature);
        ASSERT_TRUE(leaving.waitFor(1));
        const int leavingHeard = leaving.count;
        const int stayingHeard = staying.count;

        feature->clientDisconnected("leaving");
        feature->clientDisconnected("");  // no client: ends nothing
        c.push(*feature);
        EXPECT_EQ(leaving.count, leavingHeard);
        EXPECT_EQ(staying.count, stayingHeard + 1);
    }
}

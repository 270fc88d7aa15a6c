/*
 * Drives StateManager directly and checks both what it stores and whom it tells. Changes enter
 * through setState, which takes text parameters and a capability list, or through updateState,
 * which takes typed data; getState reads the result back while Recorder objects collect the
 * notifications. Counts are checked right after the call that caused them, without waiting, so the
 * tests rely on callbacks having run before that call returns.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/device/state_manager.hpp"

using namespace wek::device;
using wek::device::stubs::kadrel::internal::StateManager;

namespace {

// setState needs just the key to treat a feature as listed, so a default FeatureCapability is
// enough.
DeviceCapabilities capabilitiesWith(std::initializer_list<const char*> features) {
    DeviceCapabilities caps;
    for (const char* f : features) caps.features[f] = FeatureCapability{};
    return caps;
}

// The callback holds a pointer to this object, so a Recorder must stay in place while
// notifications can still reach it. It has no lock and suits callbacks made on the test's own
// thread.
struct Recorder {
    std::vector<DeviceStateData> seen;
    DeviceStateCallback callback() {
        return [this](const DeviceStateData& d) { seen.push_back(d); };
    }
};

}  // namespace

TEST(StateManager, StartsNotInitialisedAndAnswersUnknownFeatures) {
    StateManager sm;
    const auto device = sm.getState("");
    EXPECT_EQ(device.state, DeviceState::Unknown);
    EXPECT_EQ(device.stateName, "unknown");
    EXPECT_EQ(device.statusMessage, "Not initialized");
    const auto other = sm.getState("never-set");
    EXPECT_EQ(other.stateName, "unknown");
    EXPECT_EQ(other.statusMessage, "unknown feature state");
}

TEST(StateManager, SetStateOfTheDeviceParsesTheStateCode) {
    struct Case {
        const char* text;
        int state;
        const char* name;
    } cases[] = {{"2", 2, "disconnected"}, {"300", 0, "unknown"}, {"-1", 0, "unknown"}, {"abc", 0, "unknown"},
                 {"7", 7, ""},             {"3x", 3, "error"},     {"99999999999", 0, "unknown"}};
    // The leading number counts, so "3x" gives 3. "abc", "-1", "300" and the oversized
    // "99999999999" all fall back to 0, "unknown", while "7" is kept as a code without a name.
    for (const auto& c : cases) {
        StateManager sm;
        ASSERT_TRUE(sm.setState("", {{"state", c.text}}, {}));
        const auto s = sm.getState("");
        EXPECT_EQ(static_cast<int>(s.state), c.state) << c.text;
        EXPECT_EQ(s.stateName, c.name) << c.text;
        // The details keep the text as it was sent, even where the code fell back to 0.
        EXPECT_EQ(s.details.at("state"), c.text);
    }
}

TEST(StateManager, SetStateNotifiesOnlyOnChange) {
    StateManager sm;
    Recorder device, all;
    sm.subscribe("", all.callback(), 1, "stub");
    sm.subscribe("registers", device.callback(), 2, "stub");
    const StringMap params{{"state", "2"}, {"statusMessage", "gone"}};
    ASSERT_TRUE(sm.setState("", params, {}));
    ASSERT_EQ(all.seen.size(), 1u);
    EXPECT_EQ(all.seen[0].stateName, "disconnected");
    EXPECT_EQ(all.seen[0].statusMessage, "gone");
    EXPECT_TRUE(sm.setState("", params, {}));  // same again: nobody hears it
    EXPECT_EQ(all.seen.size(), 1u);
    // A change of the device itself does not reach a subscriber of one feature.
    EXPECT_TRUE(device.seen.empty());

    // A listed feature stores state 0 with an empty name whatever "state" says.
    ASSERT_TRUE(sm.setState("registers", {{"state", "1"}}, capabilitiesWith({"registers"})));
    EXPECT_EQ(sm.getState("registers").state, DeviceState::Unknown);
    EXPECT_EQ(sm.getState("registers").stateName, "");
    EXPECT_EQ(device.seen.size(), 1u);
    EXPECT_EQ(all.seen.size(), 2u);  // the empty feature hears every feature

    // A feature missing from the capability list is refused and nothing is stored, so getState
    // still gives the answer for a feature that was never set.
    EXPECT_FALSE(sm.setState("sensors", {{"state", "1"}}, capabilitiesWith({"registers"})));
    EXPECT_EQ(sm.getState("sensors").statusMessage, "unknown feature state");
}

TEST(StateManager, UpdateStateNotifiesSystemSnapshotsEveryTime) {
    StateManager sm;
    Recorder system, other;
    sm.subscribe("system", system.callback(), 1, "system");
    sm.subscribe("motors", other.callback(), 1, "stub");
    DeviceStateData d;
    d.state = DeviceState::Connected;
    d.lastUpdate = std::chrono::steady_clock::now();
    sm.updateState("system", d);
    sm.updateState("motors", d);
    // Between the two rounds the timestamp alone differs. "system" hears both rounds, 2 in all,
    // while "motors" stays at 1, because a newer lastUpdate by itself is no change there.
    d.lastUpdate += std::chrono::milliseconds(1);
    sm.updateState("system", d);
    sm.updateState("motors", d);
    EXPECT_EQ(system.seen.size(), 2u);
    EXPECT_EQ(other.seen.size(), 1u);

    sm.updateState("", DeviceState::Error, "boom", {{"k", "v"}});
    EXPECT_EQ(sm.getState("").stateName, "error");
    EXPECT_EQ(sm.getState("").details.at("k"), "v");
}

TEST(StateManager, SubscribersAreKeyedByIssuerAndId) {
    StateManager sm;
    Recorder first, second, systemOne;
    sm.subscribe("", first.callback(), 1, "stub");
    sm.subscribe("", second.callback(), 1, "stub");  // same issuer and id: replaces
    sm.subscribe("", systemOne.callback(), 1, "system");  // another issuer's id 1 stays apart
    sm.updateState("x", DeviceState::Connected, "m", {});
    EXPECT_TRUE(first.seen.empty());
    EXPECT_EQ(second.seen.size(), 1u);
    EXPECT_EQ(systemOne.seen.size(), 1u);

    sm.unsubscribe(Subscription{1, false}, "stub");  // invalid: ignored
    sm.unsubscribe(Subscription{1, true}, "stub");
    // The state differs from the one before, so a remaining subscriber would hear it; that makes
    // the unchanged count of `second` proof of its removal.
    sm.updateState("x", DeviceState::Disconnected, "m", {});
    EXPECT_EQ(second.seen.size(), 1u);
    EXPECT_EQ(systemOne.seen.size(), 2u);
}

TEST(StateManager, ThrowingCallbackDoesNotStopTheOthersAndMayReadState) {
    StateManager sm;
    Recorder later;
    std::string seenInside;
    sm.subscribe("", [](const DeviceStateData&) { throw std::runtime_error("bad subscriber"); }, 1, "stub");
    // Reading the state from inside a callback would hang if a plain mutex were still held during
    // notification. The value "up" also shows that the new state is stored before subscribers are
    // told.
    sm.subscribe("", [&](const DeviceStateData&) { seenInside = sm.getState("").statusMessage; }, 2, "stub");
    sm.subscribe("", later.callback(), 3, "stub");
    sm.updateState("", DeviceState::Connected, "up", {});
    EXPECT_EQ(seenInside, "up");
    EXPECT_EQ(later.seen.size(), 1u);
}

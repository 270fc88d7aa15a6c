/*
 * Checks the base class that nodes derive from and the JSON form of the packets they pass on. The
 * node tests drive a minimal node through init(), which installs the configuration, the packet
 * callback and the log callback, and then look at what those callbacks receive. The packet tests
 * turn JSON into a Packet and back, where "type" is the index of the variant alternative and
 * "value" its content. They cover each alternative, refused input and the nested values held in
 * std::any.
 */
#include "core/nodes/node.hpp"
#include "core/nodes/packet_json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using executor::LogEntry;
using executor::LogLevel;
using nlohmann::json;

// The smallest concrete node: it overrides the hooks with empty bodies except onData, which
// forwards its input so that a test can follow a packet from input to output.
class PlainNode : public Node {
public:
    void onData(const Packet& p) override { sendPacketToAllOutputs(p); }
    void onShutdown() override {}
    void onStart() override {}
    void onStop() override {}
    void onSignal(const std::string&, const json&) override {}
};

// Uses the system clock because the log timestamps are compared with it as time since the epoch; a
// steady clock has no such fixed origin.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(LogEntryTest, ConstructorLeavesEmptyObjectContextAndZeroTime) {
    LogEntry entry("a", "b", "c", "d", LogLevel::WARNING, executor::LogSource::Node, "msg");
    EXPECT_EQ(entry.identity1 + entry.identity2 + entry.identity3 + entry.identity4, "abcd");
    EXPECT_EQ(entry.level, LogLevel::WARNING);
    // The number is checked beside the name because readers of the records compare the source with
    // 0. The levels 0 and 4 below are pinned in the same way.
    EXPECT_EQ(static_cast<int>(entry.source), 0);
    EXPECT_TRUE(entry.context.is_object());
    EXPECT_TRUE(entry.context.empty());
    EXPECT_EQ(entry.timestamp, 0);
    EXPECT_STREQ(executor::logLevelName(LogLevel::CRITICAL), "CRITICAL");
    EXPECT_EQ(static_cast<int>(LogLevel::DEBUG), 0);
    EXPECT_EQ(static_cast<int>(LogLevel::CRITICAL), 4);
}

TEST(NodeTest, LogCopiesIdentitiesLevelSourceAndContext) {
    PlainNode node;
    std::vector<LogEntry> entries;
    node.init(json{{"k", 1}}, nullptr, [&](const LogEntry& e) { entries.push_back(e); });
    node.setIdentities("pipe", "node", "plugin", "four");
    node.log(LogLevel::ERROR, "broken", {{"why", "x"}});
    node.log(LogLevel::INFO, "braced", {});  // a braced {} is JSON null
    node.log(LogLevel::DEBUG, "default");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].identity1, "pipe");
    EXPECT_EQ(entries[0].identity2, "node");
    EXPECT_EQ(entries[0].identity3, "plugin");
    EXPECT_EQ(entries[0].identity4, "four");
    EXPECT_EQ(entries[0].level, LogLevel::ERROR);
    EXPECT_EQ(static_cast<int>(entries[0].source), 0);
    EXPECT_EQ(entries[0].message, "broken");
    EXPECT_EQ(entries[0].context, json({{"why", "x"}}));
    // Entries 1 and 2 were logged with a null context and with none. Both must arrive as an empty
    // object, so a receiver can look up members without testing for null first.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(entries[i].context.is_object()) << entries[i].message;
        EXPECT_TRUE(entries[i].context.empty()) << entries[i].message;
    }
}

TEST(NodeTest, TimestampIsMillisecondsSinceTheTimeBase) {
    PlainNode node;
    int64_t stamp = -1;
    node.init(json::object(), nullptr, [&](const LogEntry& e) { stamp = e.timestamp; });
    // The clock is read before and after the call, and both readings are cut to whole milliseconds
    // like the stamp, so the bounds hold however long the call takes.
    const int64_t before = nowUs() / 1000;
    node.log(LogLevel::INFO, "epoch");
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, nowUs() / 1000);
    // Current epoch time has 13 digits in milliseconds, against 10 in seconds and 16 in
    // microseconds, so a wrong unit shows at once.
    EXPECT_EQ(std::to_string(stamp).size(), 13u);

    // A time base 1.5 s in the past makes the entry carry 1500 and what the call itself took.
    const int64_t base = nowUs() - 1'500'000;
    node.setTimeBaseUs(base);
    node.log(LogLevel::INFO, "relative");
    EXPECT_GE(stamp, 1500);
    // The upper bound reads the clock after the entry was made, so a slow machine widens the range
    // instead of failing the test.
    EXPECT_LE(stamp, (nowUs() - base) / 1000);
}

TEST(NodeTest, EmptyCallbacksDoNothing) {
    PlainNode node;
    // Calling an empty std::function throws std::bad_function_call, so both calls below pass only
    // if the node checks its callbacks before using them.
    node.init(json::object(), nullptr, nullptr);
    node.log(LogLevel::INFO, "nobody listens");
    node.sendPacketToAllOutputs(Packet(3.5));
    SUCCEED();
}

TEST(NodeTest, SendPacketToAllOutputsPassesTheSamePacketWithoutOutputName) {
    PlainNode node;
    const Packet* seen = nullptr;
    // Starts with a value, so that finding it empty afterwards proves the callback ran and was
    // given no output name.
    std::optional<std::string> name = "unset";
    node.init(json::object(), [&](const Packet& p, std::optional<std::string> out) {
        seen = &p;
        name = out;
    }, nullptr);
    const Packet packet(std::string("hello"));
    node.onData(packet);
    // Comparing addresses shows that the packet was handed on by reference; an equal copy would
    // fail.
    EXPECT_EQ(seen, &packet);
    EXPECT_FALSE(name.has_value());
}

TEST(NodeTest, InitReplacesConfigurationAndCallbacks) {
    PlainNode node;
    int first = 0, second = 0;
    node.init(json{{"a", 1}}, nullptr, [&](const LogEntry&) { ++first; });
    node.init(json{{"b", 2}}, nullptr, [&](const LogEntry&) { ++second; });
    node.log(LogLevel::INFO, "x");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// One JSON example per Packet alternative, in index order; each must survive a round trip.
TEST(PacketJsonTest, EveryAlternativeRoundTrips) {
    // The position in this list is the type number: 7 is type 0, the object with "values" and
    // "timestamps" is type 13, and the last entry is type 16. A new alternative needs its example
    // at the matching position.
    const std::vector<json> values = {
        7,
        2.5,
        "text",
        true,
        json::array({1.5, -2.0}),
        json::array({1, -2, 3}),
        json::array({json::array({1.0, 2.0}), json::array({3.0})}),
        json::array({json::array({1, 2}), json::array({3})}),
        json::array({1, "two", false, 2.5}),
        json::array({json::array({1, "x"}), json::array()}),
        json{{"a", 1}, {"b", "s"}},
        json{{"a", json::array({1, true})}},
        json{{"m", json::array({json::array({1, 2.5})})}},
        json{{"values", json::array({json::array({1.0, 2.0})})}, {"timestamps", json::array({json::array({0.0, 1.0})})}},
        json{{"m", json::array({json::array({1, 2})})}},
        json{{"v", json::array({4, 5})}},
        json{{"v", json::array({0.5})}},
    };
    ASSERT_EQ(values.size(), std::variant_size_v<Packet>);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const json in = {{"type", i}, {"value", values[i]}};
        const Packet packet = wek::nodes::packetFromJson(in);
        // JSON equality takes 1 and 1.0 as equal, so the comparison below cannot tell integer from
        // floating alternatives; the index can.
        EXPECT_EQ(packet.index(), i);
        EXPECT_EQ(wek::nodes::packetToJson(packet), in) << "alternative " << i;
    }
}

TEST(PacketJsonTest, RejectsUnknownTypesAndWrongShapes) {
    // Type 17 is one past the last alternative. Type 0 holds a 32-bit integer, so text, 1.5 and
    // 5000000000, which is above 2147483647, are refused rather than converted or cut. Type 13
    // needs an object whose members are lists of rows, so a bare array and a flat list of numbers
    // both fail.
    const std::vector<json> bad = {
        json::array(),
        json{{"value", 1}},
        json{{"type", 17}, {"value", 1}},
        json{{"type", -1}, {"value", 1}},
        json{{"type", 0}, {"value", "x"}},
        json{{"type", 0}, {"value", 1.5}},
        json{{"type", 0}, {"value", 5000000000LL}},
        json{{"type", 13}, {"value", json::array()}},
        json{{"type", 13}, {"value", {{"values", json::array({1.0})}}}},
    };
    for (const auto& b : bad) EXPECT_THROW(wek::nodes::packetFromJson(b), std::invalid_argument) << b.dump();
}

// Nested arrays and objects inside "any" alternatives take the vector-of-any and map-of-any
// forms (null an empty any), and show the same way.
TEST(PacketJsonTest, NestedAnyValuesUseVectorAndMapOfAny) {
    const json in = json::parse(R"({"type": 10, "value": {"l": [1, [2.5, "x"], {"k": null}], "m": {"n": true}}})");
    const Packet packet = wek::nodes::packetFromJson(in);
    const auto& map = std::get<10>(packet);
    const auto& list = std::any_cast<const std::vector<std::any>&>(map.at("l"));
    ASSERT_EQ(list.size(), 3u);
    // any_cast needs the exact stored type and throws otherwise, so this also pins that a small
    // integer is stored as int32_t, not int64_t.
    EXPECT_EQ(std::any_cast<int32_t>(list[0]), 1);
    EXPECT_EQ(std::any_cast<const std::vector<std::any>&>(list[1]).size(), 2u);
    using AnyMap = std::unordered_map<std::string, std::any>;
    EXPECT_FALSE(std::any_cast<const AnyMap&>(list[2]).at("k").has_value());
    EXPECT_TRUE(std::any_cast<bool>(std::any_cast<const AnyMap&>(map.at("m")).at("n")));
    EXPECT_EQ(wek::nodes::packetToJson(packet), in);
}

TEST(PacketJsonTest, AnyValuesOfOtherTypesBecomeNull) {
    struct Opaque {};
    // The index is given because it selects the vector-of-any alternative directly. The unknown
    // type turns into null in its own place, so the elements after it keep their positions, and an
    // int64_t is written as a number although parsing gives int32_t.
    Packet packet(std::in_place_index<8>, std::vector<std::any>{Opaque{}, int64_t{5}, std::string("s")});
    EXPECT_EQ(wek::nodes::packetToJson(packet)["value"], json::parse(R"([null,5,"s"])"));
}

}  // namespace

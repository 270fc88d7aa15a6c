// The stream fork, repeater and stream merge plug-ins, loaded as graph_host loads them.
#include "core/nodes/streammerge/stream_merge.hpp"
#include "tests/nodes/plugin_loader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using executor::LogLevel;
using nlohmann::json;

// Sets just the two keys that the merge requires; tests that need further keys add them to the
// result.
SampleBlock block(Matrix values, Matrix timestamps) {
    SampleBlock b;
    b["values"] = std::move(values);
    b["timestamps"] = std::move(timestamps);
    return b;
}

// Picks the alternative by index, so the result is a sample block packet whatever other
// alternatives could be built from the argument.
Packet asPacket(SampleBlock b) { return Packet(std::in_place_index<kSampleBlockIndex>, std::move(b)); }

// Hands the node back to the destroy function of the plug-in that created it, rather than deleting
// it in the test program.
struct NodeDeleter {
    NodeDestroyFunction destroy;
    void operator()(Node* n) const { destroy(n); }
};
using NodePtr = std::unique_ptr<Node, NodeDeleter>;

struct PluginCase {
    const char* plugin;
    const char* created;
    const char* prefix;  // of the lifecycle messages
};

// Runs each test once per plug-in. A test's node is a local of the test body, so it dies before
// lib and rec; its destructor needs both, since it runs plug-in code and writes log entries.
class RoutingNodeTest : public ::testing::TestWithParam<PluginCase> {
protected:
    LoadedPlugin lib{GetParam().plugin};
    Recorder rec;
    NodePtr make(const json& config = json::object()) {
        return NodePtr(lib.create(config, rec.produce(), rec.log()), NodeDeleter{lib.destroy});
    }
    std::string msg(const char* what) { return std::string(GetParam().prefix) + " " + what; }
};

TEST_P(RoutingNodeTest, CreatedEntryCarriesConfigAsCompactText) {
    auto node = make(json{{"a", 1}});
    ASSERT_FALSE(rec.logs.empty());
    const auto& e = rec.logs.front();
    EXPECT_EQ(e.message, GetParam().created);
    EXPECT_EQ(e.level, LogLevel::INFO);
    EXPECT_EQ(static_cast<int>(e.source), 0);
    ASSERT_TRUE(e.context["config"].is_string());
    EXPECT_EQ(e.context["config"].get<std::string>(), "{\"a\":1}");
    // The config text is the only context key, so a plug-in that adds a field to its created entry
    // fails here.
    EXPECT_EQ(e.context.size(), 1u);
}

TEST_P(RoutingNodeTest, DestroyIgnoresNullAndNodeWithoutLogCallbackIsSilent) {
    lib.destroy(nullptr);
    Recorder quiet;
    Node* node = lib.create(json::object(), quiet.produce(), nullptr);
    ASSERT_NE(node, nullptr);
    node->onStart();
    // A sample block with values and timestamps is used because all three plug-ins accept it; the
    // merge would drop a plain integer.
    node->onData(asPacket(block({{1}}, {{1}})));
    node->onStop();
    lib.destroy(node);
    // The missing log callback must not stop the data path: one packet in gives one packet out,
    // from the merge as well.
    EXPECT_EQ(quiet.packets.size(), 1u);
}

TEST_P(RoutingNodeTest, DataBeforeStartOrAfterStopIsDroppedWithWarning) {
    auto node = make();
    node->onData(Packet(1));
    node->onStart();
    node->onStop();
    node->onData(Packet(2));
    EXPECT_TRUE(rec.packets.empty());
    // One warning for the packet before the start and one for the packet after the stop, so the
    // warning is repeated and not limited to the first drop.
    EXPECT_EQ(rec.count("onData called but not started, ignoring", LogLevel::WARNING), 2u);
}

TEST_P(RoutingNodeTest, SignalsAreOnlyLoggedWithArgsAsText) {
    auto node = make();
    node->onSignal("RECORD_START", json::object());
    node->onSignal("X", json{{"k", "v"}});
    ASSERT_EQ(rec.count("Signal received", LogLevel::INFO), 2u);
    // The two signal entries are the newest in the log, so the first of them is second from the
    // end.
    const auto& first = rec.logs[rec.logs.size() - 2];
    EXPECT_EQ(first.context["signal"], "RECORD_START");
    EXPECT_EQ(first.context["args"], "{}");
    EXPECT_EQ(rec.logs.back().context["args"], "{\"k\":\"v\"}");
    EXPECT_TRUE(rec.packets.empty());
}

TEST_P(RoutingNodeTest, StopShutdownDestroyLogInOrder) {
    auto node = make();
    node->onStart();
    // Drops the created and started entries, so the list below covers the teardown alone.
    rec.clear();
    node->onStop();
    node->onShutdown();
    node.reset();
    // onStop logs one entry, onShutdown logs its own and then stops again, and the destructor logs
    // and then runs the whole shutdown: 1 + 2 + 3 = 6 entries. Stopping a stopped node is
    // therefore still logged.
    const std::vector<std::string> expected = {msg("stopped"), msg("shutdown"), msg("stopped"),
                                               msg("destructor called"), msg("shutdown"), msg("stopped")};
    EXPECT_EQ(rec.messages(), expected);
}

// Works on globals exported by the plug-in, not on a node. It puts both back at the end, because a
// library that stays loaded would carry the changed values into later tests.
TEST_P(RoutingNodeTest, SignalHandlerWithoutLoggingOnlySetsQuit) {
    auto* quit = lib.symbol<std::atomic<bool>>("quit");
    auto* enabled = lib.symbol<bool>("g_enable_logging");
    auto* handler = reinterpret_cast<void (*)(int)>(dlsym(lib.handle, "signal_handler"));
    ASSERT_TRUE(quit && enabled && handler);
    EXPECT_FALSE(*enabled);
    EXPECT_FALSE(quit->load());
    testing::internal::CaptureStdout();
    handler(15);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(quit->load());
    *enabled = true;
    testing::internal::CaptureStdout();
    handler(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n[main] Signal 2 received, initiating shutdown.\n");
    *enabled = false;
    quit->store(false);
}

// The last argument names each case after its plug-in, so a failure shows which library it came
// from; these names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Plugins, RoutingNodeTest,
                         ::testing::Values(PluginCase{"streamfork", "StreamFork node created", "StreamFork"},
                                           PluginCase{"repeater", "Repeater node created", "Repeater"},
                                           PluginCase{"streammerge", "StreamMerge node created", "StreamMerge"}),
                         [](const auto& info) { return std::string(info.param.plugin); });

// Fork and repeater hand on any alternative unchanged, by reference, once, with no output name.
class ForwardingNodeTest : public RoutingNodeTest {};

// Compares addresses to prove that nothing was copied: the recorder keeps the address of the
// packet it was handed, which must be that of the element in inputs.
TEST_P(ForwardingNodeTest, ForwardsEveryAlternativeUnchangedWithoutCopy) {
    auto node = make();
    node->onStart();
    const std::vector<Packet> inputs = {Packet(42), Packet(std::string("text")),
                                        asPacket(block({{1, 2}, {3, 4}}, {{0, 1}})),
                                        Packet(std::in_place_index<10>, std::unordered_map<std::string, std::any>{})};
    // The loop variable has to be a reference; a copy would have its own address and fail the
    // comparison below.
    for (const auto& p : inputs) node->onData(p);
    ASSERT_EQ(rec.packets.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(rec.packets[i].address, &inputs[i]) << "copied packet " << i;
        EXPECT_FALSE(rec.packets[i].named);
        EXPECT_EQ(rec.packets[i].packet.index(), inputs[i].index());
    }
    EXPECT_EQ(std::get<int32_t>(rec.packets[0].packet), 42);
    EXPECT_EQ(std::get<kSampleBlockIndex>(rec.packets[2].packet).at("values"), (Matrix{{1, 2}, {3, 4}}));
}

// The produce callback throws in place of a failing receiver. The exception must reach the caller
// of onData, and the "Forwarded packet" entry must be missing because it is logged only after a
// successful send.
TEST_P(ForwardingNodeTest, ProduceExceptionPropagatesAndSkipsForwardedEntry) {
    auto node = NodePtr(lib.create(json::object(), [](const Packet&, std::optional<std::string>) {
        throw std::runtime_error("downstream broke");
    }, rec.log()), NodeDeleter{lib.destroy});
    node->onStart();
    EXPECT_THROW(node->onData(Packet(1)), std::runtime_error);
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    for (const auto& m : rec.messages()) EXPECT_EQ(m.rfind("Forwarded packet", 0), std::string::npos);
}

TEST_P(ForwardingNodeTest, EmptyProduceCallbackStillLogsForwarded) {
    auto node = NodePtr(lib.create(json::object(), nullptr, rec.log()), NodeDeleter{lib.destroy});
    node->onStart();
    node->onData(Packet(1));
    const auto m = rec.messages();
    EXPECT_EQ(m.back().rfind("Forwarded packet", 0), 0u);
}

// Thread t sends t * 500 + i, so thread 3 with i = 7 sends 1507 and all 4000 values differ. The
// total count together with every value being seen rules out both lost and doubled packets.
TEST_P(ForwardingNodeTest, ConcurrentCallersEachForwardOnce) {
    auto node = make();
    node->onStart();
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) node->onData(Packet(t * kEach + i));
        });
    }
    for (auto& t : pool) t.join();
    ASSERT_EQ(rec.packets.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<bool> seen(kThreads * kEach, false);
    for (const auto& e : rec.packets) seen[std::get<int32_t>(e.packet)] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

// The merge is left out: it drops packets that are not sample blocks and catches produce failures,
// so these tests do not apply to it.
INSTANTIATE_TEST_SUITE_P(Plugins, ForwardingNodeTest,
                         ::testing::Values(PluginCase{"streamfork", "StreamFork node created", "StreamFork"},
                                           PluginCase{"repeater", "Repeater node created", "Repeater"}),
                         [](const auto& info) { return std::string(info.param.plugin); });

TEST(RepeaterTest, LabelDefaultsAndAppearsInEveryLabelledEntry) {
    LoadedPlugin lib("repeater");
    for (const auto& [config, label] : std::vector<std::pair<json, std::string>>{
             {json::object(), "default"}, {json{{"repeaterLabel", "A"}}, "A"}}) {
        Recorder rec;
        Node* node = lib.create(config, rec.produce(), rec.log());
        node->onStart();
        node->onData(Packet(1));
        node->onSignal("S", json::object());
        node->onStop();
        // Destroyed before the entries are counted, so that those from the destructor are
        // included.
        lib.destroy(node);
        std::size_t labelled = 0;
        for (const auto& e : rec.logs) {
            if (e.context.contains("label")) {
                EXPECT_EQ(e.context["label"], label) << e.message;
                ++labelled;
            }
        }
        // started, forwarded, signal, stopped, then shutdown/stopped from the destructor
        EXPECT_EQ(labelled, 6u);
    }
}

// A label that is not a string and configs that are not objects must make create throw. The empty
// log shows that this happens before the created entry is written.
TEST(RepeaterTest, BadConfigurationMakesCreateFailWithoutLogging) {
    LoadedPlugin lib("repeater");
    for (const json& config : {json{{"repeaterLabel", 5}}, json::array({1}), json("text")}) {
        Recorder rec;
        EXPECT_THROW(lib.create(config, rec.produce(), rec.log()), std::exception) << config.dump();
        EXPECT_TRUE(rec.logs.empty()) << config.dump();
    }
}

// Unlike the fixture above, make also starts the node, so tests can send data at once and the log
// already holds the start entries.
class StreamMergeTest : public ::testing::Test {
protected:
    LoadedPlugin lib{"streammerge"};
    Recorder rec;
    NodePtr make(const json& config = json::object()) {
        auto n = NodePtr(lib.create(config, rec.produce(), rec.log()), NodeDeleter{lib.destroy});
        n->onStart();
        return n;
    }
    // Both at and get throw on a mismatch, so a missing emission or one of another type fails the
    // test instead of reading bad memory.
    const SampleBlock& out(std::size_t i) { return std::get<kSampleBlockIndex>(rec.packets.at(i).packet); }
    // Searches from the newest entry back, so repeated messages give their latest context. With no
    // such message the result is JSON null, which equals none of the expected values.
    json lastContext(const std::string& message) {
        for (auto it = rec.logs.rbegin(); it != rec.logs.rend(); ++it) {
            if (it->message == message) return it->context;
        }
        return nullptr;
    }
};

TEST_F(StreamMergeTest, StacksRetainedRowsOldestFirstWithEarliestTimestamps) {
    auto node = make();
    SampleBlock first = block({{1, 1}, {2, 2}}, {{10, 11}});
    first["sampleRateHz"] = {{250}};
    node->onData(asPacket(first));
    ASSERT_EQ(rec.packets.size(), 1u);
    EXPECT_EQ(out(0), first);  // first block: its own rows, timestamps and other keys
    EXPECT_FALSE(rec.packets[0].named);
    EXPECT_EQ(lastContext("Stored data buffer"), json({{"channels", 2}, {"samples", 2}, {"bufferCount", 1}}));

    SampleBlock second = block({{3, 3}, {4, 4}, {5, 5}}, {{20, 21}});
    second["extra"] = {{7}};
    node->onData(asPacket(second));
    ASSERT_EQ(rec.packets.size(), 2u);
    EXPECT_EQ(out(1).at("values"), (Matrix{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}));
    // The timestamps stay those of the older block; the second block's 20 and 21 do not appear.
    EXPECT_EQ(out(1).at("timestamps"), (Matrix{{10, 11}}));
    EXPECT_EQ(out(1).at("extra"), (Matrix{{7}}));
    EXPECT_EQ(out(1).count("sampleRateHz"), 0u);  // other keys come from the newest block only
    EXPECT_EQ(lastContext("Stored data buffer")["bufferCount"], 2);
    // Channels counts the rows of the merged block, 2 + 3 = 5, whereas the "Stored data buffer"
    // entry for the first block counted that block's own 2.
    EXPECT_EQ(lastContext("Combined data sent"), json({{"channels", 5}, {"samples", 2}}));
}

TEST_F(StreamMergeTest, TimestampsComeFromFirstRetainedBlockThatHasRows) {
    auto node = make();
    // The timestamps key is present but has no rows. Such a block is still stored and emitted,
    // unlike one that lacks the key.
    node->onData(asPacket(block({{1}}, {})));
    EXPECT_TRUE(out(0).at("timestamps").empty());
    node->onData(asPacket(block({{2}}, {{5}})));
    EXPECT_EQ(out(1).at("timestamps"), (Matrix{{5}}));
    node->onData(asPacket(block({{3}}, {{9}})));
    // Block 1 has no timestamp rows, so block 2 supplies the 5, and it goes on doing so when block
    // 3 brings a 9.
    EXPECT_EQ(out(2).at("timestamps"), (Matrix{{5}}));
}

TEST_F(StreamMergeTest, RaggedRowsAreJoinedUnchanged) {
    auto node = make();
    node->onData(asPacket(block({{1, 2, 3}}, {{0}})));
    node->onData(asPacket(block({{4}, {5, 6}}, {{0}})));
    EXPECT_EQ(out(1).at("values"), (Matrix{{1, 2, 3}, {4}, {5, 6}}));
    // The rows have 3, 1 and 2 values; the reported 3 is the length of the first, and the shorter
    // rows are neither padded nor refused.
    EXPECT_EQ(lastContext("Combined data sent")["samples"], 3);
}

TEST_F(StreamMergeTest, UnusablePacketsAreDroppedSilently) {
    auto node = make();
    SampleBlock noTimestamps;
    noTimestamps["values"] = {{1}};
    SampleBlock noRows = block({}, {{1}});
    // In turn: a block without the timestamps key, one whose values have no rows, an integer, and
    // a bare matrix that is not a sample block.
    for (const Packet& p : {asPacket(noTimestamps), asPacket(noRows), Packet(3), Packet(Matrix{{1}})}) {
        node->onData(p);
    }
    EXPECT_TRUE(rec.packets.empty());
    EXPECT_EQ(rec.count("Received data packet", LogLevel::DEBUG), 4u);
    // Relies on log levels being ordered by severity: a drop may be logged, but only below
    // WARNING.
    for (const auto& e : rec.logs) EXPECT_LT(e.level, LogLevel::WARNING) << e.message;
    node->onData(asPacket(block({{1}}, {{1}})));
    EXPECT_EQ(lastContext("Stored data buffer")["bufferCount"], 1);  // nothing was retained before
}

TEST_F(StreamMergeTest, RetainsOnlyTheConfiguredNumberOfRecentBlocks) {
    auto node = make(json{{"maxBufferedBlocks", 3}});
    for (int i = 0; i < 5; ++i) node->onData(asPacket(block({{double(i)}}, {{double(i)}})));
    // With a bound of 3, blocks 0 and 1 have been evicted when block 4 arrives. The timestamps
    // move on too, to those of block 2, now the oldest.
    EXPECT_EQ(out(4).at("values"), (Matrix{{2}, {3}, {4}}));
    EXPECT_EQ(out(4).at("timestamps"), (Matrix{{2}}));
    EXPECT_EQ(lastContext("Stored data buffer")["bufferCount"], 3);
}

TEST_F(StreamMergeTest, DefaultBoundKeepsEmissionsFromGrowingForever) {
    auto node = make();
    for (int i = 0; i < 100; ++i) node->onData(asPacket(block({{double(i)}}, {{0}})));
    // Each block has one row, so the number of rows in the last emission is the number of blocks
    // retained.
    EXPECT_EQ(out(99).at("values").size(), StreamMerge::kDefaultMaxBufferedBlocks);
}

TEST_F(StreamMergeTest, StartClearsRetainedBlocksAndStopKeepsThem) {
    auto node = make();
    node->onData(asPacket(block({{1}}, {{1}})));
    node->onStop();
    node->onData(asPacket(block({{2}}, {{2}})));  // dropped while stopped
    EXPECT_EQ(rec.packets.size(), 1u);
    node->onStart();
    node->onData(asPacket(block({{3}}, {{3}})));
    // Neither row 1, retained before the stop, nor row 2, sent while stopped, appears after the
    // restart.
    EXPECT_EQ(out(1).at("values"), (Matrix{{3}}));
}

TEST_F(StreamMergeTest, InvalidBoundWarnsAndKeepsDefault) {
    // Zero, a negative number, a string and a fraction are all refused with a warning, yet the
    // node is still created.
    for (const json& value : {json(0), json(-2), json("many"), json(2.5)}) {
        // The recorder is shared by all rounds, so without this the count would include warnings
        // from earlier ones.
        rec.clear();
        auto node = make(json{{"maxBufferedBlocks", value}});
        EXPECT_EQ(rec.count("Invalid maxBufferedBlocks, using default", LogLevel::WARNING), 1u) << value.dump();
    }
}

TEST_F(StreamMergeTest, ProduceFailureIsCaughtAndLoggedAndBlockStaysRetained) {
    bool fail = true;
    // Captures fail by reference, so the test can repair the receiver later without making a new
    // node.
    auto node = NodePtr(lib.create(json::object(), [&](const Packet& p, std::optional<std::string>) {
        if (fail) throw std::runtime_error("downstream broke");
        rec.produce()(p, std::nullopt);
    }, rec.log()), NodeDeleter{lib.destroy});
    node->onStart();
    // Returns normally although the callback throws, unlike in the fork and the repeater; the
    // failure shows only in the log entry checked next.
    node->onData(asPacket(block({{1}}, {{1}})));
    EXPECT_EQ(lastContext("Error processing data"), json({{"error", "downstream broke"}}));
    fail = false;
    node->onData(asPacket(block({{2}}, {{2}})));
    // The failed emission never reached the recorder, so index 0 is the second one. It holds both
    // rows because the first block stayed stored when its send failed.
    EXPECT_EQ(out(0).at("values"), (Matrix{{1}, {2}}));
}

TEST_F(StreamMergeTest, ConcurrentBlocksAreMergedOneAtATime) {
    // The bound lies above the 400 blocks sent, so nothing is evicted and every emission is one
    // row larger than the one before.
    auto node = make(json{{"maxBufferedBlocks", 1000}});
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) node->onData(asPacket(block({{1}}, {{1}})));
        });
    }
    for (auto& t : pool) t.join();
    ASSERT_EQ(rec.packets.size(), static_cast<std::size_t>(kThreads * kEach));
    // Emissions happen under the merge lock, so their sizes run 1, 2, 3, ... in order.
    for (std::size_t i = 0; i < rec.packets.size(); ++i) EXPECT_EQ(out(i).at("values").size(), i + 1);
}

}  // namespace

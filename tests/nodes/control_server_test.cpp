// Control requests answered by the runner, with a pipeline of real routing plug-ins.
#include "tools/graph_host/control_server.hpp"

#include "tests/nodes/test_plugins.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using nlohmann::json;
using wek::graph::ControlServer;
using wek::graph::Pipeline;

// Each test starts with a pipeline that is loaded and finalized but not started, and a server in
// front of it. Requests enter handle() as text and replies come back as JSON, so the endpoints in
// the identity serve here as plain strings that the info test expects back unchanged.
class ControlServerTest : public ::testing::Test {
protected:
    // Declaration order matters: members are destroyed in reverse, so the server goes before the
    // pipeline it refers to, and the pipeline before the mutex and records its callback uses. With
    // these two declared below the pipeline, a record logged while the pipeline is torn down would
    // reach destroyed members.
    std::mutex m;
    std::vector<json> records;
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<ControlServer> server;

    void SetUp() override {
        Pipeline::Options o;
        o.pipelineId = "ctl";
        // The lock keeps the list whole if a record arrives from another thread while a test reads
        // it.
        o.onRecord = [this](const json& r) {
            std::lock_guard<std::mutex> l(m);
            records.push_back(r);
        };
        pipeline = std::make_unique<Pipeline>(o);
        wek::graph::PipelineConfig config;
        config.nodes = {{"fork", pluginPath("streamfork"), json::object()},
                        {"rep", pluginPath("repeater"), json{{"repeaterLabel", "R"}}}};
        // The one pipe makes fork the source and rep its destination. Tests rely on there being
        // two nodes and on fork coming first, as in the list of skipped nodes.
        config.pipes = {{"fork", "rep"}};
        pipeline->load(config);
        pipeline->finalize();
        server = std::make_unique<ControlServer>(
            *pipeline, ControlServer::Identity{"ctl", "ipc:///tmp/c", "ipc:///tmp/l", "/tmp/ctl.log", 77, ""});
    }

    json ask(const std::string& op, json payload = json::object(), const std::string& requestId = "r1") {
        return server->handle(json{{"feature", "pipeline"}, {"operation", op}, {"requestId", requestId},
                                   {"payload", payload}}
                                  .dump());
    }
    // Records pile up from SetUp on and are not cleared, so a count is a total for the whole test.
    // Source 0 is LogSource::Node, which leaves out records from other sources. The matches are
    // returned as copies, so the caller can read them without the lock.
    std::vector<json> nodeRecords(const std::string& message) {
        std::lock_guard<std::mutex> l(m);
        std::vector<json> out;
        for (const auto& r : records) {
            if (r["message"] == message && r["source"] == 0) out.push_back(r);
        }
        return out;
    }
};

TEST_F(ControlServerTest, InfoReportsWhatAdoptionNeeds) {
    const json reply = ask("info");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], "");
    EXPECT_EQ(reply["requestId"], "r1");
    const json& data = reply["data"];
    EXPECT_EQ(data["state"], "created");
    EXPECT_EQ(data["pid"], 77);
    EXPECT_EQ(data["logEndpoint"], "ipc:///tmp/l");
    EXPECT_EQ(data["logFile"], "/tmp/ctl.log");
    EXPECT_EQ(data["nodeCount"], 2);
    EXPECT_EQ(data["droppedPackets"], 0);
    EXPECT_EQ(data["nodes"].size(), 2u);
}

TEST_F(ControlServerTest, StartStopCycleChangesStateAndDrivesNodes) {
    json reply = ask("start");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], "Pipeline started");
    EXPECT_EQ(reply["data"]["state"], "running");
    EXPECT_EQ(nodeRecords("Repeater started").size(), 1u);
    EXPECT_EQ(ask("start")["message"], "Pipeline already running");
    // Still one record: a repeated start succeeds in name but does not start the nodes again.
    EXPECT_EQ(nodeRecords("Repeater started").size(), 1u);
    reply = ask("stop");
    EXPECT_EQ(reply["data"]["state"], "stopped");
    EXPECT_EQ(ask("info")["data"]["state"], "stopped");
    EXPECT_EQ(ask("stop")["message"], "Pipeline not running");
    EXPECT_EQ(ask("start")["data"]["state"], "running");
    // Two records come from the two starts that took effect, before and after the stop; the
    // repeated start in between added none.
    EXPECT_EQ(nodeRecords("StreamFork started").size(), 2u);
}

TEST_F(ControlServerTest, SignalArgumentsAndTargets) {
    // Before start no node may get a signal.
    json early = ask("signal", {{"pipelineId", "ctl"}, {"signal", "PING"}});
    EXPECT_EQ(early["success"], false);
    EXPECT_EQ(early["message"], "Signal 'PING' not delivered: the pipeline is not running");
    // A braced pair of strings becomes a JSON array, not an object, so this compares with the list
    // of both node ids.
    EXPECT_EQ(early["data"]["skipped"], json({"fork", "rep"}));
    early = ask("signal", {{"pipelineId", "ctl"}, {"signal", "PING"}, {"nodeId", "rep"}});
    EXPECT_EQ(early["message"], "Signal 'PING' not delivered: node 'rep' is not started");
    EXPECT_TRUE(nodeRecords("Signal received").empty());
    ask("start");

    // "args" when given; otherwise the payload's other members.
    EXPECT_EQ(ask("signal", {{"pipelineId", "ctl"}, {"signal", "PING"}, {"args", {{"a", 1}}}})["success"], true);
    ask("signal", {{"pipelineId", "ctl"}, {"signal", "PONG"}, {"b", 2}});
    EXPECT_EQ(ask("signal", {{"pipelineId", "ctl"}, {"signal", "ONE"}, {"nodeId", "rep"}})["data"]["nodeCount"], 1);
    const auto got = nodeRecords("Signal received");
    // PING and PONG reach both nodes and ONE reaches rep alone, so 2 + 2 + 1 = 5. Entries 0 and 1
    // belong to PING, 2 and 3 to PONG, and 4 to ONE.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0]["context"]["args"], "{\"a\":1}");
    EXPECT_EQ(got[2]["context"]["args"], "{\"b\":2}");
    EXPECT_EQ(got[4]["nodeId"], "rep");
    // The members pipelineId, signal and nodeId address the request and stay out of the arguments,
    // so nothing is left here.
    EXPECT_EQ(got[4]["context"]["args"], "{}");

    EXPECT_EQ(ask("signal", {{"pipelineId", "ctl"}})["message"], "Missing 'signal' in payload");
    const json unknown = ask("signal", {{"signal", "X"}, {"nodeId", "ghost"}});
    EXPECT_EQ(unknown["success"], false);
    EXPECT_EQ(unknown["message"], "Unknown node: ghost");
}

TEST_F(ControlServerTest, MalformedRequestsGetErrorReplies) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "Invalid JSON request"},
        {"[1,2]", "Invalid JSON request"},
        {std::string(100000, '[') + std::string(100000, ']'), "Invalid JSON request"},  // too deep, no crash
        {R"({"feature":"other","operation":"info"})", "Unknown feature: other"},
        {R"({"feature":"pipeline","operation":"explode"})", "Unknown operation: explode"},
    };
    for (const auto& [text, message] : cases) {
        // The text bypasses ask(), which could not produce broken JSON or another feature name.
        const json reply = server->handle(text);
        EXPECT_EQ(reply["success"], false) << text;
        EXPECT_EQ(reply["message"], message) << text;
        EXPECT_TRUE(reply["data"].is_null()) << text;
    }
}

TEST_F(ControlServerTest, DestroyShutsDownEveryNodeAndRefusesMore) {
    ask("start");
    const json reply = ask("destroy");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"], "Pipeline destroyed");
    // The whole object is compared, so an extra member in the reply fails the test as well.
    EXPECT_EQ(reply["data"], json({{"pipelineId", "ctl"}, {"state", "destroyed"}, {"pid", 77}}));
    EXPECT_TRUE(server->destroyed());
    // The pipeline object still exists here, so this record shows that the request itself
    // destroyed the node, and did so once.
    EXPECT_EQ(nodeRecords("Repeater destructor called").size(), 1u);
    EXPECT_EQ(nodeRecords("StreamFork destructor called").size(), 1u);
    EXPECT_EQ(ask("info")["success"], false);
}

}  // namespace

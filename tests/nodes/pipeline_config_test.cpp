/*
 * Checks how a JSON document becomes a pipeline configuration and how the nodes of a configuration
 * are put in order. Parsing is tested on a good document, for values read and defaults filled in,
 * and on a table of faulty ones, where the exact error text is compared. The ordering test skips
 * the parser and builds the configuration by hand, since topologicalOrder() works on the parsed
 * structure and returns positions in its node list.
 */
#include "tools/graph_host/pipeline_config.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using wek::graph::ConfigError;
using wek::graph::parsePipelineConfig;

// Builds the least a node needs, so node("a") has the path "/m/liba.so" and leaves the
// configuration and inbox capacity to their defaults. The parsing tests use such paths without
// creating any files.
json node(const std::string& id) { return {{"id", id}, {"module_path", "/m/lib" + id + ".so"}}; }
json pipe(const std::string& s, const std::string& d) { return {{"source", s}, {"destination", d}}; }

TEST(PipelineConfigTest, ReadsNodesPipesDefaultsAndLogLevel) {
    const auto config = parsePipelineConfig(
        {{"nodes", {node("a"), {{"id", "b"}, {"module_path", "/m/b.so"}, {"config", {{"k", 1}}}}}},
         {"pipes", {pipe("a", "b")}},
         {"logLevel", "DEBUG"},
         {"inboxCapacity", 16},
         {"other", true}});
    ASSERT_EQ(config.nodes.size(), 2u);
    // Node a gave no "config" and gets an empty object, not null. An explicit null is a different
    // case and is refused in the table below.
    EXPECT_EQ(config.nodes[0].config, json::object());
    EXPECT_EQ(config.nodes[1].config, json({{"k", 1}}));
    EXPECT_EQ(config.nodes[1].modulePath, "/m/b.so");
    ASSERT_EQ(config.pipes.size(), 1u);
    EXPECT_EQ(config.pipes[0].destination, "b");
    // The level is accepted in upper case although the error text lists the names in lower case.
    // The unknown member "other" in the same document is ignored.
    EXPECT_EQ(config.minLogLevel, executor::LogLevel::DEBUG);
    EXPECT_EQ(config.inboxCapacity, 16u);
    EXPECT_EQ(config.nodes[0].inboxCapacity, 0u);  // the pipeline's
    // A pipeline without nodes and pipes is valid, and INFO is the level when the document names
    // none.
    EXPECT_EQ(parsePipelineConfig({{"nodes", json::array()}, {"pipes", json::array()}}).minLogLevel,
              executor::LogLevel::INFO);
}

TEST(PipelineConfigTest, RejectsBadDocumentsWithTheOffendingItem) {
    // Each document has one fault, so the expected text does not depend on which check runs first.
    // The part before the first colon names the kind of fault and the rest points to the item, by
    // index while a node has no usable id and by id afterwards. The node list {"x"} is an array
    // holding one string, which counts as a node without an id.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), "Pipeline missing or invalid 'nodes' array"},
        {{{"nodes", json::array()}, {"pipes", json::object()}}, "Pipeline missing or invalid 'pipes' array"},
        {{{"nodes", {"x"}}, {"pipes", json::array()}}, "Node missing required field 'id': Node at index 0 is missing 'id' field"},
        {{{"nodes", {{{"id", 5}, {"module_path", "m"}}}}, {"pipes", json::array()}}, "Node 'id' must be a string: Node at index 0 has non-string 'id'"},
        {{{"nodes", {{{"id", "a"}}}}, {"pipes", json::array()}}, "Node missing required field 'module_path': Node 'a' is missing 'module_path' field"},
        {{{"nodes", {{{"id", "a"}, {"module_path", "m"}, {"config", nullptr}}}}, {"pipes", json::array()}},
         "Node 'config' must be an object: Node 'a' has non-object 'config'"},
        {{{"nodes", {node("a"), node("a")}}, {"pipes", json::array()}}, "Duplicate node ID found: Node ID 'a' is used multiple times"},
        {{{"nodes", {node("a")}}, {"pipes", {pipe("a", "x")}}},
         "Pipe references non-existent destination node: Pipe at index 0 references non-existent destination node: x"},
        {{{"nodes", {node("a")}}, {"pipes", {pipe("a", "a")}}}, "Pipe creates self-loop: Pipe at index 0 creates self-loop for node: a"},
        {{{"nodes", {node("a"), node("b")}}, {"pipes", {pipe("a", "b"), pipe("b", "a")}}},
         "Pipeline contains cycles: Cycle detected in pipeline graph"},
        {{{"nodes", json::array()}, {"pipes", json::array()}, {"logLevel", "loud"}}, "Pipeline 'logLevel' is invalid: Invalid 'logLevel': \"loud\" (use debug, info, warning, error, critical or 0 to 4)"},
        {{{"nodes", {{{"id", "a"}, {"module_path", ""}}}}, {"pipes", json::array()}},
         "Node module file not found: Node 'a' has an empty 'module_path'"},
        {{{"nodes", {{{"id", "a"}, {"module_path", "m"}, {"inboxCapacity", 0}}}}, {"pipes", json::array()}},
         "Node 'inboxCapacity' is invalid: Node 'a' has invalid 'inboxCapacity': 0 (use an integer from 1 to 1048576)"},
        {{{"nodes", json::array()}, {"pipes", json::array()}, {"inboxCapacity", "big"}},
         "Pipeline 'inboxCapacity' is invalid: Invalid 'inboxCapacity': \"big\" (use an integer from 1 to 1048576)"},
    };
    for (const auto& [doc, message] : cases) {
        try {
            parsePipelineConfig(doc);
            // Reached when the parser did not throw. The failure is not fatal, so the remaining
            // documents are still tried.
            ADD_FAILURE() << "accepted " << doc.dump();
        } catch (const ConfigError& e) {
            // One side is a std::string, so the texts are compared and not the pointers. An
            // exception of another type is not caught here and fails the test.
            EXPECT_EQ(e.what(), message) << doc.dump();
        }
    }
}

TEST(PipelineConfigTest, TopologicalOrderPutsSourcesFirstAndHandlesLongChains) {
    // Deep enough to break a recursive search; longer than a parsed pipeline may be, so the
    // configuration is built as the parse would have built it.
    constexpr int kLength = 20000;
    wek::graph::PipelineConfig config;
    // Nodes are added backwards, so n19999 sits at position 0 and n0 at position 19999. An
    // ordering that just returned the list as given would fail.
    for (int i = kLength - 1; i >= 0; --i) config.nodes.push_back({"n" + std::to_string(i), "/m/n.so"});
    // Links each node to the next, n0 to n1 up to n19998 to n19999, which makes 19999 pipes and
    // leaves one valid order.
    for (int i = 0; i + 1 < kLength; ++i) config.pipes.push_back({"n" + std::to_string(i), "n" + std::to_string(i + 1)});
    const auto order = wek::graph::topologicalOrder(config);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kLength));
    // The order holds positions, not ids, so the first entry has to be looked up in the node list;
    // here it is 19999.
    EXPECT_EQ(config.nodes[order.front()].id, "n0");
    EXPECT_EQ(config.nodes[order.back()].id, "n" + std::to_string(kLength - 1));
}

}  // namespace

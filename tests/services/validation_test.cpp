/*
 * Feeds JSON pipelines to validatePipeline and validateGraph and checks the verdict, the message,
 * the error type and the detail line. The fixture gives each test its own directory holding one
 * small regular file, and node() points every node at that file, so a test can break one thing
 * while the rest stays valid. Failure cases go through expectFailure, which compares the whole
 * result with an Expect. Several tests put special files or locked directories into the fixture's
 * directory, and these must be removable again when TearDown runs.
 */
#include "core/services/pipeline_validation.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>

using nlohmann::json;
using namespace wek::services::executor;
namespace fs = std::filesystem;

namespace {

class ValidationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart, even when they run at the
        // same time in separate processes.
        dir_ = fs::temp_directory_path() / ("wek-validate-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        module_ = (dir_ / "libnode.so").string();
        // One byte of text is enough: the valid cases below pass with it, so validation does not
        // need a loadable library. The temporary stream closes at the end of the statement, so the
        // content is on disk before a test starts.
        std::ofstream(module_) << "x";
    }
    // Runs after a failed assertion too. This overload of remove_all throws if something in the
    // directory cannot be deleted.
    void TearDown() override { fs::remove_all(dir_); }

    // Each inner pair starts with a string, so the braces become a JSON object rather than an
    // array of arrays.
    json node(const std::string& id) const { return {{"id", id}, {"module_path", module_}}; }
    static json pipe(const std::string& s, const std::string& d) { return {{"source", s}, {"destination", d}}; }

    fs::path dir_;
    std::string module_;
};

// What a failed validation must report. The comparison is exact, so rewording a message in the
// validator means changing the tables here.
struct Expect {
    std::string message;
    std::string type;
    std::string detail;  // empty: no detail line
};

// The label is printed with each mismatch and tells which table entry failed. A fatal assertion in
// here returns only from this helper, so the caller's loop still goes on to the next case.
void expectFailure(const ValidationResult& r, const Expect& e, const std::string& label) {
    EXPECT_FALSE(r.valid) << label;
    EXPECT_EQ(r.message, e.message) << label;
    EXPECT_EQ(r.type, e.type) << label;
    if (e.detail.empty()) {
        EXPECT_TRUE(r.details.empty()) << label;
    } else {
        // Must be fatal, because the next line reads element 0, which does not exist when the list
        // is empty.
        ASSERT_EQ(r.details.size(), 1u) << label;
        EXPECT_EQ(r.details[0], e.detail) << label;
    }
}

}  // namespace

TEST_F(ValidationTest, ValidConfigurations) {
    // The second entry shows what is tolerated: the pipe from a to b appears twice, c is reached
    // by two routes, and the top level has the unknown member "extra". An empty pipeline is valid
    // as well.
    const json cases[] = {
        json{{"nodes", json::array()}, {"pipes", json::array()}},
        json{{"nodes", {node("a"), node("b"), node("c")}},
             {"pipes", {pipe("a", "b"), pipe("a", "c"), pipe("b", "c"), pipe("a", "b")}},
             {"extra", 1}},
        // "config" may be an object.
        json{{"nodes", {{{"id", "d"}, {"module_path", module_}, {"config", json::object()}}}},
             {"pipes", json::array()}},
    };
    for (const json& c : cases) EXPECT_TRUE(validatePipeline(c).valid) << c.dump();
}

// Some configurations contain more than one mistake, so the table fixes the order of the checks as
// well as the wording. Moving a check in the validator can change which entry is reported first.
TEST_F(ValidationTest, FirstFailureIsReported) {
    // Lies in the fixture's directory but is never created, so the lookup fails because the file
    // is absent and not for lack of permission.
    const std::string missing = (dir_ / "nope.so").string();
    struct Case {
        json config;
        Expect expect;
    };
    const std::string P = "pipeline_validation_error", N = "node_validation_error", E = "pipe_validation_error";
    // Pipes are checked one at a time like nodes: with a self-loop at index 0 and a missing
    // destination at index 1, the self-loop is reported. The last entry is a chain a, b, c, d
    // whose final pipe returns to b, so the cycle does not contain the node the chain starts from.
    const Case cases[] = {
        {json::object(), {"Pipeline missing or invalid 'nodes' array", P, ""}},
        {json::array(), {"Pipeline missing or invalid 'nodes' array", P, ""}},
        {json{{"nodes", json::object()}, {"pipes", json::array()}}, {"Pipeline missing or invalid 'nodes' array", P, ""}},
        {json{{"nodes", json::array()}, {"pipes", json::object()}}, {"Pipeline missing or invalid 'pipes' array", P, ""}},
        {json{{"nodes", json::array()}}, {"Pipeline missing or invalid 'pipes' array", P, ""}},
        {json{{"nodes", {"a"}}, {"pipes", json::array()}},
         {"Node missing required field 'id'", N, "Node at index 0 is missing 'id' field"}},
        {json{{"nodes", {node("a"), {{"module_path", module_}}}}, {"pipes", json::array()}},
         {"Node missing required field 'id'", N, "Node at index 1 is missing 'id' field"}},
        {json{{"nodes", {{{"id", "a"}}}}, {"pipes", json::array()}},
         {"Node missing required field 'module_path'", N, "Node 'a' is missing 'module_path' field"}},
        {json{{"nodes", {{{"id", 5}, {"module_path", module_}}}}, {"pipes", json::array()}},
         {"Node 'id' must be a string", N, "Node at index 0 has non-string 'id'"}},
        // A non-string id without a module path reports the id's type, not a thrown error.
        {json{{"nodes", {{{"id", 5}}}}, {"pipes", json::array()}},
         {"Node 'id' must be a string", N, "Node at index 0 has non-string 'id'"}},
        {json{{"nodes", {{{"id", "a"}, {"module_path", 3}}}}, {"pipes", json::array()}},
         {"Node 'module_path' must be a string", N, "Node 'a' has non-string 'module_path'"}},
        {json{{"nodes", {{{"id", "a"}, {"module_path", missing}}}}, {"pipes", json::array()}},
         {"Node module file not found", N, "Module file not found: " + missing + " for node 'a'"}},
        {json{{"nodes", {{{"id", "a"}, {"module_path", module_}, {"config", nullptr}}}}, {"pipes", json::array()}},
         {"Node 'config' must be an object", N, "Node 'a' has non-object 'config'"}},
        {json{{"nodes", {{{"id", "a"}, {"module_path", module_}, {"config", {1}}}}}, {"pipes", json::array()}},
         {"Node 'config' must be an object", N, "Node 'a' has non-object 'config'"}},
        {json{{"nodes", {node("a"), node("a")}}, {"pipes", json::array()}},
         {"Duplicate node ID found", P, "Node ID 'a' is used multiple times"}},
        // Nodes are checked one at a time: the duplicate is found before the later bad node.
        {json{{"nodes", {node("a"), node("a"), "bad"}}, {"pipes", json::array()}},
         {"Duplicate node ID found", P, "Node ID 'a' is used multiple times"}},
        {json{{"nodes", {node("a"), "bad", node("a")}}, {"pipes", json::array()}},
         {"Node missing required field 'id'", N, "Node at index 1 is missing 'id' field"}},
        {json{{"nodes", {node("a")}}, {"pipes", {"x"}}},
         {"Pipe missing required field 'source'", E, "Pipe at index 0 is missing 'source' field"}},
        {json{{"nodes", {node("a")}}, {"pipes", {pipe("a", "a"), {{"source", "a"}}}}},
         {"Pipe creates self-loop", E, "Pipe at index 0 creates self-loop for node: a"}},
        {json{{"nodes", {node("a"), node("b")}}, {"pipes", {pipe("a", "b"), {{"source", "a"}}}}},
         {"Pipe missing required field 'destination'", E, "Pipe at index 1 is missing 'destination' field"}},
        {json{{"nodes", {node("a")}}, {"pipes", {{{"source", "a"}, {"destination", 1}}}}},
         {"Pipe 'source' and 'destination' must be strings", E, ""}},
        {json{{"nodes", {node("a")}}, {"pipes", {pipe("x", "a")}}},
         {"Pipe references non-existent source node", E, "Pipe at index 0 references non-existent source node: x"}},
        {json{{"nodes", {node("a")}}, {"pipes", {pipe("a", "x")}}},
         {"Pipe references non-existent destination node", E,
          "Pipe at index 0 references non-existent destination node: x"}},
        {json{{"nodes", {node("A"), node("a")}}, {"pipes", {pipe("A", "b")}}},
         {"Pipe references non-existent destination node", E,
          "Pipe at index 0 references non-existent destination node: b"}},
        {json{{"nodes", {node("a"), node("b")}}, {"pipes", {pipe("a", "b"), pipe("b", "a")}}},
         {"Pipeline contains cycles", "graph_validation_error", "Cycle detected in pipeline graph"}},
        {json{{"nodes", {node("a"), node("b"), node("c"), node("d")}},
              {"pipes", {pipe("a", "b"), pipe("b", "c"), pipe("c", "d"), pipe("d", "b")}}},
         {"Pipeline contains cycles", "graph_validation_error", "Cycle detected in pipeline graph"}},
    };
    for (const Case& c : cases) expectFailure(validatePipeline(c.config), c.expect, c.config.dump());
}

// Calls validateGraph directly, since validatePipeline refuses more than kMaxPipelineNodes nodes
// and would never get to the graph. A search that recursed once per node would need 100000 nested
// calls for this chain.
TEST_F(ValidationTest, LongChainsDoNotExhaustTheStack) {
    constexpr int kNodes = 100000;
    json nodes = json::array();
    json pipes = json::array();
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back(node("n" + std::to_string(i)));
        // The first node has no predecessor, so 100000 nodes give 99999 pipes: n0 to n1, n1 to n2
        // and so on.
        if (i > 0) pipes.push_back(pipe("n" + std::to_string(i - 1), "n" + std::to_string(i)));
    }
    json config = {{"nodes", nodes}, {"pipes", pipes}};
    EXPECT_TRUE(validateGraph(config).valid);

    // One pipe from the last node, n99999, back to n0 turns the whole chain into a single cycle,
    // so the same graph must now be refused.
    config["pipes"].push_back(pipe("n" + std::to_string(kNodes - 1), "n0"));
    EXPECT_FALSE(validateGraph(config).valid);
}

// Tells a node that is finished from one still on the current path; only meeting the latter is a
// cycle. The pipe from e to a covers a later node in the list that leads into a part which may
// already have been searched.
TEST_F(ValidationTest, DiamondsAndSharedDescendantsAreNotCycles) {
    // b and c both reach d; d is visited (finished) when reached the second time.
    const json config = {{"nodes", {node("a"), node("b"), node("c"), node("d"), node("e")}},
                         {"pipes", {pipe("a", "b"), pipe("a", "c"), pipe("b", "d"), pipe("c", "d"), pipe("e", "a")}}};
    EXPECT_TRUE(validatePipeline(config).valid);
}

// What graph_host refuses to load is refused by "validate" as well, without blocking on a FIFO.
TEST_F(ValidationTest, ModulePathsThatAreNoRegularFileAreRefusedLikeCreateRefusesThem) {
    const std::string fifo = (dir_ / "fifo.so").string();
    // Opening a FIFO for reading waits until a writer appears, so code that opened the path before
    // looking at its type would hang the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = (dir_ / "sock.so").string();
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. The length must be strictly smaller so that strcpy has room
    // for the terminating null.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket file at that path; no listen or connect is needed, as
    // only the file's type matters.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Four kinds of existing path that are not regular files: a FIFO, a directory, a character
    // device and a socket. All of them must give the same message, with the path in the detail
    // line.
    const std::string cases[] = {fifo, dir_.string(), "/dev/zero", socketPath};
    for (const std::string& path : cases) {
        const json config = {{"nodes", {{{"id", "a"}, {"module_path", path}}}}, {"pipes", json::array()}};
        expectFailure(validatePipeline(config),
                      {"Node module file cannot be loaded", "node_validation_error",
                       "Module file " + path + " for node 'a': not a regular file"},
                      path);
    }
    ::close(sock);
}

TEST_F(ValidationTest, UnreadableDirectoryInModulePathIsAFailureWithItsReason) {
    // Permission checks do not apply to root, so the lookup would report a missing file instead of
    // a denied one.
    if (::geteuid() == 0) GTEST_SKIP() << "root is never denied";
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    // Without search permission on the directory, even asking whether x.so exists fails. The
    // result therefore has to be "cannot be checked", which differs from the "not found" of a path
    // that is known to be absent.
    fs::permissions(locked, fs::perms::none);
    const json config = {{"nodes", {{{"id", "a"}, {"module_path", (locked / "x.so").string()}}}},
                         {"pipes", json::array()}};
    const ValidationResult result = validatePipeline(config);
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(result.message, "Node module file cannot be checked");
    ASSERT_EQ(result.details.size(), 1u);
    // Only the system's reason is looked for, so the wording around it may change freely.
    EXPECT_NE(result.details[0].find("Permission denied"), std::string::npos) << result.details[0];
    // Gives the permissions back so that remove_all in TearDown can open and delete the directory.
    fs::permissions(locked, fs::perms::owner_all);
}

// Unknown members are warnings and leave the verdict alone: the first configuration has three of
// them and is still valid.
TEST_F(ValidationTest, UnknownMembersAtEveryLevelAreNamedWithTheKnownOnes) {
    json misspelt = node("a");
    misspelt["conifg"] = {{"x", 1}};
    // The numeric id makes this node fail validation, and it also means that the warning can name
    // the node only by its index.
    json nameless = {{"id", 7}, {"modul_path", module_}};
    json labelled = pipe("a", "b");
    labelled["label"] = "ab";
    const json config = {{"nodes", {misspelt, node("b")}}, {"pipes", {labelled}}, {"logLevl", "debug"}};
    const ValidationResult r = validatePipeline(config);
    EXPECT_TRUE(r.valid) << r.message;
    // The order is part of the expectation: first the pipeline's own members, then those of nodes,
    // then those of pipes.
    EXPECT_EQ(r.warnings(), (std::vector<std::string>{
                                "Unknown member 'logLevl' of the pipeline ignored (known: nodes, pipes, logLevel, "
                                "inboxCapacity)",
                                "Unknown member 'conifg' of node 'a' ignored (known: id, module_path, config, "
                                "inboxCapacity)",
                                "Unknown member 'label' of pipe at index 0 ignored (known: source, destination)"}));

    // Also beside a failure, where a misspelling is often its cause; a node without a text id by its index.
    const ValidationResult failed = validatePipeline({{"nodes", {nameless}}, {"pipes", json::array()}});
    EXPECT_FALSE(failed.valid);
    EXPECT_EQ(failed.warnings(),
              (std::vector<std::string>{"Unknown member 'modul_path' of node at index 0 ignored (known: id, "
                                        "module_path, config, inboxCapacity)"}));

    // Known members only: nothing to say.
    EXPECT_TRUE(validatePipeline({{"nodes", {node("a")}}, {"pipes", json::array()}, {"logLevel", "info"}})
                    .warnings()
                    .empty());

    // A flood is named up to a bound and counted beyond it.
    json flood = {{"nodes", json::array()}, {"pipes", json::array()}};
    // The 20 extra members must exceed kMaxUnknownNamed. The text "4 more" below holds only while
    // that bound is 16, since 20 - 16 = 4.
    for (int i = 0; i < 20; ++i) flood["extra" + std::to_string(i)] = i;
    const ValidationResult many = validatePipeline(flood);
    EXPECT_EQ(many.unknownMembers.size(), kMaxUnknownNamed);
    // One line more than there are stored members: the last line carries the count of those left
    // out.
    ASSERT_EQ(many.warnings().size(), kMaxUnknownNamed + 1);
    EXPECT_EQ(many.warnings().back(), "4 more unknown member(s) ignored");

    // A huge name is quoted only so far.
    const ValidationResult huge =
        validatePipeline({{"nodes", json::array()}, {"pipes", json::array()}, {std::string(100000, 'k'), 1}});
    ASSERT_EQ(huge.unknownMembers.size(), 1u);
    // The stored name is already shortened: its first 256 characters, then the full length of
    // 100000 bytes.
    EXPECT_EQ(huge.unknownMembers[0].member, std::string(256, 'k') + "... (100000 bytes)");
}

TEST_F(ValidationTest, APipelineOfMoreThanTheNodeBoundIsRefusedInWords) {
    json nodes = json::array();
    // Fills the pipeline exactly to the bound, which must still be accepted; the single node added
    // afterwards must tip it over.
    for (std::size_t i = 0; i < kMaxPipelineNodes; ++i) nodes.push_back(node("n" + std::to_string(i)));
    EXPECT_TRUE(validatePipeline({{"nodes", nodes}, {"pipes", json::array()}}).valid);
    nodes.push_back(node("one-more"));
    // The numbers are written out, so this fails when kMaxPipelineNodes is no longer 8192, even if
    // the check itself still works.
    expectFailure(validatePipeline({{"nodes", nodes}, {"pipes", json::array()}}),
                  {"Pipeline has too many nodes", "pipeline_validation_error",
                   "The pipeline has 8193 nodes (at most 8192)"},
                  "8193 nodes");
}

/*
 * Checks how command-line arguments become daemon options, how the usage text is laid out, and in
 * which order directories are searched for the runner file. The search tests build a small
 * directory tree, put runner files in some of its branches and compare the path that wins. One
 * branch becomes the working directory, which is shared by the whole process, so the fixture saves
 * the old one and restores it afterwards.
 */
#include "core/services/executor_daemon_options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace wek::services::executor;
namespace fs = std::filesystem;

TEST(DaemonOptionsTest, CommandLines) {
    struct Case {
        // Element 0 is the program name; the remaining fields are the expected results.
        std::vector<std::string> args;
        std::string router, pub, runner;
        bool help;
    };
    const std::string R = "ipc:///tmp/wek-executor.sock", P = "ipc:///tmp/wek-executor-logs.sock";
    // An option takes the next argument as its value even when that looks like a flag: in the
    // second row "-h" becomes the log endpoint and help stays false. A trailing option without a
    // value keeps the default, the last of two repeated options wins, and unknown arguments are
    // skipped. A real "-h" ends parsing, so the "--runner x" after it has no effect.
    const Case cases[] = {
        {{"executor_daemon"}, R, P, "", false},
        {{"d", "--endpoint", "tcp://127.0.0.1:1", "--log-endpoint", "-h", "--runner", "rel/gh"},
         "tcp://127.0.0.1:1", "-h", "rel/gh", false},
        {{"d", "--endpoint"}, R, P, "", false},
        {{"d", "--endpoint", "a", "--endpoint", "b"}, "b", P, "", false},
        {{"d", "--endpont", "x", "-H", "--runner", "-h"}, R, P, "-h", false},
        {{"d", "--endpoint", "a", "-h", "--runner", "x"}, "a", P, "", true},
        {{"d", "--help"}, R, P, "", true},
    };
    for (const Case& c : cases) {
        const DaemonOptions o = parseDaemonOptions(c.args);
        EXPECT_EQ(o.routerEndpoint, c.router);
        EXPECT_EQ(o.pubEndpoint, c.pub);
        EXPECT_EQ(o.runnerPath, c.runner);
        EXPECT_EQ(o.showHelp, c.help);
    }
}

TEST(DaemonOptionsTest, UsageLinesAlignTheirDescriptions) {
    const std::string usage = daemonUsage();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = usage.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(usage.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 5u);
    // Holds only if the text ends with a newline, since an unterminated last line is never added
    // to the list.
    EXPECT_EQ(start, usage.size());
    EXPECT_EQ(lines[0], "Usage: executor_daemon [options]");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, 2), "  ");
        // Must stop the test on failure, because index 24 is read below. Descriptions start at
        // that index, after at least one space.
        ASSERT_GT(lines[i].size(), 24u);
        EXPECT_EQ(lines[i][23], ' ') << lines[i];
        EXPECT_NE(lines[i][24], ' ') << lines[i];
    }
}

class RunnerSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep concurrent runs from sharing a tree.
        root_ = fs::temp_directory_path() / ("wek-runner-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (const char* d : {"self", "argv", "cwd"}) fs::create_directories(root_ / d);
        previous_ = fs::current_path();
        fs::current_path(root_ / "cwd");
    }
    void TearDown() override {
        // Leave the tree before deleting it, so the process is not left in a removed directory.
        fs::current_path(previous_);
        fs::remove_all(root_);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // search runs.
    void put(const char* dir) { std::ofstream(root_ / dir / "graph_host") << "#!/bin/sh\n"; }
    std::string at(const char* dir) const { return (root_ / dir / "graph_host").string(); }
    std::string self() const { return (root_ / "self").string(); }
    std::string argv0() const { return (root_ / "argv" / "executor_daemon").string(); }

    fs::path root_;
    fs::path previous_;
};

TEST_F(RunnerSearchTest, OwnExecutableDirectoryComesFirst) {
    put("self");
    put("argv");
    put("cwd");
    EXPECT_EQ(findRunner(argv0(), self()), at("self"));
}

TEST_F(RunnerSearchTest, ThenArgvZeroThenWorkingDirectory) {
    put("cwd");
    EXPECT_EQ(findRunner(argv0(), self()), at("cwd"));
    // Started through PATH: no directory part, so the working directory is looked at.
    EXPECT_EQ(findRunner("executor_daemon", self()), at("cwd"));
    // The file in the working directory is still there, so this shows precedence and not just a
    // fallback.
    put("argv");
    EXPECT_EQ(findRunner(argv0(), self()), at("argv"));
    // A relative argv[0] is joined as written and returned absolute.
    EXPECT_EQ(findRunner("../argv/executor_daemon", self()), at("argv"));
}

TEST_F(RunnerSearchTest, NothingFoundGivesEmpty) {
    EXPECT_EQ(findRunner(argv0(), self()), "");
    EXPECT_EQ(findRunner(argv0(), ""), "");
}

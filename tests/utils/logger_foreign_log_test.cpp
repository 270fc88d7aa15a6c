// A shared log made first by another user (or a link planted in its place) is never written,
// and the program says so on standard error instead of losing its lines without a word.
#include "core/utils/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/private_tmp.hpp"

namespace logger = wek::utils::logger;

namespace {

// The shared log's fixed path is planted on: in a /tmp of this process's own.
const bool kPrivateTmp = wek::test::enterPrivateTmp();

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the first logging of a fresh process with the shared log planted as `plant` makes it;
// what that process wrote on standard error.
template <typename Plant>
std::string firstLoggingWith(Plant plant) {
    ::unlink("/tmp/wek-bridge.log");
    plant();
    const std::string err = "/tmp/logger-foreign-stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        const bool initialized = logger::initialize("wek", logger::LogLevel::Info);
        logger::info("a line with the user's e-mail");
        std::fflush(stderr);
        std::_Exit(initialized ? 3 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "initialize took a log that is not ours";
    return readFile(err);
}

TEST(ForeignLog, AnotherUsersLogIsRefusedAndSaidOnStandardError) {
    if (!kPrivateTmp || ::geteuid() != 0) GTEST_SKIP() << "needs root and a /tmp of its own";
    const std::string err = firstLoggingWith([] {
        { std::ofstream("/tmp/wek-bridge.log") << "theirs\n"; }
        ::chown("/tmp/wek-bridge.log", 65534, 65534);
        ::chmod("/tmp/wek-bridge.log", 0666);
    });
    EXPECT_NE(err.find("wek: not writing the log: refusing to write /tmp/wek-bridge.log: it belongs to another "
                       "user (uid 65534); lines go to standard error only"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("a line with the user's e-mail"), std::string::npos) << err;
    EXPECT_EQ(readFile("/tmp/wek-bridge.log"), "theirs\n");
}

TEST(ForeignLog, ALinkAtTheLogIsRefusedAndSaidOnStandardError) {
    if (!kPrivateTmp) GTEST_SKIP() << "needs a /tmp of its own";
    const std::string err = firstLoggingWith([] {
        { std::ofstream("/tmp/victim") << "precious\n"; }
        ::symlink("/tmp/victim", "/tmp/wek-bridge.log");
    });
    EXPECT_NE(err.find("wek: not writing the log: refusing to write /tmp/wek-bridge.log: it is a symbolic link"),
              std::string::npos)
        << err;
    EXPECT_EQ(readFile("/tmp/victim"), "precious\n");
}

}  // namespace

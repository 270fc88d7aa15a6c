#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/private_tmp.hpp"

namespace logger = wek::utils::logger;

namespace {

// The programs' shared log is asserted on here: in a /tmp of this process's own, no other program
// (a parallel test, a server) writes or rotates it meanwhile.
const bool kPrivateTmp = wek::test::enterPrivateTmp();

// Captures what the forward callback receives.
struct ForwardCapture {
    std::vector<std::tuple<std::string, std::string, std::string>> lines;
    ForwardCapture() {
        logger::setLogForwardCallback([this](const std::string& l, const std::string& s, const std::string& m) {
            lines.emplace_back(l, s, m);
        });
    }
    ~ForwardCapture() { logger::setLogForwardCallback(nullptr); }
};

std::string readLogFile() {
    std::ifstream in("/tmp/wek-bridge.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Logger, ForwardsEveryLevelWithItsNameAndFormattedText) {
    ForwardCapture capture;
    logger::trace("t {}", 1);
    logger::debug("d {}", 2);
    logger::info("i {} {}", "x", 3.5);
    logger::warn("w");
    logger::error("e {}", std::string("s"));
    logger::critical("c");
    ASSERT_EQ(capture.lines.size(), 6u);
    EXPECT_EQ(capture.lines[0], std::make_tuple("TRACE", "bridge", "t 1"));
    EXPECT_EQ(capture.lines[2], std::make_tuple("INFO", "bridge", "i x 3.5"));
    EXPECT_EQ(capture.lines[5], std::make_tuple("CRITICAL", "bridge", "c"));
}

TEST(Logger, BadTemplateNeverThrows) {
    ForwardCapture capture;
    EXPECT_NO_THROW(logger::info("missing {} {}", 1));
    EXPECT_NO_THROW(logger::info("bad {:d}", "text"));
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(std::get<2>(capture.lines[0]), "missing {} {}");
}

TEST(Logger, InitializedLoggerFiltersBelowItsLevelAndWritesTheFile) {
    ASSERT_TRUE(logger::initialize("wek-test", static_cast<logger::LogLevel>(9)));  // 9 acts as info
    EXPECT_TRUE(logger::isEnabled());
    logger::debug("hidden-debug-line");
    logger::info("visible-info-line");
    const std::string file = readLogFile();
    EXPECT_NE(file.find("visible-info-line"), std::string::npos);
    EXPECT_EQ(file.find("hidden-debug-line"), std::string::npos);
    EXPECT_NE(file.find("[wek-test]"), std::string::npos);

    logger::setLevel(logger::LogLevel::Debug);
    logger::debug("now-debug-line");
    EXPECT_NE(readLogFile().find("now-debug-line"), std::string::npos);
}

// Outside text in an argument (a name from a service, a client's value) cannot start a line
// of its own or smuggle bytes into the file: control characters are written escaped.
TEST(Logger, ControlCharactersOfOutsideTextAreEscaped) {
    ASSERT_TRUE(logger::initialize("wek-test", logger::LogLevel::Info));
    ForwardCapture capture;
    struct Case {
        std::string value, shown;
    } cases[] = {
        {"Eve\n[2026-01-01 00:00:00.000] [wek] [info] forged", "Eve\\n[2026-01-01 00:00:00.000] [wek] [info] forged"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"cr\rbell\aesc\x1b[31mdel\x7f", "cr\\rbell\\x07esc\\x1b[31mdel\\x7f"},
        {"tab\tand back\\slash stay", "tab\tand back\\slash stay"},
    };
    for (const Case& c : cases) logger::info("name={} end", c.value);
    ASSERT_EQ(capture.lines.size(), std::size(cases));
    const std::string file = readLogFile();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string line = "name=" + cases[i].shown + " end";
        EXPECT_EQ(std::get<2>(capture.lines[i]), line);
        EXPECT_NE(file.find(line + "\n"), std::string::npos) << line;
    }
    EXPECT_EQ(file.find("\n[2026-01-01"), std::string::npos);
    EXPECT_EQ(file.find(std::string("\0", 1)), std::string::npos);
}

// wouldLog answers as the log calls decide: a level below the logger's is still wanted while a
// forward callback listens.
TEST(Logger, WouldLogFollowsTheLevelAndTheForwardCallback) {
    ASSERT_TRUE(logger::initialize("wek-test", logger::LogLevel::Warn));
    EXPECT_FALSE(logger::wouldLog(logger::LogLevel::Info));
    EXPECT_TRUE(logger::wouldLog(logger::LogLevel::Warn));
    EXPECT_TRUE(logger::wouldLog(logger::LogLevel::Error));
    {
        ForwardCapture capture;
        EXPECT_TRUE(logger::wouldLog(logger::LogLevel::Trace));
        logger::trace("forwarded-trace");
        ASSERT_EQ(capture.lines.size(), 1u);
    }
    EXPECT_FALSE(logger::wouldLog(logger::LogLevel::Debug));
    logger::setLevel(logger::LogLevel::Info);
}

// However much outside text a line quotes, what is written and forwarded stays bounded.
TEST(Logger, AHugeLineIsCutToTheBound) {
    ASSERT_TRUE(logger::initialize("wek-test", logger::LogLevel::Info));
    ForwardCapture capture;
    const std::string huge(1'000'000, 'h');
    logger::info("value={} end", huge);
    logger::info("nl\n{}", std::string(40'000, 'x'));
    ASSERT_EQ(capture.lines.size(), 2u);
    const std::string& cut = std::get<2>(capture.lines[0]);
    EXPECT_LE(cut.size(), wek::utils::kLogLineBytes + 64);
    EXPECT_EQ(cut.rfind("value=hhh", 0), 0u);
    EXPECT_NE(cut.find("... (1000010 bytes)"), std::string::npos) << cut.substr(cut.size() - 40);
    const std::string& escaped = std::get<2>(capture.lines[1]);
    EXPECT_EQ(escaped.rfind("nl\\nxxx", 0), 0u);  // cut first, then escaped: still one line
    EXPECT_LE(escaped.size(), wek::utils::kLogLineBytes + 64);
    const std::string file = readLogFile();
    EXPECT_EQ(file.find(std::string(wek::utils::kLogLineBytes + 1, 'h')), std::string::npos);
}

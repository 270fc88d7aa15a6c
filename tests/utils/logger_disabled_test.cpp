/*
 * Checks that with logging switched off by configuration, initialize refuses, no logger exists, no
 * level is wanted and the forward callback stays silent, while alwaysOutput still reaches standard
 * error.
 */
#include "core/utils/config.hpp"
#include "core/utils/logger.hpp"

#include <gtest/gtest.h>

namespace logger = wek::utils::logger;

// Runs with WEK_ENABLE_LOGGING=no (set by CTest).
TEST(LoggerDisabled, SilencesEverythingButAlwaysOutput) {
    // The rest means nothing with logging on, so a wrong environment ends the test here.
    ASSERT_FALSE(wek::utils::config::isLoggingEnabled());
    EXPECT_FALSE(logger::initialize("wek", logger::LogLevel::Info));
    EXPECT_FALSE(logger::isEnabled());
    EXPECT_EQ(logger::detail::getLogger(), nullptr);
    bool forwarded = false;
    logger::setLogForwardCallback([&](const std::string&, const std::string&, const std::string&) { forwarded = true; });
    logger::info("nothing");
    EXPECT_FALSE(forwarded);
    for (auto level : {logger::LogLevel::Trace, logger::LogLevel::Info, logger::LogLevel::Critical}) {
        EXPECT_FALSE(logger::wouldLog(level));
    }
    testing::internal::CaptureStderr();
    logger::alwaysOutput("help line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "help line\n");
}

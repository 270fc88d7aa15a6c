/*
 * Tests the parsers that turn environment text into booleans and 32-bit numbers, then the
 * process-wide record built from such variables. The parser tests pass their text directly and
 * leave the environment alone. The record is filled once, so the test that reads it must set its
 * variables before anything in the process calls get().
 */
#include "core/utils/config.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

using namespace wek::utils::config;

// No text stands for an unset variable and reaches the parser as a null pointer.
struct BoolCase {
    std::optional<std::string> text;
    bool fallback;
    bool expected;
};

TEST(ConfigParsing, Booleans) {
    // Each case with text has a fallback opposite to its expected result, so a parser that merely
    // returned the fallback would fail. Unknown words such as "2" therefore read as false, not as
    // the default.
    const BoolCase cases[] = {
        {std::nullopt, true, true}, {std::nullopt, false, false}, {"1", false, true},
        {"true", false, true},      {"TRUE", false, true},        {"YES", false, true},
        {"On", false, true},        {"0", true, false},           {"no", true, false},
        {"false", true, false},     {"", true, false},            {"2", true, false},
        {" yes", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse::boolEnv(c.text ? c.text->c_str() : nullptr, c.fallback), c.expected)
            << "text=" << c.text.value_or("(unset)");
    }
}

TEST(ConfigParsing, UnsignedNumbers) {
    EXPECT_EQ(parse::uint32Env(nullptr, 5000), 5000u);
    EXPECT_EQ(parse::uint32Env("abc", 5000), 5000u);
    EXPECT_EQ(parse::uint32Env("", 5000), 5000u);
    // Taken whole or not at all: a unit, a sign or a value beyond 32 bits keeps the default.
    EXPECT_EQ(parse::uint32Env("12abc", 5000), 5000u);
    EXPECT_EQ(parse::uint32Env("16M", 5000), 5000u);
    EXPECT_EQ(parse::uint32Env("-1", 5000), 5000u);
    EXPECT_EQ(parse::uint32Env("  42 ", 5000), 42u);
    EXPECT_EQ(parse::uint32Env("4294967295", 5000), 4294967295u);
    // This is 2^32 + 1, which would come out as 1 if it were cut to 32 bits.
    EXPECT_EQ(parse::uint32Env("4294967297", 5000), 5000u);
    EXPECT_EQ(parse::uint32Env("99999999999999999999999", 5000), 5000u);
    EXPECT_EQ(parse::uint32Env("1 2", 5000), 5000u);
}

TEST(ConfigParsing, SignedNumbers) {
    EXPECT_EQ(parse::int32Env(nullptr, 100), 100);
    EXPECT_EQ(parse::int32Env("-7", 100), -7);
    EXPECT_EQ(parse::int32Env("x", 100), 100);
    // Fits 32 unsigned bits but not signed ones, where it would wrap to -1.
    EXPECT_EQ(parse::int32Env("4294967295", 100), 100);
    EXPECT_EQ(parse::int32Env("-1x", 100), 100);
    EXPECT_EQ(parse::int32Env("-2147483648", 100), INT32_MIN);
    EXPECT_EQ(parse::int32Env("-99999999999999999999999", 100), 100);
}

TEST(ConfigRecord, ReadsEnvironmentOnceOnFirstUse) {
    setenv("WEK_CONNECTION_TIMEOUT_MS", " 12", 1);
    setenv("WEK_RECONNECT_DELAY_MS", "12abc", 1);
    setenv("WEK_ENABLE_LOGGING", "On", 1);
    setenv("WEK_LOGGER_NAME", "", 1);
    setenv("WEK_WEBSOCKET_URL", "", 1);
    setenv("WEK_MAX_MESSAGE_SIZE", "0", 1);
    const Config& c = get();
    EXPECT_EQ(c.maxMessageSize, 0u);
    EXPECT_EQ(zmqMaxMessageSize(), -1);  // 0: no limit
    EXPECT_EQ(c.connectionTimeoutMs, 12u);
    EXPECT_EQ(c.reconnectDelayMs, 1000u);
    // Only the malformed number is reported; the empty URL and the zero size are not.
    ASSERT_EQ(c.refused.size(), 1u);
    EXPECT_EQ(c.refused[0],
              "WEK_RECONNECT_DELAY_MS=\"12abc\" is not a whole number of milliseconds from 0 to 4294967295; using 1000");
    EXPECT_TRUE(c.loggingEnabled);
    EXPECT_EQ(c.loggerName, "");
    EXPECT_EQ(c.websocketUrl, "wss://127.0.0.1:9250");  // an empty URL could never connect
    EXPECT_EQ(c.zmqAddress, "ipc:///tmp/wek-interface.sock");
    setenv("WEK_CONNECTION_TIMEOUT_MS", "1", 1);
    EXPECT_EQ(get().connectionTimeoutMs, 12u);  // later changes are not seen
    EXPECT_EQ(&initialize(), &get());
}

TEST(ConfigRecord, MaxMessageSizeDefaultsTo16MiB) {
    // A Config built directly holds the defaults, whatever the test above left in the environment.
    EXPECT_EQ(Config().maxMessageSize, 16u * 1024u * 1024u);
}

/*
 * Pins which source the firmware-batch cap takes its value from: an explicit set made before any
 * read wins, and the variable in the environment is then left unread. The cap is static state, so
 * each step starts from the value the one before it left.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/device/websocket_command_executor.hpp"
#include "tests/support/log_capture.hpp"

using wek::test::LogCapture;
using wek::device::stubs::kadrel::internal::transport::WebSocketCommandExecutor;

// One process, one cap: the environment table of the cap is in the integration tests.
TEST(CommandTransportCap, SetBeforeFirstReadMeansTheEnvironmentIsNeverRead) {
    LogCapture logs;
    ASSERT_EQ(setenv("WEK_MAX_FIRMWARE_BATCH", "abc", 1), 0);

    WebSocketCommandExecutor::setMaxFirmwareBatch(0);
    EXPECT_TRUE(logs.has("WARN", "setMaxFirmwareBatch(0) rejected — must be ≥ 1; current cap unchanged"));

    WebSocketCommandExecutor::setMaxFirmwareBatch(20);
    // The old value of 15 is the cap before any set, so this line also shows that the rejected 0
    // changed nothing.
    EXPECT_TRUE(logs.has("INFO", "WebSocketCommandExecutor: firmware-batch cap changed 15 → 20"));
    EXPECT_EQ(WebSocketCommandExecutor::getMaxFirmwareBatch(), 20u);

    WebSocketCommandExecutor::setMaxFirmwareBatch(7);
    EXPECT_TRUE(logs.has("INFO", "WebSocketCommandExecutor: firmware-batch cap changed 20 → 7"));
    EXPECT_EQ(WebSocketCommandExecutor::getMaxFirmwareBatch(), 7u);

    EXPECT_FALSE(logs.has("WARN", "unparseable"));
    EXPECT_FALSE(logs.has("INFO", "firmware-batch cap initialized"));
}

/*
 * Feeds 2000 frames through two handlers and checks the totals logged at message 1000 and again at
 * 2000. Count, byte sum and largest size carry over from the first half to the second, so each
 * expected number depends on the size of all frames before it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/device/websocket_command_executor.hpp"
#include "core/device/websocket_handler.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/command_transport/vocabulary_fixture.hpp"

using wek::test::LogCapture;
namespace kadrel = wek::device::stubs::kadrel;
using kadrel::internal::transport::WebSocketCommandExecutor;
using kadrel::internal::transport::WebSocketHandler;

// The counters are process-wide, so this binary holds this one test alone.
TEST(CommandTransportHandlerStats, EveryThousandthMessageLogsTheTotals) {
    loadHeadsetVocabulary();
    LogCapture logs;
    WebSocketCommandExecutor executor(nullptr, "dev");
    WebSocketHandler first(executor, nullptr, "dev", [](wek::device::DeviceState, const std::string&) {});
    WebSocketHandler second(executor, nullptr, "dev", [](wek::device::DeviceState, const std::string&) {});
    const std::string statsLine = "WebSocketHandler::handleMessage - [DEBUG] Processed: ";

    // 999 one-byte frames and a 24-byte one: 1023 bytes, still 0 KB.
    for (int i = 0; i < 999; ++i) first.handleMessage("x");
    EXPECT_EQ(logs.count("INFO", statsLine), 0u);
    // The thousandth frame comes through the other handler, which had seen none: a count kept per
    // handler would not log here.
    second.handleMessage(std::string(24, 'y'));
    EXPECT_EQ(logs.count("INFO", statsLine), 1u);
    EXPECT_TRUE(logs.has("INFO", statsLine + "1000, Total bytes: 0 KB, Max size: 24 bytes"));

    // Both handlers feed the same counters: 1023 + 999 + 4096 bytes by message 2000.
    for (int i = 0; i < 999; ++i) second.handleMessage("z");
    first.handleMessage(std::string(4096, 'w'));
    EXPECT_EQ(logs.count("INFO", statsLine), 2u);
    // 1023 + 999 + 4096 is 6118 bytes, or 5.97 KB, which is cut to 5.
    EXPECT_TRUE(logs.has("INFO", statsLine + "2000, Total bytes: 5 KB, Max size: 4096 bytes"));
}

/*
 * Checks what the command executor does without a headset: numbering batches, filling in results
 * for commands that got no answer, and failing when the device is offline. The first tests use an
 * executor with a null client, or call static helpers on an accumulator filled by hand. The
 * fixture tests send requests through an unconnected client and read the outcome from exceptions,
 * callbacks and captured log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/device/i_device_stub.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "tests/support/log_capture.hpp"

using wek::test::LogCapture;
namespace kadrel = wek::device::stubs::kadrel;
using kadrel::internal::transport::WebSocketCommandExecutor;

namespace {

// Gives a write a fixed requested value and leaves it unset for a read, so the placeholder test
// can see it carried over in one case and absent in the other.
kadrel::TamrikCommand cmd(std::uint16_t cmdId, kadrel::Operation op = kadrel::Operation::Read,
                          kadrel::RegisterType type = kadrel::RegisterType::Synap, std::uint32_t id = 0) {
    kadrel::TamrikCommand c;
    c.cmd_id = cmdId;
    c.operation = op;
    c.type = type;
    c.id = id;
    if (op == kadrel::Operation::Write) c.requested = "0x00000000000000AB";
    return c;
}

kadrel::DeviceCommandRequest listRequest(std::vector<kadrel::TamrikCommand> commands) {
    kadrel::DeviceCommandRequest r;
    r.batch_id = 4242;
    r.commands = std::move(commands);
    return r;
}

// A client that never connected: every attempt finds the device offline.
class OfflineExecutorTest : public ::testing::Test {
protected:
    wek::WebSocketClient client{"ws://127.0.0.1:9"};
    // Keeps the address of client, so client has to be declared before it.
    WebSocketCommandExecutor executor{&client, "dev-offline"};
    LogCapture logs;
};

}  // namespace

TEST(CommandTransportBatchIds, RunThroughAllValuesAndSkipZeroOnWrap) {
    WebSocketCommandExecutor executor(nullptr, "dev");
    // The counter is wider than 16 bits on purpose: a 16-bit one could never exceed 65535, and the
    // loop would not end.
    for (unsigned expected = 1; expected <= 65535; ++expected) {
        // ASSERT stops at the first wrong id; EXPECT could report tens of thousands of failures
        // after a single slip.
        ASSERT_EQ(executor.getNextBatchId(), expected);
    }
    // In 16 bits 65535 + 1 is 0. The sequence passes over that value and goes on with 1.
    EXPECT_EQ(executor.getNextBatchId(), 1);
    EXPECT_EQ(executor.getNextBatchId(), 2);
}

TEST(CommandTransportPlaceholders, RegisterPlaceholdersCarryTheCommandAndKeepRealResults) {
    WebSocketCommandExecutor::BatchAccumulator acc;
    // Three commands are expected and command 2 alone has a result, so the fill has to add 1 and 3
    // and leave 2 as it is.
    acc.expectedCmdIds = {1, 2, 3};
    kadrel::TamrikCommandResult real;
    real.cmd_id = 2;
    real.response = "0x0000000000000005";
    acc.tamrikResults[2] = real;

    auto request = listRequest({cmd(1, kadrel::Operation::Write, kadrel::RegisterType::Ref, 7), cmd(2),
                                cmd(3, kadrel::Operation::Read, kadrel::RegisterType::Motor, 9)});
    WebSocketCommandExecutor::fillTimeoutPlaceholders(acc, request);

    // Asserted first, because operator[] below would quietly insert a default entry for a missing
    // command.
    ASSERT_EQ(acc.tamrikResults.size(), 3u);
    EXPECT_EQ(acc.tamrikResults[2].response, "0x0000000000000005");
    EXPECT_FALSE(acc.tamrikResults[2].error_code.has_value());

    const auto& first = acc.tamrikResults[1];
    EXPECT_EQ(first.status, kadrel::CommandStatus::Error);
    EXPECT_EQ(first.error_code, "TIMEOUT");
    EXPECT_EQ(first.error_message, "Command did not respond within batch timeout window");
    EXPECT_EQ(first.operation, kadrel::Operation::Write);
    EXPECT_EQ(first.type, kadrel::RegisterType::Ref);
    EXPECT_EQ(first.id, 7u);
    EXPECT_EQ(first.requested, "0x00000000000000AB");
    EXPECT_FALSE(first.response.has_value());

    const auto& third = acc.tamrikResults[3];
    EXPECT_EQ(third.type, kadrel::RegisterType::Motor);
    EXPECT_EQ(third.id, 9u);
    // Command 3 is a read, so there is no requested value to carry over.
    EXPECT_FALSE(third.requested.has_value());
    EXPECT_TRUE(kadrel::internal::transport::isTimeoutPlaceholder(third));
    EXPECT_FALSE(kadrel::internal::transport::isTimeoutPlaceholder(acc.tamrikResults[2]));
}

TEST(CommandTransportPlaceholders, CommunicationPlaceholdersCarryCommandAndStream) {
    WebSocketCommandExecutor::BatchAccumulator acc;
    acc.communication = true;
    acc.expectedCmdIds = {1, 2};
    kadrel::DeviceCommandRequest request;
    request.command_type = kadrel::CommandType::Communication;
    kadrel::CommunicationCommandItem start;
    start.cmd_id = 1;
    start.command = "start_stream";
    start.stream_id = 3;
    kadrel::CommunicationCommandItem stop;
    stop.cmd_id = 2;
    stop.command = "stop_stream";
    request.communication_commands = std::vector{start, stop};
    // A register list in the same request must not leak into a communication accumulator.
    request.commands = std::vector{cmd(9)};

    WebSocketCommandExecutor::fillTimeoutPlaceholders(acc, request);

    EXPECT_TRUE(acc.tamrikResults.empty());
    ASSERT_EQ(acc.commResults.size(), 2u);
    EXPECT_EQ(acc.commResults[1].command, "start_stream");
    EXPECT_EQ(acc.commResults[1].stream_id, 3u);
    EXPECT_EQ(acc.commResults[1].error_code, "TIMEOUT");
    EXPECT_EQ(acc.commResults[1].status, kadrel::CommandStatus::Error);
    // With no reply there is nothing to take a status code or message from; the placeholder says
    // what happened in error_code.
    EXPECT_FALSE(acc.commResults[1].status_code.has_value());
    EXPECT_FALSE(acc.commResults[1].message.has_value());
    // The stop command names no stream, and its placeholder must leave the field unset and not
    // report stream 0.
    EXPECT_FALSE(acc.commResults[2].stream_id.has_value());
}

// Both halves are needed: status Error and code "TIMEOUT". Failed with "TIMEOUT" does not count,
// and neither does Error with "0x01". A result that the headset itself sends with this pair cannot
// be told from one that was filled in.
TEST(CommandTransportPlaceholders, HeadsetTimeoutResultCountsAsPlaceholder) {
    kadrel::TamrikCommandResult r;
    r.status = kadrel::CommandStatus::Error;
    r.error_code = "TIMEOUT";
    EXPECT_TRUE(kadrel::internal::transport::isTimeoutPlaceholder(r));
    r.status = kadrel::CommandStatus::Failed;
    EXPECT_FALSE(kadrel::internal::transport::isTimeoutPlaceholder(r));
    r.status = kadrel::CommandStatus::Error;
    r.error_code = "0x01";
    EXPECT_FALSE(kadrel::internal::transport::isTimeoutPlaceholder(r));
}

TEST_F(OfflineExecutorTest, FrameForBatchNobodyAwaitsIsDropped) {
    kadrel::DeviceCommandResponse frame;
    frame.batch_id = 42;
    frame.results = std::vector<kadrel::TamrikCommandResult>(1);
    executor.handleResponse(frame);
    // No request was sent, so nothing awaits batch 42 and the pool in the trace is empty.
    EXPECT_TRUE(logs.has("INFO", "[trace] WebSocketCommandExecutor::handleResponse batchId=42 awaiting=NO-DROPPED (pool=[])"));
}

TEST_F(OfflineExecutorTest, WithoutAConnectionEveryRequestFailsAtOnceSayingSo) {
    // No attempt can help without a connection, and a time-out would hide the cause.
    const auto motorWrite = cmd(1, kadrel::Operation::Write, kadrel::RegisterType::Motor, 2);
    // A list, a single read and a single write: all three shapes have to end in the same error.
    const std::vector<kadrel::DeviceCommandRequest> requests = {
        listRequest({cmd(1), cmd(2), cmd(3)}),
        [&] {
            kadrel::DeviceCommandRequest r;
            r.command = cmd(1);
            return r;
        }(),
        [&] {
            kadrel::DeviceCommandRequest r;
            r.command = motorWrite;
            return r;
        }(),
    };
    for (const auto& request : requests) {
        // Cleared for each request, so that the zero counts at the end of the loop body speak for
        // this request alone.
        logs.clear();
        try {
            executor.executeCommand(request);
            // FAIL would return from the test and leave the remaining requests untried;
            // ADD_FAILURE records the failure and goes on.
            ADD_FAILURE() << "no exception";
        } catch (const wek::device::DeviceStubException& e) {
            EXPECT_STREQ(e.what(), "Cannot execute command: device not connected");
        }
        // A command started without a waiting thread is told the same, before the start returns.
        if (request.command) {
            // A plain local captured by reference is enough because the callback runs inside
            // startCommand. Reading 1 right after the call proves that, and that it ran once.
            int calls = 0;
            executor.startCommand(request, [&](const kadrel::DeviceCommandResponse* response, const std::string& error) {
                ++calls;
                EXPECT_EQ(response, nullptr);
                EXPECT_EQ(error, "Cannot execute command: device not connected");
            });
            EXPECT_EQ(calls, 1);
        }
        // No attempt or retry line may appear, for the executeCommand call or for startCommand:
        // being offline ends the request before either is logged.
        EXPECT_EQ(logs.count("WARN", "executeCommand - attempt "), 0u);
        EXPECT_EQ(logs.count("INFO", "executeCommand - retry "), 0u);
    }
}

TEST_F(OfflineExecutorTest, CommunicationRequestPassesTheConnectionErrorOn) {
    kadrel::DeviceCommandRequest request;
    request.command_type = kadrel::CommandType::Communication;
    kadrel::CommunicationCommandItem item;
    item.cmd_id = 1;
    item.command = "start_stream";
    request.communication_commands = std::vector{item};
    try {
        executor.executeCommand(request);
        FAIL() << "no exception";
    } catch (const wek::device::DeviceStubException& e) {
        EXPECT_STREQ(e.what(), "Cannot execute command: device not connected");
    }
    EXPECT_EQ(logs.count("WARN", "executeCommand - attempt "), 0u);
}

TEST_F(OfflineExecutorTest, AsyncExecutionLogsAFailureAndNeverCallsBack) {
    // Atomic, because the callback could run on a thread other than the one that reads the flag.
    std::atomic<bool> called{false};
    executor.executeCommandAsync(listRequest({cmd(1)}), [&](const kadrel::DeviceCommandResponse&) { called = true; });
    const std::string expected =
        "WebSocketCommandExecutor::executeCommandAsync - Error: Cannot execute command: device not connected";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The call may return before the failure is logged, so the test polls. A good run ends soon
    // after the line appears, and the 10 seconds only bound a broken one.
    while (!logs.has("ERROR", expected) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(logs.has("ERROR", expected));
    // Read after the wait for the error line, when the request has already failed, and not
    // straight after the call.
    EXPECT_FALSE(called);
}

/*
 * Drives the registers feature from string parameters to the requests a headset would receive, and
 * from its answers back to JSON text. The fixture joins a RegistersFeature to a FakeHeadset
 * through the command executor, so each test can set register words, make calls fail, or replace
 * the answers, and then inspect the recorded requests. The main subjects are splitting large
 * batches, the time budget, reading a register before writing it, and the exact errors for bad
 * input. A batch read may succeed with partial results, while a write that cannot read its
 * registers sends no write.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/features/register_writer.hpp"
#include "core/device/features/register_commands.hpp"
#include "core/device/features/registers_feature.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "tests/features/vocabulary.hpp"

using nlohmann::json;
using namespace wek::device::stubs::kadrel;
using features::RegistersFeature;
using features::RegisterWriter;
using wek::device::StringMap;

namespace {

// A headset behind the CommandExecutor interface: a register file, every request recorded,
// and an optional hook that answers (or throws) in its place.
struct FakeHeadset {
    // Keyed by block and id; a register that was not set reads as 0, because looking it up creates
    // it.
    std::map<std::pair<RegisterType, std::uint32_t>, std::uint64_t> registers;
    // Filled before a call can throw or reach the hook, so failed calls are counted as well.
    std::vector<DeviceCommandRequest> sent;
    // The call index starts at 0 and counts requests, not commands.
    std::function<DeviceCommandResponse(const DeviceCommandRequest&, std::size_t call)> hook;
    // The default is the largest possible index, which means no call throws.
    std::size_t throwFrom = SIZE_MAX;  // calls from this index on throw, like a transport giving up

    // Repeats the command's identity and reports success. For a write the word is stored first, so
    // the response holds the register's new content.
    TamrikCommandResult answer(const TamrikCommand& c) {
        TamrikCommandResult r{c.cmd_id, c.operation, c.type, c.id, CommandStatus::Success, c.requested, {}, {}, {}};
        auto& word = registers[{c.type, c.id}];
        // The requested word is read without a check, so a write command must carry one.
        if (c.operation == Operation::Write) word = RegisterWriter::hexStringToUint64(*c.requested);
        r.response = RegisterWriter::uint64ToHexString(word);
        return r;
    }

    // Records the request, then throws, then asks the hook, and only then uses the register file.
    // A request with a single command fills result; a batch fills results.
    DeviceCommandResponse operator()(const DeviceCommandRequest& request) {
        sent.push_back(request);
        // The request was just added, so the size less one is this call's index.
        if (sent.size() - 1 >= throwFrom) throw std::runtime_error("Command timed out after 3 attempt(s)");
        if (hook) return hook(request, sent.size() - 1);
        DeviceCommandResponse response;
        response.batch_id = request.batch_id;
        if (request.command) {
            response.result = answer(*request.command);
        } else {
            // Creates the list even when there are no commands, so that a batch answer has an
            // empty list rather than none.
            response.results.emplace();
            for (const auto& c : request.commands.value_or(std::vector<TamrikCommand>{}))
                response.results->push_back(answer(c));
        }
        return response;
    }

    // Counts write commands in single and batch requests alike. A batch of three writes adds 3,
    // although it is one entry in sent.
    std::size_t writesSent() const {
        std::size_t n = 0;
        for (const auto& r : sent) {
            if (r.command && r.command->operation == Operation::Write) ++n;
            if (r.commands)
                for (const auto& c : *r.commands) n += c.operation == Operation::Write;
        }
        return n;
    }
};

// Builds synap reads with ids 0 to count - 1, so the command at index i reads register i and gets
// command id i + 1.
std::string readCommands(int count) {
    json cmds = json::array();
    for (int i = 0; i < count; ++i) cmds.push_back({{"type", "synap"}, {"id", i}});
    return cmds.dump();
}

class RegistersFeatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        loadBundledVocabulary();
        // This limit is static and shared by the whole process, so it is set explicitly. The
        // sub-batch counts below depend on it: 45 commands make three requests of 15.
        internal::transport::WebSocketCommandExecutor::setMaxFirmwareBatch(15);
    }
    void SetUp() override {
        // The lambda refers to the fixture's headset. Passing the object itself would store a
        // copy, and the tests would not see what it recorded.
        feature.setCommandExecutor([this](const DeviceCommandRequest& r) { return headset(r); });
    }

    bool connected = true;
    FakeHeadset headset;
    // The first argument stays null; the connection check alone makes the feature count as
    // connected. It reads the flag at each call, so a test can switch it midway.
    RegistersFeature feature{nullptr, [this] { return connected; }};
};

// The batch results travel as JSON text inside a string map; at() throws if the key is absent.
json results(const wek::device::IDeviceStub::OperationResult& r) { return json::parse(r.data.at("results")); }

}  // namespace

TEST_F(RegistersFeatureTest, RefusesUnknownOperationsAndMissingPreconditions) {
    auto r = feature.executeOperation("move", {}, "t1");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Unknown operation: move for registers feature. Supported: read, write");
    EXPECT_EQ(r.transactionId, "t1");

    // The cases from here on show the order of the checks: connection first, then executor, then
    // parameters. With empty parameters the connection error still comes first.
    RegistersFeature noClient(nullptr);
    EXPECT_EQ(noClient.executeOperation("read", {}, "t").error,
              "Cannot read registers: device not connected (websocketClient_ is null)");
    EXPECT_EQ(noClient.executeOperation("write", {}, "t").error, "Cannot write registers: device not connected");

    connected = false;
    EXPECT_EQ(feature.executeOperation("read", {{"commands", "[]"}}, "t").error,
              "Cannot read registers: device WebSocket is not connected");
    connected = true;

    // Even an empty batch, which would send nothing, is refused without an executor.
    RegistersFeature noExecutor(nullptr, [] { return true; });
    EXPECT_EQ(noExecutor.executeOperation("read", {{"commands", "[]"}}, "t").error, "Command executor not set");

    // A type without an id cannot fall back to 0, since register 0 exists.
    EXPECT_EQ(feature.executeOperation("read", {{"type", "synap"}}, "t").error,
              "read operation requires either 'commands' (for batch) or 'type' and ID field (for single) parameters");
    EXPECT_EQ(feature.executeOperation("write", {{"type", "synap"}, {"id", "1"}}, "t").error,
              "write operation requires either 'commands' (for batch) or 'type', ID field, and 'fields' (for single) "
              "parameters");
    // A number beyond a double is a parse failure too, not a failed read.
    for (const char* commands : {"[{", "[{\"type\":\"synap\",\"id\":1e400}]"}) {
        EXPECT_EQ(feature.executeOperation("read", {{"commands", commands}}, "t").error.rfind(
                      "Failed to parse commands JSON: ", 0),
                  0u)
            << commands;
    }
    EXPECT_EQ(feature.executeOperation("read", {{"type", "synap"}, {"id", "x"}}, "t").error.rfind(
                  "Failed to read registers: ", 0),
              0u);
    // One check at the end covers all the refusals above, because sent is not cleared in between.
    EXPECT_TRUE(headset.sent.empty());
}

TEST_F(RegistersFeatureTest, EmptyBatchAnswersAtOnce) {
    auto r = feature.executeOperation("read", {{"commands", "[]"}}, "t");
    EXPECT_TRUE(r.success);
    // The result is the text of an empty list, not a missing key, so a client can parse it as
    // usual.
    EXPECT_EQ(r.data.at("results"), "[]");
    EXPECT_TRUE(headset.sent.empty());
}

TEST_F(RegistersFeatureTest, LargeReadsGoOutInSequentialSubBatches) {
    // Register 20 falls in the second sub-batch (indexes 15 to 29), so finding its value at index
    // 20 shows that the parts are joined in order.
    headset.registers[{RegisterType::Synap, 20}] = 0x100;
    auto r = feature.executeOperation("read", {{"commands", readCommands(45)}}, "t");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(headset.sent.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& cmds = *headset.sent[k].commands;
        ASSERT_EQ(cmds.size(), 15u);
        // Command ids run on across the parts: 1 to 15, 16 to 30, 31 to 45. Starting again at 1
        // would make joined results ambiguous.
        EXPECT_EQ(cmds.front().cmd_id, 15 * k + 1);
        EXPECT_EQ(cmds.back().cmd_id, 15 * k + 15);
        // The parts share one batch id, as they belong to one client request.
        EXPECT_EQ(headset.sent[k].batch_id, 1);
    }
    const json all = results(r);
    ASSERT_EQ(all.size(), 45u);
    EXPECT_EQ(all[20]["fields"]["enabled"], 1);
    EXPECT_EQ(all[20]["fields"]["synap_id"], 20);
    EXPECT_EQ(all[20]["type"], "synap");
    EXPECT_EQ(all[20]["status_str"], "success");
}

TEST_F(RegistersFeatureTest, FailingSubBatchStopsTheRestAndKeepsEarlierResults) {
    // The first call is answered and the second throws.
    headset.throwFrom = 1;
    auto r = feature.executeOperation("read", {{"commands", readCommands(45)}}, "t");
    // The read still counts as a success with 15 of 45 results, so a caller has to compare the
    // number of results with what it asked for.
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(headset.sent.size(), 2u);  // the third is never sent
    const json all = results(r);
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all.back()["cmd_id"], 15);
}

// A first sub-batch that fails ends the request with its reason, as one command's failure would
// ("Device busy: ..." when the headset's places are taken), for reads and writes alike.
TEST_F(RegistersFeatureTest, AFailingFirstSubBatchGivesItsReason) {
    // With no earlier results to return, the exception's text becomes the error of the whole
    // request.
    headset.throwFrom = 0;
    auto r = feature.executeOperation("read", {{"commands", readCommands(31)}}, "t");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to read registers: Command timed out after 3 attempt(s)");
    EXPECT_EQ(headset.sent.size(), 1u);
}

TEST_F(RegistersFeatureTest, ARequestHoldsAtMostTheCommandLimit) {
    for (const char* operation : {"read", "write"}) {
        SCOPED_TRACE(operation);
        headset.sent.clear();
        auto r = feature.executeOperation(operation, {{"commands", readCommands(static_cast<int>(features::kMaxCommandsPerRequest) + 1)}}, "t");
        EXPECT_FALSE(r.success);
        EXPECT_NE(r.error.find("A request may hold at most 10000 commands, this one holds 10001"), std::string::npos)
            << r.error;
        // The limit holds before any traffic: not even the reads that precede a write are sent.
        EXPECT_TRUE(headset.sent.empty());
    }
    // Exactly 10000 commands pass, which makes 667 sub-batches of up to 15.
    auto r = feature.executeOperation("read", {{"commands", readCommands(static_cast<int>(features::kMaxCommandsPerRequest))}}, "t");
    EXPECT_TRUE(r.success) << r.error;
}

TEST_F(RegistersFeatureTest, MissingAnswersBecomeErrorRecords) {
    headset.hook = [](const DeviceCommandRequest& req, std::size_t) {
        DeviceCommandResponse resp;
        resp.results.emplace();
        const auto& c = req.commands->front();
        // The answer names nerv 4 although synap 0 was asked for; the record must follow the
        // answer, not the question.
        TamrikCommandResult lost{c.cmd_id, c.operation, RegisterType::Nerv, 4, CommandStatus::Failed, {}, {}, {}, {}};
        resp.results->push_back(lost);
        TamrikCommandResult timeout{2, c.operation, RegisterType::Routing, 6, CommandStatus::Error, {}, {},
                                    std::string("TIMEOUT"), std::string("no answer")};
        resp.results->push_back(timeout);
        return resp;
    };
    auto r = feature.executeOperation("read", {{"commands", readCommands(2)}}, "t");
    ASSERT_TRUE(r.success);
    const json all = results(r);
    // Status 2 has no name, so the record has no status_str at all rather than an empty one. The
    // second record has a name and also carries its error code and message.
    EXPECT_EQ(all[0], (json{{"cmd_id", 1}, {"status", 2}, {"nerv_id", 4}}));
    EXPECT_EQ(all[1], (json{{"cmd_id", 2}, {"status", 1}, {"status_str", "error"}, {"route_id", 6},
                            {"error_code", "TIMEOUT"}, {"error_message", "no answer"}}));
}

// A headset that answers no command of a sub-batch is not asked for the rest, and a read that
// has used up its time starts no further sub-batch: every command still gets its result.
TEST_F(RegistersFeatureTest, ABatchReadIsBoundedAsAWhole) {
    // Answers each command with a timeout record, so the call itself returns normally and the
    // feature must notice that nothing was really answered.
    const auto unanswered = [](const DeviceCommandRequest& req, std::size_t) {
        DeviceCommandResponse resp;
        resp.results.emplace();
        for (const auto& c : *req.commands)
            resp.results->push_back(internal::transport::makeTimeoutPlaceholder(c, "no answer"));
        return resp;
    };
    headset.hook = unanswered;
    auto r = feature.executeOperation("read", {{"commands", readCommands(1000)}}, "t");
    ASSERT_TRUE(r.success) << r.error;
    // One request of 15 goes out. The remaining 985 commands get their records without being sent,
    // so the wait is that of one sub-batch and not of 67.
    EXPECT_EQ(headset.sent.size(), 1u);
    json all = results(r);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all[14]["error_message"], "no answer");
    // Index 14 is the last command that was sent and index 15 the first that was not; the message
    // tells a client which is which.
    EXPECT_EQ(all[15]["error_message"], "Not sent: the headset answered none of the commands before");
    EXPECT_EQ(all[999]["cmd_id"], 1000);
    EXPECT_EQ(all[999]["error_code"], "TIMEOUT");

    // A headset that answers, but the read's time is gone after the first sub-batch.
    headset.hook = nullptr;
    headset.sent.clear();
    // A budget of zero still lets the first sub-batch out, because the time is checked before
    // starting a further one.
    feature.setBatchBudget(std::chrono::milliseconds(0));
    r = feature.executeOperation("read", {{"commands", readCommands(45)}}, "t");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(headset.sent.size(), 1u);
    all = results(r);
    ASSERT_EQ(all.size(), 45u);
    EXPECT_EQ(all[14]["status_str"], "success");
    EXPECT_EQ(all[15]["error_message"], "Not sent: the read's 0 ms were used up");
    // A command that was not sent must not show a value, or a client could take it for the
    // register's content.
    EXPECT_FALSE(all[15].contains("value"));
}

// A write reads each register's current word first; those reads count against its time too,
// and a write whose time is gone while reading sends no write at all.
TEST_F(RegistersFeatureTest, AWriteBatchIsBoundedFromItsFirstRead) {
    json cmds = json::array();
    // Three synap writes would need three reads before the write request is sent.
    for (int i = 0; i < 3; ++i) cmds.push_back({{"type", "synap"}, {"id", i}, {"fields", {{"enabled", 1}}}});
    feature.setBatchBudget(std::chrono::milliseconds(0));
    auto r = feature.executeOperation("write", {{"commands", cmds.dump()}}, "t");
    // Unlike a read, a write does not return partial results here: with some current words
    // unknown, the new words cannot be built, so the whole request fails.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to write registers: the write's 0 ms were used up reading the registers' current "
                       "words; nothing was written");
    ASSERT_EQ(headset.sent.size(), 1u);  // the first read only
    ASSERT_TRUE(headset.sent[0].command.has_value());
    EXPECT_EQ(headset.sent[0].command->operation, Operation::Read);
}

// A result that failed names its register by its key; a word it carries is not shown as the
// register's value, and nothing is decoded from it.
TEST_F(RegistersFeatureTest, AFailedResultCarriesItsIdKeyNotAValue) {
    headset.hook = [](const DeviceCommandRequest& req, std::size_t) {
        DeviceCommandResponse resp;
        resp.results.emplace();
        // One status per command, picked by index, so the request must not hold more than four
        // commands.
        const CommandStatus statuses[] = {CommandStatus::Error, CommandStatus::Failed, CommandStatus::Pending,
                                          CommandStatus::Success};
        for (std::size_t i = 0; i < req.commands->size(); ++i) {
            const auto& c = (*req.commands)[i];
            // Each answer carries the word 0x100, which would decode as enabled = 1. Only the last
            // one, with status Success, may be decoded.
            resp.results->push_back(TamrikCommandResult{c.cmd_id, c.operation, c.type, c.id, statuses[i], {},
                                                        std::string("0x0000000000000100"), {}, {}});
        }
        return resp;
    };
    const auto all = results(feature.executeOperation("read", {{"commands", readCommands(4)}}, "t"));
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i]["synap_id"], i) << all[i];
        // Neither the word, the decoded fields nor the type may appear for the three that failed
        // or are pending.
        EXPECT_FALSE(all[i].contains("value") || all[i].contains("fields") || all[i].contains("type")) << all[i];
    }
    EXPECT_EQ(all[3]["value"], "0x0000000000000100");
    EXPECT_EQ(all[3]["type"], "synap");
    EXPECT_EQ(all[3]["fields"]["enabled"], 1);
}

TEST_F(RegistersFeatureTest, SingleReadOfRegisterZero) {
    // Holds gain stage 1 = 3 (bits 16 and 17) and enabled (bit 8).
    headset.registers[{RegisterType::Synap, 0}] = 0x0000000000030100ull;
    auto r = feature.executeOperation("read", {{"type", "synap"}, {"id", "0"}}, "t");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(headset.sent.size(), 1u);
    ASSERT_TRUE(headset.sent[0].command);
    // A read has nothing to request, so it carries the zero word.
    EXPECT_EQ(headset.sent[0].command->requested, "0x0000000000000000");
    EXPECT_EQ(r.data.at("value"), "0x0000000000030100");
    // Single results are a string map, so id and status are text; status "0" is Success.
    EXPECT_EQ(r.data.at("id"), "0");
    EXPECT_EQ(r.data.at("status"), "0");
    EXPECT_EQ(json::parse(r.data.at("fields"))["gain_stage_1"], 3);
}

TEST_F(RegistersFeatureTest, WriteReadsFirstAndChangesOnlyTheNamedFields) {
    const std::uint64_t before = 0x0001ABCDull | (1u << 16);  // led1 set, other fields busy
    headset.registers[{RegisterType::Nerv, 1}] = before;
    // The id arrives as "1.000000" under the block's own key and must still address register 1.
    auto r = feature.executeOperation("write", {{"type", "nerv"}, {"nerv_id", "1.000000"}, {"fields", R"({"led0":1})"}},
                                      "t");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(headset.sent.size(), 2u);
    EXPECT_EQ(headset.sent[0].command->operation, Operation::Read);
    // Spells out the two allowed changes. The id bits go from D to 1; bit 15 (led0) is already set
    // in 0xABCD and stays so. The word becomes 0x0001ABC1, with led1 in bit 16 untouched.
    const std::uint64_t expected = RegisterWriter::setBits(RegisterWriter::setBits(before, 0, 3, 1), 15, 15, 1);
    EXPECT_EQ(headset.sent[1].command->requested, RegisterWriter::uint64ToHexString(expected));
    EXPECT_EQ((headset.registers[{RegisterType::Nerv, 1}]), expected);
}

TEST_F(RegistersFeatureTest, FailedReadBeforeWriteFailsTheWrite) {
    headset.registers[{RegisterType::Nerv, 1}] = 0xFFF0;
    // The second round adds a zero word to the failed answer. Believing it would write a word
    // built from 0 and clear the bits set in 0xFFF0.
    for (bool withValue : {false, true}) {
        headset.sent.clear();
        headset.hook = [withValue](const DeviceCommandRequest& req, std::size_t) {
            DeviceCommandResponse resp;
            const auto& c = *req.command;
            // The answer has status Error and, in the first round, no word.
            resp.result = TamrikCommandResult{c.cmd_id, c.operation, c.type, c.id, CommandStatus::Error, {}, {}, {}, {}};
            if (withValue) resp.result->response = "0x0000000000000000";
            return resp;
        };
        auto r = feature.executeOperation("write", {{"type", "nerv"}, {"id", "1"}, {"fields", R"({"led0":1})"}}, "t");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error.rfind("Failed to write registers: read-before-write returned no value for type=nerv id=1", 0),
                  0u)
            << r.error;
        // The read went out, so sent is not empty; what matters is that no write followed it.
        EXPECT_EQ(headset.writesSent(), 0u);
    }
}

TEST_F(RegistersFeatureTest, MotorWriteSkipsTheReadAndStartsFromZero) {
    // All bits are set, so anything carried over from the old word would show in the request.
    headset.registers[{RegisterType::Motor, 2}] = ~0ull;
    auto r = feature.executeOperation(
        "write", {{"type", "motor"}, {"motor_id", "2"}, {"fields", R"({"enabled":1,"displacement":200,"operation":1})"}},
        "t");
    ASSERT_TRUE(r.success) << r.error;
    // A single request means that no read came before the write.
    ASSERT_EQ(headset.sent.size(), 1u);
    EXPECT_EQ(headset.sent[0].command->requested, "0x00000000087F0102");
}

// Each bad word fails the request by name, and nothing reaches the headset.
TEST_F(RegistersFeatureTest, BadRequestsFailByNameAndSendNothing) {
    // Shared by several rows. It pins the order of the known types as well as the wording.
    const std::string unknownNope = "Unknown register type 'nope'; known types: synap, ref, nerv, motor, cms_drl, "
                                    "features, definition, routing, bucket";
    // One request that must be refused, with the full text of its error.
    struct Case {
        const char* operation;
        StringMap params;
        std::string error;
    };
    const Case cases[] = {
        {"write", {{"type", "synap"}, {"id", "3"}, {"fields", R"({"enabled":true})"}},
         "Failed to write registers: Field 'enabled' must be an integer from 0 to 1, got true"},
        {"write", {{"type", "synap"}, {"id", "3"}, {"fields", R"({"gain_stage_1":300})"}},
         "Failed to write registers: Field 'gain_stage_1' must be an integer from 0 to 3, got 300"},
        {"write", {{"type", "synap"}, {"id", "3"}, {"fields", R"({"gain":1})"}},
         "Failed to write registers: Unknown field 'gain'; this register's fields: enabled, connected_nerv_id, "
         "connected_nerv_channel_id, gain_stage_1, gain_stage_2, impedance_monitoring_enabled, lpf_setting, "
         "cms_drl_id, cms_contribution_ch, motor_associated, associated_motor_id"},
        {"write", {{"type", "synap"}, {"id", "3"}, {"fields", R"([1])"}},
         "Failed to write registers: 'fields' must be an object of field names and values, got [1]"},
        {"write", {{"type", "nope"}, {"id", "3"}, {"fields", "{}"}}, "Failed to write registers: " + unknownNope},
        {"write", {{"commands", R"([{"type":"nope","id":1,"fields":{}}])"}}, "Failed to write registers: " + unknownNope},
        {"write", {{"type", "synap"}, {"synap_id", "-1.000000"}, {"fields", "{}"}},
         "Failed to write registers: Register id 'synap_id' must be an integer from 0 to 4294967295, got '-1'"},
        {"read", {{"type", "nope"}, {"id", "3"}}, "Failed to read registers: " + unknownNope},
        {"read", {{"type", "7.000000"}, {"id", "3"}},
         "Failed to read registers: Unknown register type '7.000000'; known types: synap, ref, nerv, motor, cms_drl, "
         "features, definition, routing, bucket"},
        {"read", {{"type", "synap"}, {"synap_id", "0x3"}},
         "Failed to read registers: Register id 'synap_id' must be an integer from 0 to 4294967295, got '0x3'"},
        // Shown as the client wrote the number, not in the payload's fixed notation.
        {"read", {{"type", "synap"}, {"synap_id", "3.700000"}},
         "Failed to read registers: Register id 'synap_id' must be an integer from 0 to 4294967295, got '3.7'"},
        {"read", {{"type", "synap"}, {"synap_id", "4294967299.000000"}},
         "Failed to read registers: Register id 'synap_id' must be an integer from 0 to 4294967295, got "
         "'4294967299'"},
        {"read", {{"type", "synap"}, {"synap_id", "3abc"}},
         "Failed to read registers: Register id 'synap_id' must be an integer from 0 to 4294967295, got '3abc'"},
        {"read", {{"commands", R"([{"type":"synap","id":4294967299}])"}},
         "Failed to read registers: Register id 'id' must be an integer from 0 to 4294967295, got 4294967299"},
        {"read", {{"commands", R"([{"type":"synap","id":3.9}])"}},
         "Failed to read registers: Register id 'id' must be an integer from 0 to 4294967295, got 3.9"},
        {"read", {{"commands", R"([{"type":"synap","id":1e20}])"}},
         "Failed to read registers: Register id 'id' must be an integer from 0 to 4294967295, got 1e+20"},
    };
    // The request list is not cleared between rows: a single request sent by any row would make
    // the later rows fail too. The valid read therefore comes after the loop.
    for (const Case& c : cases) {
        const auto r = feature.executeOperation(c.operation, c.params, "t");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(headset.sent.empty()) << c.error;
    }
    // Payload numbers in fixed notation that are whole still name a register.
    ASSERT_TRUE(feature.executeOperation("read", {{"type", "synap"}, {"synap_id", "3.000000"}}, "t").success);
}

TEST_F(RegistersFeatureTest, BatchWriteReadsEachRegisterThenWritesOnce) {
    // The high byte lies outside the fields being written, so it must come back in the new word.
    headset.registers[{RegisterType::Synap, 1}] = 0xFF00000000ull;
    // Bits 9 to 12, the input ports, are full; the write below changes only the output ports above
    // them.
    headset.registers[{RegisterType::Bucket, 2}] = 0x1E00;
    // The motor sits between the other two, so skipping its read must not shift the words that
    // belong to its neighbours.
    const json cmds = json::array({{{"type", "synap"}, {"id", 1}, {"fields", {{"enabled", 1}}}},
                                   {{"type", "motor"}, {"motor_id", 3}, {"fields", {{"stall_switch", 1}}}},
                                   {{"type", "bucket"}, {"bucket_id", 2}, {"fields", {{"output_ports", 5}}}}});
    auto r = feature.executeOperation("write", {{"commands", cmds.dump()}}, "t");
    ASSERT_TRUE(r.success) << r.error;
    // The reads go out one by one, while the writes share a single request.
    ASSERT_EQ(headset.sent.size(), 3u);  // two reads (no motor read), one write request
    ASSERT_TRUE(headset.sent[2].commands);
    const auto& writes = *headset.sent[2].commands;
    ASSERT_EQ(writes.size(), 3u);
    // The old FF00000000, plus enabled (0x100), plus id 1.
    EXPECT_EQ(writes[0].requested, "0x000000FF00000101");
    // Stall switch is bit 32 and the id is 3; the rest is zero because motor words are built
    // without a read.
    EXPECT_EQ(writes[1].requested, "0x0000000100000003");
    // Output ports 5 from bit 13 gives 0xA000; with the old 0x1E00 and id 2 that makes 0xBE02.
    EXPECT_EQ(writes[2].requested, "0x000000000000BE02");
    EXPECT_EQ(results(r).size(), 3u);
}

TEST_F(RegistersFeatureTest, SingleWriteStatusDecidesSuccess) {
    struct Case {
        CommandStatus status;
        std::optional<std::string> response;
        std::optional<std::string> message;
        bool success;
        std::string error;
    };
    // The word the write requests: enabled (0x100) and id 3 on top of a current word of 0.
    const std::string wanted = "0x0000000000000103";
    // A pending write succeeds only if the word read back equals the requested one. Failed stays a
    // failure even with a matching word, and PartialWrite counts as success without any word. The
    // error is the headset's message if there is one; without it, Error gets a general text and
    // the other failures an empty one.
    const Case cases[] = {
        {CommandStatus::Pending, wanted, {}, true, ""},
        {CommandStatus::Pending, std::string("0x0000000000000001"), {}, false, ""},
        {CommandStatus::Failed, wanted, {}, false, ""},
        {CommandStatus::Failed, {}, std::string("bus fault"), false, "bus fault"},
        {CommandStatus::PartialWrite, {}, {}, true, ""},
        {CommandStatus::Error, {}, {}, false, "Register operation failed"},
    };
    for (const auto& c : cases) {
        headset.hook = [&c](const DeviceCommandRequest& req, std::size_t) {
            DeviceCommandResponse resp;
            const auto& cmd = *req.command;
            // The read before the write must succeed, or the write under test would not be sent.
            // Its zero word makes the requested word predictable.
            if (cmd.operation == Operation::Read) {
                resp.result = TamrikCommandResult{1, cmd.operation, cmd.type, cmd.id, CommandStatus::Success, {},
                                                  std::string("0x0000000000000000"), {}, {}};
            } else {
                resp.result = TamrikCommandResult{1, cmd.operation, cmd.type, cmd.id, c.status, cmd.requested,
                                                  c.response, {}, c.message};
            }
            return resp;
        };
        auto r = feature.executeOperation("write", {{"type", "synap"}, {"id", "3"}, {"fields", R"({"enabled":1})"}},
                                          "t");
        EXPECT_EQ(r.success, c.success) << static_cast<int>(c.status);
        EXPECT_EQ(r.error, c.error) << static_cast<int>(c.status);
        // The id is reported whether the write succeeded or not.
        EXPECT_EQ(r.data.at("id"), "3");
    }
}

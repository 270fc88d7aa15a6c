/*
 * Tests the conversions between the JSON frames exchanged with the headset, the request and
 * response structs, and the JSON form used by clients. Requests go from client JSON to
 * DeviceCommandRequest and on to a device frame; replies go from a device frame to a response
 * struct and on to client JSON. Golden texts are compared as whole strings, so the presence and
 * order of members count, and the JSON library's sorted object keys keep that order stable. The
 * suite setup must load the protocol words first, because the conversions turn enum values into
 * words and back.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/device/websocket_json_protocol.hpp"

namespace wek::device::stubs::kadrel {
namespace {

using nlohmann::json;

class Protocol : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The manifest is empty, so the words the tests
    // expect do not depend on a manifest file. It is static and so outlives this function.
    static void SetUpTestSuite() {
        static const DeviceManifest manifest;
        internal::ManifestDataAccessor accessor(manifest);
        internal::KadrelOrvaneStrings::loadFromManifest(accessor);
    }
};

// Builds a register command. Leaving out requested gives no member in the frame, while an empty
// string gives a member with an empty value; the golden frames check both.
TamrikCommand cmd(std::uint16_t cmdId, Operation op, RegisterType type, std::uint32_t id,
                  std::optional<std::string> requested = std::nullopt) {
    return TamrikCommand{cmdId, op, type, id, std::move(requested)};
}

TEST_F(Protocol, EncodesGoldenFrames) {
    struct Case {
        const char* name;
        DeviceCommandRequest request;
        const char* frame;
    };
    // Reused below: both and unknownCode are copies of this request with one field changed.
    DeviceCommandRequest single;
    single.batch_id = 7;
    single.command = cmd(1, Operation::Read, RegisterType::Motor, 3);

    // Goes to the upper limits: batch id 65535 is the largest 16-bit value and id 4294967295 the
    // largest unsigned 32-bit one, which must not come out negative. The three commands carry a
    // value, an empty value and no value in requested.
    DeviceCommandRequest list;
    list.batch_id = 65535;
    list.commands = std::vector<TamrikCommand>{
        cmd(1, Operation::Write, RegisterType::Synap, 0, "0x00000000000001A5"),
        cmd(2, Operation::Write, RegisterType::CmsDrl, 4294967295u, ""),
        cmd(3, Operation::Read, RegisterType::Bucket, 1)};

    // A list that is present but empty still produces a payload with an empty commands array; the
    // next request, with no list at all, produces no payload.
    DeviceCommandRequest emptyList;
    emptyList.batch_id = 2;
    emptyList.commands = std::vector<TamrikCommand>{};

    DeviceCommandRequest none;
    none.batch_id = 4;

    // The single command wins, so cmd_id 9 must not show up in the frame.
    DeviceCommandRequest both = single;
    both.commands = std::vector<TamrikCommand>{cmd(9, Operation::Write, RegisterType::Ref, 1)};

    // Code 7 has no word, so command_type becomes an empty string and the payload is left out even
    // though command is set.
    DeviceCommandRequest unknownCode = single;
    unknownCode.command_type = static_cast<CommandType>(7);

    DeviceCommandRequest comm;
    comm.batch_id = 12;
    comm.command_type = CommandType::Communication;
    CommunicationCommandItem add;
    add.cmd_id = 1;
    add.command = "add_stream";
    // Host and port end up in a nested destination object in the frame, and the last field, left
    // empty here, adds no member.
    add.stream = StreamConfig{5, "exg", StreamProtocol::Udp, "192.168.1.20", 9000, 4096, std::nullopt};
    // A map that is present but empty encodes as a null updates member, a filled one as an object,
    // and an absent one, as in start, gives no member.
    add.updates = std::unordered_map<std::string, std::string>{};
    CommunicationCommandItem update;
    update.cmd_id = 2;
    update.command = "update_stream";
    update.stream_id = 5;
    update.updates = std::unordered_map<std::string, std::string>{{"sample_rate", "250"}};
    CommunicationCommandItem start;
    start.cmd_id = 3;
    start.command = "start_stream";
    // Stream id 0 is a set value and must be written; presence decides, not the number.
    start.stream_id = 0;
    comm.communication_commands = std::vector<CommunicationCommandItem>{add, update, start};

    DeviceCommandRequest commWithoutItems;
    commWithoutItems.batch_id = 13;
    commWithoutItems.command_type = CommandType::Communication;
    commWithoutItems.command = cmd(1, Operation::Read, RegisterType::Motor, 3);  // not of this kind

    // In a frame with a payload the batch id appears twice, at the top level and inside the
    // payload, and the two must agree.
    const std::vector<Case> cases = {
        {"single read", single,
         R"({"batch_id":7,"command_type":"tamrik","payload":{"batch_id":7,"commands":[{"cmd_id":1,"id":3,"operation":"read","type":"motor"}]}})"},
        {"list with present-but-empty requested", list,
         R"({"batch_id":65535,"command_type":"tamrik","payload":{"batch_id":65535,"commands":[)"
         R"({"cmd_id":1,"id":0,"operation":"write","requested":"0x00000000000001A5","type":"synap"},)"
         R"({"cmd_id":2,"id":4294967295,"operation":"write","requested":"","type":"cms_drl"},)"
         R"({"cmd_id":3,"id":1,"operation":"read","type":"bucket"}]}})"},
        {"empty list", emptyList, R"({"batch_id":2,"command_type":"tamrik","payload":{"batch_id":2,"commands":[]}})"},
        {"no commands", none, R"({"batch_id":4,"command_type":"tamrik"})"},
        {"command wins over commands", both,
         R"({"batch_id":7,"command_type":"tamrik","payload":{"batch_id":7,"commands":[{"cmd_id":1,"id":3,"operation":"read","type":"motor"}]}})"},
        {"code without word", unknownCode, R"({"batch_id":7,"command_type":""})"},
        {"communication batch", comm,
         R"({"batch_id":12,"command_type":"communication","payload":{"batch_id":12,"commands":[)"
         R"({"cmd_id":1,"command":"add_stream","stream":{"buffer_size":4096,"destination":{"host":"192.168.1.20","port":9000},)"
         R"("protocol":"udp","stream_id":5,"stream_type":"exg"},"updates":null},)"
         R"({"cmd_id":2,"command":"update_stream","stream_id":5,"updates":{"sample_rate":"250"}},)"
         R"({"cmd_id":3,"command":"start_stream","stream_id":0}]}})"},
        {"communication without items", commWithoutItems, R"({"batch_id":13,"command_type":"communication"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deviceRequestToWebSocketJson(c.request), c.frame) << c.name;
    }
}

TEST_F(Protocol, FrameWriterEmitsTopLevelCommandMembersAndRejectsBadUtf8) {
    // Fills the flat form, with the command's members at the top level instead of in a payload.
    // batch_id stays unset and is missing from the text, and stream is embedded as an object, not
    // as a quoted string.
    WebSocketRequest r;
    r.command_type = "tamrik";
    r.cmd_id = 4;
    r.operation = "write";
    r.type = "nerv";
    r.id = 1;
    r.requested = "é";
    r.stream = json{{"k", 1}};
    EXPECT_EQ(internal::webSocketRequestToJson(r),
              R"({"cmd_id":4,"command_type":"tamrik","id":1,"operation":"write","requested":"é","stream":{"k":1},"type":"nerv"})");

    DeviceCommandRequest bad;
    // The bytes ff and fe never occur in UTF-8, so the library refuses to serialize the string.
    // The exception must reach the caller instead of a frame with changed text.
    bad.command = cmd(1, Operation::Write, RegisterType::Synap, 0, std::string("\xff\xfe"));
    EXPECT_THROW(deviceRequestToWebSocketJson(bad), json::type_error);
}

// Returns the message of the decoding failure. A frame that decodes gives a marker text that
// matches none of the expected errors, so the comparison fails with a readable difference.
std::string errorOf(const std::string& frame) {
    try {
        webSocketJsonToDeviceResponse(frame);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(decoded)";
}

TEST_F(Protocol, SixteenBitReader) {
    struct Case {
        const char* frame;
        // An int and not a 16-bit type, so that -1 can mark a failure beside the valid ids 0 to
        // 65535.
        int batchId;            // -1: fails
        const char* error;      // exact text when the reader itself fails
    };
    // A missing member reads as 0. Strings must consist of decimal digits: 010 is ten, not octal
    // eight, and -1 in quotes is a format error while the bare number -1 is reported as negative.
    // A floating-point number passes when it is whole, so 7.0 is accepted and 7.9 is not. Values
    // past 65535 are refused because a 16-bit cast would turn 70000 into 4464, another batch. The
    // 23-digit string gives the format error and not the limit error.
    const std::vector<Case> cases = {
        {R"({})", 0, nullptr},
        {R"({"batch_id":"010"})", 10, nullptr},
        {R"({"batch_id":"42"})", 42, nullptr},
        {R"({"batch_id":7.0})", 7, nullptr},
        // Whole decimal numbers only: another base, a sign, trailing text or a fraction names
        // another batch or command than the one meant.
        {R"({"batch_id":"0x10"})", -1, "Invalid batch_id format: cannot parse as number"},
        {R"({"batch_id":"0X1f"})", -1, "Invalid batch_id format: cannot parse as number"},
        {R"({"batch_id":"  42 trailing"})", -1, "Invalid batch_id format: cannot parse as number"},
        {R"({"batch_id":"+5"})", -1, "Invalid batch_id format: cannot parse as number"},
        {R"({"batch_id":7.9})", -1, "batch_id value 7.9 is not a whole number"},
        {R"({"batch_id":-0.5})", -1, "batch_id value -0.5 is not a whole number"},
        {R"({"cmd_id":"1abc"})", -1, "Invalid cmd_id format: cannot parse as number"},
        {R"({"cmd_id":" 0x1"})", -1, "Invalid cmd_id format: cannot parse as number"},
        {R"({"cmd_id":1.9})", -1, "cmd_id value 1.9 is not a whole number"},
        {R"({"batch_id":65535})", 65535, nullptr},
        {R"({"batch_id":"70000"})", -1, "batch_id value 70000 exceeds 16-bit limit (65535)"},
        {R"({"batch_id":70000})", -1, "batch_id value 70000 exceeds 16-bit limit (65535)"},
        {R"({"batch_id":65536})", -1, "batch_id value 65536 exceeds 16-bit limit (65535)"},
        {R"({"batch_id":-1})", -1, "batch_id value -1 is negative"},
        {R"({"batch_id":"-1"})", -1, "Invalid batch_id format: cannot parse as number"},
        {R"({"batch_id":true})", -1, "Invalid batch_id type: expected number or string"},
        {R"({"batch_id":null})", -1, "Invalid batch_id type: expected number or string"},
        {R"({"batch_id":[1]})", -1, "Invalid batch_id type: expected number or string"},
        {R"({"batch_id":"abc"})", -1, "Invalid batch_id format: cannot parse as number"},
        {R"({"batch_id":""})", -1, "Invalid batch_id format: cannot parse as number"},
        {R"({"batch_id":"99999999999999999999999"})", -1, "Invalid batch_id format: cannot parse as number"},
        {R"({"batch_id":1e30})", -1, "batch_id value 1e+30 exceeds 16-bit limit (65535)"},
        {R"({"cmd_id":"70000"})", -1, "cmd_id value 70000 exceeds 16-bit limit (65535)"},
        {R"({"cmd_id":false})", -1, "Invalid cmd_id type: expected number or string"},
        {R"({"results":[{"cmd_id":"x"}]})", -1, "Invalid cmd_id format: cannot parse as number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        if (c.batchId >= 0) {
            EXPECT_EQ(webSocketJsonToDeviceResponse(c.frame).batch_id, c.batchId);
        } else {
            // Compares the full text, which names the member concerned, so batch_id and cmd_id
            // failures stay distinct.
            EXPECT_EQ(errorOf(c.frame), c.error);
        }
    }
}

TEST_F(Protocol, WholeFrameFailures) {
    // One bad member fails the whole frame, even when it sits in a single entry of results, and a
    // null type is not treated as absent. The large ids would wrap to plausible ones if cut to 32
    // bits: 4294967299 to 3 and 4294967303 to 7. 2147483648 is one past the largest signed 32-bit
    // number. An unusable status is handled differently: it gives an error result instead of an
    // exception, as the next test shows.
    const std::vector<const char*> frames = {
        "",
        "not json",
        R"({"batch_id":1} // trailing comment)",
        R"([{"batch_id":1}])",
        R"("text")",
        R"({"command_type":5})",
        R"({"response_type":["communication"]})",
        R"({"timestamp":5})",
        R"({"cmd_id":1,"operation":1})",
        R"({"type":null})",
        R"({"id":"3"})",
        R"({"status_code":"200"})",
        R"({"requested":1})",
        R"({"response":{}})",
        R"({"error":false})",
        R"({"error_code":7})",
        R"({"error_message":[]})",
        R"({"results":{}})",
        R"({"command":1})",
        R"({"stream_id":"1"})",
        R"({"message":2})",
        R"({"id":1e300})",
        R"({"results":[{"operation":5}]})",
        R"({"results":[{"id":"7"}]})",
        // Ids are whole numbers of their range, never read loosely.
        R"({"id":true})",
        R"({"id":3.9})",
        R"({"id":4294967299})",
        R"({"results":[{"cmd_id":1,"type":"ref","id":-1}]})",
        R"({"stream_id":4294967303})",
        R"({"stream_id":7.9})",
        R"({"command_type":"communication","results":[{"cmd_id":1,"stream_id":4294967303}]})",
        R"({"command_type":"communication","results":[{"cmd_id":1,"stream_id":7.9}]})",
        R"({"command_type":"communication","results":[{"cmd_id":1,"status_code":2147483648}]})",
        R"({"command_type":"communication","results":[{"status_code":"x"}]})",
    };
    for (const char* f : frames) {
        // No particular exception type is fixed here, so a caller of the decoder should catch
        // std::exception.
        EXPECT_THROW(webSocketJsonToDeviceResponse(f), std::exception) << f;
    }
}

TEST_F(Protocol, DecodesRegisterReplies) {
    {
        // A cmd_id at the top level makes this a single reply, which fills result and leaves
        // results unset. Status 3 is the code for a partial write.
        const auto r = webSocketJsonToDeviceResponse(R"({"batch_id":5,"cmd_id":2,"status":3})");
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.result->cmd_id, 2);
        EXPECT_EQ(r.result->status, CommandStatus::PartialWrite);
        EXPECT_FALSE(r.results);
    }
    // Holds an expectation for both reply forms, because they differ for a code within 0 to 255
    // that has no word.
    struct StatusCase {
        const char* status;
        CommandStatus topLevel;
        CommandStatus inResults;
    };
    // The values outside the byte range show why a plain cast will not do: 300 would become 44,
    // 256 would become 0, which means success, and -255 would become 1. Code 44 itself turns into
    // an error at the top level but stays 44 in a list.
    const std::vector<StatusCase> statuses = {
        // Only 0 to 255 is a status code; any other value, or none, is an error, never success.
        {"300", CommandStatus::Error, CommandStatus::Error},
        {"256", CommandStatus::Error, CommandStatus::Error},
        {"-255", CommandStatus::Error, CommandStatus::Error},
        {"4", CommandStatus::Pending, CommandStatus::Pending},
        {"44", CommandStatus::Error, static_cast<CommandStatus>(44)},  // a code without a word survives in a list
        {"\"failed\"", CommandStatus::Failed, CommandStatus::Failed},
        {"\"weird\"", CommandStatus::Error, CommandStatus::Error},
        {"1.5", CommandStatus::Error, CommandStatus::Error},
        {"true", CommandStatus::Error, CommandStatus::Error},
        {"null", CommandStatus::Error, CommandStatus::Error},
    };
    for (const auto& s : statuses) {
        SCOPED_TRACE(s.status);
        const std::string status = s.status;
        // The status is pasted in as raw JSON, so the quotes in the table decide between a word
        // and a number.
        const auto top = webSocketJsonToDeviceResponse(R"({"batch_id":5,"cmd_id":2,"status":)" + status + "}");
        ASSERT_TRUE(top.result);
        EXPECT_EQ(top.result->status, s.topLevel);
        const auto list = webSocketJsonToDeviceResponse(R"({"results":[{"cmd_id":2,"status":)" + status + "}]}");
        ASSERT_TRUE(list.results);
        EXPECT_EQ(list.results->at(0).status, s.inResults);
    }

    // When the status is missing, the decoder adds its own code and message, so the caller can
    // tell this from an error the headset reported.
    const auto noStatus = webSocketJsonToDeviceResponse(R"({"cmd_id":1})");
    ASSERT_TRUE(noStatus.result);
    EXPECT_EQ(noStatus.result->status, CommandStatus::Error);
    EXPECT_EQ(noStatus.result->error_code, "INVALID_STATUS");
    EXPECT_EQ(noStatus.result->error_message, "result has no status");
    const auto unusable = webSocketJsonToDeviceResponse(R"({"results":[{"cmd_id":1,"status":1.5,"error_message":"own"}]})");
    // The frame gave no code, so the decoder's is used; code and message are filled in
    // independently.
    EXPECT_EQ(unusable.results->at(0).error_code, "INVALID_STATUS");
    EXPECT_EQ(unusable.results->at(0).error_message, "own");  // the headset's own text is kept

    // Mixes members of both reply kinds with a results array. The top-level cmd_id decides, so the
    // array is ignored, and the members of the other kind do not make decoding fail.
    const auto full = webSocketJsonToDeviceResponse(
        R"({"batch_id":"9","command_type":"tamrik","cmd_id":3,"operation":"write","type":"nerv","id":1,)"
        R"("requested":"0x0000000000000010","response":"0x0000000000000011","error_code":"E2","error_message":"m",)"
        R"("command":"ignored","stream_id":4,"message":"ignored","status_code":5,"timestamp":"t","error":"x",)"
        R"("results":[{"cmd_id":8}]})");
    ASSERT_TRUE(full.result);
    EXPECT_FALSE(full.results);  // top-level cmd_id wins
    EXPECT_FALSE(full.communication_results);
    EXPECT_EQ(full.batch_id, 9);
    EXPECT_EQ(full.result->operation, Operation::Write);
    EXPECT_EQ(full.result->type, RegisterType::Nerv);
    EXPECT_EQ(full.result->id, 1u);
    EXPECT_EQ(full.result->requested, "0x0000000000000010");
    EXPECT_EQ(full.result->response, "0x0000000000000011");
    // The frame has no status, yet its own error code is kept instead of INVALID_STATUS.
    EXPECT_EQ(full.result->error_code, "E2");
    EXPECT_EQ(full.result->error_message, "m");

    // An unknown command_type is read as a register reply. The string and the empty object still
    // take their places with cmd_id 0, so the list keeps the length and order of the frame: four
    // entries in, four out.
    const auto list = webSocketJsonToDeviceResponse(
        R"({"batch_id":7,"command_type":"unknown-word","results":[)"
        R"({"cmd_id":1,"operation":"write","type":"motor","id":14,"status":0,"response":"0x0000000000000105"},)"
        R"({"cmd_id":2,"id":3.0},"not an object",{}]})");
    EXPECT_EQ(list.command_type, CommandType::Tamrik);
    ASSERT_TRUE(list.results);
    ASSERT_EQ(list.results->size(), 4u);
    EXPECT_EQ(list.results->at(0).operation, Operation::Write);
    EXPECT_EQ(list.results->at(0).type, RegisterType::Motor);
    EXPECT_EQ(list.results->at(0).id, 14u);
    EXPECT_EQ(list.results->at(0).response, "0x0000000000000105");
    EXPECT_EQ(list.results->at(1).operation, Operation::Read);  // absent stays at code 0
    EXPECT_EQ(list.results->at(1).id, 3u);
    EXPECT_FALSE(list.results->at(1).response);
    EXPECT_EQ(list.results->at(2).cmd_id, 0);
    EXPECT_EQ(list.results->at(3).cmd_id, 0);

    // An empty array gives a list that is present and empty, which differs from having no results.
    const auto emptyResults = webSocketJsonToDeviceResponse(R"({"results":[]})");
    ASSERT_TRUE(emptyResults.results);
    EXPECT_TRUE(emptyResults.results->empty());
    // Without cmd_id or results none of the three holders is set, although the frame says success,
    // so a caller must test them before use.
    const auto nothing = webSocketJsonToDeviceResponse(R"({"batch_id":1,"status":"success"})");
    EXPECT_FALSE(nothing.result || nothing.results || nothing.communication_results);
}

TEST_F(Protocol, DecodesCommunicationReplies) {
    // response_type alone marks this as a communication reply. A single reply of this kind becomes
    // a list of one in communication_results and leaves result unset, even though register members
    // such as operation and response are present.
    const auto fallback = webSocketJsonToDeviceResponse(
        R"({"batch_id":3,"response_type":"communication","cmd_id":1,"command":"add_stream","status":"success",)"
        R"("status_code":-2,"stream_id":6,"message":"ok","error_code":"E","error_message":"M",)"
        R"("operation":"write","type":"motor","id":5,"response":"ignored"})");
    EXPECT_EQ(fallback.command_type, CommandType::Communication);
    EXPECT_FALSE(fallback.result);
    ASSERT_TRUE(fallback.communication_results);
    ASSERT_EQ(fallback.communication_results->size(), 1u);
    const auto& one = fallback.communication_results->front();
    EXPECT_EQ(one.cmd_id, 1);
    EXPECT_EQ(one.command, "add_stream");
    EXPECT_EQ(one.status, CommandStatus::Success);
    // status_code is signed and independent of status, so a negative value can stand beside
    // success.
    EXPECT_EQ(one.status_code, -2);
    EXPECT_EQ(one.stream_id, 6u);
    EXPECT_EQ(one.message, "ok");
    EXPECT_EQ(one.error_code, "E");
    EXPECT_EQ(one.error_message, "M");

    // An explicit command_type takes precedence over response_type.
    EXPECT_EQ(webSocketJsonToDeviceResponse(R"({"command_type":"tamrik","response_type":"communication","cmd_id":1})")
                  .command_type,
              CommandType::Tamrik);
    // An empty command_type counts as missing, so response_type decides.
    EXPECT_EQ(webSocketJsonToDeviceResponse(R"({"command_type":"","response_type":"communication"})").command_type,
              CommandType::Communication);

    // The quoted 2 is accepted as a cmd_id, and the bare 7, which is not an object, becomes an
    // entry with default values.
    const auto list = webSocketJsonToDeviceResponse(
        R"({"batch_id":9,"command_type":"communication","results":[{"cmd_id":"2","command":"stop_stream","status":300},7]})");
    ASSERT_TRUE(list.communication_results);
    ASSERT_EQ(list.communication_results->size(), 2u);
    EXPECT_EQ(list.communication_results->at(0).cmd_id, 2);
    // 300 is no status: an error, never the low byte of it.
    EXPECT_EQ(list.communication_results->at(0).status, CommandStatus::Error);
    EXPECT_EQ(list.communication_results->at(0).error_code, "INVALID_STATUS");
    EXPECT_EQ(list.communication_results->at(1).cmd_id, 0);
    EXPECT_TRUE(list.communication_results->at(1).command.empty());

    const auto empty = webSocketJsonToDeviceResponse(R"({"batch_id":9,"command_type":"communication","results":[]})");
    ASSERT_TRUE(empty.communication_results);
    EXPECT_TRUE(empty.communication_results->empty());
    // There is no first result to copy members from, so the client text holds batch-level members
    // alone. The size check below catches an extra one, such as a stray status.
    const std::string client = deviceResponseToClientJson(empty);
    const json parsed = json::parse(client);
    EXPECT_EQ(parsed.size(), 3u) << client;  // batch_id, response_type, timestamp
    EXPECT_EQ(parsed["response_type"], "communication");
}

TEST_F(Protocol, ARegisterResultWithoutAKnownTypeFails) {
    // Tries an absent and an unknown type. The fragment brings its own trailing comma, so the
    // absent case still gives valid JSON.
    for (const std::string type : {"", R"("type":"bogus",)"}) {
        const std::string frame = R"({"batch_id":3,"command_type":"tamrik","results":[{)" + type +
                                  R"("cmd_id":1,"id":2,"operation":"read","status":0,"response":"0x1"}]})";
        const auto response = webSocketJsonToDeviceResponse(frame);
        ASSERT_TRUE(response.results) << frame;
        ASSERT_EQ(response.results->size(), 1u) << frame;
        // The frame says status 0, which is success, but without a known register type the value
        // belongs to no register, so the result is turned into an error. An absent operation, by
        // contrast, is read as Read.
        EXPECT_EQ(response.results->front().status, CommandStatus::Error) << frame;
        EXPECT_EQ(response.results->front().error_code, "INVALID_TYPE") << frame;
    }
}

TEST_F(Protocol, AStreamResultWithoutAValidStatusFails) {
    struct Case {
        const char* status;  // the member as it appears in the result, empty: none
        CommandStatus expected;
    };
    // 256 and -1 lie just outside 0 to 255; cut to a byte, 256 would read as 0 and pass for
    // success.
    const std::vector<Case> cases = {
        {"", CommandStatus::Error},         {R"("status":null,)", CommandStatus::Error},
        {R"("status":256,)", CommandStatus::Error},    {R"("status":-1,)", CommandStatus::Error},
        {R"("status":"bogus",)", CommandStatus::Error}, {R"("status":true,)", CommandStatus::Error},
        {R"("status":1.5,)", CommandStatus::Error},    {R"("status":{},)", CommandStatus::Error},
        {R"("status":"success",)", CommandStatus::Success}, {R"("status":0,)", CommandStatus::Success},
    };
    for (const auto& c : cases) {
        const std::string inList = std::string(R"({"batch_id":3,"command_type":"communication","results":[{)") +
                                   c.status + R"("cmd_id":1,"command":"start_stream","stream_id":7}]})";
        const std::string topLevel = std::string(R"({"batch_id":3,"command_type":"communication",)") + c.status +
                                     R"("cmd_id":1,"command":"start_stream","stream_id":7})";
        // The same status must give the same verdict in a list entry and at the top level; both
        // forms end up in communication_results.
        for (const std::string& frame : {inList, topLevel}) {
            const auto response = webSocketJsonToDeviceResponse(frame);
            ASSERT_TRUE(response.communication_results) << frame;
            ASSERT_EQ(response.communication_results->size(), 1u) << frame;
            const auto& r = response.communication_results->front();
            EXPECT_EQ(r.status, c.expected) << frame;
            if (c.expected == CommandStatus::Error) {
                EXPECT_EQ(r.error_code, "INVALID_STATUS") << frame;
            }
        }
    }
}

// Replaces the timestamp with T, so the rest of the text can be compared exactly. The pattern also
// checks the format, with three digits of milliseconds and a closing Z. When nothing matches, a
// failure is recorded and the text comes back unchanged.
std::string withoutTimestamp(const std::string& text) {
    static const std::regex stamp(R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
    EXPECT_TRUE(std::regex_search(text, stamp)) << text;
    return std::regex_replace(text, stamp, R"("timestamp":"T")");
}

TEST_F(Protocol, ClientResponseForm) {
    struct Case {
        const char* frame;
        const char* client;
    };
    // The headset's response is called value in the client form, and statuses become words: 3
    // gives partial_write and 300 gives error. A register list stays a list. A communication list
    // is reduced to its first result, whose members move to the top level, so cmd_id 2 does not
    // appear, and response_type takes the place of command_type.
    const std::vector<Case> cases = {
        {R"({"batch_id":5,"cmd_id":2,"operation":"write","type":"ref","id":1,"status":3,"requested":"0x1","response":"0x2"})",
         R"({"batch_id":5,"cmd_id":2,"command_type":"tamrik","id":1,"operation":"write","requested":"0x1","status":"partial_write","timestamp":"T","type":"ref","value":"0x2"})"},
        {R"({"batch_id":6,"results":[{"cmd_id":1,"type":"motor","id":2,"status":300,"error_code":"E","error_message":"M"}]})",
         R"({"batch_id":6,"command_type":"tamrik","results":[{"cmd_id":1,"error_code":"E","error_message":"M","id":2,"operation":"read","status":"error","type":"motor"}],"timestamp":"T"})"},
        {R"({"batch_id":1})", R"({"batch_id":1,"command_type":"tamrik","timestamp":"T"})"},
        {R"({"batch_id":2,"command_type":"communication","results":[{"cmd_id":1,"command":"a","stream_id":3},{"cmd_id":2}]})",
         R"({"batch_id":2,"cmd_id":1,"command":"a","error_code":"INVALID_STATUS","error_message":"result has no status","response_type":"communication","status":"error","stream_id":3,"timestamp":"T"})"},
    };
    for (const auto& c : cases) {
        // Starts from a frame and not from a struct, so decoding and encoding are checked as one
        // chain.
        EXPECT_EQ(withoutTimestamp(deviceResponseToClientJson(webSocketJsonToDeviceResponse(c.frame))), c.client)
            << c.frame;
    }
}

TEST_F(Protocol, ClientRequestForm) {
    // Entries of the payload go to commands, while members at the top level go to command, as the
    // second request shows.
    const auto first = clientJsonToDeviceRequest(
        R"({"command_type":"tamrik","payload":{"commands":[{"cmd_id":"2","operation":"write","type":"motor","id":4,"requested":"0x0000000000000001"},{"cmd_id":3}]}})");
    const auto second = clientJsonToDeviceRequest(R"({"command_type":"tamrik","cmd_id":9,"operation":"read","type":"ref","id":1})");
    // The converter hands out batch ids in sequence. The subtraction is done in int, so the cast
    // back to 16 bits keeps the difference at 1 when the ids wrap: 0 - 65535 is -65535, which
    // casts to 1. Another conversion between the two calls would break this check.
    EXPECT_EQ(static_cast<std::uint16_t>(second.batch_id - first.batch_id), 1);
    ASSERT_TRUE(first.commands);
    ASSERT_EQ(first.commands->size(), 2u);
    EXPECT_EQ(first.commands->at(0).cmd_id, 2);
    EXPECT_EQ(first.commands->at(0).operation, Operation::Write);
    EXPECT_EQ(first.commands->at(0).type, RegisterType::Motor);
    EXPECT_EQ(first.commands->at(0).requested, "0x0000000000000001");
    // The second entry holds a cmd_id alone, so operation falls back to Read and requested stays
    // unset, not empty.
    EXPECT_EQ(first.commands->at(1).operation, Operation::Read);
    EXPECT_FALSE(first.commands->at(1).requested);
    ASSERT_TRUE(second.command);
    EXPECT_EQ(second.command->cmd_id, 9);
    EXPECT_EQ(second.command->type, RegisterType::Ref);

    // In the client form host and port lie directly in stream; the round trip below shows them
    // moved into destination.
    const auto comm = clientJsonToDeviceRequest(
        R"({"command_type":"communication","payload":{"commands":[{"cmd_id":1,"command":"add_stream","stream_id":2,)"
        R"("stream":{"stream_id":2,"stream_type":"impedance","protocol":"websocket","host":"127.0.0.1","port":9001,"buffer_size":64,"elements_before_flush":8},)"
        R"("updates":{"rate":"250"}}]}})");
    EXPECT_EQ(comm.command_type, CommandType::Communication);
    ASSERT_TRUE(comm.communication_commands);
    const auto& item = comm.communication_commands->front();
    ASSERT_TRUE(item.stream);
    EXPECT_EQ(item.stream->protocol, StreamProtocol::WebSocket);
    EXPECT_EQ(item.stream->port, 9001);
    EXPECT_EQ(item.stream->elements_before_flush, 8u);
    EXPECT_EQ(item.updates->at("rate"), "250");
    // Round trip: the client form encodes to the device frame.
    EXPECT_NE(deviceRequestToWebSocketJson(comm).find(R"("destination":{"host":"127.0.0.1","port":9001})"),
              std::string::npos);

    // An empty payload is accepted, so a caller can get a request without commands.
    const auto noCommands = clientJsonToDeviceRequest(R"({"command_type":"tamrik","payload":{}})");
    EXPECT_FALSE(noCommands.command || noCommands.commands);

    struct Bad {
        const char* text;
        const char* error;  // exact, or nullptr for any failure
    };
    // Clients are held to the exact words: READ in capitals and motors are rejected, whereas an
    // unknown type in a headset reply becomes an error result. An array has no command_type and
    // gets the same message as an object without one. A port past 65535 is refused with the same
    // wording as an id.
    const std::vector<Bad> bad = {
        {R"({"payload":{}})", "Missing 'command_type' field"},
        {R"([1])", "Missing 'command_type' field"},
        {R"({"command_type":"tamrik","operation":"READ"})", "Invalid 'operation' value: READ"},
        {R"({"command_type":"tamrik","type":"motors"})", "Invalid 'type' value: motors"},
        {R"({"command_type":"tamrik","cmd_id":70000})", "cmd_id value 70000 exceeds 16-bit limit (65535)"},
        {R"({"command_type":"communication","payload":{"commands":[{"updates":{"a":1}}]}})", nullptr},
        {R"({"command_type":"communication","payload":{"commands":[{"stream":{"port":70000}}]}})",
         "port value 70000 exceeds 16-bit limit (65535)"},
        {"{", nullptr},
    };
    for (const auto& b : bad) {
        try {
            clientJsonToDeviceRequest(b.text);
            ADD_FAILURE() << b.text;
        } catch (const std::exception& e) {
            // A null error accepts whatever message comes; passing it to EXPECT_STREQ would fail,
            // since a null C string differs from any text.
            if (b.error) {
                EXPECT_STREQ(e.what(), b.error) << b.text;
            }
        }
    }
}

TEST_F(Protocol, Utilities) {
    json obj = json::object();
    // An empty optional adds no key, so a is missing, while an empty string and an empty array are
    // values and are written.
    internal::utils::addOptionalField(obj, "a", std::optional<std::uint16_t>{});
    internal::utils::addOptionalField(obj, "b", std::optional<std::int32_t>{-3});
    internal::utils::addOptionalField(obj, "c", std::optional<std::string>{""});
    internal::utils::addOptionalField(obj, "d", std::optional<json>{json::array()});
    EXPECT_EQ(obj.dump(), R"({"b":-3,"c":"","d":[]})");

    // Without the key the field keeps its earlier content, one item. With the key the content is
    // replaced and not extended, so the size is 2 and not 3.
    std::optional<std::vector<json>> field = std::vector<json>{1};
    internal::utils::setFieldFromJson(field, json{{"other", 1}}, "results");
    EXPECT_EQ(field->size(), 1u);
    internal::utils::setFieldFromJson(field, json{{"results", {2, 3}}}, "results");
    EXPECT_EQ(field->size(), 2u);
    // A value that is not an object is read like a missing member and gives 0 without an
    // exception.
    EXPECT_EQ(internal::utils::parseUint16FromJson(json::array(), "batch_id"), 0);
}

}  // namespace
}  // namespace wek::device::stubs::kadrel

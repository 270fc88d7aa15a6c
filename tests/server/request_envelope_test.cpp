// The envelope read without a tree and the reply data written as text, each against what the
// full parse and the JSON tree give for the same input.
#include "core/server/message_text.hpp"
#include "core/server/payload_params.hpp"
#include "core/server/request_envelope.hpp"
#include "core/server/state_data_json.hpp"
#include "core/server/wek_interface_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

using nlohmann::json;
using wek::RequestEnvelope;

namespace {

// What the full parse makes of the text, where it is an envelope a stub operation takes as it
// stands (text "feature" and "operation", a "transactionId" that is text or absent).
std::optional<RequestEnvelope> byFullParse(const std::string& text) {
    const json request = json::parse(text, nullptr, false);
    if (!request.is_object() || !request.contains("feature") || !request.contains("operation")) return std::nullopt;
    if (!request["feature"].is_string() || !request["operation"].is_string()) return std::nullopt;
    if (request.contains("transactionId") && !request["transactionId"].is_string()) return std::nullopt;
    return RequestEnvelope{request["feature"], request["operation"], request.value("transactionId", std::string()),
                           wek::extractPayloadParams(request, {})};
}

void expectSame(const RequestEnvelope& fast, const RequestEnvelope& full, const std::string& text) {
    EXPECT_EQ(fast.feature, full.feature) << text;
    EXPECT_EQ(fast.operation, full.operation) << text;
    EXPECT_EQ(fast.transactionId, full.transactionId) << text;
    EXPECT_EQ(fast.params, full.params) << text;
}

}  // namespace

TEST(RequestEnvelope, PlainEnvelopesReadAsTheFullParseReadsThem) {
    const std::string cases[] = {
        R"({"feature":"system","operation":"get_state","transactionId":"b"})",
        R"({"operation":"get_state","feature":"system"})",
        " {\n \"feature\" : \"system\" ,\t\"operation\":\"get_state\" ,\"transactionId\" : \"t 1\"}\r\n ",
        R"({"feature":"eeg","operation":"x","transactionId":"","payload":{}})",
        R"({"feature":"registers","operation":"read","payload":{"address":"0x10","count":"4"},"metadata":"m"})",
        R"({"feature":"a","operation":"b","metadata":"one","metadata":"two","transactionId":"~!@#$%^&*()_+{}[]:;'<>,.?/|`"})",
        R"({"feature":"","operation":""})",
        R"({"feature":"registers","operation":"read","payload":{"type":"synap","synap_id":3}})",
        R"({"feature":"f","operation":"o","payload":{"a":0,"b":-7,"c":123456789012345,"d":-999999999999999}})",
        R"({"feature":"f","operation":"o","payload":{ "n" : 12 , "t":"x" }})",
    };
    for (const auto& text : cases) {
        const auto fast = wek::readPlainEnvelope(text);
        const auto full = byFullParse(text);
        ASSERT_TRUE(full.has_value()) << text;
        ASSERT_TRUE(fast.has_value()) << "not read as plain: " << text;
        expectSame(*fast, *full, text);
    }
}

// Everything unusual is left to the full parse, whose reply it then gets, whether the text is
// an envelope, another request or no JSON at all.
TEST(RequestEnvelope, UnusualEnvelopesAreLeftToTheFullParse) {
    const std::string deep = std::string(R"({"feature":"f","operation":"o","metadata":)") + std::string(600, '[') +
                             std::string(600, ']') + "}";
    const std::string cases[] = {
        // transaction ids that are not text
        R"({"feature":"f","operation":"o","transactionId":42})",
        R"({"feature":"f","operation":"o","transactionId":null})",
        R"({"feature":"f","operation":"o","transactionId":true})",
        R"({"feature":"f","operation":"o","transactionId":{"id":"b"}})",
        R"({"feature":"f","operation":"o","transactionId":["b"]})",
        // names given twice: the full parse keeps the last
        R"({"feature":"f","operation":"o","transactionId":"first","transactionId":"last"})",
        R"({"feature":"f","feature":"g","operation":"o"})",
        R"({"feature":"f","operation":"o","operation":"p"})",
        R"({"feature":"f","operation":"o","payload":{"a":"1","a":"2"}})",
        R"({"feature":"f","operation":"o","payload":{"a":"1"},"payload":{"b":"2"}})",
        R"({"feature":"f","operation":"o","transactionId":"b","transactionId":7})",
        // escapes and bytes outside printable ASCII
        R"({"feature":"f","operation":"o","transactionId":"b\u0041"})",
        R"({"feature":"f","operation":"o","transactionId":"q\"uote"})",
        R"({"feature":"f","operation":"o","transactionId":"a\/b"})",
        R"({"feature":"f","operation":"o","transactionId":"\ud83d\ude00"})",
        R"({"feat\u0075re":"f","operation":"o"})",
        R"({"feature":"f","operation":"o","payload":{"k\n":"v"}})",
        "{\"feature\":\"f\",\"operation\":\"o\",\"transactionId\":\"Grüße\"}",
        "{\"feature\":\"f\",\"operation\":\"o\",\"transactionId\":\"del\x7f\"}",
        "{\"feature\":\"f\",\"operation\":\"o\",\"transactionId\":\"bad \xff\"}",
        "{\"feature\":\"f\",\"operation\":\"o\",\"transactionId\":\"tab\tin\"}",
        // nesting and values other than text
        deep,
        R"({"feature":"f","operation":"o","metadata":{"a":{"b":[1,2]}}})",
        R"({"feature":"f","operation":"o","payload":{"n":5,"x":-2.5}})",
        // integers the fast read does not write as the full parse would, or not at all
        R"({"feature":"f","operation":"o","payload":{"n":-0}})",
        R"({"feature":"f","operation":"o","payload":{"n":07}})",
        R"({"feature":"f","operation":"o","payload":{"n":1.0}})",
        R"({"feature":"f","operation":"o","payload":{"n":1e3}})",
        R"({"feature":"f","operation":"o","payload":{"n":1E3}})",
        R"({"feature":"f","operation":"o","payload":{"n":1234567890123456}})",
        R"({"feature":"f","operation":"o","payload":{"n":-}})",
        R"({"feature":"f","operation":"o","payload":{"n":+1}})",
        R"({"feature":"f","operation":"o","payload":{"n":1,"n":2}})",
        R"({"feature":"f","operation":"o","payload":{"b":true,"z":null,"o":{"a":[1,2]}}})",
        R"({"feature":"f","operation":"o","payload":"text"})",
        R"({"feature":"f","operation":"o","payload":[1]})",
        R"({"feature":"f","operation":"o","metadata":12})",
        // not envelopes, or not JSON
        R"({"feature":"f"})",
        R"({"feature":1,"operation":"o"})",
        R"({"feature":"f","operation":"o"} x)",
        R"({"feature":"f","operation":"o"}{})",
        R"({"feature":"f","operation":"o",})",
        R"({"feature":"f","operation":"o")",
        R"({"feature":"f"/*c*/,"operation":"o"})",
        R"(["feature","operation"])",
        "",
        "null",
        "{}",
    };
    for (const auto& text : cases) {
        const auto fast = wek::readPlainEnvelope(text);
        EXPECT_FALSE(fast.has_value()) << "read as plain: " << text;
        // Were one taken, it would have to say what the full parse says.
        if (fast) {
            const auto full = byFullParse(text);
            ASSERT_TRUE(full.has_value()) << text;
            expectSame(*fast, *full, text);
        }
    }
}

namespace {

// The reply data as the JSON tree makes it: entries that open like JSON and parse as their
// value, the rest as text, "stateData" from the state when it is known.
json dataByTree(const wek::device::IDeviceStub::OperationResult& result) {
    json data = json::object();
    for (const auto& [key, value] : result.data) {
        const json parsed = (!value.empty() && (value.front() == '{' || value.front() == '['))
                                ? json::parse(value, nullptr, false)
                                : json(json::value_t::discarded);
        data[key] = parsed.is_discarded() ? json(value) : parsed;
    }
    if (result.stateData.state != wek::device::DeviceState::Unknown)
        data["stateData"] = wek::convertStateDataToJson(result.stateData, false);
    return data;
}

// The text with its "lastUpdate" numbers zeroed; the numbers go to `stamps`.
std::string withoutStamps(const std::string& text, std::vector<long long>& stamps) {
    static const std::regex stamp(R"("lastUpdate":(-?[0-9]+))");
    for (std::sregex_iterator it(text.begin(), text.end(), stamp), end; it != end; ++it)
        stamps.push_back(std::atoll((*it)[1].str().c_str()));
    return std::regex_replace(text, stamp, "\"lastUpdate\":0");
}

}  // namespace

TEST(RequestEnvelope, ReplyDataTextIsTheTextOfTheTree) {
    using wek::device::DeviceState;
    using Result = wek::device::IDeviceStub::OperationResult;
    const auto at = std::chrono::steady_clock::now() - std::chrono::seconds(3);
    std::vector<Result> cases(8);
    cases[0].data = {{"echo", "system.get_state"}, {"params", "{}"}, {"broken", "{not json"}};
    cases[0].stateData.state = DeviceState::Connected;
    cases[0].stateData.lastUpdate = at;
    cases[1].data = {};  // nothing at all: {}
    cases[2].data = {{"stateData", "from the stub"}, {"a", "[1, 2 ,3]"}, {"z", "[]"}, {"m", "{ }"}};  // state unknown
    cases[3].data = {{"stateData", "replaced"}, {"state", "x"}, {"stateDatb", "after"}, {"stateDat", "before"}};
    cases[3].stateData.state = DeviceState::Error;
    cases[3].stateData.statusMessage = "quote \" and \n, Grüße";
    cases[3].stateData.lastUpdate = at;
    cases[4].data = {{"k\"ey", "v\\"}, {"Ünïcode", "✅"}, {"bad", "\xff\xfe"}, {"", "empty key"}, {"e", ""}};
    cases[5].stateData.state = DeviceState::Disconnected;
    cases[5].stateData.details = {{"payload", "raw"}, {"feature", "eeg"}};
    cases[5].stateData.lastUpdate = at;
    cases[6].data = {{"x", "{\"b\":2,\"a\":[1,{\"c\":null}]}"}, {"y", "[unclosed"}, {"w", "{\"a\":1} trailing}"}};
    cases[7].stateData.state = static_cast<DeviceState>(9);  // outside the names: "unknown", yet known
    cases[7].stateData.lastUpdate = at;
    for (const auto& result : cases) {
        std::vector<long long> fastStamps, treeStamps;
        const std::string fast = wek::successDataText(result);
        const std::string tree = wek::toMessageText(dataByTree(result));
        EXPECT_EQ(withoutStamps(fast, fastStamps), withoutStamps(tree, treeStamps));
        ASSERT_EQ(fastStamps.size(), treeStamps.size()) << tree;
        for (std::size_t i = 0; i < fastStamps.size(); ++i) EXPECT_LE(std::llabs(fastStamps[i] - treeStamps[i]), 1000);
    }
}

/*
 * Pins the JSON text that the server's reply, state, log and subscription builders give, mostly by
 * passing their trees through toMessageText and comparing whole strings, so key order, escaping
 * and omitted keys all count. Two shortcuts that write text without a tree, successResponseText
 * and appendStateDataText, are held to the tree's text rather than to golden strings.
 * isMessageText is checked the other way round: whatever it accepts must survive parsing and
 * writing unchanged. Values that depend on the clock are bracketed by readings taken before and
 * after, or masked before comparing. The tests share no mutable state and can run in any order.
 */
#include "core/server/log_payload.hpp"
#include "core/server/message_text.hpp"
#include "core/server/payload_params.hpp"
#include "core/server/response.hpp"
#include "core/server/state_data_json.hpp"
#include "core/server/subscription_notification.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

using nlohmann::json;
using wek::buildErrorResponseFromRequest;
using wek::buildInvalidFormatErrorResponse;
using wek::buildLogPayload;
using wek::buildSuccessResponseHelper;
using wek::buildUnsupportedFormatErrorResponse;
using wek::convertStateDataToJson;
using wek::extractPayloadParams;
using wek::toMessageText;

namespace {

// Wall-clock milliseconds since the epoch. Tests call it before and after building a record to
// bound the stamp inside.
std::int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The closing brace is left off on purpose: a case adds either "}" or a transactionId member. That
// works because "transactionId" sorts after "success" and so belongs at the very end.
const std::string kUnsupportedBase =
    R"({"data":null,"error":"Unsupported request format","error_code":"0x01","feature":"",)"
    R"("message":"Expected logical envelope {feature, operation, payload?, metadata?} or system command",)"
    R"("operation":"","status":"error","status_code":"0x01","success":false)";

}  // namespace

// Exact wire texts of the envelope error replies.
TEST(ClientMessages, EnvelopeErrorRepliesMatchTheirGoldenTexts) {
    struct Case {
        const char* name;
        json reply;
        std::string golden;
    };
    // An id is echoed only if the whole text parses: with " x" or a comment after the object, the
    // "t1" inside it is not picked up. In the invalid envelopes the field that is a string is kept
    // and the other becomes "", so feature 7 with operation "read" gives "" and "read".
    const Case cases[] = {
        {"not json", buildUnsupportedFormatErrorResponse("not json"), kUnsupportedBase + "}"},
        {"array", buildUnsupportedFormatErrorResponse("[1,2]"), kUnsupportedBase + "}"},
        {"trailing text", buildUnsupportedFormatErrorResponse(R"({"transactionId":"t1"} x)"), kUnsupportedBase + "}"},
        {"comment", buildUnsupportedFormatErrorResponse(R"({"transactionId":"t1"} // c)"), kUnsupportedBase + "}"},
        {"object without operation", buildUnsupportedFormatErrorResponse(R"({"feature":"system","transactionId":"t9"})"),
         kUnsupportedBase + R"(,"transactionId":"t9"})"},
        {"numeric transaction id", buildUnsupportedFormatErrorResponse(R"({"transactionId":42})"),
         kUnsupportedBase + "}"},
        {"non-string feature",
         buildInvalidFormatErrorResponse(json::parse(R"({"feature":7,"operation":"read","transactionId":"a1"})")),
         R"({"data":null,"error":"feature and operation must be strings","error_code":"0x01","feature":"",)"
         R"("message":"Invalid request envelope","operation":"read","status":"error","status_code":"0x01",)"
         R"("success":false,"transactionId":"a1"})"},
        {"non-string operation", buildInvalidFormatErrorResponse(json::parse(R"({"feature":"system","operation":null})")),
         R"({"data":null,"error":"feature and operation must be strings","error_code":"0x01","feature":"system",)"
         R"("message":"Invalid request envelope","operation":"","status":"error","status_code":"0x01",)"
         R"("success":false})"},
        {"error from request",
         buildErrorResponseFromRequest(json::parse(R"({"feature":"registers","operation":"read","transactionId":"t1"})"),
                                       "Device not connected"),
         R"({"data":null,"error":"Device not connected","error_code":"0x01","feature":"registers",)"
         R"("message":"Device not connected","operation":"read","status":"error","status_code":"0x01",)"
         R"("success":false,"transactionId":"t1"})"},
        {"success",
         buildSuccessResponseHelper(json::parse(R"({"feature":"system","operation":"connect","transactionId":"t1"})"),
                                    {{"connected", true}}, "Connected"),
         R"({"data":{"connected":true},"error_code":"0x01","feature":"system","message":"Connected",)"
         R"("operation":"connect","status":"success","status_code":"0x01","success":true,"transactionId":"t1"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(toMessageText(c.reply), c.golden) << c.name;
}

TEST(ClientMessages, FullReplySerialisesKeysInByteOrder) {
    // The members are set in a different order from the one expected, so the text shows that the
    // keys are sorted on output. Setting error does not turn the reply into a failure: success is
    // not touched here and the text still says "success".
    wek::Response r;
    r.feature = "f";
    r.operation = "o";
    r.data = {{"k", 1}};
    r.message = "m";
    r.error = "e";
    r.transactionId = "t";
    EXPECT_EQ(toMessageText(r.toJson()),
              R"({"data":{"k":1},"error":"e","error_code":"0x01","feature":"f","message":"m","operation":"o",)"
              R"("status":"success","status_code":"0x01","success":true,"transactionId":"t"})");
}

TEST(ClientMessages, SuccessReplyDataRules) {
    const json request = {{"feature", "f"}, {"operation", "o"}};
    struct Case {
        json data;
        json expected;
    };
    // An empty array becomes {} only at the top level; the one nested under "a" stays []. Null,
    // false and scalars pass through as they are, so the rule is about empty arrays and not about
    // falsy values.
    const Case cases[] = {
        {json::array(), json::object()}, {json::object(), json::object()},  {nullptr, nullptr},
        {"text", "text"},                {3, 3},                            {json::array({1}), json::array({1})},
        {false, false},                  {{{"a", json::array()}}, {{"a", json::array()}}},
    };
    for (const auto& c : cases) {
        const json reply = buildSuccessResponseHelper(request, c.data, "");
        ASSERT_TRUE(reply.contains("data"));
        EXPECT_EQ(reply["data"], c.expected) << c.data.dump();
        // An empty message leaves the key out instead of writing "".
        EXPECT_FALSE(reply.contains("message"));
        EXPECT_FALSE(reply.contains("error"));
    }
}

TEST(ClientMessages, SuccessReplyWrittenDirectlyIsTheTextOfTheBuiltOne) {
    struct Case {
        std::string feature, operation, transactionId, message;
        json data;
    };
    // Besides an ordinary reply these cover the data that gets special treatment (empty array,
    // null), missing ids, and strings that are hard to write: quotes, control bytes, DEL,
    // multi-byte characters, and the bytes \xff and \xc3, which are not valid UTF-8 where they
    // stand.
    const Case cases[] = {
        {"system", "get_state", "b", "Operation completed successfully",
         {{"stateData", {{"state", "connected"}, {"lastUpdate", 17}}}, {"echo", "x"}}},
        {"f", "o", "", "", json::array()},
        {"f", "o", "t", "m", json::object()},
        {"", "", "", "", nullptr},
        {"f", "o", "t", "m", json::array({1, "two"})},
        {"Grüße ✅", "o\"\n\x01", "t \xff", "bad \xc3", {{"k", "v \xff"}, {"z", {{"y", 1.5}}}}},
        {"back\\slash", "del\x7f/", "tab\t", "~ plain ASCII !", json::object()},
    };
    for (const auto& c : cases) {
        json request = {{"feature", c.feature}, {"operation", c.operation}};
        // The direct writer takes "" to mean no id, so the request for the tree version must leave
        // the key out to describe the same reply.
        if (!c.transactionId.empty()) request["transactionId"] = c.transactionId;
        EXPECT_EQ(wek::successResponseText(c.feature, c.operation, c.transactionId, c.data, c.message),
                  toMessageText(buildSuccessResponseHelper(request, c.data, c.message)))
            << c.data.dump();
    }
}

TEST(ClientMessages, TransactionIdIsEchoedOnlyWhenANonEmptyString) {
    const json withNumber = {{"feature", "f"}, {"operation", "o"}, {"transactionId", 42}};
    const json withEmpty = {{"feature", "f"}, {"operation", "o"}, {"transactionId", ""}};
    // Success and error replies are both checked, as each builder has to apply the rule.
    for (const auto& request : {withNumber, withEmpty}) {
        EXPECT_FALSE(buildSuccessResponseHelper(request, {}, "").contains("transactionId"));
        EXPECT_FALSE(buildErrorResponseFromRequest(request, "x").contains("transactionId"));
    }
}

TEST(ClientMessages, InvalidUtf8FromAStubIsReplacedNotThrown) {
    const json reply = buildErrorResponseFromRequest(json{{"feature", "f"}, {"operation", "o"}}, "bad \xff text \xc3");
    std::string text;
    ASSERT_NO_THROW(text = toMessageText(reply));
    // \xff can never occur in UTF-8, and \xc3 opens a two-byte character that the end of the
    // string cuts off. Each is replaced by U+FFFD, which is the bytes EF BF BD, and the text
    // around them is kept.
    EXPECT_NE(text.find("bad \xEF\xBF\xBD text \xEF\xBF\xBD"), std::string::npos) << text;
    EXPECT_NO_THROW(json::parse(text));
    // Non-ASCII text stays unescaped UTF-8.
    EXPECT_EQ(toMessageText(json{{"k", "Grüße ✅"}}), "{\"k\":\"Grüße ✅\"}");
}

TEST(PayloadParams, FlattensEachJsonTypeLikePrintf) {
    const json request = json::parse(R"({"feature":"f","operation":"o","payload":{
        "n":5,"s":"text","b":true,"f":false,"z":null,"a":[1,2],"o":{"b":1,"a":"ü"},
        "neg":-2.5,"tiny":0.0000004,"round":0.0000005000001,"u":18446744073709551615,"big":1e20,"i":-7}})");
    const auto params = extractPayloadParams(request, {});
    // Numbers come out as "%f" would print them, with six decimals: 0.0000004 rounds down to
    // 0.000000 and 0.0000005000001 up to 0.000001. The largest unsigned 64-bit value goes through
    // a double and so ends in 616 instead of 615. Strings lose their quotes, arrays and objects
    // become compact JSON with sorted keys, and the null "z" gives no entry at all.
    const std::unordered_map<std::string, std::string> expected = {
        {"n", "5.000000"},
        {"s", "text"},
        {"b", "true"},
        {"f", "false"},
        {"a", "[1,2]"},
        {"o", "{\"a\":\"ü\",\"b\":1}"},
        {"neg", "-2.500000"},
        {"tiny", "0.000000"},
        {"round", "0.000001"},
        {"u", "18446744073709551616.000000"},
        {"big", "100000000000000000000.000000"},
        {"i", "-7.000000"},
    };
    EXPECT_EQ(params, expected);
}

TEST(PayloadParams, NonObjectPayloadsGiveNoParameters) {
    // The last request has a payload object, but inside an array: the root itself must be an
    // object, and elements are not searched.
    const char* requests[] = {
        R"({"feature":"f","operation":"o"})",
        R"({"feature":"f","operation":"o","payload":[1,2]})",
        R"({"feature":"f","operation":"o","payload":"text"})",
        R"({"feature":"f","operation":"o","payload":null})",
        R"([{"payload":{"a":1}}])",
    };
    for (const char* text : requests) EXPECT_TRUE(extractPayloadParams(json::parse(text), {}).empty()) << text;
}

TEST(PayloadParams, ExcludedKeysAreLeftOut) {
    const json request = json::parse(R"({"payload":{"operation":"x","isoTimestamp":true}})");
    // Exclusion goes by the list passed in, so "isoTimestamp" stays a parameter until a caller
    // names it too.
    const auto params = extractPayloadParams(request, {"operation"});
    EXPECT_EQ(params, (std::unordered_map<std::string, std::string>{{"isoTimestamp", "true"}}));
}

TEST(StateData, StateNamesAndDetails) {
    // 4 and 255 match no named state and must fall back to "unknown" like 0.
    const std::pair<std::uint8_t, const char*> names[] = {
        {0, "unknown"}, {1, "connected"}, {2, "disconnected"}, {3, "error"}, {4, "unknown"}, {255, "unknown"}};
    for (const auto& [value, name] : names) {
        wek::device::DeviceStateData data;
        data.state = static_cast<wek::device::DeviceState>(value);
        // This text must not reach the output: the name is worked out from the state value alone.
        data.stateName = "ignored";
        data.statusMessage = "msg";
        const json out = convertStateDataToJson(data, false);
        EXPECT_EQ(out["state"], name) << int(value);
        EXPECT_EQ(out["statusMessage"], "msg");
        // Empty details leave the key out, where an empty object might have been expected.
        EXPECT_FALSE(out.contains("details"));
        EXPECT_FALSE(out.contains("stateName"));
    }
    wek::device::DeviceStateData data;
    // The length 9 is given because the text holds a zero byte: built from the pointer alone, the
    // string would stop after "raw". The byte has to survive into the tree.
    data.details = {{"payload", std::string("raw\0bytes", 9)}, {"stream_id", "7"}};
    const json out = convertStateDataToJson(data, false);
    EXPECT_EQ(out["details"], (json{{"payload", std::string("raw\0bytes", 9)}, {"stream_id", "7"}}));
    EXPECT_TRUE(out["lastUpdate"].is_number_integer());
}

// Text taken as it is must be exactly what parsing and writing it again would give.
TEST(MessageText, TextTakenAsItIsIsTheTreesText) {
    struct Case {
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {R"({})", true},
        {R"([])", true},
        {R"({"a":1,"b":[true,false,null],"c":{"d":"x\"y\\z\n\t"}})", true},
        {R"([-12,0,123456789012345678])", true},
        {R"({"b":1,"a":2})", false},            // keys out of order: the tree sorts them
        {R"({"a":1,"a":2})", false},            // a key twice: the tree keeps one
        {R"({"a": 1})", false},                 // a space
        {R"({"a":1} )", false},
        {R"({"a":1.5})", false},                // floating point: left to the tree
        {R"({"a":-0})", false},
        {R"({"a":007})", false},
        {R"({"a":1234567890123456789012})", false},
        {R"({"a":"\u0041"})", false},
        {R"({"a":"\/"})", false},
        {"{\"a\":\"\xc3\xa9\"}", false},
        {"{\"a\":\"\x01\"}", false},
        {R"({"a\"b":1})", false},
        {R"({"a":1)", false},
        {R"({"a":1}})", false},
        {R"("text")", false},                   // not an object or array
        {R"({"a":tru})", false},
        {R"({a":1})", false},
        {R"([1,])", false},
        {R"({"a":1,})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wek::isMessageText(c.text), c.taken) << c.text;
        // Refused texts are not parsed here, since several are not JSON and would make parse
        // throw.
        if (c.taken) {
            EXPECT_EQ(toMessageText(json::parse(c.text)), c.text);
        }
    }
    // Well formed and compact, yet refused: nesting this deep is beyond what the check accepts.
    std::string deep(600, '[');
    deep += std::string(600, ']');
    EXPECT_FALSE(wek::isMessageText(deep));

    // Random trees and damaged texts of them: whatever is taken writes back to itself.
    std::mt19937 random(7);
    // Gives 0 to n - 1, so n must be above zero. With the fixed seed above, a failing text turns
    // up again on the next run.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<std::string> keys = {"a", "b", "ab", "B", "_x", "a b", "k\"", "\xc3\xa9", "z9", ""};
    const std::vector<std::string> strings = {"", "plain", "q\"uote", "back\\slash", "nl\n", "\x01", "\x7f",
                                              "\xe2\x82\xac", "\xff", "/"};
    // Builds a random value. Below depth 3 only the four leaf kinds can be drawn, which ends the
    // recursion; above that, three draws in seven give an object or an array.
    std::function<json(int)> tree = [&](int depth) -> json {
        switch (depth > 3 ? pick(4) : pick(7)) {
            // The generator yields 32 unsigned bits, so taking off 2^31 spreads the integers over
            // both signs, from -2^31 to 2^31 - 1.
            case 0: return json(static_cast<std::int64_t>(random()) - (1LL << 31));
            case 1: return json(strings[pick(static_cast<int>(strings.size()))]);
            case 2: return pick(3) == 0 ? json(nullptr) : json(pick(2) == 0);
            case 3: return json(pick(2) == 0 ? 0.5 * pick(9) : static_cast<double>(pick(1000)) / 7);
            case 4: case 5: {
                json o = json::object();
                // A key may be drawn twice, in which case the later value replaces the earlier one
                // and the object ends up smaller than the number of draws.
                for (int i = pick(4); i > 0; --i) o[keys[pick(static_cast<int>(keys.size()))]] = tree(depth + 1);
                return o;
            }
            default: {
                json a = json::array();
                for (int i = pick(4); i > 0; --i) a.push_back(tree(depth + 1));
                return a;
            }
        }
    };
    int taken = 0;
    for (int i = 0; i < 20000; ++i) {
        // The root is an object or an array because a bare scalar is refused whatever it holds.
        json root = pick(2) == 0 ? json::object({{"k", tree(1)}}) : json::array({tree(1)});
        std::string text = toMessageText(root);
        if (i % 2 == 1 && text.size() > 2) {  // damage it: a byte dropped, doubled or a space put in
            // The position runs from 1 to size - 2, so the outer brackets stay and the damage
            // falls inside them. The size test above also keeps the modulus from being zero.
            // Damage need not make a text unacceptable: doubling a digit turns [12] into [122],
            // which is still fine, so the loop judges by the round trip and does not expect a
            // refusal.
            const std::size_t at = 1 + random() % (text.size() - 2);
            switch (pick(3)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, text[at]); break;
                default: text.insert(at, 1, ' '); break;
            }
        }
        if (!wek::isMessageText(text)) continue;
        ++taken;
        // Parsing without exceptions gives a discarded value on bad input, so the failure can
        // print the text that was wrongly accepted.
        const json parsed = json::parse(text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text;
        ASSERT_EQ(toMessageText(parsed), text);
    }
    EXPECT_GT(taken, 2000);  // the check is not simply always false
}

// The answers' text of a state is the tree's text, details and all (lastUpdate aside: each
// reads the clock).
TEST(StateData, AnswerTextIsTheTreesText) {
    // Swaps the number for a fixed letter in the raw text, leaving every other byte to be compared
    // as written.
    const auto withoutTime = [](const std::string& text) {
        return std::regex_replace(text, std::regex("\"lastUpdate\":-?[0-9]+"), "\"lastUpdate\":T");
    };
    // The keys are chosen for their order as well as their escaping: by bytes "Beta" comes before
    // "alpha", and "alpha" before the longer "alphabet". The remaining sets bring quotes, control
    // characters, multi-byte keys, invalid bytes and an embedded zero byte.
    const wek::device::StringMap cases[] = {
        {},
        {{"zeta", "1"}, {"alpha", "two"}, {"Beta", "x"}, {"alphabet", ""}},
        {{"quote\"back\\slash", "line\nbreak\ttab\x01"}, {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}, {"bad", "\xff\xfe"}},
        {{"payload", std::string("raw\0bytes", 9)}, {"stream_id", "7"}},
    };
    for (const auto& details : cases) {
        wek::device::DeviceStateData data;
        data.state = wek::device::DeviceState::Connected;
        data.statusMessage = "Connected \"ok\"";
        data.details = details;
        data.lastUpdate = std::chrono::steady_clock::now();
        std::string text;
        wek::appendStateDataText(text, data);
        EXPECT_EQ(withoutTime(text), withoutTime(toMessageText(convertStateDataToJson(data, false)))) << text;
    }
}

TEST(StateData, MillisecondLastUpdateIsTheAgeBeforeNow) {
    wek::device::DeviceStateData data;
    const std::int64_t before = wallMs();
    // A steady_clock time has no calendar date, so the output has to be the wall clock now minus
    // the age of the update, here 1500 ms. The conversion happens between the two wallMs readings,
    // which bounds the result on both sides.
    data.lastUpdate = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    const json out = convertStateDataToJson(data, false);
    const std::int64_t after = wallMs();
    ASSERT_TRUE(out["lastUpdate"].is_number_integer());
    const auto value = out["lastUpdate"].get<std::int64_t>();
    // Allows for the small drift between the two clocks during the test.
    EXPECT_GE(value, before - 1500 - 50);
    EXPECT_LE(value, after - 1500 + 50);
}

TEST(StateData, IsoLastUpdateIsUtcWithThreeDigitMilliseconds) {
    using namespace std::chrono;
    const auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
    // Milliseconds are padded with zeros, so 42 gives .042 and 7 gives .007; without padding they
    // would read as .42 and .7. The last case lies one millisecond before noon on a leap day,
    // where rounding up would show as 12:00:00.
    EXPECT_EQ(wek::formatIsoUtcMillis(at(1714564800042)), "2024-05-01T12:00:00.042Z");
    EXPECT_EQ(wek::formatIsoUtcMillis(at(1714564800007)), "2024-05-01T12:00:00.007Z");
    EXPECT_EQ(wek::formatIsoUtcMillis(at(0)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(wek::formatIsoUtcMillis(at(951825599999)), "2000-02-29T11:59:59.999Z");

    wek::device::DeviceStateData data;
    data.lastUpdate = steady_clock::now() - milliseconds(1500);
    const json out = convertStateDataToJson(data, true);
    ASSERT_TRUE(out["lastUpdate"].is_string());
    const std::string text = out["lastUpdate"].get<std::string>();
    // A 'd' stands for any digit and every other character for itself. The exact time depends on
    // the clock, so just the form is checked, and the sizes are compared first to keep text[i] in
    // range.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    ASSERT_EQ(text.size(), shape.size()) << text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
        } else {
            EXPECT_EQ(text[i], shape[i]) << text;
        }
    }
}

TEST(LogPayload, HoldsAllSixKeysInOrder) {
    const std::int64_t before = wallMs();
    const json record = buildLogPayload("WARN", "device:kadrel", "low battery", {{"percent", "9"}});
    const std::int64_t after = wallMs();
    // The stamp is read back and put into the expected text below, which lets the whole record be
    // compared exactly although its time is not known beforehand.
    const auto stamp = record["timestamp"].get<std::int64_t>();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(toMessageText(record), R"({"level":"WARN","message":"low battery","payload":{"percent":"9"},)"
                                     R"("source":"device:kadrel","timestamp":)" +
                                         std::to_string(stamp) + R"(,"type":"log"})");
    // With no details the payload is still there as an empty object, neither null nor left out.
    EXPECT_EQ(buildLogPayload("", "device:x", "m", {})["payload"], json::object());
}

TEST(SubscriptionNotification, CarriesAnEmptyTransactionIdAndNoCodes) {
    const json note = wek::buildSubscriptionNotification("system", "get_state", "", {{"state", "connected"}});
    // Replies drop an empty id, but a notification keeps the key with "". Comparing the whole text
    // also proves that no message, error or code member is present.
    EXPECT_EQ(toMessageText(note), R"({"data":{"state":"connected"},"feature":"system","operation":"get_state",)"
                                   R"("status":"success","success":true,"transactionId":"","type":"subscription"})");
}

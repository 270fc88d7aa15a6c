#include "core/services/json_text.hpp"
#include "core/service_messages/lifecycle_event.hpp"
#include "core/service_messages/service_request.hpp"
#include "core/service_messages/service_response.hpp"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
using wek::services::LogEntry;
using wek::services::parseStrict;
using wek::services::ServiceRequest;
using wek::services::ServiceResponse;
using wek::services::toCompactText;

TEST(ServiceRequestTest, EmptyObjectDefaultsEveryField) {
    const ServiceRequest r = ServiceRequest::fromJson(json::object());
    EXPECT_EQ(r.feature, "");
    EXPECT_EQ(r.operation, "");
    EXPECT_EQ(r.requestId, "");
    EXPECT_EQ(r.payload, json::object());
}

TEST(ServiceRequestTest, ToJsonAlwaysWritesAllFourMembersAndReadsBack) {
    ServiceRequest r;
    r.feature = "recording";
    r.operation = "get_next_batch";
    EXPECT_EQ(toCompactText(r.toJson()),
              R"({"feature":"recording","operation":"get_next_batch","payload":{},"requestId":""})");
    r.requestId = "p_seek";
    r.payload = json{{"playbackId", "p"}};
    const ServiceRequest back = ServiceRequest::fromJson(r.toJson());
    EXPECT_EQ(back.requestId, "p_seek");
    EXPECT_EQ(back.payload, r.payload);
}

TEST(ServiceRequestTest, PresentMembersAreTakenUnchangedIncludingNullPayload) {
    const ServiceRequest r = ServiceRequest::fromJson(
        json{{"feature", "f"}, {"operation", "o"}, {"requestId", "r"}, {"payload", nullptr}, {"extra", 1}});
    EXPECT_EQ(r.feature, "f");
    EXPECT_EQ(r.operation, "o");
    EXPECT_EQ(r.requestId, "r");
    EXPECT_TRUE(r.payload.is_null());
    // Looking up a member of a null payload is the JSON library's type error.
    try {
        (void)r.payload.value("status", std::string());
        FAIL() << "expected a type error";
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot use value() with null"), std::string::npos);
    }
}

TEST(ServiceRequestTest, WrongShapesThrowTypeErrors) {
    struct Case {
        const char* text;
        int id;
        const char* fragment;
    };
    const Case cases[] = {
        {R"([1,2])", 306, "cannot use value() with array"},
        {R"("x")", 306, "cannot use value() with string"},
        {R"({"feature":5})", 302, "type must be string, but is number"},
        {R"({"operation":true})", 302, "type must be string, but is boolean"},
        {R"({"requestId":null})", 302, "type must be string, but is null"},
    };
    for (const Case& c : cases) {
        try {
            ServiceRequest::fromJson(json::parse(c.text));
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, c.id) << c.text;
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

TEST(ServiceResponseTest, ErrorReplySerialisesSortedAndCompact) {
    ServiceRequest request;
    request.feature = "f";
    request.operation = "o";
    request.requestId = "r";
    const ServiceResponse response = ServiceResponse::makeError(request, "x", nullptr);
    EXPECT_EQ(toCompactText(response.toJson()),
              R"({"data":null,"feature":"f","message":"x","operation":"o","requestId":"r","success":false})");
}

TEST(ServiceResponseTest, EmptyRequestIdAndMessageAreLeftOutButDataStays) {
    ServiceRequest request;
    request.operation = "list";
    const ServiceResponse ok = ServiceResponse::makeSuccess(request, nullptr, "");
    EXPECT_EQ(toCompactText(ok.toJson()), R"({"data":null,"feature":"","operation":"list","success":true})");

    const ServiceResponse withData = ServiceResponse::makeSuccess(request, json{{"b", 1}, {"a", "é"}}, "done");
    EXPECT_EQ(toCompactText(withData.toJson()),
              "{\"data\":{\"a\":\"\xC3\xA9\",\"b\":1},\"feature\":\"\",\"message\":\"done\",\"operation\":\"list\","
              "\"success\":true}");
}

TEST(ServiceResponseTest, ArgumentOrderOfTheFactories) {
    ServiceRequest request;
    const ServiceResponse s = ServiceResponse::makeSuccess(request, json{{"k", 1}}, "note");
    EXPECT_TRUE(s.success);
    EXPECT_EQ(s.data, (json{{"k", 1}}));
    EXPECT_EQ(s.message, "note");
    const ServiceResponse e = ServiceResponse::makeError(request, "bad", json{{"k", 2}});
    EXPECT_FALSE(e.success);
    EXPECT_EQ(e.data, (json{{"k", 2}}));
    EXPECT_EQ(e.message, "bad");
}

TEST(LogEntryTest, DataIsLeftOutOnlyWhenEmpty) {
    struct Case {
        json data;
        bool present;
    };
    const Case cases[] = {{nullptr, false},       {json::object(), false}, {json::array(), false},
                          {json(""), true},       {json(0), true},         {json(false), true},
                          {json{{"id", "p"}}, true}};
    for (const Case& c : cases) {
        LogEntry entry;
        entry.data = c.data;
        const json out = entry.toJson();
        EXPECT_EQ(out.contains("data"), c.present) << c.data.dump();
        if (c.present) {
            EXPECT_EQ(out["data"], c.data);
        }
    }
}

TEST(LogEntryTest, MemberOrderAndMillisecondTimestamp) {
    LogEntry entry;
    entry.service = "executor";
    entry.level = "info";
    entry.source = "executor";
    entry.message = "m";
    entry.timestamp = wek::services::currentTimeMillis();
    entry.data = json{{"pipelineId", "p"}};
    const std::string text = toCompactText(entry.toJson());
    const std::string expected = R"({"data":{"pipelineId":"p"},"level":"info","message":"m","service":"executor",)"
                                 R"("source":"executor","timestamp":)" +
                                 std::to_string(entry.timestamp) + R"(,"type":"log"})";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(std::to_string(entry.timestamp).size(), 13u);  // milliseconds, not seconds
}

TEST(JsonTextTest, InvalidUtf8IsReplacedInsteadOfThrown) {
    const json value = {{"s", std::string("a\xFF" "b")}};
    EXPECT_EQ(toCompactText(value), "{\"s\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(JsonTextTest, StrictParseRejectsCommentsTrailingTextAndBadUtf8) {
    for (const std::string& text : {std::string("{} x"), std::string("/*c*/{}"), std::string("{\"a\":\"\xFF\"}"),
                                   std::string(""), std::string("{\"a\":1,}")}) {
        EXPECT_THROW(parseStrict(text), json::parse_error) << text;
    }
    EXPECT_EQ(parseStrict(R"( {"a": [1, 2]} )"), (json{{"a", {1, 2}}}));
}

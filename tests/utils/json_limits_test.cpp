/*
 * Checks the depth-limited JSON parser on both sides of its bound: nesting of exactly
 * kMaxJsonDepth levels parses, and one level more throws a parse_error that names the limit.
 * Malformed text and overflowing numbers must leave by that same exception type. Two builders
 * derive the nested inputs from the constant, so the tests follow it when it changes. The last
 * test holds the non-throwing form to the results of the throwing one.
 */
#include "core/utils/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>

using wek::utils::kMaxJsonDepth;
using wek::utils::parseJsonLimited;

namespace {

// A depth of 2 gives [[]]; a depth of 0 gives empty text, which is not valid JSON.
std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":...{"a":1}...}}
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    // The innermost value is a number, so it adds no level of its own: a depth of 2 gives
    // {"a":{"a":1}}.
    text += "1";
    text += std::string(depth, '}');
    return text;
}

}  // namespace

TEST(ParseJsonLimited, AcceptsNestingUpToTheLimit) {
    EXPECT_TRUE(parseJsonLimited(nestedArrays(kMaxJsonDepth)).is_array());
    const auto doc = parseJsonLimited(nestedObjects(kMaxJsonDepth));
    // dump() without an indent writes no whitespace, as the builder does, so equal sizes show that
    // no level was lost.
    EXPECT_EQ(doc.dump().size(), nestedObjects(kMaxJsonDepth).size());
    // Siblings close their level: many arrays side by side one level under the limit.
    std::string wide = std::string(kMaxJsonDepth - 1, '[');
    // Each [] touches the limit and steps back. A counter that missed the closing bracket would
    // refuse the second one.
    for (int i = 0; i < 100; ++i) wide += (i ? ",[]" : "[]");
    wide += std::string(kMaxJsonDepth - 1, ']');
    EXPECT_NO_THROW(parseJsonLimited(wide));
}

TEST(ParseJsonLimited, RefusesDeeperNestingAsParseErrorNamingTheLimit) {
    const std::string expected =
        "JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    // The last input is never closed, so it is malformed as well; the message must still name the
    // depth.
    for (const std::string& text :
         {nestedArrays(kMaxJsonDepth + 1), nestedObjects(kMaxJsonDepth + 1),
          nestedObjects(100000), "{\"payload\":" + nestedArrays(100000) + "}",
          std::string(100000, '[')}) {
        try {
            parseJsonLimited(text);
            ADD_FAILURE() << "accepted " << text.size() << " bytes";
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
}

TEST(ParseJsonLimited, BracketsInsideStringsDoNotCount) {
    const std::string opens(2000, '['), braces(2000, '{');
    // The literal in the middle is a backslash, a quote and a brace: in JSON an escaped quote,
    // which leaves the string open.
    const std::string deepText = opens + "\\\"{" + braces;
    const auto doc = parseJsonLimited("{\"s\":\"" + deepText + "\"}");
    EXPECT_EQ(doc.at("s").get<std::string>(), opens + "\"{" + braces);
    // An escaped backslash ends before the closing quote, so the array after it counts.
    EXPECT_THROW(parseJsonLimited("[\"\\\\\"," + nestedArrays(kMaxJsonDepth) + "]"),
                 nlohmann::json::parse_error);
}

TEST(ParseJsonLimited, MalformedTextIsStillAParseError) {
    // A number beyond a double is the library's out_of_range underneath; it comes out the same way.
    for (const char* text : {"", "{", "{\"a\":}", "[1,2", "]]]", "\"open", "1e400", "{\"n\":-1e400}", "[1E999]"}) {
        EXPECT_THROW(parseJsonLimited(text), nlohmann::json::parse_error) << text;
    }
    EXPECT_EQ(parseJsonLimited(" {\"k\": [1, \"x\"]} ").at("k").at(1), "x");
    try {
        parseJsonLimited("[1e400]");
        ADD_FAILURE();
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_STREQ(e.what(), "[json.exception.parse_error.101] parse error: number overflow parsing '1e400'");
    }
}

TEST(ParseJsonLimitedOrDiscarded, GivesWhatTheThrowingFormGivesOrADiscardedValue) {
    using wek::utils::parseJsonLimitedOrDiscarded;
    for (const std::string& text : {nestedArrays(kMaxJsonDepth + 1), nestedObjects(100000), std::string("{"),
                                    std::string("{not json}"), std::string("[1,2"), std::string(),
                                    std::string("{\"n\":1e400}")}) {
        EXPECT_TRUE(parseJsonLimitedOrDiscarded(text).is_discarded()) << text.size() << " bytes";
    }
    for (const std::string& text : {nestedArrays(kMaxJsonDepth), std::string(" {\"k\": [1, \"x\"]} \n"),
                                    std::string("[]"), std::string("\"s\"")}) {
        EXPECT_EQ(parseJsonLimitedOrDiscarded(text), parseJsonLimited(text)) << text;
    }
}

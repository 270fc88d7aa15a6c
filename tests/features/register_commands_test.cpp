/*
 * Covers the layer between client parameters and the register codec: recognising operation and
 * block names, taking a register id from text parameters or from JSON, building read commands, and
 * choosing the codec function for a block. Ids arrive in two forms, as strings in a parameter map
 * or as JSON values, and the tests hold both to the same 32-bit range. Names are resolved through
 * a vocabulary that the fixture loads before the first test.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/device/features/register_commands.hpp"
#include "tests/features/vocabulary.hpp"

using nlohmann::json;
using namespace wek::device::stubs::kadrel;
using namespace wek::device::stubs::kadrel::features;

class RegisterCommands : public ::testing::Test {
protected:
    // Runs once for the suite, not once per test.
    static void SetUpTestSuite() { loadBundledVocabulary(); }
};

TEST_F(RegisterCommands, OperationAndBlockNames) {
    // 0 is read, 1 is write and 2 is anything else. The match is exact, so a capital letter or a
    // trailing space gives 2.
    EXPECT_EQ(getRegisterOperation("read"), 0);
    EXPECT_EQ(getRegisterOperation("write"), 1);
    for (const char* other : {"Read", "move", "", "write "}) EXPECT_EQ(getRegisterOperation(other), 2) << other;

    EXPECT_EQ(getRegisterTypeName("routing"), RegisterTypeName::Routing);
    // The id key does not follow from the block name: the block is "routing", its key is
    // "route_id", and "route" alone is no block.
    EXPECT_STREQ(registerIdKey(RegisterTypeName::Routing), "route_id");
    EXPECT_EQ(getRegisterTypeName("route"), RegisterTypeName::Unknown);
    EXPECT_EQ(getRegisterTypeName(""), RegisterTypeName::Unknown);
    EXPECT_EQ(getRegisterTypeName("cms_drl"), RegisterTypeName::CmsDrl);
}

TEST_F(RegisterCommands, RegisterIdFromParameters) {
    // Numbers may reach the parameter map in fixed notation, so "3.000000" has to count as the
    // whole number 3.
    EXPECT_EQ(extractRegisterIdFromParams({{"synap_id", "3.000000"}}), 3u);
    EXPECT_EQ(extractRegisterIdFromParams({{"id", "7"}, {"ref_id", "2"}}), 7u);
    EXPECT_EQ(extractRegisterIdFromParams({{"motor_id", "1"}, {"nerv_id", "2"}}), 1u);  // motor_id first
    // A missing id and the id 0 both return 0. As register 0 is valid, callers need hasAnyIdField
    // to tell the two apart.
    EXPECT_EQ(extractRegisterIdFromParams({{"type", "synap"}}), 0u);
    EXPECT_FALSE(hasAnyIdField({{"type", "synap"}}));
    EXPECT_EQ(extractRegisterIdFromParams({{"id", "0"}}), 0u);
    EXPECT_TRUE(hasAnyIdField({{"id", "0"}}));
    EXPECT_EQ(extractRegisterIdFromParams({{"id", "4294967295"}}), 4294967295u);
}

// Ids are refused, never wrapped or cut; the error names the key and the range.
TEST_F(RegisterCommands, RegisterIdsThatAreNoWholeNumberInRangeAreRefused) {
    // 4294967299 is 2^32 + 3; wrapped to 32 bits it would address register 3 without any sign of
    // the mistake.
    for (const char* text : {"-1", "4294967296", "4294967299", "3.7", "0x3", "abc", "", " 3", "3 ", "1e20", "nan"}) {
        try {
            extractRegisterIdFromParams({{"synap_id", text}});
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Register id 'synap_id' must be an integer from 0 to 4294967295, got '") + text + "'");
        }
    }
    // JSON ids must be numbers: the string "4" is refused here, although the text 4 is fine in a
    // parameter map.
    for (const json& bad : {json(-1), json(4294967296ull), json(3.7), json(1e20), json(true), json("4"), json(nullptr)}) {
        try {
            extractRegisterIdFromJson(json{{"nerv_id", bad}});
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Register id 'nerv_id' must be an integer from 0 to 4294967295, got " + bad.dump());
        }
    }
}

TEST_F(RegisterCommands, RegisterIdFromJson) {
    // A float without a fraction counts as whole, and "id" wins over the block's own key on the
    // next line.
    EXPECT_EQ(extractRegisterIdFromJson(json{{"id", 4.0}}), 4u);
    EXPECT_EQ(extractRegisterIdFromJson(json{{"id", 2}, {"synap_id", 5}}), 2u);
    EXPECT_EQ(extractRegisterIdFromJson(json::parse(R"({"id":4294967295})")), 4294967295u);
    // Input that is no object yields 0 instead of an error, the same answer as an object without
    // an id.
    EXPECT_EQ(extractRegisterIdFromJson(json(5)), 0u);
    EXPECT_EQ(extractRegisterIdFromJson(json::object()), 0u);
}

TEST_F(RegisterCommands, BatchReadCommands) {
    // Each command may give its id as "id" or under its block's own key.
    const auto cmds = buildBatchReadCommands(json::parse(
        R"([{"type":"synap","id":3},{"type":"routing","route_id":9},{"type":"motor","motor_id":2}])"));
    ASSERT_EQ(cmds.size(), 3u);
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        // Command ids count from 1 in list order, which lets answers be matched to commands.
        EXPECT_EQ(cmds[i].cmd_id, i + 1);
        EXPECT_EQ(cmds[i].operation, Operation::Read);
        EXPECT_EQ(cmds[i].requested, "0x0000000000000000");
    }
    EXPECT_EQ(cmds[1].type, RegisterType::Routing);
    EXPECT_EQ(cmds[1].id, 9u);
    EXPECT_EQ(cmds[2].type, RegisterType::Motor);

    EXPECT_TRUE(buildBatchReadCommands(json(nullptr)).empty());
    // Object values in key order.
    const auto fromObject = buildBatchReadCommands(json::parse(R"({"b":{"type":"ref","id":1},"a":{"type":"nerv","id":2}})"));
    // The JSON library keeps object keys sorted, so "a" (nerv) comes first although "b" was
    // written first.
    ASSERT_EQ(fromObject.size(), 2u);
    EXPECT_EQ(fromObject[0].type, RegisterType::Nerv);

    EXPECT_THROW(buildBatchReadCommands(json::array({5})), std::invalid_argument);
    // An unknown or missing type is refused by name instead of reading a synap register.
    for (const char* text : {R"([{"type":3,"id":1}])", R"([{"type":"nope","id":1}])", R"([{"id":1}])"}) {
        try {
            buildBatchReadCommands(json::parse(text));
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            // Rebuilds the word the message should quote: a string type loses its JSON quotes, the
            // number 3 stays 3, and a missing type becomes empty text.
            const std::string word = json::parse(text)[0].contains("type") ? json::parse(text)[0]["type"].dump() : "\"\"";
            const std::string bare = word.front() == '"' ? word.substr(1, word.size() - 2) : word;
            EXPECT_EQ(std::string(e.what()).rfind("Unknown register type '" + bare + "'; known types: synap, ", 0), 0u)
                << e.what();
        }
    }
    EXPECT_THROW(buildSingleReadCommand({{"id", "1"}}, "nope"), std::invalid_argument);
}

TEST_F(RegisterCommands, DispatchIntoTheCodecAndStatusNames) {
    // An unknown block is handled differently in each direction: parsing gives null, building
    // throws.
    EXPECT_TRUE(parseRegisterFields(RegisterTypeName::Unknown, 1, "0x1").is_null());
    EXPECT_EQ(parseRegisterFields(RegisterTypeName::Bucket, 4, "0x100")["enabled"], 1);
    EXPECT_THROW(buildRegisterValue(RegisterTypeName::Unknown, 1, json::object(), "0x0"), std::runtime_error);
    // Operation 2 starts at bit 27 and gives 0x10000000. The current 0xFFFF is dropped because
    // motor words start from zero.
    EXPECT_EQ(buildRegisterValue(RegisterTypeName::Motor, 1, json{{"operation", 2}}, "0xFFFF"), "0x0000000010000001");

    EXPECT_EQ(getStatusString(CommandStatus::Success), "success");
    EXPECT_EQ(getStatusString(CommandStatus::Error), "error");
    EXPECT_EQ(getStatusString(CommandStatus::PartialWrite), "partial_write");
    // Failed and Pending have no name, so the result is an empty string.
    EXPECT_EQ(getStatusString(CommandStatus::Failed), "");
    EXPECT_EQ(getStatusString(CommandStatus::Pending), "");

    json object = json::object();
    // With an unknown block the id goes under the plain key "id".
    addRegisterSpecificId(object, RegisterTypeName::Unknown, 5);
    addRegisterSpecificId(object, RegisterTypeName::CmsDrl, 6);
    EXPECT_EQ(object, (json{{"id", 5}, {"cms_drl_id", 6}}));
}

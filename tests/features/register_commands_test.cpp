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
    static void SetUpTestSuite() { loadBundledVocabulary(); }
};

TEST_F(RegisterCommands, OperationAndBlockNames) {
    EXPECT_EQ(getRegisterOperation("read"), 0);
    EXPECT_EQ(getRegisterOperation("write"), 1);
    for (const char* other : {"Read", "move", "", "write "}) EXPECT_EQ(getRegisterOperation(other), 2) << other;

    EXPECT_EQ(getRegisterTypeName("routing"), RegisterTypeName::Routing);
    EXPECT_STREQ(registerIdKey(RegisterTypeName::Routing), "route_id");
    EXPECT_EQ(getRegisterTypeName("route"), RegisterTypeName::Unknown);
    EXPECT_EQ(getRegisterTypeName(""), RegisterTypeName::Unknown);
    EXPECT_EQ(getRegisterTypeName("cms_drl"), RegisterTypeName::CmsDrl);
}

TEST_F(RegisterCommands, RegisterIdFromParameters) {
    EXPECT_EQ(extractRegisterIdFromParams({{"synap_id", "3.000000"}}), 3u);
    EXPECT_EQ(extractRegisterIdFromParams({{"id", "7"}, {"ref_id", "2"}}), 7u);
    EXPECT_EQ(extractRegisterIdFromParams({{"motor_id", "1"}, {"nerv_id", "2"}}), 1u);  // motor_id first
    EXPECT_THROW(extractRegisterIdFromParams({{"motor_id", "abc"}}), std::invalid_argument);
    EXPECT_EQ(extractRegisterIdFromParams({{"type", "synap"}}), 0u);
    EXPECT_FALSE(hasAnyIdField({{"type", "synap"}}));
    EXPECT_EQ(extractRegisterIdFromParams({{"id", "0"}}), 0u);
    EXPECT_TRUE(hasAnyIdField({{"id", "0"}}));
    EXPECT_EQ(extractRegisterIdFromParams({{"id", "4294967297"}}), 1u);  // low 32 bits
}

TEST_F(RegisterCommands, RegisterIdFromJson) {
    EXPECT_EQ(extractRegisterIdFromJson(json{{"id", 4.9}}), 4u);
    EXPECT_EQ(extractRegisterIdFromJson(json{{"id", true}}), 1u);
    EXPECT_EQ(extractRegisterIdFromJson(json{{"id", 2}, {"synap_id", 5}}), 2u);
    EXPECT_EQ(extractRegisterIdFromJson(json(5)), 0u);
    EXPECT_EQ(extractRegisterIdFromJson(json::object()), 0u);
    try {
        extractRegisterIdFromJson(json{{"nerv_id", "4"}});
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
    }
}

TEST_F(RegisterCommands, BatchReadCommands) {
    const auto cmds = buildBatchReadCommands(json::parse(
        R"([{"type":"synap","id":3},{"type":"routing","route_id":9},{"type":"motor","motor_id":2}])"));
    ASSERT_EQ(cmds.size(), 3u);
    for (std::size_t i = 0; i < cmds.size(); ++i) {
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
    ASSERT_EQ(fromObject.size(), 2u);
    EXPECT_EQ(fromObject[0].type, RegisterType::Nerv);

    try {
        buildBatchReadCommands(json::array({5}));
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 306);
    }
    try {
        buildBatchReadCommands(json::parse(R"([{"type":3}])"));
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
    }
}

TEST_F(RegisterCommands, DispatchIntoTheCodecAndStatusNames) {
    EXPECT_TRUE(parseRegisterFields(RegisterTypeName::Unknown, 1, "0x1").is_null());
    EXPECT_EQ(parseRegisterFields(RegisterTypeName::Bucket, 4, "0x100")["enabled"], 1);
    EXPECT_THROW(buildRegisterValue(RegisterTypeName::Unknown, 1, json::object(), "0x0"), std::runtime_error);
    EXPECT_EQ(buildRegisterValue(RegisterTypeName::Motor, 1, json{{"operation", 2}}, "0xFFFF"), "0x0000000010000001");

    EXPECT_EQ(getStatusString(CommandStatus::Success), "success");
    EXPECT_EQ(getStatusString(CommandStatus::Error), "error");
    EXPECT_EQ(getStatusString(CommandStatus::PartialWrite), "partial_write");
    EXPECT_EQ(getStatusString(CommandStatus::Failed), "");
    EXPECT_EQ(getStatusString(CommandStatus::Pending), "");

    json object = json::object();
    addRegisterSpecificId(object, RegisterTypeName::Unknown, 5);
    addRegisterSpecificId(object, RegisterTypeName::CmsDrl, 6);
    EXPECT_EQ(object, (json{{"id", 5}, {"cms_drl_id", 6}}));
}

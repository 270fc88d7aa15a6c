// Conversions of packets the Python side cannot build: any elements of other types, empty
// any, nesting below the packet's structure, embedded zero bytes, invalid UTF-8, depth.
#include "core/nodes/pythonhost/conversion_limits.hpp"
#include "core/nodes/pythonhost/gil.hpp"
#include "core/nodes/pythonhost/packet_to_python.hpp"
#include "core/nodes/pythonhost/python_runtime.hpp"
#include "core/nodes/pythonhost/python_to_packet.hpp"

#include <gtest/gtest.h>
#include <nanobind/eval.h>
#include <nanobind/stl/string.h>

#include <any>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace wek::python;
using nlohmann::json;
using AnyVector = std::vector<std::any>;
using AnyMap = std::unordered_map<std::string, std::any>;

namespace {

// Gil is a member, so the interpreter lock is taken when gtest builds the fixture for a test and
// held through its body. The interpreter is started once, in SetUpTestSuite, which gtest runs
// before it builds the first fixture, so there is a lock to take.
class ConvertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensure_python_vm_initialized(); }
    Gil gil_;

    // repr() of the Python form of a packet.
    static std::string show(const Packet& packet) {
        return nb::cast<std::string>(nb::repr(convertSupportedDataToPython(packet)));
    }
    static nb::object eval(const char* expression) { return nb::eval(nb::str(expression)); }
    static std::string text(const Packet& p) { return std::get<std::string>(p); }
};

// A plain TEST, because the ConvertTest fixture would hold the lock and PyGILState_Check() would
// then return 1. The first call stays outside the capture, so only a repeated call has to be
// silent.
TEST(StartupTest, LaterCallsPrintNothingAndLeaveTheLockFree) {
    ensure_python_vm_initialized();
    testing::internal::CaptureStdout();
    ensure_python_vm_initialized();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(PyGILState_Check());
}

TEST_F(ConvertTest, AnyElementsOfOtherTypesBecomePlaceholders) {
    // Of the four elements only the int 1 has a Python form here. std::any matches exact types, so
    // the int64_t 5 becomes a placeholder, as do the empty any and the map; none of them throws.
    EXPECT_EQ(show(Packet(std::in_place_index<8>, AnyVector{int64_t{5}, std::any{}, 1, AnyMap{{"a", 1}}})),
              "['unsupported_type', 'unsupported_type', 1, 'unsupported_type']");
    // One list inside the list is converted; a list inside that one is not, and neither is a
    // float.
    EXPECT_EQ(show(Packet(std::in_place_index<8>, AnyVector{AnyVector{1, AnyVector{2}, 2.5f}})),
              "[[1, 'unsupported_type', 'unsupported_type']]");
    EXPECT_EQ(show(Packet(std::in_place_index<10>, AnyMap{{"m", AnyMap{{"y", AnyVector{}}}}})),
              "{'m': {'y': 'unsupported_type'}}");
    EXPECT_EQ(show(Packet(std::in_place_index<10>, AnyMap{{"n", AnyMap{{"x", true}}}})), "{'n': {'x': True}}");
    // Inside a map, a map or a list of plain values converts, but a list within that inner map or
    // inner list is replaced.
    EXPECT_EQ(show(Packet(std::in_place_index<10>, AnyMap{{"v", AnyVector{AnyVector{1}, std::string("s")}}})),
              "{'v': ['unsupported_type', 's']}");
    EXPECT_EQ(show(Packet(std::in_place_index<9>, std::vector<AnyVector>{{1, AnyVector{}}, {}})),
              "[[1, 'unsupported_type'], []]");
    EXPECT_EQ(show(Packet(std::in_place_index<6>, Matrix{{1.0}, {}})), "[[1.0], []]");
}

TEST_F(ConvertTest, StringsKeepEmbeddedZeroBytes) {
    // The length is given because the constructor would otherwise stop at the zero byte and keep
    // only "ab".
    const std::string text("ab\0cd", 5);
    nb::object o = convertSupportedDataToPython(Packet(text));
    EXPECT_EQ(nb::len(o), 5u);
    EXPECT_EQ(ConvertTest::text(convertPythonToSupportedData(o)), text);
    nb::object d = convertSupportedDataToPython(Packet(std::unordered_map<std::string, std::vector<int32_t>>{{text, {1}}}));
    EXPECT_EQ(nb::cast<std::string>(nb::repr(d)), "{'ab\\x00cd': [1]}");
    EXPECT_EQ(nb::len(convertJsonToPython(json::parse(R"("x\u0000y")"))), 3u);
}

TEST_F(ConvertTest, InvalidUtf8AndValuelessPacketsThrow) {
    EXPECT_THROW(convertSupportedDataToPython(Packet(std::string("\xff"))), std::exception);
    EXPECT_THROW(convertSupportedDataToPython(Packet(std::in_place_index<10>, AnyMap{{"\xc3", 1}})), std::exception);
    // A Python error left pending would surface in some later, unrelated call.
    EXPECT_FALSE(PyErr_Occurred());
    Packet valueless = 1;
    struct Boom {
        Boom() = default;
        Boom(const Boom&) { throw 1; }
        operator AnyMap() const { throw 1; }
    };
    try {
        // emplace destroys the int first; the conversion to AnyMap then throws, which leaves the
        // variant without a value.
        valueless.emplace<10>(Boom{});
    } catch (int) {
    }
    ASSERT_TRUE(valueless.valueless_by_exception());
    EXPECT_THROW(convertSupportedDataToPython(valueless), std::bad_variant_access);
}

TEST_F(ConvertTest, DeepNestingFailsCleanlyBothWays) {
    std::string deep;
    for (int i = 0; i < 250; ++i) deep += '[';
    for (int i = 0; i < 250; ++i) deep += ']';
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and throws on, since EXPECT_THROW looks only
                // at the type.
                convertJsonToPython(json::parse(deep));
            } catch (const NestingTooDeep& e) {
                EXPECT_STREQ(e.what(), "nesting too deep");
                throw;
            }
        },
        NestingTooDeep);
    // The bound is inclusive: exactly kMaxNestingDepth arrays inside one another still convert.
    std::string shallow(kMaxNestingDepth, '[');
    shallow += std::string(kMaxNestingDepth, ']');
    EXPECT_NO_THROW(convertJsonToPython(json::parse(shallow)));

    // deep is 251 lists inside one another. loop and knot contain themselves and have no bottom,
    // so their conversion ends only because the depth is bounded.
    nb::dict scope;
    nb::exec(nb::str("deep = []\nfor _ in range(250): deep = [deep]\n"
                     "loop = []\nloop.append(loop)\nknot = {}\nknot['me'] = knot\n"), scope);
    testing::internal::CaptureStdout();
    // In this direction too much depth does not throw: the result is the text "conversion_error"
    // and the reason goes to standard output.
    const Packet tooDeep = convertPythonToSupportedData(scope["deep"]);
    const Packet selfContaining = convertPythonToSupportedData(scope["loop"]);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(tooDeep), "conversion_error");
    EXPECT_EQ(text(selfContaining), "conversion_error");
    EXPECT_NE(out.find("[PythonNodeWrapper] Error converting Python object: nesting too deep\n"), std::string::npos);
    const std::any any = convertPythonToAny(scope["knot"]);
    EXPECT_EQ(std::any_cast<std::string>(any), "conversion_error");
    EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace

/*
 * Pins the text form and the bit layout of register words, calling the static parser and writer
 * functions directly with no headset involved. The parser turns a hex word into a JSON object of
 * fields; the writer takes an id, a JSON object of fields and the current word, and returns the
 * new word as text. Expected words are mostly written out in full, so a field that moves by one
 * bit changes a visible digit. The later tests cover what the writer refuses and the wording of
 * its errors.
 */
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/device/features/register_parser.hpp"
#include "core/device/features/register_writer.hpp"

using nlohmann::json;
using wek::device::stubs::kadrel::features::RegisterParser;
using wek::device::stubs::kadrel::features::RegisterWriter;

namespace {

// Gives 0x followed by sixteen upper-case digits, the form in which the tests pass words to the
// codec.
std::string hex(std::uint64_t v) { return RegisterWriter::uint64ToHexString(v); }

}  // namespace

// The lenient reader skips leading blanks and stops at the first character that is no hex digit,
// so "12zz" gives 0x12. Text without digits, or beyond 64 bits, gives 0. Parser and writer each
// offer this function and must agree.
TEST(RegisterCodec, HexTextReadsLikeStoullAndNeverFails) {
    struct Case {
        const char* text;
        std::uint64_t word;
    } cases[] = {
        {"", 0},
        {"0x00000000000000FF", 0xFF},
        {"0XfF", 0xFF},
        {"  1a", 0x1A},
        {"12zz", 0x12},
        {"zz", 0},
        {"0x1FFFFFFFFFFFFFFFF", 0},  // beyond 64 bits
        {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegisterParser::hexStringToUint64(c.text), c.word) << c.text;
        EXPECT_EQ(RegisterWriter::hexStringToUint64(c.text), c.word) << c.text;
    }
    EXPECT_EQ(hex(0xAB), "0x00000000000000AB");
}

// The strict reader returns no value where the lenient one would give a number: "  1a" is 0x1A
// there and refused here. A caller can thus tell bad text from a word that really is zero.
TEST(RegisterCodec, ARegisterWordIsHexDigitsOfAtMost64BitsAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> word;
    } cases[] = {
        {"0x00000000000000FF", 0xFF},
        {"0XfF", 0xFF},
        {"1a", 0x1A},
        {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
        {"0x000000000000000000001", 1},  // leading zeros add no bits
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"zzz", std::nullopt},
        {"0x12junk", std::nullopt},
        {"-1", std::nullopt},
        {"  1a", std::nullopt},
        {"0x10000000000000000", std::nullopt},  // 65 bits
    };
    for (const auto& c : cases) EXPECT_EQ(RegisterParser::parseRegisterWord(c.text), c.word) << c.text;
}

TEST(RegisterCodec, BitHelpersCoverTheWholeWord) {
    // Both bit positions are inclusive, so 4 to 7 is four bits wide.
    EXPECT_EQ(RegisterParser::extractBits(0xF0, 4, 7), 0xFu);
    // The full width is the edge case: shifting a 64-bit value by 64 to form the mask would be
    // undefined.
    EXPECT_EQ(RegisterParser::extractBits(0xFFFFFFFFFFFFFFFFull, 0, 63), 0xFFFFFFFFFFFFFFFFull);
    // 0x1F needs five bits and the field has four, so 0xF remains.
    EXPECT_EQ(RegisterWriter::setBits(0, 60, 63, 0x1F), 0xF000000000000000ull);  // high bits dropped
    EXPECT_EQ(RegisterWriter::setBits(0xFFFF, 4, 7, 0), 0xFF0Full);
}

TEST(RegisterCodec, ParsersReportTheGivenIdAndTheFields) {
    // Only bit 8 is set here. The word's own id bits are zero, yet the id reported is the 3 passed
    // in.
    const json synap = RegisterParser::parseSynapRegister(3, hex(0x100));
    EXPECT_EQ(synap["synap_id"], 3);
    EXPECT_EQ(synap["enabled"], 1);
    EXPECT_EQ(synap["gain_stage_1"], 0);
    // Eleven fields plus synap_id.
    EXPECT_EQ(synap.size(), 12u);
    EXPECT_FALSE(synap.contains("synap_id_bits"));

    // Empty text reads as the word 0, so the fields are present with value 0 rather than missing.
    const json empty = RegisterParser::parseRefRegister(1, "");
    for (const auto& [k, v] : empty.items()) EXPECT_EQ(v, k == "ref_id" ? 1 : 0) << k;

    // nerv ignores bits 0..3; the reported id is the one passed in.
    const json nerv = RegisterParser::parseNervRegister(9, hex(0xF | (1u << 4)));
    EXPECT_EQ(nerv["nerv_id"], 9);
    EXPECT_EQ(nerv["enabled"], 1);

    // Routing differs from the other blocks tested here: its id is taken from the word, so the
    // result says 5 and not the 77 passed in. The source starts at bit 10 and the destination at
    // bit 24.
    const std::uint64_t route = 5 | (2ull << 10) | (3ull << 24);
    const json routing = RegisterParser::parseRoutingRegister(77, hex(route));
    EXPECT_EQ(routing, (json{{"route_id", 5}, {"source_id", 2}, {"destination_id", 3}}));

    const json motor = RegisterParser::parseMotorRegister(2, hex((0x55ull << 9) | (5ull << 29)));
    EXPECT_EQ(motor["current_position"], 0x55);
    EXPECT_EQ(motor["status"], 5);
    EXPECT_FALSE(motor.contains("cms_pga"));

    // The 24-bit map fills bits 20 to 43, directly below the gain bits 44 to 47.
    const json cms = RegisterParser::parseCmsDrlRegister(1, hex(0xABCDEFull << 20));
    EXPECT_EQ(cms["cms_input_map"], 0xABCDEF);
    EXPECT_FALSE(cms.contains("cms_pga"));  // write only
    // JSON compares signed and unsigned numbers by value, so the equality checks would not notice
    // a change of number type.
    EXPECT_TRUE(cms["enabled"].is_number_unsigned());
}

TEST(RegisterCodec, WritersKeepOtherBitsAndFillTheId) {
    // An empty field object still rewrites the id: the low eight bits become 03 and the rest of
    // the current word stays.
    EXPECT_EQ(RegisterWriter::buildSynapRegister(3, json::object(), hex(0x00000000FFFFFF00ull)),
              "0x00000000FFFFFF03");
    // 421 is 0x1A5; the id field has eight bits, so A5 is stored.
    EXPECT_EQ(RegisterWriter::buildSynapRegister(421, json::object(), hex(0)), "0x00000000000000A5");
    // Enabled is bit 8 (0x100) and gain stage 1 starts at bit 16 (3 gives 0x30000); with id 3 the
    // sum is 0x30103.
    EXPECT_EQ(RegisterWriter::buildSynapRegister(3, json{{"enabled", 1}, {"gain_stage_1", 3}}, hex(0)),
              "0x0000000000030103");
    // nerv fills 4 id bits only.
    EXPECT_EQ(RegisterWriter::buildNervRegister(0x13, json{{"led0", 1}}, hex(0xF0)), "0x00000000000080F3");
    // The features block has no id bits.
    EXPECT_EQ(RegisterWriter::buildFeaturesRegister(7, json{{"start_stop_acq", 1}}, hex(0xF0)), "0x00000000000000F1");
    // A whole number written as a float counts.
    EXPECT_EQ(RegisterWriter::buildBucketRegister(1, json{{"input_ports", 3.0}}, hex(0)), "0x0000000000000601");
    // What a read reports may come back: the id key and parse-only fields are ignored.
    EXPECT_EQ(RegisterWriter::buildRefRegister(2, json{{"ref_id", 9}}, hex(0)), "0x0000000000000002");
}

TEST(RegisterCodec, MotorWordStartsFromZeroAndClampsDisplacement) {
    const json fields{{"enabled", 1}, {"displacement", 200}, {"operation", 1}};
    // The current word is all ones, yet none of it survives. Displacement 200 is clamped to 127
    // (7F from bit 16), operation 1 is bit 27, enabled is bit 8 and the id is 2.
    EXPECT_EQ(RegisterWriter::buildMotorRegister(2, fields, hex(~0ull)), "0x00000000087F0102");
    EXPECT_EQ(RegisterWriter::buildMotorRegister(2, fields, ""), "0x00000000087F0102");
    // Parse-only fields are never written.
    EXPECT_EQ(RegisterWriter::buildMotorRegister(2, json{{"current_position", 5}, {"status", 7}}, hex(0)),
              "0x0000000000000002");
}

TEST(RegisterCodec, CmsPgaWinsOverStageOneGain) {
    // Mixing both gains in these bits would give 3 | 9 = 11, so the exact 9 shows that one
    // replaces the other.
    const std::string v = RegisterWriter::buildCmsDrlRegister(0, json{{"cms_stage1_gain", 3}, {"cms_pga", 9}}, hex(0));
    EXPECT_EQ(RegisterParser::extractBits(RegisterParser::hexStringToUint64(v), 44, 47), 9u);
}

// Values are refused, never cut to the field's bits; the error names the field and its range.
TEST(RegisterCodec, FieldValuesOutsideTheirRangeAreRefusedByName) {
    struct Case {
        const char* field;
        json value;
        const char* range;
    };
    // Cutting 300 to two bits would quietly store 0. Booleans, strings and null are refused too,
    // even where a conversion to 1 or 0 would be possible.
    const Case cases[] = {
        {"gain_stage_1", -1, "from 0 to 3"},     {"gain_stage_1", 4, "from 0 to 3"},
        {"gain_stage_1", 300, "from 0 to 3"},    {"gain_stage_1", 1e20, "from 0 to 3"},
        {"gain_stage_1", 2.5, "from 0 to 3"},    {"enabled", true, "from 0 to 1"},
        {"enabled", "1", "from 0 to 1"},         {"enabled", nullptr, "from 0 to 1"},
        {"enabled", json::array(), "from 0 to 1"}, {"associated_motor_id", 256, "from 0 to 255"},
    };
    for (const Case& c : cases) {
        try {
            RegisterWriter::buildSynapRegister(3, json{{c.field, c.value}}, hex(0));
            ADD_FAILURE() << "accepted " << c.field << "=" << c.value.dump();
        } catch (const std::invalid_argument& e) {
            // The value is shown as JSON, so the string "1" keeps its quotes and cannot be
            // mistaken for the number 1.
            EXPECT_EQ(std::string(e.what()), std::string("Field '") + c.field + "' must be an integer " + c.range +
                                                 ", got " + c.value.dump());
        }
    }
    // Motor displacement keeps its clamp for large moves but refuses negative ones.
    EXPECT_THROW(RegisterWriter::buildMotorRegister(2, json{{"displacement", -1}}, hex(0)), std::invalid_argument);
}

TEST(RegisterCodec, UnknownFieldsAndNonObjectFieldsAreRefused) {
    try {
        // One unknown key refuses the whole write, although "enabled" is valid for this block.
        RegisterWriter::buildRefRegister(2, json{{"enabled", 1}, {"nonsense", 1}}, hex(0));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unknown field 'nonsense'; this register's fields: enabled, ", 0), 0u)
            << e.what();
    }
    // Null is not taken as "no fields"; only an object, which may be empty, is accepted.
    for (const json& notObject : {json(5), json::array({1}), json(nullptr)}) {
        EXPECT_THROW(RegisterWriter::buildSynapRegister(3, notObject, hex(0)), std::invalid_argument) << notObject;
    }
}

/*
 * Checks how CapabilitiesBuilder turns a manifest and one batch read of registers into the
 * capabilities document. The first tests take the steps singly: register counts become read
 * commands, results become register maps by their position, and the register meta describes the
 * bits. The later ones build the whole document, with FakeRouter standing in for the operation
 * executor and manifest() supplying the optional getter. Read results travel as JSON text inside
 * an OperationResult, so no headset is involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/features/capabilities_document.hpp"

using namespace wek::device;
using wek::device::stubs::kadrel::features::CapabilitiesBuilder;
using wek::device::stubs::kadrel::features::ManifestCapabilitiesGetter;
using wek::device::stubs::kadrel::features::OperationExecutor;
using json = nlohmann::json;
using Result = IDeviceStub::OperationResult;

namespace {

// Keeps command order and repeats, which the check on grouping below depends on.
std::vector<std::string> typesOf(const json& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.at("type").get<std::string>());
    return out;
}

// Each comparison yields a bool that adds 0 or 1 to the count.
std::size_t countOf(const json& commands, const std::string& type) {
    std::size_t n = 0;
    for (const auto& c : commands) n += c.at("type") == type;
    return n;
}

json ok(const std::string& value) { return {{"status", 0}, {"value", value}}; }

// An executor that answers every read with the same result and counts its calls.
struct FakeRouter {
    Result answer;
    int calls = 0;
    // Kept so that a test can look at the commands text that was sent.
    StringMap lastParameters;
    // The returned function captures this, so the router must outlive it. The expectations inside
    // run on every call, so each test using the router also checks that only "registers" "read" is
    // asked for, with an empty transaction id.
    OperationExecutor executor() {
        return [this](const std::string& feature, const std::string& operation, const StringMap& parameters,
                      const std::string& transactionId) {
            EXPECT_EQ(feature, "registers");
            EXPECT_EQ(operation, "read");
            EXPECT_EQ(transactionId, "");
            ++calls;
            lastParameters = parameters;
            return answer;
        };
    }
};

// The results are stored as dumped text, the form the builder has to parse. The key can be changed
// to place them under another name.
Result readResults(const json& results, const std::string& key = "results") {
    Result r;
    r.success = true;
    r.data[key] = results.dump();
    return r;
}

// The getter holds its own copy of the document, so it stays valid after the argument is gone.
std::optional<ManifestCapabilitiesGetter> manifest(json doc) {
    return ManifestCapabilitiesGetter([doc] { return doc; });
}

}  // namespace

TEST(CapabilitiesReadCommands, CountsFromTheManifestReplaceOnlyValidDefaults) {
    const json defaults = CapabilitiesBuilder::buildBatchReadCommands(json::object());
    // 13 synap, 2 ref and 15 motor registers leave 4 for nerv and cms_drl together.
    ASSERT_EQ(defaults.size(), 34u);
    EXPECT_EQ(defaults.front(), (json{{"type", "synap"}, {"id", 0}}));
    EXPECT_EQ(defaults.back(), (json{{"type", "motor"}, {"id", 14}}));
    std::vector<std::string> order = typesOf(defaults);
    // std::unique removes only adjacent repeats, so five remaining names also prove that each type
    // forms one unbroken block; a split type would appear twice.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"synap", "nerv", "cms_drl", "ref", "motor"}));

    // A count is used only under the exact type name and as a non-negative integer: "motors"
    // leaves motor at 15, and -1, 2.5 and "3" leave ref at 2. Zero is valid and removes the type,
    // a huge count is capped, and a manifest value that is not an object changes nothing.
    const struct {
        json counts;
        const char* type;
        std::size_t expected;
    } cases[] = {
        {{{"motor", 4}}, "motor", 4},     {{{"motors", 4}}, "motor", 15}, {{{"nerv", 0}}, "nerv", 0},
        {{{"ref", -1}}, "ref", 2},        {{{"ref", 2.5}}, "ref", 2},     {{{"ref", "3"}}, "ref", 2},
        {{{"synap", 1u << 30}}, "synap", CapabilitiesBuilder::kMaxRegisterCount},  // never gigabytes
        {json::array(), "synap", 13},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countOf(CapabilitiesBuilder::buildBatchReadCommands(c.counts), c.type), c.expected) << c.counts;
    }
}

TEST(CapabilitiesRegisterMaps, ResultsAreMatchedByPosition) {
    json results = json::array();
    // With default counts, results 0 to 12 belong to synap and 13 and 14 to nerv; the other types
    // get none. The value 0x100 has bit 8 set, which is the enabled bit.
    for (int i = 0; i < 15; ++i) results.push_back(ok("0x0000000000000100"));  // enabled
    // The value is a good one, so only the status can cause this register to be left out.
    results[3] = {{"status", 1}, {"value", "0x0000000000000100"}};             // rejected
    results[4] = {{"status_str", "success"}, {"value", "0x0000000000000000"}};  // accepted without a status
    results[5] = {{"status", 0}, {"value", 7}};                                 // not text: logged, absent
    const json maps = CapabilitiesBuilder::parseCapabilitiesFromBatchReadResults(results, json::object());
    ASSERT_EQ(maps.size(), 5u);
    std::vector<unsigned> ids;
    for (const auto& r : maps.at("synap")) ids.push_back(r.at("synap_id"));
    // Ids 3 and 5 are missing and the rest keep their numbers: an id comes from the position in
    // the batch, not from the place in the output.
    EXPECT_EQ(ids, (std::vector<unsigned>{0, 1, 2, 4, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(maps["synap"][0].at("enabled"), 1);
    // Index 3 holds id 4, because id 3 was left out; its value of zero reads as not enabled.
    EXPECT_EQ(maps["synap"][3].at("enabled"), 0);
    EXPECT_EQ(maps.at("nerv").size(), 2u);
    // Types without results still get an empty array. The map key is "motors", although the
    // command type is "motor".
    for (const char* key : {"cms_drl", "ref", "motors"}) EXPECT_EQ(maps.at(key), json::array()) << key;

    // An entry that is not an object, or a status that is not a number, throws instead of being
    // skipped like the single bad registers above.
    EXPECT_THROW(CapabilitiesBuilder::parseCapabilitiesFromBatchReadResults(json::array({"text"}), json::object()),
                 json::exception);
    EXPECT_THROW(CapabilitiesBuilder::parseCapabilitiesFromBatchReadResults(
                     json::array({{{"status", "0"}, {"value", "0x0"}}}), json::object()),
                 json::exception);
}

TEST(CapabilitiesRegisterMeta, DescribesTheCodecsBits) {
    const json meta = CapabilitiesBuilder::buildRegisterMeta();
    EXPECT_EQ(meta, CapabilitiesBuilder::buildRegisterMeta());
    const json& synap = meta.at("synap").at("fields");
    // Bits are given as first and last position, both included: {8, 8} is one bit and {16, 17}
    // below is two.
    EXPECT_EQ(synap.at("enabled"), (json{{"kind", "bool"}, {"bits", {8, 8}}, {"writable", true}}));
    EXPECT_EQ(synap.at("gain_stage_1").at("bits"), json({16, 17}));
    // The same field name carries different labels per register type: value 3 means "5" for synap
    // and "100" for ref.
    EXPECT_EQ(synap.at("gain_stage_2").at("options")[3], (json{{"label", "5"}, {"value", 3}}));
    EXPECT_EQ(meta.at("ref").at("fields").at("gain_stage_2").at("options")[3], (json{{"label", "100"}, {"value", 3}}));
    const json& cms = meta.at("cms_drl").at("fields");
    EXPECT_EQ(cms.size(), 8u);
    EXPECT_EQ(cms.at("cms_stage1_gain").at("options").size(), 7u);
    EXPECT_EQ(cms.at("drl_gain").at("options"), cms.at("cms_stage2_gain").at("options"));
    EXPECT_EQ(cms.at("drl_gain").at("bits"), json({52, 55}));
    EXPECT_EQ(cms.at("cms_led").at("bits"), json({57, 57}));
}

TEST(CapabilitiesDocument, ManifestPartPassesThroughAndRegisterMapsAreReplaced) {
    FakeRouter router;
    json results = json::array();
    // Six results match the counts below: 3 + 1 + 1 + 1 + 0.
    for (int i = 0; i < 6; ++i) results.push_back(ok("0x0000000000000100"));
    router.answer = readResults(results);
    const json doc = CapabilitiesBuilder::buildCapabilities(
        router.executor(), manifest({{"features", {{"registers", 1}}}, {"limits", {{"max", 2}}},
                                     {"register_counts", {{"synap", 3}, {"nerv", 1}, {"cms_drl", 1}, {"ref", 1}, {"motor", 0}}},
                                     {"register_maps", "stale"}}));
    // All registers are fetched in a single batch call.
    EXPECT_EQ(router.calls, 1);
    EXPECT_EQ(json::parse(router.lastParameters.at("commands")).size(), 6u);
    // The JSON library writes object keys in sorted order, so "id" comes before "type" in the
    // text.
    EXPECT_EQ(router.lastParameters.at("commands").substr(0, 24), R"([{"id":0,"type":"synap"})");
    EXPECT_EQ(doc.at("features"), (json{{"registers", 1}}));
    EXPECT_EQ(doc.at("limits"), (json{{"max", 2}}));
    // The counts only steer the read and are not passed on to the document.
    EXPECT_FALSE(doc.contains("register_counts"));
    EXPECT_EQ(doc.at("register_maps").at("synap").size(), 3u);
    EXPECT_EQ(doc.at("register_maps").at("motors"), json::array());
    EXPECT_FALSE(doc.at("register_maps").contains("bucket"));
    EXPECT_EQ(doc.at("register_meta"), CapabilitiesBuilder::buildRegisterMeta());

    // No getter: only the register part, all 34 registers by default.
    json all = json::array();
    for (int i = 0; i < 34; ++i) all.push_back(ok("0x0000000000000100"));
    router.answer = readResults(all);
    const json bare = CapabilitiesBuilder::buildCapabilities(router.executor(), std::nullopt);
    EXPECT_EQ(bare.size(), 2u);
}

// A document without the headset's registers is no answer: each way a read can fail is an
// error that says why, never a document of empty register maps.
TEST(CapabilitiesDocument, UnusableReadsFailTheDocument) {
    Result notConnected;
    notConnected.error = "Cannot read registers: device WebSocket is not connected";
    Result endedByDisconnect;
    endedByDisconnect.error =
        "Failed to read registers: Cannot execute command: the headset was disconnected while the command waited";
    Result gated;
    gated.error = "Device authentication required. Please sign in.";
    // The usable results sit under "batch_results" while "results" holds text that does not parse.
    // The document must still be built, so the unparsable entry may not end the search.
    Result otherKey = readResults(json::array({ok("0x0000000000000100")}), "batch_results");
    otherKey.data["results"] = "not json";
    // The zero counts matter: a type left out would fall back to its default and enlarge the batch
    // beyond the one register answered.
    const json oneSynap = {{"synap", 1}, {"nerv", 0}, {"cms_drl", 0}, {"ref", 0}, {"motor", 0}};
    const json twoSynap = {{"synap", 2}, {"nerv", 0}, {"cms_drl", 0}, {"ref", 0}, {"motor", 0}};
    const json failedSecond = json::array(
        {ok("0x0000000000000100"), {{"status", 1}, {"status_str", "error"}, {"error_message", "synap 1 is gone"}}});
    // The status says success but the value is a number instead of text, which the document build
    // counts as a register that could not be read.
    const json garbageSecond = json::array({ok("0x0000000000000100"), {{"status", 0}, {"value", 7}}});
    // The two disconnect cases expect the advice to connect first, while the authentication case
    // expects the executor's error unchanged. A partly failed read names the first failing
    // register: with two synap registers and one result, synap 1 is reported as having no result.
    const struct {
        const char* name;
        Result answer;
        json counts;
        int calls;
        std::string error;  // empty: the document is answered
    } cases[] = {
        {"not connected: at once, saying what to do", notConnected, oneSynap, 1,
         "Capabilities could not be read from the headset: Cannot read registers: device WebSocket is not "
         "connected; send \"system\" \"connect\" first"},
        {"ended by a disconnect or a stop: not read again", endedByDisconnect, oneSynap, 1,
         "Capabilities could not be read from the headset: Failed to read registers: Cannot execute command: the "
         "headset was disconnected while the command waited; send \"system\" \"connect\" first"},
        {"gated: no retry", gated, oneSynap, 1,
         "Capabilities could not be read from the headset: Device authentication required. Please sign in."},
        {"empty results", readResults(json::array()), oneSynap, 1,
         "Capabilities could not be read from the headset: the register read returned no results"},
        {"malformed result", readResults(json::array({"text"})), oneSynap, 1,
         "Capabilities could not be read from the headset: malformed register results ("},
        {"a failed register", readResults(failedSecond), twoSynap, 1,
         "Capabilities could not be read from the headset: 1 of 2 register(s) could not be read (synap 1: synap 1 "
         "is gone)"},
        {"a register without a word", readResults(garbageSecond), twoSynap, 1,
         "Capabilities could not be read from the headset: 1 of 2 register(s) could not be read (synap 1: "},
        {"too few results", readResults(json::array({ok("0x0000000000000100")})), twoSynap, 1,
         "Capabilities could not be read from the headset: 1 of 2 register(s) could not be read (synap 1: no "
         "result)"},
        {"another key holding results", otherKey, oneSynap, 1, ""},
    };
    for (const auto& c : cases) {
        FakeRouter router;
        router.answer = c.answer;
        const auto getter = manifest({{"features", {}}, {"register_counts", c.counts}});
        if (c.error.empty()) {
            const json doc = CapabilitiesBuilder::buildCapabilities(router.executor(), getter);
            EXPECT_EQ(doc.at("register_maps").at("synap").size(), 1u) << c.name;
            EXPECT_TRUE(doc.contains("register_meta")) << c.name;
        } else {
            // Only std::runtime_error is accepted. The JSON library's own exceptions do not derive
            // from it, so a raw parse error escaping the builder would fail the test.
            try {
                (void)CapabilitiesBuilder::buildCapabilities(router.executor(), getter);
                ADD_FAILURE() << c.name << ": answered";
            } catch (const std::runtime_error& e) {
                // rfind from position 0 tests for a prefix, so an expected text may stop where
                // details it does not pin down begin, as after "malformed register results (".
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
            }
        }
        // One call in every case: a failed read is not repeated.
        EXPECT_EQ(router.calls, c.calls) << c.name;
    }
}

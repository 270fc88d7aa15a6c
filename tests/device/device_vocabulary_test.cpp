/*
 * Exercises the path from the text of a device manifest to the words used in JSON frames. Register
 * maps and command types sit in the manifest as JSON text inside string metadata;
 * ManifestDataAccessor parses them, and KadrelOrvaneStrings takes its words from the accessor.
 * Those words are state of the whole process, so the tests that rename them load the default ones
 * again before they end. The ManifestSearch tests point an environment variable at a temporary
 * directory to control where ManifestManager looks, and the last test reads the bundled manifest
 * from the source tree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/device/capabilities_builder.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/device/manifest_manager.hpp"
#include "core/device/websocket_json_protocol.hpp"
#include "tests/support/log_capture.hpp"

namespace wek::device::stubs::kadrel {
namespace {

namespace fs = std::filesystem;
using internal::KadrelOrvaneStrings;
using internal::ManifestDataAccessor;

// Builds a manifest with a device type but no features. Each metadata value is raw text that the
// accessor has to parse as JSON, which lets a test pass in malformed text as easily as good text.
DeviceManifest manifestWithMetadata(std::unordered_map<std::string, std::string> metadata) {
    DeviceManifest m;
    m.deviceType = "kadrel-orvane";
    m.metadata = std::move(metadata);
    return m;
}

// Replaces the words for the whole process, not just for the calling test. The accessor is gone
// when this returns, so the loaded words must not refer back into it.
void loadWords(const DeviceManifest& m) {
    ManifestDataAccessor accessor(m);
    KadrelOrvaneStrings::loadFromManifest(accessor);
}

TEST(ManifestDataAccessorTest, RegisterMaps) {
    // Mixes good and bad shapes in one text. "skip" is a number instead of an object and yields no
    // map, the bare 7 in the field list is passed over, and "fields" given as a string leaves the
    // list of "nerv" empty without losing the map.
    const DeviceManifest m = manifestWithMetadata({{"register_maps", R"({
        "synap": {"count": 13, "fields": [{"name": "enabled", "start_bit": 8, "end_bit": 8, "access": "rw"},
                                          {"start_bit": 1}, 7]},
        "nerv": {"count": 2, "word_size_bits": 32, "fields": "none"},
        "motor": {"count": 15},
        "skip": 5})"}});
    ManifestDataAccessor a(m);
    ASSERT_EQ(a.getRegisterMaps().size(), 3u);
    const RegisterMap* synap = a.getRegisterMap("synap");
    ASSERT_NE(synap, nullptr);
    EXPECT_EQ(synap->count, 13);
    // No word size is given for "synap", so the default applies, while "nerv" brings its own 32.
    EXPECT_EQ(synap->word_size_bits, DEFAULT_REGISTER_WORD_SIZE_BITS);
    ASSERT_EQ(synap->fields.size(), 1u);  // the nameless field is dropped
    EXPECT_EQ(synap->fields[0].name, "enabled");
    EXPECT_EQ(synap->fields[0].start_bit, 8);
    EXPECT_EQ(synap->fields[0].access, "rw");
    EXPECT_EQ(a.getRegisterMap("nerv")->word_size_bits, 32);
    EXPECT_TRUE(a.getRegisterMap("nerv")->fields.empty());
    EXPECT_TRUE(a.getRegisterMap("motor")->fields.empty());
    EXPECT_EQ(a.getRegisterMap("skip"), nullptr);
}

TEST(ManifestDataAccessorTest, MalformedMetadataNeverThrows) {
    struct Case {
        const char* registerMaps;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"{not json", {}},
        {"[1,2]", {}},
        // Members go in key order; a type error stops at "b" and keeps "a".
        {R"({"a":{"count":1},"b":{"count":"many"},"c":{"count":3}})", {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registerMaps);
        // The command types are cut-off JSON in each case, which shows that a failure in one
        // metadata entry does not disturb what is read from the other.
        const DeviceManifest m = manifestWithMetadata({{"register_maps", c.registerMaps}, {"command_types", "{"}});
        ManifestDataAccessor a(m);
        std::vector<std::string> names;
        for (const auto& [name, map] : a.getRegisterMaps()) names.push_back(name);
        EXPECT_EQ(names, c.kept);
        EXPECT_TRUE(a.getTamrikCommandTypes().empty());
    }
}

// A number that is no whole number of its field's type would convert to garbage: the map or type
// holding it is refused with a line naming the field, and what was read before it stays.
TEST(ManifestDataAccessorTest, NumbersOutsideTheirFieldAreRefusedByName) {
    // Here "kept" lists the names that must survive, and "logged" is the message text after the
    // common prefix. The first row spells out the allowed range as well; the others stop after the
    // rejected value.
    struct Case {
        const char* key;
        const char* text;
        std::vector<std::string> kept;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"register_maps", R"({"a":{"count":1},"b":{"count":1e10},"c":{"count":3}})", {"a"},
         R"(register map "b": "count" is 10000000000.0, not a whole number from -2147483648 to 2147483647)"},
        {"register_maps", R"({"a":{"count":4294967297}})", {}, R"(register map "a": "count" is 4294967297)"},
        {"register_maps", R"({"a":{"count":-2147483649}})", {}, R"(register map "a": "count" is -2147483649)"},
        {"register_maps", R"({"a":{"count":2.5}})", {}, R"(register map "a": "count" is 2.5)"},
        {"register_maps", R"({"a":{"word_size_bits":1e300}})", {}, R"(register map "a": "word_size_bits" is 1e+300)"},
        {"register_maps", R"({"a":{"fields":[{"name":"en","start_bit":3e9}]}})", {},
         R"(register map "a" field "en": "start_bit" is 3000000000.0)"},
        {"register_maps", R"({"a":{"fields":[{"name":"en","end_bit":-1e12}]}})", {},
         R"(register map "a" field "en": "end_bit" is -1000000000000.0)"},
        {"command_types", R"({"r":{"uart_command_bits":[{"name":"id","bits":1e10}]}})", {},
         R"(command type "r" "uart_command_bits" field "id": "bits" is 10000000000.0)"},
        {"command_types", R"({"s":{"stream_element_format":[{"name":"ts","bits":99999999999}]}})", {},
         R"(command type "s" "stream_element_format" field "ts": "bits" is 99999999999)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        wek::test::LogCapture log;
        const DeviceManifest m = manifestWithMetadata({{c.key, c.text}});
        ManifestDataAccessor a(m);
        // Names from all three tables go into one list. A case fills just one metadata key, so the
        // tables of the other key stay empty and the list can be compared with "kept" directly.
        std::vector<std::string> names;
        for (const auto& [name, map] : a.getRegisterMaps()) names.push_back(name);
        for (const auto& [name, type] : a.getTamrikCommandTypes()) names.push_back(name);
        for (const auto& [name, type] : a.getCommunicationCommandTypes()) names.push_back(name);
        EXPECT_EQ(names, c.kept);
        EXPECT_TRUE(log.has("ERROR", std::string("Failed to parse ") + c.key + " from manifest metadata: " + c.logged))
            << (log.lines().empty() ? std::string("nothing logged") : std::string(log.lines().back()));
    }
    // Whole numbers in range, written as integers or as whole floats, read as before.
    const DeviceManifest m = manifestWithMetadata({{"register_maps", R"({"a":{"count":2147483647,"word_size_bits":32.0,
        "fields":[{"name":"lo","start_bit":-2147483648,"end_bit":0}]}})"}});
    // The limits of a 32-bit int are themselves accepted: 2147483647 as a count and -2147483648 as
    // a start bit, each one step inside a value refused above or close to it. The 32.0 passes
    // because it has no fractional part.
    ManifestDataAccessor a(m);
    ASSERT_NE(a.getRegisterMap("a"), nullptr);
    EXPECT_EQ(a.getRegisterMap("a")->count, 2147483647);
    EXPECT_EQ(a.getRegisterMap("a")->word_size_bits, 32);
    EXPECT_EQ(a.getRegisterMap("a")->fields.at(0).start_bit, -2147483648);
}

// Nesting far beyond what a manifest needs is refused before anything recurses over it.
TEST(ManifestDataAccessorTest, DeepNestingIsRefusedNotRecursedOver) {
    // Builds 200000 nested arrays, far over the limit of 512 levels that the log message names.
    // Recursing once per level over such a text could exhaust the stack.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    wek::test::LogCapture log;
    const DeviceManifest m = manifestWithMetadata(
        {{"register_maps", R"({"a":{"count":1},"z":)" + deep + "}"}, {"deep", deep}});
    ManifestDataAccessor a(m);
    // Even "a", which comes before the deep member, is missing. A nesting error refuses the whole
    // text, unlike a type error, which keeps the maps read before it.
    EXPECT_TRUE(a.getRegisterMaps().empty());
    EXPECT_TRUE(log.has("ERROR", "Failed to parse register_maps from manifest metadata: "));
    EXPECT_TRUE(log.has("ERROR", "JSON nesting deeper than 512 levels"));
    // Metadata that is refused as JSON is still handed back as its raw text.
    EXPECT_EQ(a.getMetadata("deep"), deep);
}

TEST(ManifestDataAccessorTest, CommandTypesSplitByUartKeys) {
    // The presence of a UART key decides the table: "reg" has "uart_error_bits" and becomes a
    // Tamrik type. The other objects become communication types, even "bare" with no keys at all,
    // and "junk" is no object and lands in neither table.
    const DeviceManifest m = manifestWithMetadata({{"command_types", R"({
        "reg": {"uart_error_bits": [{"name": "code", "bits": 16}, {"bits": 3}],
                "applies_to_features": ["registers", 4], "command_encoding": ["cmd_id"]},
        "bare": {},
        "stream": {"stream_element_format": [{"name": "ts", "bits": 64}], "exporter_format": "x"},
        "junk": 3})"}});
    ManifestDataAccessor a(m);
    ASSERT_EQ(a.getTamrikCommandTypes().size(), 1u);
    const TamrikCommandType* reg = a.getTamrikCommandType("reg");
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg->uart_error_bits.size(), 1u);
    EXPECT_EQ(reg->uart_error_bits[0].bits, 16);
    // The 4 in the list is not a string and is left out, while the string beside it stays.
    EXPECT_EQ(reg->applies_to_features, std::vector<std::string>{"registers"});
    EXPECT_EQ(a.getCommunicationCommandTypes().size(), 2u);
    ASSERT_NE(a.getCommunicationCommandType("bare"), nullptr);
    const CommunicationCommandType* stream = a.getCommunicationCommandType("stream");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->stream_element_format.size(), 1u);
    // The exporter format was given as a string where a list is expected, so it stays empty and
    // the type itself is kept.
    EXPECT_TRUE(stream->exporter_format.empty());
}

TEST(ManifestDataAccessorTest, ValidationAndMetadata) {
    DeviceManifest empty;
    // Problems are collected into one string instead of stopping at the first, and each ends with
    // "; ", including the last.
    EXPECT_EQ(ManifestDataAccessor(empty).getValidationErrors(),
              "Missing deviceType; Missing capabilities.features; ");
    DeviceManifest m = manifestWithMetadata({{"name", "\"Orvane\""}, {"n", "1.5"}, {"bad", "{"}});
    m.capabilities.features["system"] = {};
    ManifestDataAccessor a(m);
    EXPECT_TRUE(a.isValid());
    EXPECT_NE(a.getFeature("system"), nullptr);
    EXPECT_EQ(a.getFeature("nope"), nullptr);
    // A value that parses as a JSON string comes back without its quotes. Numbers and text that
    // does not parse come back as written, and only a missing key gives the fallback, which is
    // empty unless the caller passes one.
    EXPECT_EQ(a.getMetadata("name"), "Orvane");
    EXPECT_EQ(a.getMetadata("n"), "1.5");
    EXPECT_EQ(a.getMetadata("bad"), "{");
    EXPECT_EQ(a.getMetadata("absent"), "");
    EXPECT_EQ(a.getMetadata("absent", "dflt"), "dflt");
}

TEST(Vocabulary, DefaultWordsAndFallbacks) {
    // Loads the default words first, since an earlier test in the same process may have left
    // others behind.
    loadWords(manifestWithMetadata({}));
    using S = KadrelOrvaneStrings;
    EXPECT_EQ(S::commandTypeToString(CommandType::Tamrik), "tamrik");
    EXPECT_EQ(S::commandTypeToString(CommandType::Communication), "communication");
    EXPECT_EQ(S::registerTypeToString(RegisterType::CmsDrl), "cms_drl");
    // A code with no word gives an empty string instead of an exception.
    EXPECT_EQ(S::registerTypeToString(static_cast<RegisterType>(9)), "");
    EXPECT_EQ(S::statusToString(CommandStatus::PartialWrite), "partial_write");
    EXPECT_EQ(S::statusToString(static_cast<CommandStatus>(44)), "");
    EXPECT_EQ(S::streamProtocolToString(StreamProtocol::WebSocket), "websocket");
    EXPECT_EQ(S::streamTypeToString(StreamType::Logs), "logs");

    struct Case {
        const char* word;
        int op, status, reg, proto, stream, cmd;
    };
    // Each word goes through all six converters, and those that do not know it must give their
    // fallback: 1 for operation (Write) and status (Error), 0 for the rest. So "pending" is 4 as a
    // status but 1 as an operation. Matching is case-sensitive, and "READ" therefore falls back to
    // Write.
    const std::vector<Case> cases = {
        {"read", 0, 1, 0, 0, 0, 0},      {"write", 1, 1, 0, 0, 0, 0},  {"READ", 1, 1, 0, 0, 0, 0},
        {"pending", 1, 4, 0, 0, 0, 0},   {"bucket", 1, 1, 8, 0, 0, 0}, {"udp", 1, 1, 0, 1, 0, 0},
        {"imu", 1, 1, 0, 0, 2, 0},       {"communication", 1, 1, 0, 0, 0, 1},
        {"", 1, 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(static_cast<int>(S::stringToOperation(c.word)), c.op);
        EXPECT_EQ(static_cast<int>(S::stringToStatus(c.word)), c.status);
        EXPECT_EQ(static_cast<int>(S::stringToRegisterType(c.word)), c.reg);
        EXPECT_EQ(static_cast<int>(S::stringToStreamProtocol(c.word)), c.proto);
        EXPECT_EQ(static_cast<int>(S::stringToStreamType(c.word)), c.stream);
        EXPECT_EQ(static_cast<int>(S::stringToCommandType(c.word)), c.cmd);
    }
    // Forwarders of the protocol converters give the same words.
    EXPECT_EQ(registerTypeToString(RegisterType::Motor), "motor");
    EXPECT_EQ(stringToOperation("nope"), Operation::Write);
    EXPECT_EQ(stringToStatus("nope"), CommandStatus::Error);
}

TEST(Vocabulary, CommandWordsFromManifestPickTheSmallestName) {
    loadWords(manifestWithMetadata({{"command_types", R"({
        "zeta_reg": {"uart_command_bits": []}, "alpha_reg": {"uart_response_bits": []},
        "stream_b": {}, "stream_a": {"exporter_format": []}})"}}));
    using S = KadrelOrvaneStrings;
    // Two names compete for each command type and the smaller in string order wins: "alpha_reg"
    // before "zeta_reg", "stream_a" before "stream_b". The empty UART lists still count, because
    // the key alone marks a Tamrik type.
    EXPECT_EQ(S::commandTypeToString(CommandType::Tamrik), "alpha_reg");
    EXPECT_EQ(S::commandTypeToString(CommandType::Communication), "stream_a");
    EXPECT_EQ(S::stringToCommandType("stream_a"), CommandType::Communication);
    EXPECT_EQ(S::stringToCommandType("alpha_reg"), CommandType::Tamrik);
    EXPECT_EQ(S::stringToCommandType("communication"), CommandType::Tamrik);  // not a word any more

    // A held reference stays valid across reloads.
    const std::string& held = S::commandTypeToString(CommandType::Tamrik);
    // Reloading changes what new lookups return but must not free or overwrite the string that
    // "held" refers to.
    loadWords(manifestWithMetadata({}));
    EXPECT_EQ(held, "alpha_reg");
    EXPECT_EQ(S::commandTypeToString(CommandType::Tamrik), "tamrik");
}

TEST(Vocabulary, ReloadWhileDecodingKeepsEachFrameConsistent) {
    const DeviceManifest renamed = manifestWithMetadata({{"command_types", R"({"reg2": {"uart_error_bits": []}})"}});
    const DeviceManifest plain = manifestWithMetadata({});
    // Has to come before the readers start. Converting without loaded words throws, and an
    // exception that leaves a thread function ends the process.
    loadWords(plain);
    // Readers count failures here instead of asserting, and the main thread checks the total once
    // they have joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            DeviceCommandRequest req;
            req.batch_id = 3;
            req.command = TamrikCommand{1, Operation::Read, RegisterType::Motor, 2, std::nullopt};
            for (int i = 0; i < 2000; ++i) {
                const std::string frame = deviceRequestToWebSocketJson(req);
                // While reloads run, a frame may carry the word of either manifest, "tamrik" or
                // "reg2", but nothing else, such as an empty or half-replaced word.
                if (frame.find("\"command_type\":\"tamrik\"") == std::string::npos &&
                    frame.find("\"command_type\":\"reg2\"") == std::string::npos) {
                    ++bad;
                }
                // This response names no command type, so it must decode the same way whichever
                // manifest is loaded at that moment.
                const auto resp = webSocketJsonToDeviceResponse(R"({"batch_id":3,"cmd_id":1,"status":"success"})");
                if (!resp.result || resp.result->cmd_id != 1) ++bad;
            }
        });
    }
    // Even rounds load the default words and odd rounds the renamed ones. The last round is 499,
    // so "reg2" is in force when the loop ends and the plain manifest has to be loaded once more
    // below.
    for (int i = 0; i < 500; ++i) loadWords(i % 2 ? renamed : plain);
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    loadWords(plain);
}

// Gives each test its own empty directory as the manifest location and puts the environment back
// afterwards, so tests in the same process do not see each other's files.
class ManifestSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, because mkdtemp replaces the X characters in place with the
        // name it chose.
        char tmpl[] = "/tmp/devvocXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The old value is copied into a string, since the setenv call that follows may invalidate
        // the pointer from getenv.
        if (const char* old = std::getenv("WEK_DEVICE_MANIFEST_DIR")) saved_ = old;
        setenv("WEK_DEVICE_MANIFEST_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_) setenv("WEK_DEVICE_MANIFEST_DIR", saved_->c_str(), 1);
        else unsetenv("WEK_DEVICE_MANIFEST_DIR");
        fs::remove_all(dir_);
    }
    void put(const fs::path& rel, const std::string& text) {
        // An ofstream does not create missing directories, so the parents are made first. The
        // stream is a temporary, and its destructor closes the file before the search reads it.
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << text;
    }
    fs::path dir_;
    // Empty means the variable was not set, which differs from set to an empty text; TearDown then
    // removes it instead of setting it.
    std::optional<std::string> saved_;
};

TEST_F(ManifestSearch, FindsItsOwnTypeAmongOthers) {
    // Only one of the four files may match. The others have a different type, broken JSON that
    // must not end the search, or the right type under the wrong file name, and the match itself
    // lies two directories down.
    put("other/device-manifest.json", R"({"deviceType":"other-headset","libraryPath":"libother.so"})");
    put("broken/device-manifest.json", "{");
    put("deep/kadrel/device-manifest.json",
        R"({"deviceType":"kadrel-orvane","libraryPath":"builtin:kadrel-orvane","capabilities":{"features":{"system":{}}}})");
    put("kadrel/not-a-manifest.json", R"({"deviceType":"kadrel-orvane"})");

    internal::managers::ManifestManager manager("kadrel-orvane", "dev-1");
    EXPECT_EQ(manager.getManifestSearchPaths().front(), dir_.string());
    EXPECT_EQ(manager.getManifest(), nullptr);
    // A null argument makes the manager search, whereas a pointer supplies the manifest directly.
    const DeviceManifest found = manager.loadManifest(nullptr);
    EXPECT_EQ(found.libraryPath, "builtin:kadrel-orvane");
    EXPECT_EQ(manager.getManifest(), nullptr);  // a search result is not kept

    const DeviceCapabilities caps = manager.getCapabilities();  // searches and keeps
    EXPECT_EQ(caps.features.count("system"), 1u);
    ASSERT_NE(manager.getManifest(), nullptr);
    EXPECT_EQ(manager.getManifest()->deviceType, "kadrel-orvane");
}

TEST_F(ManifestSearch, GivenManifestWinsAndMissingOneFailsCapabilities) {
    internal::managers::ManifestManager lost("no-such-type", "dev-2");
    // A search without a match reports it through an empty device type and does not throw. The
    // exception comes only when capabilities are built from that empty manifest.
    EXPECT_TRUE(lost.loadManifestFromFile().deviceType.empty());
    try {
        lost.getCapabilities();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CapabilitiesBuilder::build: manifest.deviceType is empty");
    }

    DeviceManifest given;
    given.deviceType = "kadrel-orvane";
    given.capabilities.features["registers"].operations = {"read"};
    internal::managers::ManifestManager manager("kadrel-orvane", "dev-3");
    // The supplied manifest is used without needing a file; the temporary directory is empty in
    // this test. The capabilities then show its single feature.
    const DeviceManifest copy = manager.loadManifest(&given);
    EXPECT_EQ(copy.capabilities.features.at("registers").operations.front(), "read");
    EXPECT_EQ(manager.getCapabilities().features.size(), 1u);
    manager.setManifest(nullptr);
    EXPECT_EQ(manager.getManifest(), nullptr);
}

TEST(BundledManifestWords, BuiltinManifestKeepsDefaultWords) {
    const char* src = std::getenv("WEK_SOURCE_DIR");
    // The path below is built from this variable, so the test needs it set and ends here if it is
    // not.
    ASSERT_NE(src, nullptr);
    const DeviceManifest m =
        DeviceManifest::loadFromFile(std::string(src) + "/devices/kadrel-orvane/device-manifest.json");
    ManifestDataAccessor a(m);
    EXPECT_TRUE(a.isValid()) << a.getValidationErrors();
    // These counts and the bridge version mirror the bundled manifest, so a change to that file
    // has to be matched here.
    EXPECT_EQ(a.getRegisterMap("synap")->count, 13);
    EXPECT_EQ(a.getRegisterMap("motor")->count, 15);
    EXPECT_EQ(a.getRegisterMaps().size(), 9u);
    EXPECT_NE(a.getTamrikCommandType("tamrik"), nullptr);
    EXPECT_NE(a.getCommunicationCommandType("communication"), nullptr);
    EXPECT_EQ(a.getMetadata("bridgeVersion"), "0.1.0");
    const DeviceCapabilities caps = internal::CapabilitiesBuilder::build(m);
    EXPECT_EQ(caps.features.size(), m.capabilities.features.size());
    EXPECT_EQ(KadrelOrvaneStrings::commandTypeToString(CommandType::Tamrik), "tamrik");
    EXPECT_EQ(KadrelOrvaneStrings::commandTypeToString(CommandType::Communication), "communication");
}

}  // namespace
}  // namespace wek::device::stubs::kadrel

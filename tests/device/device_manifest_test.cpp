/*
 * Tests how DeviceManifest::loadFromFile turns a JSON file into manifest fields and how it fails.
 * The fixture gives a test its own temporary directory, write() puts JSON text there and returns
 * the path, and the test loads that path and checks the fields or the exception. Inputs that share
 * a check sit in tables, so a new rule is usually one more row. The last test reads the bundled
 * headset manifest instead and needs WEK_SOURCE_DIR to be set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/device_manifest.hpp"
#include "core/device/manifest_text.hpp"

#include <sys/stat.h>

namespace wek::device {
namespace {

namespace fs = std::filesystem;
using Ops = std::vector<std::string>;

class ManifestFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the template must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/devmanXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A second call with the same name truncates the earlier file, so a loop over a table can
    // reuse the default name. The temporary stream closes at the end of its statement, so the text
    // is in the file before the path is returned.
    std::string write(const std::string& text, const std::string& name = "device-manifest.json") {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(ManifestFiles, ReadsMembersAsTheFormatSays) {
    struct Case {
        const char* name;
        const char* json;
        std::function<void(const DeviceManifest&)> check;
    };
    // Wrongly typed parts are dropped without an error here, in contrast to string members such as
    // deviceType, which throw (see FailuresCarryTheirTexts). The operations object gives a fixed
    // order and not the file's: read gives a and b, write gives a again, subscribe gives c with
    // its 5 dropped, so the list is a, b, a, c.
    const std::vector<Case> cases = {
        {"empty object gets symbol defaults", "{}",
         [](const DeviceManifest& m) {
             EXPECT_TRUE(m.deviceType.empty());
             EXPECT_TRUE(m.libraryPath.empty());
             EXPECT_EQ(m.factorySymbol, "createDeviceStub");
             EXPECT_EQ(m.destroySymbol, "destroyDeviceStub");
             // An empty object parses, yet the two default symbols alone do not make the manifest
             // valid.
             EXPECT_FALSE(m.isValid());
         }},
        {"builtin without capabilities is valid",
         R"({"deviceType":"kadrel-orvane","libraryPath":"builtin:kadrel-orvane","factorySymbol":"mk"})",
         [](const DeviceManifest& m) {
             EXPECT_TRUE(m.isValid());
             EXPECT_TRUE(m.capabilities.features.empty());
             EXPECT_EQ(m.factorySymbol, "mk");
         }},
        {"operations object read, write, subscribe in order, duplicates kept",
         R"({"capabilities":{"features":{"f":{"operations":{"subscribe":["c",5],"write":["a"],"read":["a","b"]}}}}})",
         [](const DeviceManifest& m) { EXPECT_EQ(m.capabilities.features.at("f").operations, (Ops{"a", "b", "a", "c"})); }},
        {"operations array skips non-strings",
         R"({"capabilities":{"features":{"f":{"operations":["x",3,"y"]}}}})",
         [](const DeviceManifest& m) { EXPECT_EQ(m.capabilities.features.at("f").operations, (Ops{"x", "y"})); }},
        {"operations of another type ignored",
         R"({"capabilities":{"features":{"f":{"operations":"read"}}}})",
         [](const DeviceManifest& m) { EXPECT_TRUE(m.capabilities.features.at("f").operations.empty()); }},
        {"feature that is not an object is absent",
         R"({"capabilities":{"features":{"f":"nope","g":{}}}})",
         [](const DeviceManifest& m) {
             // The string f leaves no entry at all, while the empty object g still counts as a
             // feature.
             EXPECT_EQ(m.capabilities.features.count("f"), 0u);
             EXPECT_EQ(m.capabilities.features.count("g"), 1u);
         }},
        {"limits and feature metadata as text",
         R"({"capabilities":{"features":{"f":{"limits":{"n":5,"u":"Hz","a":[1,2],"b":true,"z":null},"metadata":{"o":{"k":"é"}}}}}})",
         [](const DeviceManifest& m) {
             const auto& f = m.capabilities.features.at("f");
             EXPECT_EQ(f.limits.at("n"), "5");
             EXPECT_EQ(f.limits.at("u"), "Hz");
             EXPECT_EQ(f.limits.at("a"), "[1,2]");
             EXPECT_EQ(f.limits.at("b"), "true");
             EXPECT_EQ(f.limits.at("z"), "null");
             EXPECT_EQ(f.metadata.at("o"), "{\"k\":\"é\"}");  // UTF-8 unescaped
         }},
        {"top-level metadata keeps string quotes",
         R"({"metadata":{"v":"0.2.0","x":1.5,"o":{"b":1,"a":[true]}}})",
         [](const DeviceManifest& m) {
             // Top-level metadata keeps the JSON text even of a string, unlike limits, where Hz is
             // stored bare. So 0.2.0 takes 5 characters plus 2 quotes, 7 in all, and whoever needs
             // the plain text must strip or parse the quotes.
             EXPECT_EQ(m.metadata.at("v"), "\"0.2.0\"");
             EXPECT_EQ(m.metadata.at("v").size(), 7u);
             EXPECT_EQ(m.metadata.at("x"), "1.5");
             EXPECT_EQ(m.metadata.at("o"), R"({"a":[true],"b":1})");  // compact, keys sorted
         }},
        {"defaultConfig keeps string members only",
         R"({"defaultConfig":{"host":"h","port":8080}})",
         [](const DeviceManifest& m) {
             // The number 8080 is dropped, not turned into text, so port has no entry.
             EXPECT_EQ(m.defaultConfig.size(), 1u);
             EXPECT_EQ(m.defaultConfig.at("host"), "h");
         }},
        {"string lists skip other items; wrong container type ignored",
         R"({"supportedModels":["A",1,"B"],"requiredFeatures":"system","supportedFeatures":["s",{"x":1}]})",
         [](const DeviceManifest& m) {
             EXPECT_EQ(m.supportedModels, (Ops{"A", "B"}));
             EXPECT_TRUE(m.requiredFeatures.empty());
             EXPECT_EQ(m.supportedFeatures, (Ops{"s"}));
         }},
        {"wrongly typed containers are skipped silently",
         R"({"capabilities":{"features":[1]},"metadata":[1],"defaultConfig":"x"})",
         [](const DeviceManifest& m) {
             EXPECT_TRUE(m.capabilities.features.empty());
             EXPECT_TRUE(m.metadata.empty());
             EXPECT_TRUE(m.defaultConfig.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(DeviceManifest::loadFromFile(write(c.json)));
    }
}

TEST_F(ManifestFiles, FailuresCarryTheirTexts) {
    struct Case {
        const char* json;
        bool typeError;         // the JSON library's type error, unwrapped
        const char* prefix;     // otherwise a runtime_error starting with this
    };
    // Text that is not valid JSON is wrapped with a prefix. Valid JSON with a wrong type for a
    // string member, or with a top level that is not an object, lets the library's type_error
    // through. The vector is not const because two generated rows are appended below.
    std::vector<Case> cases = {
        {"", false, "Failed to parse manifest JSON: "},
        {"{\"deviceType\":", false, "Failed to parse manifest JSON: "},
        {"{} // comment", false, "Failed to parse manifest JSON: "},
        {R"({"deviceType":5})", true, nullptr},
        {R"({"libraryPath":["x"]})", true, nullptr},
        {R"({"destroySymbol":null})", true, nullptr},
        {"[]", true, nullptr},
        {"\"text\"", true, nullptr},
    };
    // Nesting that would overflow the stack when the metadata is written out again, and a number
    // beyond a double, are parse failures like any other.
    const std::string deep = R"({"deviceType":"t","metadata":{"k":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}}";
    const std::string huge = R"({"deviceType":"t","metadata":{"k":1e400}})";
    // Case holds plain pointers, so deep and huge must outlive the loop and stay unchanged once
    // their c_str() is stored.
    cases.push_back({deep.c_str(), false, "Failed to parse manifest JSON: "});
    cases.push_back({huge.c_str(), false, "Failed to parse manifest JSON: "});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json).substr(0, 80));
        const std::string path = write(c.json);
        if (c.typeError) {
            EXPECT_THROW(DeviceManifest::loadFromFile(path), nlohmann::json::type_error);
        } else {
            // The library's exceptions derive from std::exception and not from std::runtime_error,
            // so the first handler tells an unwrapped parse error from a wrapped one.
            try {
                DeviceManifest::loadFromFile(path);
                ADD_FAILURE() << "no exception";
            } catch (const nlohmann::json::exception&) {
                ADD_FAILURE() << "parse error must be wrapped";
            } catch (const std::runtime_error& e) {
                // rfind with start 0 can match only at the front, so this is a prefix test; the
                // rest of the message is left open.
                EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
            }
        }
    }
    const std::string missing = (dir_ / "nope.json").string();
    try {
        DeviceManifest::loadFromFile(missing);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open manifest file: " + missing);
    }
}

// What is no regular file is refused at once (a FIFO would wait for a writer for ever), and a
// file past the bound is refused without being read whole.
TEST_F(ManifestFiles, OnlyRegularFilesWithinTheBoundAreRead) {
    const fs::path fifo = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir_ / "folder.json";
    fs::create_directory(folder);
    const std::string big = write(std::string(kMaxManifestBytes + 1, ' '), "big.json");
    // Two braces plus kMaxManifestBytes - 2 spaces make exactly the limit, which is still
    // accepted. Trailing spaces are valid JSON, so the file parses as an empty object and yields
    // the default symbol checked at the end.
    const std::string atBound = write("{}" + std::string(kMaxManifestBytes - 2, ' '), "at-bound.json");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fifo.string(), "Cannot open manifest file: " + fifo.string() + " (not a regular file)"},
        {folder.string(), "Cannot open manifest file: " + folder.string() + " (not a regular file)"},
        {big, "Manifest file too large: " + big + " (more than " + std::to_string(kMaxManifestBytes) + " bytes)"},
    };
    for (const auto& [path, message] : cases) {
        try {
            DeviceManifest::loadFromFile(path);
            ADD_FAILURE() << "read " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(DeviceManifest::loadFromFile(atBound).factorySymbol, "createDeviceStub");
}

TEST_F(ManifestFiles, CopiesAreIndependent) {
    DeviceManifest a = DeviceManifest::loadFromFile(write(R"({"deviceType":"t","metadata":{"k":1}})"));
    DeviceManifest b = a;
    // The number 1 was stored as text; changing it in the copy must not reach a.
    b.metadata["k"] = "2";
    EXPECT_EQ(a.metadata.at("k"), "1");
    DeviceManifest moved = std::move(b);
    EXPECT_EQ(moved.deviceType, "t");
}

TEST(BundledManifest, BuiltinHeadsetManifestReads) {
    const char* src = std::getenv("WEK_SOURCE_DIR");
    // A std::string must not be built from a null pointer, so the test stops here when the
    // variable is unset. loadHeadsetVocabulary falls back to the working directory instead.
    ASSERT_NE(src, nullptr);
    const DeviceManifest m =
        DeviceManifest::loadFromFile(std::string(src) + "/devices/kadrel-orvane/device-manifest.json");
    EXPECT_TRUE(m.isValid());
    EXPECT_EQ(m.deviceType, "kadrel-orvane");
    EXPECT_EQ(m.libraryPath, "builtin:kadrel-orvane");
    // These features must be present, but others may be too, so the loop does not look at the size
    // of the map.
    for (const char* f : {"system", "registers", "motors", "eeg", "impedance", "firmware", "auth"}) {
        EXPECT_EQ(m.capabilities.features.count(f), 1u) << f;
    }
    EXPECT_EQ(m.capabilities.features.at("registers").operations, (Ops{"read", "write"}));
    EXPECT_EQ(m.metadata.count("register_maps"), 1u);
    EXPECT_EQ(m.metadata.count("command_types"), 1u);
    EXPECT_EQ(m.metadata.at("bridgeVersion"), "\"0.1.0\"");
}

}  // namespace
}  // namespace wek::device

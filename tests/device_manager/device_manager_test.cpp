/*
 * Checks how manifests are found on disk and how the shared libraries they name are loaded and
 * unloaded. The tests that need manifests write them into a temporary folder, hand that path to a
 * DeviceManager, then look at what it lists, loads or refuses. The final test drives the
 * DynamicLibraryLoader directly to pin its error text and its move behaviour. The stub libraries
 * must be built beforehand, because they are opened from the build folder at run time.
 */
#include "core/device/device_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using wek::device::DeviceConfiguration;
using wek::device::DeviceManager;

namespace {

// Without WEK_BUILD_DIR the path is relative to the working directory: "wek_echo_stub" becomes
// build/tests/lib/libwek_echo_stub.so.
std::string libPath(const std::string& name) {
    const char* build = std::getenv("WEK_BUILD_DIR");
    return std::string(build ? build : "build") + "/tests/lib/lib" + name + ".so";
}

// A temporary manifest folder, removed at the end of the test.
class ManifestDir {
public:
    ManifestDir() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/wekdmXXXXXX";
        root = ::mkdtemp(tmpl);
    }
    ~ManifestDir() { fs::remove_all(root); }
    // The text in extra is pasted unescaped before the closing brace, so it must begin with its
    // own comma, as in ,"factorySymbol":"makeEcho". The sub argument may be nested ("b/nested")
    // and also serves as the manifest's name.
    void add(const std::string& sub, const std::string& type, const std::string& library,
             const std::string& extra = "") {
        fs::create_directories(root / sub);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a manager reads it.
        std::ofstream(root / sub / "device-manifest.json")
            << R"({"deviceType":")" << type << R"(","name":")" << sub << R"(","libraryPath":")" << library << '"'
            << extra << "}";
    }
    fs::path root;
};

}  // namespace

TEST(DeviceManager, DiscoversOneIdButListsEveryManifest) {
    ManifestDir dir;
    dir.add("a", "alpha", libPath("wek_echo_stub"));
    dir.add("b/nested", "beta", libPath("wek_echo_stub"));
    std::ofstream(dir.root / "b" / "other.json") << "{}";
    DeviceManager manager(dir.root.string());
    // Two manifests exist but one id comes back. The list of manifests holds both, and
    // b/other.json counts in neither.
    EXPECT_EQ(manager.discoverStubs().size(), 1u);
    EXPECT_EQ(manager.getDiscoveredManifests().size(), 2u);
    EXPECT_EQ(manager.findManifestFile("beta"), (dir.root / "b/nested/device-manifest.json").string());
    EXPECT_EQ(manager.findManifestFile("gamma"), "");
}

TEST(DeviceManager, MissingOrEmptyFolderDiscoversNothing) {
    DeviceManager missing("/nonexistent/wek/devices");
    EXPECT_TRUE(missing.discoverStubs().empty());
    // A folder that does not exist makes loading return false instead of throwing.
    EXPECT_FALSE(missing.loadStub("alpha", DeviceConfiguration{}));
    ManifestDir dir;
    DeviceManager empty(dir.root.string());
    EXPECT_TRUE(empty.getDiscoveredManifests().empty());
}

TEST(DeviceManager, FilePathMeansItsFolder) {
    ManifestDir dir;
    dir.add("a", "alpha", libPath("wek_echo_stub"));
    DeviceManager manager((dir.root / "a" / "device-manifest.json").string());
    EXPECT_EQ(manager.getDiscoveredManifests().size(), 1u);
}

TEST(DeviceManager, LoadsLibraryWithDefaultAndCustomSymbolsAndWiresTheLogger) {
    ManifestDir dir;
    dir.add("a", "alpha", libPath("wek_echo_stub"));
    dir.add("c", "custom", libPath("wek_echo_stub_custom"), R"(,"factorySymbol":"makeEcho","destroySymbol":"dropEcho")");
    {
        DeviceManager manager(dir.root.string());
        std::vector<std::string> levels, sources;
        std::unordered_map<std::string, std::string> lastFields;
        manager.setLogCallback([&](const std::string& level, const std::string& source, const std::string&,
                                   const std::unordered_map<std::string, std::string>& fields) {
            levels.push_back(level);
            sources.push_back(source);
            lastFields = fields;
        });
        // The manifest only declares the type "alpha"; the part after @ names a unit. The full id
        // is kept, and it reappears in the log source below.
        ASSERT_TRUE(manager.loadStub("alpha@unit7", DeviceConfiguration{}));
        EXPECT_EQ(manager.getLoadedStubId(), "alpha@unit7");
        ASSERT_NE(manager.getStub(), nullptr);
        manager.getStub()->initialize();
        // Exactly one entry after load and initialize shows that the callback set before loading
        // reaches the library's own logger.
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_EQ(levels[0], "INFO");
        EXPECT_EQ(sources[0], "device:alpha@unit7");
        EXPECT_EQ(lastFields.size(), 2u);

        EXPECT_TRUE(manager.loadStub("alpha@unit7", DeviceConfiguration{}));   // same id: kept
        EXPECT_FALSE(manager.loadStub("custom", DeviceConfiguration{}));       // another: refused
        EXPECT_EQ(manager.getLoadedStubId(), "alpha@unit7");
        manager.unloadStub();
        EXPECT_FALSE(manager.isStubLoaded());
        manager.unloadStub();  // nothing loaded: no effect
        // This works only after unloadStub, since a different id is refused while one is loaded.
        // The manifest's makeEcho and dropEcho replace the default symbol names.
        ASSERT_TRUE(manager.loadStub("custom", DeviceConfiguration{}));
        EXPECT_TRUE(manager.getStub()->executeOperation("f", "o", {}, "t", "c").success);
    }
}

struct BadLoad {
    std::string library;
    std::string extra;
};

TEST(DeviceManager, BrokenLibrariesLeaveNothingLoaded) {
    // The rows break at different points: a file that does not exist, a library without the
    // default destroy symbol, a factory name the library does not export, an unknown builtin. All
    // must end in the same empty state.
    const BadLoad cases[] = {
        {"/nonexistent/libnothing.so", ""},
        {libPath("wek_echo_stub_nodestroy"), ""},
        {libPath("wek_echo_stub_null"), ""},
        {libPath("wek_echo_stub"), R"(,"factorySymbol":"noSuchFactory")"},
        {"builtin:other-headset", ""},
    };
    for (const auto& c : cases) {
        ManifestDir dir;
        dir.add("a", "alpha", c.library, c.extra);
        DeviceManager manager(dir.root.string());
        EXPECT_FALSE(manager.loadStub("alpha", DeviceConfiguration{})) << c.library;
        EXPECT_FALSE(manager.isStubLoaded());
        EXPECT_EQ(manager.getStub(), nullptr);
    }
}

TEST(DynamicLibraryLoader, ReportsMissingDestroySymbol) {
    wek::device::DynamicLibraryLoader loader;
    try {
        loader.loadLibrary(libPath("wek_echo_stub_nodestroy"), "createDeviceStub", "destroyDeviceStub");
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix, because the rest of the message depends on the
        // platform.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to find destroy symbol 'destroyDeviceStub': ", 0), 0u);
    }
    // A failed load must leave the loader empty, as the same object is used again for the next
    // load.
    EXPECT_FALSE(loader.isLoaded());
    EXPECT_FALSE(loader.getLastError().empty());

    auto [stub, destroy] = loader.loadLibrary(libPath("wek_echo_stub"), "createDeviceStub", "destroyDeviceStub");
    EXPECT_THROW(loader.loadLibrary(libPath("wek_echo_stub"), "createDeviceStub", "destroyDeviceStub"),
                 std::runtime_error);
    // The stub's code lives in the library, so it has to be destroyed while the library is still
    // loaded.
    destroy(stub);
    // Moving hands over the library, so that just one of the two loaders still reports it as
    // loaded.
    wek::device::DynamicLibraryLoader moved(std::move(loader));
    EXPECT_TRUE(moved.isLoaded());
    EXPECT_FALSE(loader.isLoaded());
}

// Plug-ins loaded into one process keep to their own code and data, even when they share
// every symbol name and are opened with RTLD_GLOBAL.
#include "tests/nodes/plugin_loader.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using nlohmann::json;

int emittedBy(const LoadedPlugin& lib) {
    int value = -1;
    Node* node = lib.create(json::object(), [&](const Packet& p, std::optional<std::string>) {
        value = std::get<int32_t>(p);
    }, nullptr);
    node->onData(Packet(0));
    lib.destroy(node);
    return value;
}

TEST(PluginIsolationTest, SameNamedClassesBindToTheirOwnLibrary) {
    LoadedPlugin a("nodes_clash_a", RTLD_NOW | RTLD_GLOBAL);
    LoadedPlugin b("nodes_clash_b", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_TRUE(a.create && b.create);
    // Both export the same C++ names, so a global lookup finds one of them; each library's
    // own calls must still reach its own definition.
    ASSERT_NE(dlsym(RTLD_DEFAULT, "_ZN10ClashProbe5valueEv"), nullptr);
    EXPECT_NE(a.create, b.create);
    EXPECT_EQ(emittedBy(a), 11);
    EXPECT_EQ(emittedBy(b), 22);
}

TEST(PluginIsolationTest, ExportedFlagsAreSeparatePerPlugin) {
    LoadedPlugin a("nodes_clash_a", RTLD_NOW | RTLD_GLOBAL);
    LoadedPlugin b("nodes_clash_b", RTLD_NOW | RTLD_GLOBAL);
    auto* quitA = a.symbol<std::atomic<bool>>("quit");
    auto* quitB = b.symbol<std::atomic<bool>>("quit");
    auto* handlerB = reinterpret_cast<void (*)(int)>(dlsym(b.handle, "signal_handler"));
    ASSERT_TRUE(quitA && quitB && handlerB);
    EXPECT_NE(quitA, quitB);
    handlerB(15);
    EXPECT_TRUE(quitB->load());
    EXPECT_FALSE(quitA->load());
    quitB->store(false);
}

TEST(PluginIsolationTest, RoutingNodesShareNoNodeCode) {
    // Each embeds the Node base. Were its vtable or type info exported, RTLD_GLOBAL would bind
    // every later plug-in's Node to the first one's copy; only the plug-in interface may show.
    for (const char* name : {"streamfork", "repeater", "streammerge", "waveformsource"}) {
        LoadedPlugin lib(name, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(dlsym(lib.handle, "create"), nullptr) << name;
        for (const char* symbol : {"_ZTV4Node", "_ZTI4Node", "_ZTS4Node"}) {
            EXPECT_EQ(dlsym(lib.handle, symbol), nullptr) << name << " exports " << symbol;
        }
    }
}

}  // namespace

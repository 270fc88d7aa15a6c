// A node plug-in of this build loaded for a benchmark: $WEK_BUILD_DIR/lib/lib<name>.so, else the
// lib folder of the build folder that holds the benchmark (<build>/bench/bin/<program>).
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/nodes/plugin_api.hpp"

namespace wek::bench {

inline std::string pluginPath(const std::string& name) {
    const std::string file = "lib" + name + ".so";
    if (const char* dir = std::getenv("WEK_BUILD_DIR")) return std::string(dir) + "/lib/" + file;
    const auto build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
    return (build / "lib" / file).string();
}

struct PluginLibrary {
    explicit PluginLibrary(const std::string& name) : path(pluginPath(name)) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            create = reinterpret_cast<NodeCreateFunction>(dlsym(handle, kNodeCreateSymbol));
            destroy = reinterpret_cast<NodeDestroyFunction>(dlsym(handle, kNodeDestroySymbol));
        }
    }
    ~PluginLibrary() {
        if (handle) dlclose(handle);
    }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    std::string path;
    void* handle = nullptr;
    NodeCreateFunction create = nullptr;
    NodeDestroyFunction destroy = nullptr;
};

}  // namespace wek::bench

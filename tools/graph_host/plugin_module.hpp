#pragma once

#include "core/services/pipeline_validation.hpp"

#include "core/nodes/plugin_api.hpp"

#include <memory>
#include <string>

namespace wek::graph {

// One loaded node plug-in: the library handle and its create/destroy functions.
// Closing the library is left to the last owner, after every node it made is destroyed.
class PluginModule {
public:
    // Loads the library (RTLD_NOW | RTLD_LOCAL) and resolves create and destroy; throws
    // std::runtime_error with the loader's text when either step fails.
    static std::shared_ptr<PluginModule> open(const std::string& path);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    const std::string& path() const { return path_; }
    // File name without "lib" and extension: "/x/librepeater.so" -> "repeater".
    const std::string& name() const { return name_; }
    NodeCreateFunction createFunction() const { return create_; }
    NodeDestroyFunction destroyFunction() const { return destroy_; }
    // Keeps the library mapped at exit (a node that could not be destroyed may still run in it).
    void leakHandle() { handle_ = nullptr; }

private:
    PluginModule() = default;
    std::string path_;
    std::string name_;
    void* handle_ = nullptr;
    NodeCreateFunction create_ = nullptr;
    NodeDestroyFunction destroy_ = nullptr;
};

using wek::services::executor::pluginNameFromPath;

}  // namespace wek::graph

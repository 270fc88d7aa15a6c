#include "tools/graph_host/plugin_module.hpp"

#include "core/services/module_file.hpp"

#include <dlfcn.h>


#include <filesystem>
#include <optional>
#include <stdexcept>

namespace wek::graph {

namespace {

std::string loaderError() {
    const char* text = dlerror();
    return text ? text : "unknown loader error";
}

// The loader would block for ever opening a FIFO, or read a device: only a regular file is
// loaded ("validate" applies the same check).
void requireRegularFile(const std::string& path) {
    if (std::optional<std::string> problem = wek::services::executor::moduleFileProblem(path)) {
        throw std::runtime_error(*problem);
    }
}

}  // namespace

std::shared_ptr<PluginModule> PluginModule::open(const std::string& path) {
    std::shared_ptr<PluginModule> module(new PluginModule());
    module->path_ = path;
    module->name_ = pluginNameFromPath(path);
    // A bare name is searched by the loader in the library paths, as ever.
    if (path.find('/') != std::string::npos) requireRegularFile(path);
    dlerror();
    module->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->handle_) throw std::runtime_error(loaderError());
    dlerror();
    module->create_ = reinterpret_cast<NodeCreateFunction>(dlsym(module->handle_, kNodeCreateSymbol));
    if (!module->create_) throw std::runtime_error("no 'create' function: " + loaderError());
    dlerror();
    module->destroy_ = reinterpret_cast<NodeDestroyFunction>(dlsym(module->handle_, kNodeDestroySymbol));
    if (!module->destroy_) throw std::runtime_error("no 'destroy' function: " + loaderError());
    return module;
}

PluginModule::~PluginModule() {
    if (handle_) dlclose(handle_);
}

}  // namespace wek::graph

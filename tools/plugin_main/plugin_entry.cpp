/*
 * Opens a plug-in library and returns its main, accepting the symbol only if the object that
 * contains it has the same handle as the library.
 */
#include "tools/plugin_main/plugin_entry.hpp"

#include <dlfcn.h>

namespace wek::tools {

PluginMainFunction loadPluginMain(const std::string& path, std::string& error) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        error = text ? text : "cannot load " + path;
        return nullptr;
    }
    dlerror();
    // The search also covers the library's dependencies, so a hit may belong to one of them; the
    // handle comparison below rejects that case.
    void* symbol = dlsym(handle, "main");
    Dl_info where{};
    void* own = nullptr;
    if (symbol != nullptr && dladdr(symbol, &where) != 0) {
        // The library's own handle, without loading anything new.
        own = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    }
    if (symbol == nullptr || own != handle) {
        if (own != nullptr) dlclose(own);
        error = "no 'main' function in " + path;
        dlclose(handle);
        return nullptr;
    }
    dlclose(own);  // drops the reference RTLD_NOLOAD added
    return reinterpret_cast<PluginMainFunction>(symbol);
}

}  // namespace wek::tools

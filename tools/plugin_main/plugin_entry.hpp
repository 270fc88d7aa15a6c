#pragma once

#include <string>

namespace wek::tools {

// The program entry point a plug-in exports under the C name "main".
using PluginMainFunction = int (*)(int argc, char** argv);

// Loads the plug-in (RTLD_NOW | RTLD_LOCAL) and finds its own "main": a symbol that resolves to
// another object (the launcher's main, a dependency's) does not count. Returns null with the
// reason in error when either step fails; the library stays loaded for the process's lifetime.
PluginMainFunction loadPluginMain(const std::string& path, std::string& error);

}  // namespace wek::tools

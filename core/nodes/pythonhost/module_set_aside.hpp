#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

namespace wek::python {

// <root>/lib/pythonX.Y/site-packages, X.Y of the headers built against.
std::string sitePackagesPath(const std::string& venvRoot);

// Runs `path` as a module named `moduleName` through importlib.util; the GIL is held.
nanobind::object loadModuleFromFile(const std::string& path, const std::string& moduleName);

// Notes a virtual environment's site-packages folder as one a node uses (any thread).
void rememberEnvironment(const std::string& sitePackages);

// What runs with the loaded module while the modules are still set aside: the rest of a node's
// creation (its class's instantiation), so imports made there resolve like the module body's.
using WithModule = std::function<void(const nanobind::object& module)>;

// Runs `path` as a module named `moduleName` (loadModuleFromFile), then `withModule` on it, so
// that the imports of both resolve in its own environment (`venvRoot`, "" for the system's):
// modules loaded from another node's environment, and modules of names the own environment
// provides but loaded from elsewhere, leave sys.modules meanwhile (other environments'
// site-packages folders leave sys.path) and are put back afterwards; the script keeps the
// module objects it got.
// Throws ImportError naming the module, its path and the environment when a module of a name
// the own environment provides cannot be set aside (an extension module, or the standard
// library's). The caller holds python_global_mutex and the GIL.
nanobind::object loadSettingModulesAside(const std::string& path, const std::string& moduleName,
                                         const std::string& venvRoot, const WithModule& withModule);

}  // namespace wek::python

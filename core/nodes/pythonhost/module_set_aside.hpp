#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace wek::python {

// Notes a virtual environment's site-packages folder as one a node uses (any thread).
void rememberEnvironment(const std::string& sitePackages);

// Runs `path` as a module named `moduleName` (loadModuleFromFile) so that its imports resolve
// in its own environment (`venvRoot`, "" for the system's): modules loaded from another
// node's environment, and modules of names the own environment provides but loaded from
// elsewhere, leave sys.modules while it loads (other environments' site-packages folders
// leave sys.path) and are put back afterwards; the script keeps the module objects it got.
// Throws ImportError naming the module, its path and the environment when a module of a name
// the own environment provides cannot be set aside (an extension module, or the standard
// library's). The caller holds python_global_mutex and the GIL.
nanobind::object loadSettingModulesAside(const std::string& path, const std::string& moduleName,
                                         const std::string& venvRoot);

}  // namespace wek::python

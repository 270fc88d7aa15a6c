/*
 * Loads a node's script in a process whose single interpreter is shared by nodes with different
 * virtual environments. Site-packages folders are registered as they come into use, and each load
 * hides the modules and path entries of the others, runs the script and its follow-up, then
 * restores them. The selection and the restoring are done by embedded Python code, run once and
 * kept. The registry has its own mutex, while the helper's namespace and the interpreter's module
 * table rely on the locks the caller holds.
 */
#include "core/nodes/pythonhost/module_set_aside.hpp"

#include <nanobind/eval.h>
#include <nanobind/stl/string.h>

#include <mutex>
#include <set>

namespace nb = nanobind;

namespace wek::python {
namespace {

// Decides which loaded modules a script's load must not see, and takes them out and back.
constexpr const char* kHelperSource = R"PY(
import importlib.machinery as _machinery
import os as _os
import sys as _sys



def _stdlib_dir():
    f = getattr(_os, "__file__", None)
    if isinstance(f, str):
        return _os.path.dirname(_os.path.abspath(f))
    d = getattr(_sys, "_stdlib_dir", None)
    return _os.path.abspath(d) if isinstance(d, str) else None


_STDLIB = _stdlib_dir()


def _inside(path, folder):
    folder = _os.path.abspath(folder)
    return path == folder or path.startswith(folder.rstrip(_os.sep) + _os.sep)


def _origin(module):
    f = getattr(module, "__file__", None)
    if isinstance(f, str):
        return _os.path.abspath(f)
    try:
        for entry in getattr(module, "__path__", None) or ():
            return _os.path.abspath(entry)
    except Exception:
        pass
    return None


def _extension(module):
    if isinstance(getattr(module, "__loader__", None), _machinery.ExtensionFileLoader):
        return True
    f = getattr(module, "__file__", None)
    return isinstance(f, str) and f.endswith(tuple(_machinery.EXTENSION_SUFFIXES))


def _standard(name, module, origin):
    if name in _sys.builtin_module_names:
        return True
    spec = getattr(module, "__spec__", None)
    if getattr(spec, "origin", None) in ("built-in", "frozen"):
        return True
    if origin is None or _STDLIB is None or not _inside(origin, _STDLIB):
        return False
    rest = _os.path.relpath(origin, _STDLIB).split(_os.sep)[0]
    return rest not in ("site-packages", "dist-packages")


def _provided(site):
    names = set()
    try:
        entries = _os.listdir(site)
    except OSError:
        return names
    suffixes = _machinery.all_suffixes()
    for entry in entries:
        if _os.path.isdir(_os.path.join(site, entry)):
            name = entry
        else:
            name = next((entry[:-len(s)] for s in suffixes if entry.endswith(s)), "")
        if name.isidentifier() and name != "__pycache__":
            names.add(name)
    return names


def set_aside(own_site, own_root, other_sites):
    """-> (modules set aside, sys.path entries taken out as (index, entry))."""
    own = _provided(own_site) if own_site else set()
    groups = {}
    for name, module in list(_sys.modules.items()):
        if module is None:
            continue
        origin = _origin(module)
        top = name.partition(".")[0]
        foreign = origin is not None and any(_inside(origin, s) for s in other_sites)
        clash = top in own and not (origin is not None and _inside(origin, own_site))
        if foreign or clash:
            groups.setdefault(top, []).append((name, module, origin))
    names = []
    for top, members in sorted(groups.items()):
        fixed = [(n, o, "an extension module") for n, m, o in members if _extension(m)]
        fixed += [(n, o, "the standard library's") for n, m, o in members if _standard(n, m, o)]
        if fixed:
            if top in own:
                name, origin, why = fixed[0]
                raise ImportError("Module '%s' loaded from %s cannot be set aside for the environment %s (%s)"
                                  % (name, origin or "(built-in)", own_root, why))
            continue  # the node's environment lacks it: nothing of its own is hidden
        names += [name for name, _, _ in members]
    # Only once nothing can fail any more: sys.modules is never left short.
    aside = {name: _sys.modules.pop(name) for name in names}
    taken = []
    for index in range(len(_sys.path) - 1, -1, -1):
        entry = _sys.path[index]
        if isinstance(entry, str) and any(_os.path.abspath(entry) == _os.path.abspath(s) for s in other_sites):
            taken.append((index, _sys.path.pop(index)))
    taken.reverse()
    return aside, taken


def put_back(aside, taken):
    tops = {name.partition(".")[0] for name in aside}
    for name in [n for n in _sys.modules if n.partition(".")[0] in tops and n not in aside]:
        del _sys.modules[name]
    _sys.modules.update(aside)
    for index, entry in taken:
        _sys.path.insert(index, entry)
)PY";

// A local static is built on first use, so registration works even during the start-up of other
// static objects.
std::mutex& environmentsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read and changed only under environmentsMutex; being a set, it keeps a folder used by several
// nodes once.
std::set<std::string>& environments() {
    static std::set<std::string> sites;
    return sites;
}

// The helper's namespace, made once per process and kept for the interpreter's life.
nb::dict helper() {
    // A raw pointer that is never released: a static nb::dict would drop its reference at process
    // exit, when the interpreter may be gone. Calls are serialised by the caller's locks.
    static PyObject* ns = nullptr;
    if (!ns) {
        nb::dict made;
        nb::exec(nb::str(kHelperSource), made);
        // Stored only after the source ran without an error, so a failed first call leaves the
        // pointer null and the next one tries again.
        ns = made.release().ptr();
    }
    // borrow adds a reference for the caller, and the one kept in ns stays.
    return nb::borrow<nb::dict>(ns);
}

}  // namespace

// The folder is kept as spelled and later compared as text with sitePackagesPath's result, so pass
// it in that form.
void rememberEnvironment(const std::string& sitePackages) {
    std::lock_guard<std::mutex> lock(environmentsMutex());
    environments().insert(sitePackages);
}

nb::object loadSettingModulesAside(const std::string& path, const std::string& moduleName,
                                   const std::string& venvRoot, const WithModule& withModule) {
    // With no venvRoot the own site is empty, so no name counts as provided by it, and only
    // modules from registered environments are candidates for removal.
    const std::string ownSite = venvRoot.empty() ? std::string() : sitePackagesPath(venvRoot);
    nb::list others;
    {
        // Held only while the folders are copied; the imports below can run long and may reach
        // code that registers another environment.
        std::lock_guard<std::mutex> lock(environmentsMutex());
        for (const auto& site : environments()) {
            if (site != ownSite) others.append(site);
        }
    }
    nb::dict ns = helper();
    // Candidates are grouped by top-level name, so "pkg" and "pkg.sub" leave together or stay
    // together. A group with an extension or standard module stays if the own environment lacks
    // that name, and raises ImportError if it has it. The call stands before the try because it
    // raises before it changes sys.modules or sys.path, so there is nothing to put back then.
    nb::tuple state = nb::borrow<nb::tuple>(ns["set_aside"](ownSite, venvRoot, others));
    nb::object module;
    try {
        module = loadModuleFromFile(path, moduleName);
        // Runs inside the try, so a failing instantiation also restores the modules.
        if (withModule) withModule(module);
    } catch (...) {
        // put_back first deletes modules the script loaded under the names set aside, then
        // restores the old ones.
        ns["put_back"](state[0], state[1]);
        throw;
    }
    // Path entries return in ascending index order: if entries 1 and 3 were taken out, inserting
    // at 1 and then at 3 gives each its old place. Modules imported under names that were not set
    // aside stay loaded.
    ns["put_back"](state[0], state[1]);
    return module;
}

nb::object loadModuleFromFile(const std::string& path, const std::string& moduleName) {
    nb::module_ util = nb::module_::import_("importlib.util");
    nb::object spec = util.attr("spec_from_file_location")(moduleName, path);
    // module_from_spec does not enter the module in sys.modules, so each load runs the file afresh
    // and two nodes can use the same module name.
    nb::object module = util.attr("module_from_spec")(spec);
    // The script's top-level code runs here, and what it raises reaches the caller as
    // nb::python_error.
    spec.attr("loader").attr("exec_module")(module);
    return module;
}

std::string sitePackagesPath(const std::string& venvRoot) {
    // For the root "/opt/env" and 3.12 headers this gives "/opt/env/lib/python3.12/site-packages".
    return venvRoot + "/lib/python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) +
           "/site-packages";
}

}  // namespace wek::python

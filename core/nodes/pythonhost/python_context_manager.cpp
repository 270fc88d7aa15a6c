/*
 * Switches the interpreter's sys state to one virtual environment and back. Activation backs up
 * sys.path, the prefixes and the table of loaded modules, then puts the environment's
 * site-packages first; restoration puts the paths and prefixes back and drops the modules added
 * since. The script is loaded between the two, and loading throws without an active context.
 * Activation, loading and deactivation take python_global_mutex first and the GIL second, so
 * callers must hold neither.
 */
#include "core/nodes/pythonhost/python_context_manager.hpp"
#include "core/nodes/pythonhost/console.hpp"

#include "core/nodes/pythonhost/gil.hpp"
#include "core/nodes/pythonhost/module_set_aside.hpp"
#include "core/nodes/pythonhost/python_runtime.hpp"

#include <nanobind/stl/string.h>

#include <iostream>
#include <mutex>
#include <vector>

namespace nb = nanobind;

namespace wek::python {

PythonContextManager::PythonContextManager(const std::string& contextId, ErrorReporter reportError)
    : context_id_(contextId), report_error_(std::move(reportError)) {}

PythonContextManager::~PythonContextManager() {
    try {
        if (active_) restore_global_state();
    } catch (const std::exception& e) {
        say(std::string("] Error restoring context during destruction: ") + e.what());
    } catch (...) {
        say("] Error restoring context during destruction: unknown exception");
    }
    // The members' own destructors run after this Gil is gone, so the Python references are
    // dropped here while it is held.
    Gil gil;
    saved_modules_.reset();
    saved_exec_prefix_.reset();
    saved_prefix_.reset();
    saved_path_.reset();
}

void PythonContextManager::say(const std::string& text) const {
    const std::string line = "[PythonContextManager-" + context_id_ + text;
    consoleLine(line, reportsTrouble(line));
}

// Must run before sys is changed. The path list and module table are copied because they are
// modified in place; the prefixes are replaced as whole values, so references suffice.
void PythonContextManager::backup_global_state() {
    Gil gil;
    nb::module_ sys = nb::module_::import_("sys");
    saved_path_ = sys.attr("path").attr("copy")();
    saved_prefix_ = sys.attr("prefix");
    saved_exec_prefix_ = sys.attr("exec_prefix");
    saved_modules_ = sys.attr("modules").attr("copy")();
}

// Does not lock python_global_mutex: activate_context calls it with that mutex held, and a
// std::mutex cannot be locked twice by one thread.
void PythonContextManager::restore_global_state() {
    if (!active_) return;
    Gil gil;
    nb::module_ sys = nb::module_::import_("sys");
    nb::object path = sys.attr("path");
    // The list is refilled in place, so code that kept a reference to sys.path sees the restored
    // entries too.
    path.attr("clear")();
    for (nb::handle entry : saved_path_) path.attr("append")(entry);
    sys.attr("prefix") = saved_prefix_;
    sys.attr("exec_prefix") = saved_exec_prefix_;
    nb::dict modules = nb::cast<nb::dict>(sys.attr("modules"));
    nb::dict saved = nb::cast<nb::dict>(saved_modules_);
    // Names are collected first because a dict must not change size while it is iterated. With
    // {sys, os} saved and {sys, os, numpy} loaded, only numpy is removed.
    std::vector<std::string> added;
    for (auto [key, value] : modules) {
        std::string name = nb::cast<std::string>(key);
        if (!saved.contains(key)) added.push_back(std::move(name));
    }
    for (const auto& name : added) modules.attr("pop")(name, nb::none());
    // Set last: if a step above throws, the context still counts as active and the destructor
    // tries again.
    active_ = false;
}

void PythonContextManager::activate_context(const std::string& venvRoot) {
    std::lock_guard<std::mutex> lock(python_global_mutex());
    Gil gil;
    // Without this, a second activation would back up the first environment's path as if it were
    // the original state.
    if (active_) restore_global_state();
    backup_global_state();
    nb::module_ sys = nb::module_::import_("sys");
    const std::string site = sitePackagesPath(venvRoot);
    const bool exists = nb::cast<bool>(nb::module_::import_("os.path").attr("exists")(site));
    if (exists) {
        // Position 0 lets the environment's packages win over system packages of the same name.
        sys.attr("path").attr("insert")(0, site);
        say("] Added venv site-packages: " + site);
    } else {
        say("] Warning: venv site-packages not found: " + site);
        // Activation goes on, but the node would run without the packages it was given.
        if (report_error_) {
            report_error_("venv site-packages not found: " + site,
                          {{"node", context_id_}, {"venv_path", venvRoot}, {"site_packages", site}});
        }
    }
    rememberEnvironment(site);
    venv_root_ = venvRoot;
    sys.attr("prefix") = nb::str(venvRoot.c_str(), venvRoot.size());
    sys.attr("exec_prefix") = nb::str(venvRoot.c_str(), venvRoot.size());
    // Every earlier entry stays in place, so the system entries need no second copy.
    sys.attr("path").attr("append")(".");
    active_ = true;
    say("] Context activated for venv: " + venvRoot);
}

nb::object PythonContextManager::load_module_in_context(const std::string& path, const std::string& moduleName,
                                                        const std::function<void(const nb::object&)>& withModule) {
    std::lock_guard<std::mutex> lock(python_global_mutex());
    if (!active_) throw std::runtime_error("Context not activated");
    // Taken outside the try block, so the handler also runs with the GIL held. It is released on
    // return, so the caller must take it again before dropping the module reference.
    Gil gil;
    try {
        nb::object module = loadSettingModulesAside(path, moduleName, venv_root_, withModule);
        say("] Loaded module: " + moduleName + " from " + path);
        return module;
    } catch (const std::exception& e) {
        say(std::string("] Error loading module: ") + e.what());
        throw;
    }
}

// Does nothing to sys when no context is active; the line is printed either way.
void PythonContextManager::deactivate_context() {
    std::lock_guard<std::mutex> lock(python_global_mutex());
    restore_global_state();
    say("] Context deactivated");
}

}  // namespace wek::python

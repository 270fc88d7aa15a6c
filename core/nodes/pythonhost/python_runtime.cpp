/*
 * Brings up the process's one Python interpreter and works out which Python home it starts from.
 * ensure_python_vm_initialized drives the rest: a flag check without a lock, the same check under
 * the global mutex, then either attaching to an interpreter that already runs or starting one from
 * the bundled home, with the linked Python as fallback. The bindings and the fault handler are set
 * up in both cases while the GIL is held. The flag is set only after every required step has
 * succeeded, so a call after a failure goes through the steps again.
 */
#include "core/nodes/pythonhost/python_runtime.hpp"
#include "core/nodes/pythonhost/console.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace wek::python {
namespace {

// Stored with release order under the global mutex and loaded with acquire order, so a thread that
// reads true also sees everything the initialising thread wrote before it.
std::atomic<bool> python_vm_initialized{false};

// The interpreter's own lines are few and always shown.
void say(const std::string& line) { consoleLine(line, /*important=*/true); }

// The error_code overload makes a missing or unreadable path count as "not a directory" instead of
// throwing.
bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A plug-in loaded with local symbol scope leaves libpython's symbols invisible to the
// extension modules the interpreter loads later (math, numpy): promote it to global scope.
void promoteLibpythonToGlobalScope() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Py_IsInitialized), &info) == 0 || !info.dli_fname) return;
    // RTLD_NOLOAD loads nothing: it yields a handle only for a library already in the process, and
    // RTLD_GLOBAL then widens the scope of that copy. A failure is only reported, and the start-up
    // goes on.
    if (!dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD)) {
        say(std::string("[PythonVM] could not give ") + info.dli_fname + " global symbol scope");
    }
}

// The module that anchors nanobind's internals for the process; never released.
void initBindings() {
    // Needs the GIL. The Python error is cleared before the throw, so the failure travels as a C++
    // exception alone.
    PyObject* anchor = PyModule_New("main");
    if (!anchor || !nanobind::register_module(nanobind::handle(anchor))) {
        PyErr_Clear();
        throw std::runtime_error("nanobind internals could not be initialised");
    }
}

// A script that crashes the process leaves the Python traceback of every thread on standard
// error (file descriptor 2, which the runner inherits); the previous handlers still run after.
void enableFaultHandler() {
    // Each step runs only if the one before gave an object, so the single test of `result` covers
    // a failure anywhere in the chain, and Py_XDECREF accepts the nulls that remain.
    PyObject* module = PyImport_ImportModule("faulthandler");
    PyObject* enable = module ? PyObject_GetAttrString(module, "enable") : nullptr;
    PyObject* args = enable ? Py_BuildValue("(i)", 2) : nullptr;
    PyObject* kwargs = args ? Py_BuildValue("{s:O}", "all_threads", Py_True) : nullptr;
    PyObject* result = kwargs ? PyObject_Call(enable, args, kwargs) : nullptr;
    if (!result) {
        PyErr_Clear();
        say("[PythonVM] could not enable the fault handler");
    }
    Py_XDECREF(result);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(enable);
    Py_XDECREF(module);
}

// A script's print reaches standard output as one write per line, whatever PYTHONUNBUFFERED
// says: the runner's and the harness's own lines then never land inside it.
void printWholeLines() {
    // A stream that is None or was replaced by an object without `reconfigure` raises
    // AttributeError and is left as it is. The code runs in `__main__`, hence the `del` of its
    // loop variable.
    if (PyRun_SimpleString("import sys\n"
                           "for _stream in (sys.stdout, sys.stderr):\n"
                           "    try:\n"
                           "        _stream.reconfigure(line_buffering=True, write_through=False)\n"
                           "    except (AttributeError, ValueError):\n"
                           "        pass\n"
                           "del _stream\n") != 0) {
        PyErr_Clear();
        say("[PythonVM] could not make standard output line-buffered");
    }
}

bool startFromHome(const std::string& home) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    wchar_t* decoded = Py_DecodeLocale(home.c_str(), nullptr);
    if (!decoded) {
        PyConfig_Clear(&config);
        say("[PythonVM] could not decode bundled home path: " + home);
        return false;
    }
    // PyConfig_SetString copies the string, so the decoded buffer can be freed before the status
    // is looked at.
    PyStatus status = PyConfig_SetString(&config, &config.home, decoded);
    PyMem_RawFree(decoded);
    if (PyStatus_Exception(status)) {
        say("[PythonVM] PyConfig_SetString(home) failed");
        PyConfig_Clear(&config);
        return false;
    }
    status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        say(std::string("[PythonVM] Py_InitializeFromConfig failed: ") + (status.err_msg ? status.err_msg : "(no message)"));
        return false;
    }
    say("[PythonVM] using bundled Python at " + home);
    return true;
}

}  // namespace

std::mutex& python_global_mutex() {
    // Constructed on the first call, which C++ makes thread-safe, so callers do not depend on the
    // initialisation order of globals.
    static std::mutex mutex;
    return mutex;
}

std::string findBundledHome(const std::string& libraryDirectory) {
    if (libraryDirectory.empty()) return "";
    // For "/opt/app/lib" the base is "/opt/app/python". A trailing slash would make parent_path()
    // strip only the slash and give "/opt/app/lib/python".
    const fs::path base = fs::path(libraryDirectory).parent_path() / "python";
    if (!isDirectory(base)) return "";
    if (isDirectory(base / "Lib") || isDirectory(base / "lib")) return base.string();
    const fs::path versions = base / "Python.framework" / "Versions";
    if (!isDirectory(versions)) return "";
    std::error_code ec;
    fs::directory_iterator it(versions, ec);
    if (ec) return "";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot list " + versions.string(), versions, ec);
        const fs::directory_entry& entry = *it;
        // "Current" is by framework convention a link to one of the other versions. The first
        // entry with a `lib` wins, in whatever order the file system lists them.
        if (!entry.is_directory() || entry.path().filename() == "Current") continue;
        std::error_code existsEc;
        if (fs::exists(entry.path() / "lib", existsEc)) return entry.path().string();
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // surfaces here. A directory that cannot be opened at all gives "" instead.
    if (ec) throw fs::filesystem_error("cannot list " + versions.string(), versions, ec);
    return "";
}

void ensure_python_vm_initialized() {
    if (python_vm_initialized.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(python_global_mutex());
    // Checked again because another thread may have finished the start-up while this one waited
    // for the mutex.
    if (python_vm_initialized.load(std::memory_order_acquire)) return;
    say("[PythonVM] Initializing Python interpreter");
    promoteLibpythonToGlobalScope();
    // True while this thread holds the GIL that the interpreter's start gave it. The handler below
    // uses it to let go after a failure; otherwise other threads would wait for the GIL forever.
    bool holdsLock = false;
    try {
        if (Py_IsInitialized()) {
            // The interpreter belongs to someone else here, so the thread's earlier lock state is
            // restored on both exits and the output streams are not reconfigured.
            const PyGILState_STATE state = PyGILState_Ensure();
            try {
                initBindings();
                enableFaultHandler();
            } catch (...) {
                PyGILState_Release(state);
                throw;
            }
            PyGILState_Release(state);
        } else {
            const std::string home = findBundledHome(get_library_directory());
            if (home.empty() || !startFromHome(home)) {
                if (!home.empty()) say("[PythonVM] bundled runtime failed to start; falling back to the linked Python");
                Py_Initialize();
            }
            holdsLock = true;
            initBindings();
            enableFaultHandler();
            printWholeLines();
            PyEval_SaveThread();
            holdsLock = false;
        }
    } catch (const std::exception& e) {
        if (holdsLock) PyEval_SaveThread();
        say(std::string("[PythonVM] nanobind init failed: ") + e.what());
        throw;
    }
    python_vm_initialized.store(true, std::memory_order_release);
    say("[PythonVM] Initialization complete");
}

std::string get_library_directory() {
    Dl_info info{};
    // The address of a function from this library makes dladdr report the library's own file. A
    // bare file name without a directory also ends as "".
    if (dladdr(reinterpret_cast<void*>(&ensure_python_vm_initialized), &info) == 0 || !info.dli_fname) {
        consoleLine("[PythonNodeWrapper] DEBUG: Failed to get library directory");
        return "";
    }
    consoleLine(std::string("[PythonNodeWrapper] DEBUG: Full library path from dladdr: ") + info.dli_fname);
    const std::string directory = std::filesystem::path(info.dli_fname).parent_path().string();
    consoleLine("[PythonNodeWrapper] DEBUG: Library directory: " + directory);
    return directory;
}

}  // namespace wek::python

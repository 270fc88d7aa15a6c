// Test-only plug-in: the Python node's start-up and conversions behind one C entry that runs
// a Python file, so they can be tried under the loader conditions of graph_host.
#include "core/nodes/pythonhost/gil.hpp"
#include "core/nodes/pythonhost/python_runtime.hpp"
#include "tests/pythonhost/probe_functions.hpp"

#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace nb = nanobind;

// Runs the script at `path` with the conversion probe in its globals; 0 when it ran through.
extern "C" __attribute__((visibility("default"))) int pythonhost_probe_run(const char* path) {
    try {
        wek::python::ensure_python_vm_initialized();
    } catch (const std::exception& e) {
        std::cerr << "start-up failed: " << e.what() << std::endl;
        return 3;
    }
    std::ifstream file(path);
    std::stringstream code;
    code << file.rdbuf();
    wek::python::Gil gil;
    try {
        nb::dict globals;
        globals["__builtins__"] = nb::module_::import_("builtins");
        globals["__name__"] = "__main__";
        installConversionProbe(globals);
        nb::exec(nb::str(code.str().c_str()), globals);
        std::cout.flush();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "script failed: " << e.what() << std::endl;
        return 1;
    }
}

#pragma once

#include <mutex>
#include <string>

// The one embedded interpreter that every Python node of the process shares.

namespace wek::python {

// Directory that holds the plug-in's own file, or "" when the loader cannot tell.
std::string get_library_directory();

// Serialises the start-up and every change of the interpreter's process-wide state.
// Lock order: this mutex first, then the interpreter lock.
std::mutex& python_global_mutex();

// Starts the interpreter once per process (any thread, any number of calls); on return the
// interpreter runs, nanobind is initialised for it and the caller does not hold the GIL.
void ensure_python_vm_initialized();

// Home of a private runtime for a plug-in in `libraryDirectory`: `<parent>/python` with
// lib or Lib inside, or a framework version directory holding lib; "" when there is none.
std::string findBundledHome(const std::string& libraryDirectory);

}  // namespace wek::python

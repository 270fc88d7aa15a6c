#pragma once

#include <Python.h>

namespace wek::python {

// Holds the interpreter lock for one scope; nests on a thread that already holds it.
class Gil {
public:
    Gil() : state_(PyGILState_Ensure()) {}
    ~Gil() { PyGILState_Release(state_); }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace wek::python

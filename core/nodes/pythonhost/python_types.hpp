#pragma once

#include <Python.h>

#include <climits>
#include <cstdint>
#include <string>

// Type tests shared by the conversions: they decide, convert nothing and leave no error pending.
namespace wek::python {

// Exactly int (not bool, not a subclass) within the signed 32-bit range.
inline bool smallInt(PyObject* o, int32_t* out = nullptr) {
    if (Py_TYPE(o) != &PyLong_Type) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        PyErr_Clear();
        return false;
    }
    if (out) *out = static_cast<int32_t>(v);
    return true;
}

inline bool exactFloat(PyObject* o) { return PyFloat_CheckExact(o); }

// A str (or subclass) that has a UTF-8 form; `out` receives every byte of it.
inline bool utf8Text(PyObject* o, std::string* out = nullptr) {
    if (!PyUnicode_Check(o)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    if (out) out->assign(text, static_cast<std::size_t>(size));
    return true;
}

inline bool boolean(PyObject* o) { return o == Py_True || o == Py_False; }

}  // namespace wek::python

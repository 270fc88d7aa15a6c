// Baselines run through the embedded interpreter (numpy, scipy) in the same process and the same
// run as the code they are compared with, so both see the same machine load.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace wek::bench {

// A module namespace holding the baseline's code. Functions are called with bytes or an int and
// may return bytes of doubles.
class PythonBaseline {
public:
    explicit PythonBaseline(const std::string& code) {
        if (!Py_IsInitialized()) {
            // numpy's BLAS threads would otherwise spin between calls and steal the timed core.
            setenv("OPENBLAS_NUM_THREADS", "1", 0);
            setenv("OMP_NUM_THREADS", "1", 0);
            Py_Initialize();
        }
        globals_ = PyDict_New();
        PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
        PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals_, globals_);
        if (result == nullptr) {
            takeError();
        }
        Py_XDECREF(result);
    }
    ~PythonBaseline() { Py_XDECREF(globals_); }
    PythonBaseline(const PythonBaseline&) = delete;
    PythonBaseline& operator=(const PythonBaseline&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Sets a global to the raw bytes of the doubles (numpy.frombuffer reads them back).
    void setDoubles(const char* name, const std::vector<double>& values) {
        PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                    static_cast<Py_ssize_t>(values.size() * sizeof(double)));
        PyDict_SetItemString(globals_, name, bytes);
        Py_DECREF(bytes);
    }

    // Calls the global function name(arg); false (with error() set) when it raised.
    bool call(const char* name, long arg) {
        PyObject* result = callRaw(name, arg);
        Py_XDECREF(result);
        return result != nullptr;
    }

    // Calls name(arg) and reads the bytes it returns as doubles.
    std::vector<double> callDoubles(const char* name, long arg) {
        std::vector<double> values;
        PyObject* result = callRaw(name, arg);
        if (result != nullptr && PyBytes_Check(result)) {
            values.resize(static_cast<std::size_t>(PyBytes_Size(result)) / sizeof(double));
            std::memcpy(values.data(), PyBytes_AsString(result), values.size() * sizeof(double));
        }
        Py_XDECREF(result);
        return values;
    }

private:
    PyObject* callRaw(const char* name, long arg) {
        PyObject* function = PyDict_GetItemString(globals_, name);  // borrowed
        if (function == nullptr) {
            error_ = std::string("no function ") + name;
            return nullptr;
        }
        PyObject* argument = PyLong_FromLong(arg);
        PyObject* result = PyObject_CallOneArg(function, argument);
        Py_DECREF(argument);
        if (result == nullptr) takeError();
        return result;
    }

    void takeError() {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        error_ = text ? PyUnicode_AsUTF8(text) : "Python error";
        Py_XDECREF(text);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
    }

    PyObject* globals_ = nullptr;
    std::string error_;
};

// The p-quantile (0..1) of the samples, by nearest rank.
inline double quantile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// scipy.signal.lfilter with carried state: setDoubles("data", taps then the rows x n block row by
// row), call("rows", row count) unless it is 8, call("setup", tap count), then call("run", 0) per
// block (lfilter called once on the whole block); once(0) returns the block filtered from rest as bytes.
inline const char* const kLfilterBaselineCode =
    "import numpy as np\n"
    "from scipy import signal\n"
    "ROWS = 8\n"
    "def rows(n):\n"
    "    global ROWS\n"
    "    ROWS = n\n"
    "def setup(taps):\n"
    "    global b, x, zi\n"
    "    v = np.frombuffer(data)\n"
    "    b = v[:taps].copy()\n"
    "    x = v[taps:].reshape(ROWS, -1).copy()\n"
    "    zi = np.zeros((ROWS, taps - 1))\n"
    "def run(_):\n"
    "    global zi\n"
    "    y, zi = signal.lfilter(b, [1.0], x, axis=1, zi=zi)\n"
    "def once(_):\n"
    "    return signal.lfilter(b, [1.0], x, axis=1).tobytes()\n";

}  // namespace wek::bench

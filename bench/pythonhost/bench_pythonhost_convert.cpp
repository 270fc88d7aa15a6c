// {"values": 8 x 250, "timestamps": 1 x 250} converted each way per iteration, interleaved with
// a bare CPython loop building (or reading) the same lists. Counters in microseconds per
// conversion: "ours_us", "bare_us", and their ratio.
#include "core/nodes/pythonhost/gil.hpp"
#include "core/nodes/pythonhost/packet_to_python.hpp"
#include "core/nodes/pythonhost/python_runtime.hpp"
#include "core/nodes/pythonhost/python_to_packet.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

namespace nb = nanobind;
using Clock = std::chrono::steady_clock;

namespace {

// Builds the input for both directions. Channel c runs at c + 1 times the base frequency, so
// channel 1 at i = 50 holds sin(0.01 * 100) = sin(1), and the rows differ from one another.
// Timestamps step by 1/250 = 0.004, from 0 to 0.996.
SampleBlock makeBlock() {
    SampleBlock block;
    Matrix values(8, std::vector<double>(250));
    for (std::size_t c = 0; c < values.size(); ++c)
        for (std::size_t i = 0; i < 250; ++i) values[c][i] = std::sin(0.01 * static_cast<double>(i * (c + 1)));
    Matrix timestamps(1, std::vector<double>(250));
    for (std::size_t i = 0; i < 250; ++i) timestamps[0][i] = static_cast<double>(i) / 250.0;
    block["values"] = std::move(values);
    block["timestamps"] = std::move(timestamps);
    return block;
}

// Returns a new reference that the caller must release, and needs the GIL held. PyList_SET_ITEM
// takes over the reference it is given, so rows and floats need no release here. It also fits only
// because PyList_New leaves the slots empty.
PyObject* bareToPython(const SampleBlock& block) {
    PyObject* dict = PyDict_New();
    for (const auto& [key, rows] : block) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            PyObject* row = PyList_New(static_cast<Py_ssize_t>(rows[r].size()));
            for (std::size_t i = 0; i < rows[r].size(); ++i)
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(rows[r][i]));
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), row);
        }
        PyDict_SetItemString(dict, key.c_str(), list);
        // Unlike the list macro, PyDict_SetItemString takes its own reference, so the local one
        // has to be dropped or each list would outlive the dict.
        Py_DECREF(list);
    }
    return dict;
}

// Expects str keys and list-of-lists values, since the list macros don't check types. The key,
// value, row and item pointers are all borrowed, so nothing is released. PyDict_Next needs pos to
// start at 0 and the dict to keep its keys during the walk.
SampleBlock bareFromPython(PyObject* dict) {
    SampleBlock block;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        Matrix rows;
        for (Py_ssize_t r = 0; r < PyList_GET_SIZE(value); ++r) {
            PyObject* row = PyList_GET_ITEM(value, r);
            std::vector<double> out;
            out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(row)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row); ++i) out.push_back(PyFloat_AsDouble(PyList_GET_ITEM(row, i)));
            rows.push_back(std::move(out));
        }
        block[PyUnicode_AsUTF8(key)] = std::move(rows);
    }
    return block;
}

// Alternating the two calls in each iteration exposes both to the same machine conditions. The
// stamp t1 ends one interval and starts the next. Sums are in nanoseconds: 4,000,000 over 1000
// iterations gives 4 us. The library's own time column covers both calls together.
template <typename Ours, typename Bare>
void interleaved(benchmark::State& state, Ours ours, Bare bare) {
    double oursNs = 0, bareNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ours();
        auto t1 = Clock::now();
        bare();
        auto t2 = Clock::now();
        oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursNs / n / 1000.0;
    state.counters["bare_us"] = bareNs / n / 1000.0;
    state.counters["ratio"] = bareNs > 0 ? oursNs / bareNs : 0;
}

void BM_BlockToPython(benchmark::State& state) {
    wek::python::ensure_python_vm_initialized();
    wek::python::Gil gil;
    const Packet packet = makeBlock();
    const SampleBlock& block = std::get<SampleBlock>(packet);
    // Both sides include the release of their result in the timed span: the temporary dies at the
    // end of its statement, and the bare dict is freed by Py_DECREF.
    interleaved(
        state, [&] { benchmark::DoNotOptimize(wek::python::convertSupportedDataToPython(packet)); },
        [&] { Py_DECREF(bareToPython(block)); });
}

void BM_BlockFromPython(benchmark::State& state) {
    wek::python::ensure_python_vm_initialized();
    wek::python::Gil gil;
    const Packet packet = makeBlock();
    // Converted once, outside the timing, so both readers walk the same Python object. Being
    // declared after gil, it is destroyed before gil is.
    nb::object object = wek::python::convertSupportedDataToPython(packet);
    interleaved(
        state, [&] { benchmark::DoNotOptimize(wek::python::convertPythonToSupportedData(object)); },
        [&] { benchmark::DoNotOptimize(bareFromPython(object.ptr())); });
}

}  // namespace

BENCHMARK(BM_BlockToPython);
BENCHMARK(BM_BlockFromPython);
BENCHMARK_MAIN();

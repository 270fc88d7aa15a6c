// Blocks through a pass-through Python node (on_data hands the block back to produce_callback),
// with the node's console lines sent to /dev/null. Per packet, interleaved in one run: an 8 x 250
// block through the Python node, through the C++ repeater (the pass-through), and the floor:
// building and freeing the same dict of lists of distinct floats in the embedded interpreter,
// which any conversion into Python objects pays. Counters: "python_us", "passthrough_us",
// "floor_us" and "python_vs_floor" (target at most 1.3); the same for a 32 x 10 block with
// "repeater_us" and "overhead_us"; items/s = blocks/s.
#include "bench/common/plugin_library.hpp"
#include "core/nodes/plugin_api.hpp"

#include <Python.h>
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

struct Plugin {
    explicit Plugin(const std::string& name) {
        void* handle = dlopen(wek::bench::pluginPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(dlerror());
        create = reinterpret_cast<NodeCreateFunction>(dlsym(handle, kNodeCreateSymbol));
        destroy = reinterpret_cast<NodeDestroyFunction>(dlsym(handle, kNodeDestroySymbol));
    }
    NodeCreateFunction create;
    NodeDestroyFunction destroy;
};

std::string passThroughScript() {
    const auto path = std::filesystem::temp_directory_path() / ("wek_bench_passthrough_" + std::to_string(getpid()) + ".py");
    std::ofstream(path) << "class UDFNode:\n"
                           "    def __init__(self, config, produce, log): self.produce = produce\n"
                           "    def on_start(self): pass\n"
                           "    def on_stop(self): pass\n"
                           "    def on_signal(self, name, args): pass\n"
                           "    def on_data(self, data): self.produce(data)\n";
    return path.string();
}

// Distinct, non-constant values: no conversion can share one float object between samples.
Matrix distinctRows(int rows, int columns, double offset) {
    Matrix m(rows, std::vector<double>(columns));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) m[r][c] = offset + r * 1000.0 + c * 0.001 + 1e-9 * (r * columns + c);
    }
    return m;
}

Packet block(int channels, int samples) {
    SampleBlock b;
    b["values"] = distinctRows(channels, samples, 0.25);
    b["timestamps"] = distinctRows(1, samples, 1.5e6);
    return b;
}

// The floor: the block's dict of lists of floats built and freed, with the GIL held.
void buildAndFreeFloats(const SampleBlock& b) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* dict = PyDict_New();
    for (const auto& [key, rows] : b) {
        PyObject* outer = PyList_New(static_cast<Py_ssize_t>(rows.size()));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            PyObject* row = PyList_New(static_cast<Py_ssize_t>(rows[r].size()));
            for (std::size_t c = 0; c < rows[r].size(); ++c) {
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), PyFloat_FromDouble(rows[r][c]));
            }
            PyList_SET_ITEM(outer, static_cast<Py_ssize_t>(r), row);
        }
        PyDict_SetItemString(dict, key.c_str(), outer);
        Py_DECREF(outer);
    }
    Py_DECREF(dict);
    PyGILState_Release(gil);
}

struct Nodes {
    Nodes() : python("pythonhost"), repeater("repeater"), script(passThroughScript()) {
        auto count = [this](const Packet&, std::optional<std::string>) { ++produced; };
        py = python.create({{"py_file_path", script}}, count, LogCallback());
        rep = repeater.create(nlohmann::json::object(), count, LogCallback());
        py->onStart();
        rep->onStart();
    }
    ~Nodes() {
        python.destroy(py);
        repeater.destroy(rep);
        std::filesystem::remove(script);
    }
    Plugin python, repeater;
    std::string script;
    Node* py = nullptr;
    Node* rep = nullptr;
    long produced = 0;
};

Nodes& nodes() {
    static Nodes n;
    return n;
}

void BM_PythonPassThrough8x250(benchmark::State& state) {
    Nodes& n = nodes();
    const Packet packet = block(8, 250);
    const long before = n.produced;
    for (auto _ : state) n.py->onData(packet);
    if (n.produced - before != static_cast<long>(state.iterations())) state.SkipWithError("blocks lost");
    state.SetItemsProcessed(state.iterations());
}

void BM_PerPacket8x250(benchmark::State& state) {
    Nodes& n = nodes();
    const Packet packet = block(8, 250);
    const SampleBlock& b = std::get<SampleBlock>(packet);
    double pyNs = 0, repNs = 0, floorNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        n.py->onData(packet);
        const auto t1 = Clock::now();
        n.rep->onData(packet);
        const auto t2 = Clock::now();
        buildAndFreeFloats(b);
        const auto t3 = Clock::now();
        pyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        repNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        floorNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
    }
    const double k = 1000.0 * static_cast<double>(state.iterations());
    state.counters["python_us"] = pyNs / k;
    state.counters["passthrough_us"] = repNs / k;
    state.counters["floor_us"] = floorNs / k;
    state.counters["python_vs_floor"] = floorNs > 0 ? pyNs / floorNs : 0;
}

void BM_RoundTrip32x10(benchmark::State& state) {
    Nodes& n = nodes();
    const Packet packet = block(32, 10);
    double pyNs = 0, repNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        n.py->onData(packet);
        const auto t1 = Clock::now();
        n.rep->onData(packet);
        const auto t2 = Clock::now();
        pyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        repNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double k = 1000.0 * static_cast<double>(state.iterations());
    state.counters["python_us"] = pyNs / k;
    state.counters["repeater_us"] = repNs / k;
    state.counters["overhead_us"] = (pyNs - repNs) / k;
}

}  // namespace

BENCHMARK(BM_PythonPassThrough8x250);
BENCHMARK(BM_PerPacket8x250);
BENCHMARK(BM_RoundTrip32x10);

int main(int argc, char** argv) {
    // The node prints two lines per packet: they go to /dev/null, the report to standard error.
    std::cout.flush();
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

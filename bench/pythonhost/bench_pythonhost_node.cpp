// Blocks through a pass-through Python node (on_data hands the block back to produce_callback),
// with the node's console lines sent to /dev/null; and the per-packet round trip of a 32 x 10
// block through the Python node interleaved with the C++ repeater in the same run. Counters:
// "python_us", "repeater_us", "overhead_us" (their difference) per packet; items/s = blocks/s.
#include "core/nodes/plugin_api.hpp"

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

std::string libraryPath(const std::string& name) {
    if (const char* dir = std::getenv("WEK_BUILD_DIR")) return std::string(dir) + "/lib/" + name;
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "lib" / name).string();
}

struct Plugin {
    explicit Plugin(const std::string& name) {
        void* handle = dlopen(libraryPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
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

Packet block(int channels, int samples) {
    SampleBlock b;
    b["values"] = Matrix(channels, std::vector<double>(samples, 0.25));
    b["timestamps"] = Matrix(1, std::vector<double>(samples, 1.5));
    return b;
}

struct Nodes {
    Nodes() : python("libpythonhost.so"), repeater("librepeater.so"), script(passThroughScript()) {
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

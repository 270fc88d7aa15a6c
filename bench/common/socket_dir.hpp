// Benchmarks whose ipc endpoints live in a private temporary folder, removed at exit.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace wek::bench {

inline std::string& socketDir() {
    static std::string dir;
    return dir;
}

// A fresh path per call: a closing listener can still accept on a reused path and lose the
// first request.
inline std::string makeEndpoint(const char* name) {
    static int run = 0;
    return "ipc://" + socketDir() + "/" + name + std::to_string(++run) + ".sock";
}

// The body of main: the folder made, the benchmarks run, the folder removed.
inline int runInSocketDir(int argc, char** argv) {
    char pattern[] = "/tmp/wekbXXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    socketDir() = pattern;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::filesystem::remove(socketDir());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(socketDir(), ec);
    return 0;
}

}  // namespace wek::bench

// The CSV sink writing blocks of 24 channels x 250 samples to /dev/null, against a bare loop that
// formats the same values the same way ("%f", through std::to_chars into one buffer) and writes
// them, timed block for block in turn. Counters: ns per value for both and their ratio.
#include "bench/common/interleaved.hpp"
#include "bench/common/plugin_library.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChannels = 24;
constexpr std::size_t kSamples = 250;

SampleBlock makeBlock() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-500.0, 500.0);
    SampleBlock block;
    Matrix& values = block["values"];
    values.assign(kChannels, std::vector<double>(kSamples));
    for (auto& row : values)
        for (auto& v : row) v = value(rng);
    std::vector<double> times(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) times[i] = 1.7e15 + 4000.0 * static_cast<double>(i);
    block["timestamps"] = {times};
    return block;
}

// The least the same output costs: every value formatted once into one buffer, one write.
void bareLoop(const SampleBlock& block, int fd, std::string& out) {
    const Matrix& values = block.at("values");
    const std::vector<double>& times = block.at("timestamps")[0];
    char number[400];
    out.clear();
    for (std::size_t i = 0; i < kSamples; ++i) {
        for (const auto& row : values) {
            out.append(number, std::to_chars(number, number + sizeof number, row[i], std::chars_format::fixed, 6).ptr);
            out.push_back(',');
        }
        out.append(number, std::to_chars(number, number + sizeof number, times[i], std::chars_format::fixed, 6).ptr);
        out.push_back('\n');
    }
    benchmark::DoNotOptimize(::write(fd, out.data(), out.size()));
}

void BM_CsvSinkBlock(benchmark::State& state) {
    wek::bench::PluginLibrary lib("csvsink");
    if (!lib.create) {
        state.SkipWithError(("cannot load " + lib.path).c_str());
        return;
    }
    Node* node = lib.create({{"fileName", "/dev/null"}}, {}, {});
    node->onSignal("RECORD_START", nlohmann::json::object());
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const Packet packet(std::in_place_index<kSampleBlockIndex>, makeBlock());
    const SampleBlock& block = std::get<kSampleBlockIndex>(packet);
    std::string out;
    const auto seconds = wek::bench::interleaved(
        state, [&] { node->onData(packet); }, [&] { bareLoop(block, fd, out); });
    node->onSignal("RECORD_STOP", nlohmann::json::object());
    lib.destroy(node);
    ::close(fd);
    const double values = static_cast<double>(state.iterations()) * kSamples * (kChannels + 1);
    state.counters["sink_ns_per_value"] = seconds.ours * 1e9 / values;
    state.counters["bare_loop_ns_per_value"] = seconds.theirs * 1e9 / values;
    state.counters["sink_over_bare_loop"] = seconds.theirs > 0 ? seconds.ours / seconds.theirs : 0;
}
BENCHMARK(BM_CsvSinkBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

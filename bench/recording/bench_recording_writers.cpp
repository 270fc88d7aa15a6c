// One simulated hour of 24 channels at 250 Hz written to CSV and EDF by the
// recording writers, next to a plain EDFlib loop writing the same samples.
// Each case runs in a child process so its peak resident memory can be read
// from the child's resource usage.
#include <benchmark/benchmark.h>
#include <edflib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/recording/csv_file_writer.hpp"
#include "core/recording/edf_file_writer.hpp"

namespace {

constexpr int kChannels = 24;
constexpr int kRate = 250;
constexpr int kSeconds = 3600;
// Must divide kRate, because one_second() slices full blocks up to the end of the second: 250 / 25
// = 10 blocks, hence 36,000 write calls for the hour.
constexpr int kBlock = 25;  // samples per block handed to the writer

using Matrix = std::vector<std::vector<double>>;

// One second of blocks, reused for every simulated second.
struct Second {
    // blocks[i] is 24 x 25 and stamps[i] is 1 x 25; the same index belongs together.
    std::vector<Matrix> blocks;
    std::vector<Matrix> stamps;
    // Channel after channel, 24 * 250 = 6000 values, with channel c starting at c * 250.
    std::vector<double> interleaved;  // [channel][sample], for the plain loop
};

// Built on the first call and shared afterwards. The fixed seed gives every case the same samples,
// and their range of -90 to 90 stays inside the -100 to 100 physical range the plain loop
// declares.
const Second& one_second() {
    static const Second s = [] {
        Second out;
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> u(-90.0, 90.0);
        Matrix full(kChannels, std::vector<double>(kRate));
        for (auto& ch : full)
            for (auto& v : ch) v = u(rng);
        for (int start = 0; start < kRate; start += kBlock) {
            Matrix b(kChannels), t(1);
            for (int c = 0; c < kChannels; ++c) b[c].assign(full[c].begin() + start, full[c].begin() + start + kBlock);
            // The division must be in double, or every offset within the second would truncate to
            // 0. Block 3, sample 0 has start = 75 and so an offset of 0.3 s.
            for (int i = 0; i < kBlock; ++i) t[0].push_back(1.7e9 + (start + i) / double(kRate));
            out.blocks.push_back(std::move(b));
            out.stamps.push_back(std::move(t));
        }
        for (const auto& ch : full) out.interleaved.insert(out.interleaved.end(), ch.begin(), ch.end());
        return out;
    }();
    return s;
}

// One signal entry per channel, with a comma before each but the first. The 250 is written out in
// the text, so it has to be changed along with kRate.
std::string edf_metadata() {
    std::string m = R"({"signals":[)";
    for (int c = 0; c < kChannels; ++c) m += (c ? "," : "") + std::string(R"({"sample_rate":250})");
    return m + "]}";
}

// Runs in the child process. A failed open leaves with status 3, which run_child turns into a
// negative time.
void with_writer(ws_utils::IWriter& w, const std::string& dir, const std::string& meta) {
    if (!w.open(dir, "rec", "bench", meta)) _exit(3);
    const Second& s = one_second();
    for (int sec = 0; sec < kSeconds; ++sec)
        for (std::size_t b = 0; b < s.blocks.size(); ++b) w.write(s.blocks[b], s.stamps[b]);
    w.close();
}

void csv_case(const std::string& dir) {
    ws_utils::CSVFileWriter w;
    with_writer(w, dir, "{}");
}

void edf_case(const std::string& dir) {
    ws_utils::EDFFileWriter w;
    with_writer(w, dir, edf_metadata());
}

void plain_edflib_case(const std::string& dir) {
    std::filesystem::create_directories(dir + "/rec");
    const int h = edfopen_file_writeonly((dir + "/rec/plain.edf").c_str(), EDFLIB_FILETYPE_EDFPLUS, kChannels);
    if (h < 0) _exit(3);
    // EDFlib counts this in units of 10 microseconds, so 100000 makes one-second records, and the
    // sample frequency below is then also the number of samples per record.
    edf_set_datarecord_duration(h, 100000);
    for (int c = 0; c < kChannels; ++c) {
        edf_set_label(h, c, ("ch" + std::to_string(c + 1)).c_str());
        edf_set_physical_dimension(h, c, "uV");
        edf_set_physical_minimum(h, c, -100.0);
        edf_set_physical_maximum(h, c, 100.0);
        // The full 16-bit range is spread over 200 uV, about 0.003 uV per step.
        edf_set_digital_minimum(h, c, -32768);
        edf_set_digital_maximum(h, c, 32767);
        edf_set_samplefrequency(h, c, kRate);
    }
    std::vector<double> record = one_second().interleaved;
    // Each call takes kRate samples of one signal, and EDFlib expects the signals in order, so one
    // pass of the inner loop fills exactly one data record.
    for (int sec = 0; sec < kSeconds; ++sec)
        for (int c = 0; c < kChannels; ++c) edfwrite_physical_samples(h, record.data() + c * kRate);
    edfclose_file(h);
}

// Does no work, so its peak memory is that of a forked child alone, the baseline for
// rss_over_idle_MiB.
void idle_case(const std::string&) {}

// Runs fn in a child; returns wall seconds and the child's peak RSS in KiB.
std::pair<double, long> run_child(const std::function<void(const std::string&)>& fn, const std::string& dir) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        fn(dir);
        // The child must end here: returning would carry on with the parent's benchmark run, and
        // _exit also skips the exit handlers and stdio buffers inherited from it.
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, whereas getrusage for children would give the
    // largest peak of all children so far. The wall time includes the fork and the child's exit.
    wait4(pid, &status, 0, &usage);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1.0, -1};
    return {secs, usage.ru_maxrss};
}

void run_case(benchmark::State& state, void (*fn)(const std::string&)) {
    one_second();  // built before the fork so the child inherits it
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/wek-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const long idle_rss = run_child(idle_case, tmpl).second;
    for (auto _ : state) {
        const auto [secs, rss] = run_child(fn, tmpl);
        if (secs < 0) {
            state.SkipWithError("writer failed");
            // Leaves only the loop, so the temporary folder is still removed below.
            break;
        }
        state.SetIterationTime(secs);
        state.counters["peak_rss_MiB"] = double(rss) / 1024.0;
        state.counters["rss_over_idle_MiB"] = double(rss - idle_rss) / 1024.0;
        std::uintmax_t bytes = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmpl))
            if (e.is_regular_file()) bytes += e.file_size();
        state.counters["file_MiB"] = double(bytes) / (1024.0 * 1024.0);
        // Clears the output after it has been measured, so that the next iteration's file_MiB
        // counts only its own files.
        std::filesystem::remove_all(std::filesystem::path(tmpl) / "rec");
    }
    std::filesystem::remove_all(tmpl);
    // 24 * 250 * 3600 = 21,600,000 samples per iteration, divided by the manual time: a 2 s run
    // shows 10.8 million per second.
    state.counters["samples_per_s"] =
        benchmark::Counter(double(kChannels) * kRate * kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Manual time makes the report use the child's wall seconds from run_child, leaving out the idle
// run, the size scan and the cleanup. One iteration already writes the whole simulated hour.
BENCHMARK_CAPTURE(run_case, csv_writer, csv_case)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(run_case, edf_writer, edf_case)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(run_case, plain_edflib_loop, plain_edflib_case)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

BENCHMARK_MAIN();

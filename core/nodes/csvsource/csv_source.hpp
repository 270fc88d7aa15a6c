#pragma once

#include "core/nodes/shared/csv_rows/csv_replay.hpp"
#include "core/nodes/node.hpp"
#include "core/nodes/run_flag.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Replays a CSV file (one line per sample, the timestamp in microseconds last) as SampleBlocks:
// every stream interval, as many rows as the recording holds for that stretch of time.
class CsvSource : public Node {
public:
    // The start reads the first rows (for the file's rate, and to refuse a file without a row),
    // at most this many bytes; the emission thread reads the rest as it replays.
    static constexpr std::size_t kRowsAhead = 1000;
    static constexpr std::uint64_t kStartBytes = 16u << 20;

    ~CsvSource() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Body of the emission thread.
    __attribute__((visibility("default"))) void intervalLoop();

private:
    void setup();
    void streamNext(int32_t n);

    wek::nodes::RunFlag running_;
    std::atomic<bool> loaded_{false};
    // Kept across stops: a start goes on where it stopped.
    wek::nodes::CsvReplay replay_{*this, {"Failed to open file", "Failed to read file"}};
    int32_t channels_ = 0;
    bool has_header_ = false;
    std::thread emission_thread_;
    std::atomic<bool> loop_ended_{true};  // the emission thread has returned, or never ran
    // Before a successful load: no interval (the loop waits 50 ms), no step, one row a time.
    int32_t stream_interval_ms_ = 0;
    double mean_step_us_ = 0.0;
    double samples_per_interval_ = 1.0;  // lines per interval; a fraction is carried to the next blocks
};

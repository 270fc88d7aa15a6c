#pragma once

#include "core/nodes/node.hpp"
#include "core/nodes/shared/csv_rows/csv_replay.hpp"
#include "core/nodes/run_flag.hpp"

#include <edflib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Replays a recording ("fileType" "csv": a CSV table, "edf": any file EDFlib opens, EDF/EDF+/BDF/
// BDF+) as SampleBlocks, one block per "streamIntervalInMs", from its own thread.
class RecordingSource : public Node {
public:
    static constexpr int32_t kSamplesPerRead = 25;
    // The start reads the first rows of a CSV file (for its rate and to refuse a file without a
    // row), at most this many bytes of it; the emission thread reads the rest as it replays.
    static constexpr std::size_t kCsvRowsAhead = 1001;
    static constexpr std::uint64_t kCsvStartBytes = 16u << 20;

    ~RecordingSource() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Body of the emission thread.
    __attribute__((visibility("default"))) void intervalLoop();

private:
    bool initialize();
    bool initCsv();
    bool initEdf();
    void intervalLoopCsv();
    void intervalLoopEdf();
    void closeFiles();
    // Waits up to the interval; false once the node is stopped.
    bool pause();
    // With "startOnSignal": waits for "START"; false once the node is stopped.
    bool awaitStartSignal();
    void emit(Matrix values, Matrix timestamps);
    void emit(SampleBlock block);

    wek::nodes::RunFlag running_;
    // Set at a start with "startOnSignal": the replay waits until "START" (or a stop) clears it.
    wek::nodes::RunFlag held_;
    bool start_on_signal_ = false;
    std::thread emission_thread_;
    std::string file_type_;
    std::string file_name_;
    int32_t interval_ms_ = 10;
    double samples_per_batch_ = 1.0;  // lines per interval; a fraction is carried to the next blocks
    wek::nodes::CsvReplay csv_{*this, {"Failed to open CSV file", "Failed to read CSV file"}};
    int32_t channels_ = 0;
    int edf_handle_ = -1;
    edf_hdr_struct edf_header_{};
    int32_t signal_count_ = 0;
    std::vector<double> signal_rates_;  // Hz, as the header gives them
    uint64_t sample_counter_ = 0;
};

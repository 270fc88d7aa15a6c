#pragma once

#include "core/nodes/lslinlet/lsl_stream.hpp"
#include "core/nodes/node.hpp"
#include "core/utils/counted_report.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Source of one Lab Streaming Layer stream: resolved by source id, name or type at start,
// pulled on its own thread and emitted as SampleBlocks with time-corrected timestamps.
class LslInlet : public Node {
public:
    // resolveTimeoutS bounds the resolution and again the opening; both together must end
    // before the runner gives up on onStart, so they share this budget.
    static constexpr double kStartWaitBudgetS = 2.5;
    // Part of the budget the resolution may take, so the opening always has some left.
    static constexpr double kResolveShareS = 2.0;
    // Longest single wait of the pull thread, however long "pullTimeoutS" is.
    static constexpr double kStopCheckS = 0.1;
    // Each try at finding a lost stream again waits this long in liblsl, on a thread of its own
    // that a stop does not wait for, however long liblsl takes.
    static constexpr double kReresolveWaitS = 0.5;
    static constexpr const char* kLost = "LSL stream lost; resolving it again";
    static constexpr const char* kFoundAgain = "LSL stream resolved again";
    static constexpr const char* kNotFoundAgain = "LSL stream not found again yet";

    LslInlet() = default;
    ~LslInlet() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Body of the pull thread; exported under its decorated name like the other sources' loops.
    __attribute__((visibility("default"))) void pullLoop();

private:
    void readSettings();
    void openStream();
    // The property and value the stream is resolved by (source id, else name, else type).
    std::pair<std::string, std::string> selector() const;
    // Pull thread: after the source was lost, resolves the stream again by the configured
    // selector and opens a new inlet on it; false once the node is stopped.
    bool reopenLost();
    // Joins a pull thread that ended by itself (its source was lost).
    void joinEndedThread();
    // The pull warning, at most once a second; how many were held back rides on the next one.
    void warnPull(const std::string& error);
    // The first pull of a cycle: at most the pull timeout, ending early once stopped.
    double pullFirst(std::vector<float>& sample);

    std::string stream_name_;
    std::string stream_type_;
    std::string source_id_;
    double resolve_timeout_s_ = 5.0;
    bool resolve_timeout_set_ = false;  // "resolveTimeoutS" given by the configuration
    double scale_ = 1.0;
    int32_t buffer_samples_ = 360;
    int32_t chunk_samples_ = 0;
    double pull_timeout_s_ = 0.02;
    std::optional<wek::lsl::StreamInfo> description_;
    std::unique_ptr<wek::lsl::StreamInlet> inlet_;
    // Guards replacing inlet_ on the pull thread against onStop closing it.
    std::mutex inlet_mutex_;
    int32_t channel_count_ = 0;
    double nominal_rate_ = 0.0;
    std::atomic<bool> running_{false};
    std::thread pull_thread_;
    std::atomic<uint64_t> samples_emitted_{0};
    // Pull thread only.
    double time_correction_ = 0.0;  // the last good estimate
    bool correction_known_ = false;  // an estimate since the inlet was opened
    wek::CountedReport pull_warnings_;
    wek::CountedReport not_found_again_;
    wek::CountedReport lost_reports_;
    wek::CountedReport found_reports_;
};

#pragma once

#include "core/nodes/node.hpp"
#include "core/nodes/run_flag.hpp"
#include "core/nodes/shared/recording_control/recording_control.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// Source of 24 sine waves at "sampleRate", emitted in packets of up to 30 samples per channel
// from its own thread; records its output (and blocks it receives) on request.
class WaveformSource : public Node {
public:
    static constexpr int kChannels = 24;
    static constexpr int kBatchSize = 30;
    static constexpr int kFillSize = 30;
    static constexpr std::size_t kTopUpThreshold = 50;
    static constexpr int kProgressEvery = 50;

    WaveformSource();
    ~WaveformSource() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

private:
    using Matrix = std::vector<std::vector<double>>;

    // Throws std::invalid_argument naming the first unusable setting.
    void checkConfig() const;
    int sampleRate() const;
    // What the waves are made of, read from the configuration.
    struct Waves {
        int rate = 250;
        bool randomness = false;
        std::array<double, kChannels> amplitudes{};
        std::array<double, kChannels> frequencies{};
    };
    Waves readWaves() const;
    // Appends the next n samples of every channel to its buffer (buffer mutex held).
    void generateSignal(const Waves& waves, int n);
    void intervalLoop();

    wek::nodes::RunFlag running_;
    std::mutex buffer_mutex_;
    std::array<std::vector<double>, kChannels> buffers_;
    int64_t packet_count_ = 0;  // 64 bits: the sample time must not wrap
    std::mt19937 generator_;
    std::uniform_real_distribution<double> jitter_{-0.5, 0.5};
    double sample_counter_ = 0.0;
    std::thread emission_thread_;
    // Lets onStop end the pause between packets at once (a period can be 30 s).
    wek::nodes::RecordingControl recording_;
};

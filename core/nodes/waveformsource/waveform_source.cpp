/*
 * Generates sine waves on an emission thread and hands each packet to the recorder, then to the
 * produce callback. onStart checks the configuration before it starts the thread; intervalLoop
 * fills one buffer per channel, cuts a packet from them, sends it and pauses. onStop clears the
 * run flag before it joins the thread, and onShutdown, which the destructor also runs, ends
 * emission before recording. buffer_mutex_ guards the buffers and the packet count that the loop
 * shares with onStop, and is not held during the callback. Blocks arriving in onData bypass the
 * buffers and go straight to the recorder.
 */
#include "core/nodes/waveformsource/waveform_source.hpp"
#include "core/service_messages/waveform_settings.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

using executor::LogLevel;
using nlohmann::json;

extern "C" bool g_enable_logging;  // the plug-in's console trace switch

namespace {

wek::nodes::RecordingOptions recordingOptions() {
    wek::nodes::RecordingOptions options;
    auto& t = options.texts;
    t.processStart = "[SIGNAL] Processing RECORD_START signal";
    t.processStop = "[SIGNAL] Processing RECORD_STOP signal";
    t.unknownFormat = "[SIGNAL] Unknown file format";
    t.createdCsv = "Created CSV file writer";
    t.createdEdf = "Created EDF file writer";
    t.started = "Recording started";
    t.wroteHeader = "Wrote header columns";
    t.stopping = "Stopping recording thread";
    t.stopped = "Recording stopped";
    t.clearedQueue = "Cleared queued data on stop";
    t.threadStarted = "Recording thread started";
    t.progress = "Recording progress";
    t.threadExiting = "Recording thread exiting";
    options.readRecordingId = true;
    options.onUnknownFormat = [](const std::string& format) {
        // Checked at each call, so the trace can be switched while the node lives; the flush shows
        // the line at once even when stdout is a pipe.
        if (g_enable_logging) {
            std::printf("[WaveformSource] Unknown fileFormat: %s\n", format.c_str());
            std::fflush(stdout);
        }
    };
    return options;
}

// Element i of a number array, the last element beyond its end, fallback when it is empty.
double channelValue(const json& config, const char* key, int channel, double fallback) {
    const auto it = config.find(key);
    if (it == config.end() || it->empty()) return fallback;
    // With amplitudes [2, 5], channel 0 gets 2, channel 1 gets 5, and channel 23 gets min(23, 1) =
    // 1, so 5 again. The empty() test above keeps size() - 1 from wrapping, and also sends an
    // explicit null to the fallback.
    const std::size_t i = std::min(static_cast<std::size_t>(channel), it->size() - 1);
    return (*it)[i].get<double>();
}

}  // namespace

// recording_ receives *this and is the last member declared, so it is built after the other
// members and destroyed before them.
WaveformSource::WaveformSource()
    : generator_(std::random_device("/dev/urandom")()), recording_(*this, recordingOptions()) {}

WaveformSource::~WaveformSource() {
    log(LogLevel::INFO, "WaveformSource destructor called");
    // Within a destructor this call resolves to this class's own onShutdown. It has to join the
    // emission thread here: destroying a std::thread that is still joinable terminates the
    // process.
    onShutdown();
}

void WaveformSource::checkConfig() const {
    if (const auto error = wek::nodes::waveformSettingsError(config_)) throw std::invalid_argument(*error);
}

int WaveformSource::sampleRate() const { return config_.value("sampleRate", 250); }

void WaveformSource::onStart() {
    if (running_.isSet()) {
        log(LogLevel::WARNING, "onStart called but already running");
        return;
    }
    // Everything the emission thread reads is checked here, where a refusal reaches the host.
    try {
        checkConfig();
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "WaveformSource configuration refused", {{"error", e.what()}});
        // Thrown before running_ is set, so a refused configuration leaves the node stopped and
        // onStart can be called again.
        throw;
    }
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier
    // thread is joined first.
    if (emission_thread_.joinable()) emission_thread_.join();
    // Set before the thread exists, because intervalLoop tests the flag at once and would
    // otherwise leave without a packet. The sample counter can be reset without the mutex, as no
    // emission thread is alive here.
    running_.set();
    sample_counter_ = 0.0;
    const int rate = sampleRate();
    log(LogLevel::INFO, "WaveformSource started",
        {{"sampleRate", rate}, {"channels", kChannels}, {"timestamp", sample_counter_}});
    try {
        emission_thread_ = std::thread(&WaveformSource::intervalLoop, this);
    } catch (...) {
        // Without this a failed thread start would leave the flag set, and the next onStart would
        // return as already running.
        running_.clear();
        throw;
    }
}

void WaveformSource::onStop() {
    running_.clear();
    int64_t packets = 0;
    {
        // A snapshot taken before the join: a packet in progress may still be counted, so the
        // loop's own closing entry can show a higher total.
        std::lock_guard lock(buffer_mutex_);
        packets = packet_count_;
    }
    log(LogLevel::INFO, "WaveformSource stopped", {{"totalPackets", packets}});
    // Waits for the loop to end, so onStop must be called from a thread other than the emission
    // thread.
    if (emission_thread_.joinable()) emission_thread_.join();
}

void WaveformSource::onShutdown() {
    log(LogLevel::INFO, "WaveformSource shutdown");
    // Emission ends first: once its thread is joined, the loop can enqueue nothing more while the
    // recording thread is being stopped.
    onStop();
    recording_.stopRecordingThread();
}

void WaveformSource::onSignal(const std::string& signal, const json& args) {
    log(LogLevel::INFO, "[SIGNAL] Signal received in WaveformSource",
        {{"signal", signal}, {"args", args.dump(-1, ' ', false, json::error_handler_t::replace)}});
    recording_.handleSignal(signal, args);
}

void WaveformSource::onData(const Packet& packet) {
    const bool debug = nodeLogKept(LogLevel::DEBUG);  // per-packet entries: only when kept
    if (debug) log(LogLevel::DEBUG, "Received data packet");
    try {
        const auto* block = std::get_if<SampleBlock>(&packet);
        if (!block) return;
        const auto values = block->find("values");
        const auto timestamps = block->find("timestamps");
        if (values == block->end() || timestamps == block->end()) return;
        if (!recording_.writeDirect(values->second, timestamps->second)) return;
        const int32_t samples = values->second.empty() ? 0 : static_cast<int32_t>(values->second[0].size());
        if (debug) {
            log(LogLevel::DEBUG, "Wrote data to recording file",
                {{"samples", samples}, {"channels", static_cast<int32_t>(values->second.size())}});
        }
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "Error processing data", {{"error", e.what()}});
    }
}

// Runs on the emission thread, where an exception would end the process, so onStart must have
// accepted the configuration beforehand.
WaveformSource::Waves WaveformSource::readWaves() const {
    Waves waves;
    waves.rate = sampleRate();
    waves.randomness = config_.value("randomness", false);
    for (int i = 0; i < kChannels; ++i) {
        waves.amplitudes[i] = channelValue(config_, "amplitudes", i, 1.0);
        waves.frequencies[i] = channelValue(config_, "frequencies", i, 10.0);
    }
    return waves;
}

void WaveformSource::generateSignal(const Waves& waves, int n) {
    const int rate = waves.rate;
    // The wave's time follows from the packets already counted, which holds because each packet
    // uses exactly one fill of n samples. With 3 packets sent, n = 30 and a rate of 250, t0 = 90 /
    // 250 = 0.36 s.
    const double t0 = static_cast<double>(packet_count_ * n) / rate;
    for (int i = 0; i < kChannels; ++i) {
        std::vector<double>& buffer = buffers_[i];
        const std::size_t at = buffer.size();
        buffer.resize(at + static_cast<std::size_t>(n));
        // Taken after the resize, which may move the buffer's storage.
        double* out = buffer.data() + at;
        double a = waves.amplitudes[i];
        double f = waves.frequencies[i];
        // Drawn once per channel and fill: amplitude and frequency each shift by -5 to 5 and hold
        // for the whole fill, so the wave may jump between packets.
        if (waves.randomness) {
            const double u1 = jitter_(generator_);
            const double u2 = jitter_(generator_);
            a += 10.0 * u1;
            f += 10.0 * u2;
        }
        for (int j = 0; j < n; ++j)
            out[j] = a * std::sin(2.0 * std::numbers::pi * f * (t0 + static_cast<double>(j) / rate));
    }
}

void WaveformSource::intervalLoop() {
    // Read once: the configuration is fixed while the loop runs, and a packet costs no lookup.
    const Waves waves = readWaves();
    const int rate = waves.rate;
    log(LogLevel::INFO, "Interval loop started", {{"batchSize", kBatchSize}, {"fillSize", kFillSize}, {"sampleRate", rate}});
    // A rate of 300 gives 10 packets a second and a period of 100 ms; fractions of a millisecond
    // are dropped.
    const auto period = std::chrono::milliseconds(static_cast<int64_t>(1000.0 / (rate / static_cast<double>(kBatchSize))));

    // Kept across batches: each batch is built in the rows of the last one, without allocating.
    SampleBlock block;
    while (running_.isSet()) {
        std::size_t m = 0;
        double counter = 0.0;
        int64_t packets = 0;
        {
            std::lock_guard lock(buffer_mutex_);
            // Buffers start empty, so a round adds 30 samples, takes 30 and leaves none. Changing
            // the batch or fill size breaks this balance, on which generateSignal's start time
            // depends.
            if (buffers_[0].size() < kTopUpThreshold) generateSignal(waves, kFillSize);
            m = std::min<std::size_t>(kBatchSize, buffers_[0].size());
            Matrix& values = block["values"];
            values.resize(kChannels);
            for (int i = 0; i < kChannels; ++i) {
                if (buffers_[i].size() == m) {
                    values[i].swap(buffers_[i]);  // the whole buffer goes out; the last batch's row takes its place
                    buffers_[i].clear();
                    continue;
                }
                values[i].assign(buffers_[i].begin(), buffers_[i].begin() + static_cast<std::ptrdiff_t>(m));
                buffers_[i].erase(buffers_[i].begin(), buffers_[i].begin() + static_cast<std::ptrdiff_t>(m));
            }
            Matrix& times = block["timestamps"];
            times.resize(kChannels);
            for (auto& row : times) {
                row.resize(m);
                // Timestamps are sample numbers, not seconds, and equal for every channel: the
                // first packet after onStart carries 0 to 29, the second 30 to 59.
                for (std::size_t j = 0; j < m; ++j) row[j] = sample_counter_ + static_cast<double>(j);
            }
            sample_counter_ += static_cast<double>(m);
            packets = ++packet_count_;
            counter = sample_counter_;
            // `values` and `times` refer into `block`, so the recorder gets them before the block
            // is moved into the packet.
            recording_.enqueue(values, times);
        }
        Packet packet(std::in_place_index<kSampleBlockIndex>, std::move(block));
        // Called without the mutex, so a slow receiver does not hold up onStop's read of the
        // packet count.
        if (produce_callback_) produce_callback_(packet, std::nullopt);
        // Takes the block back so that its rows can be reused for the next batch.
        block = std::move(std::get<kSampleBlockIndex>(packet));
        if (packets % kProgressEvery == 0)
            log(LogLevel::INFO, "[STREAM] Streaming data from WaveformSource",
                {{"packetCount", packets}, {"samplesPerChannel", static_cast<int32_t>(m)}, {"channels", kChannels},
                 {"timestampStart", counter - static_cast<double>(m)}, {"timestampEnd", counter}});
        running_.pause(period);
    }
    int64_t packets = 0;
    {
        std::lock_guard lock(buffer_mutex_);
        packets = packet_count_;
    }
    log(LogLevel::INFO, "Interval loop finished", {{"totalPackets", packets}});
}

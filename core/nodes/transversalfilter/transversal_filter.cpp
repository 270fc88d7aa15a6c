/*
 * Handles the life cycle of the FIR node: starting, stopping, signals and the recording control.
 * onStart builds the filter chain through setupFilters before it opens the started_ gate that
 * onData checks. Failures on packets are collected in packet_failures_ through failed and flushed
 * by onStop. Recording is handed to recording_, which signals or the public start and stop methods
 * drive.
 */
#include "core/nodes/transversalfilter/transversal_filter.hpp"

#include <algorithm>

using executor::LogLevel;
using nlohmann::json;

namespace {

// The filter nodes' form of the recording control: it writes no log entries, and a writer whose
// open fails for any reason leaves the node without a recording.
wek::nodes::RecordingOptions recordingOptions() {
    wek::nodes::RecordingOptions options;
    options.catchOpenErrors = true;
    return options;
}

}  // namespace

TransversalFilter::TransversalFilter() : recording_(*this, recordingOptions()) {}

TransversalFilter::~TransversalFilter() {
    log(LogLevel::DEBUG, "TransversalFilter destructor called", nullptr);
    onShutdown();
    // onShutdown only closes the gate and flushes failures, so a recording still running has to be
    // ended separately here.
    stopRecordingThread();
}

bool TransversalFilter::chainInitialised() const {
    // One bank that is not null is enough; an empty or cleared filters_ counts as not built.
    return std::any_of(filters_.begin(), filters_.end(), [](const auto& bank) { return bank != nullptr; });
}

void TransversalFilter::onStart() {
    log(LogLevel::DEBUG, "TransversalFilter onStart called", nullptr);
    log(LogLevel::DEBUG, "Current config", {{"config", config_.dump(-1, ' ', false, json::error_handler_t::replace)}});
    // A new start forgets the refused channel count, so the first block may try the build again.
    refusedChannels_.store(0, std::memory_order_release);
    setupFilters(-1);
    if (!chainInitialised() && !(config_.is_object() && config_.contains("num_channels"))) {
        // The first block gives the channel count; a design that cannot be built for any count
        // is refused now, not once for every block.
        log(LogLevel::DEBUG, "Checking the design with one channel until the first block gives the count", nullptr);
        setupFilters(1);
        // The one-channel chain was only a trial; leaving it would make onData take the chain as
        // built and skip the setup with the real count.
        filters_.clear();
    }
    // Set last, with release order: an onData call that reads true with acquire also sees the
    // filters_ written above.
    started_.store(true, std::memory_order_release);
    log(LogLevel::INFO, "TransversalFilter started",
        {{"isStarted", started_.load(std::memory_order_acquire)}, {"filter_initialized", chainInitialised()}});
}

void TransversalFilter::onStop() {
    log(LogLevel::INFO, "TransversalFilter stopped", nullptr);
    started_.store(false, std::memory_order_release);
    // Failures held back by the rate limit are reported at the stop, after the gate is closed.
    wek::nodes::flushPacketFailures(*this, packet_failures_);
}

void TransversalFilter::failed(const std::string& message, json context) {
    wek::nodes::reportPacketFailure(*this, packet_failures_, message, std::move(context));
}

void TransversalFilter::onShutdown() {
    log(LogLevel::DEBUG, "TransversalFilter shutdown", nullptr);
    onStop();
}

void TransversalFilter::onSignal(const std::string& signal, const json& args) {
    log(LogLevel::DEBUG, "Signal received",
        {{"signal", signal}, {"args", args.dump(-1, ' ', false, json::error_handler_t::replace)}});
    recording_.handleSignal(signal, args);
}

void TransversalFilter::startRecordingThread(const std::string& folder, const std::string& subFolder,
                                             const std::string& fileName, const std::string& metadata, bool edf,
                                             std::optional<std::vector<std::string>> columns) {
    recording_.startRecordingThread(folder, subFolder, fileName, metadata, edf, std::move(columns));
}

void TransversalFilter::stopRecordingThread() { recording_.stopRecordingThread(); }

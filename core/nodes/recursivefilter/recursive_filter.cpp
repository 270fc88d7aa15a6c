/*
 * Filters incoming blocks through one bank of IIR filters, queues the result for recording and
 * sends it on. onStart builds the bank when the configuration suffices; otherwise the first usable
 * block supplies the channel count and processPacket builds it. Packets may arrive on several
 * threads: filter_mutex_ guards the bank, spare_mutex_ the output blocks kept for reuse, and the
 * running flag and the refused count are atomic. A packet that fails is counted and dropped, and
 * the node goes on with the next.
 */
#include "core/nodes/recursivefilter/recursive_filter.hpp"

#include "core/nodes/recursivefilter/recursive_filter_setup.hpp"

#include <iterator>
#include <utility>
#include <variant>

using nlohmann::json;

namespace {

wek::nodes::RecordingOptions recordingOptions() {
    wek::nodes::RecordingOptions options;  // no recording entries but the queue's
    options.texts.queued = "Added data to recording queue";
    return options;
}

int32_t rows(const Matrix& m) {
    return static_cast<int32_t>(m.size());
}

// Looks at the first row alone; whether the others have the same length is left to the bank.
int32_t firstRowLength(const Matrix& m) {
    return m.empty() ? 0 : static_cast<int32_t>(m.front().size());
}

// to = from, in the rows `to` already has.
void copyRows(const Matrix& from, Matrix& to) {
    // Rows that remain keep their memory, and assign reuses it when the new row fits, so blocks of
    // a steady size need no new allocation.
    to.resize(from.size());
    for (std::size_t r = 0; r < from.size(); ++r) to[r].assign(from[r].begin(), from[r].end());
}

}  // namespace

RecursiveFilter::RecursiveFilter() : recording_(*this, recordingOptions()) {}

RecursiveFilter::~RecursiveFilter() {
    log(executor::LogLevel::DEBUG, "RecursiveFilter destructor called");
    onShutdown();
}

void RecursiveFilter::onStart() {
    log(executor::LogLevel::DEBUG, "RecursiveFilter onStart called");
    log(executor::LogLevel::DEBUG, "Current config", {{"config", config_.dump()}});
    // A new start may bring another configuration, so a count refused earlier gets a fresh try.
    refusedChannels_.store(0, std::memory_order_release);
    setupFilters(-1);
    // With "num_channels" given, the call above has already tried the real count, and a trial with
    // one channel would add nothing.
    if (!hasBank() && !(config_.is_object() && config_.contains("num_channels"))) {
        // The first block gives the channel count; a design that cannot be built for any count
        // is refused now, not once for every block.
        log(executor::LogLevel::DEBUG, "Checking the design with one channel until the first block gives the count");
        setupFilters(1);
        std::unique_ptr<Filtering::MultiChannelMultiFilterInterface> checked;
        {
            std::lock_guard<std::mutex> lock(filter_mutex_);
            // The trial bank is taken out again, so that hasBank() stays false and the first block
            // builds one for its own row count. It is destroyed after the lock is released.
            checked.swap(filter_);
        }
    }
    // Set last: packets that arrive while the start is still building are ignored, and a thread
    // that reads true also sees what was stored before.
    running_.store(true, std::memory_order_release);
    log(executor::LogLevel::INFO, "RecursiveFilter started",
        {{"isStarted", running_.load(std::memory_order_acquire)}, {"filter_initialized", hasBank()}});
}

void RecursiveFilter::failed(const std::string& message, nlohmann::json context) {
    wek::nodes::reportPacketFailure(*this, packet_failures_, message, std::move(context));
}

// Does not wait for a packet already being processed, and leaves filter_ in place. New packets are
// turned away before the counted failures are flushed.
void RecursiveFilter::onStop() {
    log(executor::LogLevel::INFO, "RecursiveFilter stopped");
    running_.store(false, std::memory_order_release);
    wek::nodes::flushPacketFailures(*this, packet_failures_);
}

// The node stops first, so packets arriving from then on are no longer queued while the recording
// thread is being stopped.
void RecursiveFilter::onShutdown() {
    log(executor::LogLevel::DEBUG, "RecursiveFilter shutdown");
    onStop();
    recording_.stopRecordingThread();
}

void RecursiveFilter::onSignal(const std::string& signal, const json& args) {
    log(executor::LogLevel::DEBUG, "Signal received", {{"signal", signal}, {"args", args.dump()}});
    // The node acts on no signal itself; recording_ gets them all.
    recording_.handleSignal(signal, args);
}

void RecursiveFilter::setupFilters(int32_t autoDetectedChannels) {
    // Built without the lock, so blocks can still pass through the previous bank in the meantime.
    auto bank = wek::nodes::buildRecursiveBank(*this, config_, autoDetectedChannels);
    if (!bank) return;  // the previous bank stays
    {
        // Waits for a block inside the previous bank to finish. The bank is used only under this
        // lock, so after the swap no other thread can reach the old one.
        std::lock_guard<std::mutex> lock(filter_mutex_);
        filter_.swap(bank);
    }
    bank.reset();  // the previous bank, outside the lock
}

// The block still holds the keys and numbers of an earlier packet; the caller has to drop or
// overwrite them.
SampleBlock RecursiveFilter::takeSpareBlock() {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    if (spare_blocks_.empty()) return {};
    SampleBlock block = std::move(spare_blocks_.back());
    spare_blocks_.pop_back();
    return block;
}

void RecursiveFilter::giveBackBlock(SampleBlock&& block) {
    if (valueCount(block) > kMaxSpareValues) return;  // a rare huge block is not held on to
    std::lock_guard<std::mutex> lock(spare_mutex_);
    // A block that is not moved from here stays with the caller and is freed there.
    if (spare_blocks_.size() < kSpareBlocks) spare_blocks_.push_back(std::move(block));
}

// True only for the moment of the call, which is why processPacket tests filter_ again under the
// lock it filters with.
bool RecursiveFilter::hasBank() {
    std::lock_guard<std::mutex> lock(filter_mutex_);
    return filter_ != nullptr;
}

void RecursiveFilter::onData(const Packet& packet) {
    const bool started = running_.load(std::memory_order_acquire);
    // Per-packet entries are DEBUG: built only when the host keeps them.
    const bool debug = nodeLogKept(executor::LogLevel::DEBUG);
    if (debug) log(executor::LogLevel::DEBUG, "onData called", {{"isStarted", started}});
    if (!started) {
        log(executor::LogLevel::WARNING, "onData called but not started, ignoring");
        return;
    }
    if (debug) log(executor::LogLevel::DEBUG, "Received data packet");
    // Exceptions from the processing, the receiver's included, end here as a failed packet instead
    // of reaching the caller.
    logFailures("Error processing data", "Unknown error processing data", [&] { processPacket(packet); });
}

// Finds the values and timestamps in the packet, makes sure there is a bank, filters into a reused
// block, queues that for recording and emits it. The early returns drop the packet without
// emitting anything.
void RecursiveFilter::processPacket(const Packet& packet) {
    const bool debug = nodeLogKept(executor::LogLevel::DEBUG);
    // These pointers refer into the packet or to the local empty matrix, so they are good only
    // during this call.
    const Matrix* raw = nullptr;  // the block's values, read in place
    const Matrix empty;
    const Matrix* timestamps = &empty;  // likewise
    const SampleBlock* block = std::get_if<SampleBlock>(&packet);
    if (const auto* matrix = std::get_if<Matrix>(&packet)) {
        raw = matrix;
        if (debug) {
            log(executor::LogLevel::DEBUG, "Packet type: vector<vector<double>> (direct)",
                {{"channels", rows(*raw)}, {"samples_per_channel", firstRowLength(*raw)}});
        }
    } else if (block != nullptr) {
        if (debug) {
            log(executor::LogLevel::DEBUG, "Packet type: unordered_map<string, vector<vector<double>>>",
                {{"map_size", static_cast<int32_t>(block->size())}});
        }
        if (const auto it = block->find("values"); it != block->end()) {
            raw = &it->second;
            if (debug) {
                log(executor::LogLevel::DEBUG, "Extracted values from map",
                    {{"channels", rows(*raw)}, {"samples_per_channel", firstRowLength(*raw)}});
            }
        } else {
            log(executor::LogLevel::WARNING, "'values' key not found in data map");
        }
        if (const auto it = block->find("timestamps"); it != block->end()) {
            timestamps = &it->second;
            if (debug) {
                log(executor::LogLevel::DEBUG, "Extracted timestamps from map",
                    {{"channels", rows(*timestamps)}, {"samples_per_channel", firstRowLength(*timestamps)}});
            }
        } else if (debug) {
            log(executor::LogLevel::DEBUG, "'timestamps' key not found in data map (optional)");
        }
    } else {
        failed("Unknown packet type - expected unordered_map<string, vector<vector<double>>> or vector<vector<double>>");
        return;
    }
    // A map without "values" is then handled as an empty matrix by the check below.
    if (raw == nullptr) raw = &empty;
    if (debug) {
        log(executor::LogLevel::DEBUG, "Data extraction complete",
            {{"raw_channels", rows(*raw)}, {"raw_samples", firstRowLength(*raw)}, {"has_timestamps", !timestamps->empty()}});
    }

    if (raw->empty()) {
        log(executor::LogLevel::WARNING, "No valid data found in packet - raw is empty");
        return;
    }
    // An empty first row ends the call here; the debug entry after filtering reads the first
    // sample of the first row.
    if (raw->front().empty()) {
        log(executor::LogLevel::WARNING, "Data packet contains empty channels", {{"channels", rows(*raw)}});
        return;
    }
    if (debug) {
        log(executor::LogLevel::DEBUG, "Data validation passed",
            {{"channels", rows(*raw)}, {"samples_per_channel", firstRowLength(*raw)}});
    }

    if (!hasBank()) {
        // The configuration does not change between starts: a channel count it could not be built
        // for is not tried again for every block.
        if (rows(*raw) == refusedChannels_.load(std::memory_order_acquire)) {
            failed("Failed to initialize filter even with auto-detected channels", {{"detected_channels", rows(*raw)}});
            return;
        }
        log(executor::LogLevel::DEBUG, "IIR filter not initialized - attempting to auto-detect channels from data",
            {{"detected_channels", rows(*raw)},
             {"config_has_filter_configs", config_.is_object() && config_.contains("filter_configs")},
             {"config_has_sampling_rate", config_.is_object() && config_.contains("sampling_rate")}});
        // Later blocks do not rebuild the bank: one with another row count is refused by
        // filterSamples instead.
        setupFilters(rows(*raw));
        if (!hasBank()) {
            // Only the latest refused count is kept. If 8 rows and then 4 rows are refused, a
            // block of 8 is tried once more.
            refusedChannels_.store(rows(*raw), std::memory_order_release);
            failed("Failed to initialize filter even with auto-detected channels", {{"detected_channels", rows(*raw)}});
            return;
        }
        log(executor::LogLevel::INFO, "Filter initialized successfully with auto-detected channels",
            {{"channels", rows(*raw)}});
    }

    if (debug) log(executor::LogLevel::DEBUG, "Filter is initialized, applying IIR filtering");
    // The output block: every key but "values" comes from this block (a matrix input has none).
    // Each call has a block of its own (onData may run on several threads at once), built in
    // the rows of an earlier call's block when one is spare.
    SampleBlock output = takeSpareBlock();
    // Removes keys left from an earlier packet. If the spare block has "timestamps" and this
    // packet is a plain matrix, that key goes, while "values" stays for its rows. erase returns
    // the next iterator, so the loop does not advance again.
    for (auto it = output.begin(); it != output.end();) {
        const bool carried = it->first == "values" || (block != nullptr && block->count(it->first) != 0);
        it = carried ? std::next(it) : output.erase(it);
    }
    if (block != nullptr) {
        for (const auto& [key, value] : *block) {
            if (key != "values") copyRows(value, output[key]);
        }
    }
    Matrix& filtered = output["values"];
    filtered.resize(raw->size());
    // Gives the output the input's shape, with the first row's length for each row, and clears the
    // old numbers.
    for (auto& row : filtered) row.assign(raw->front().size(), 0.0);
    bool filteredBlock = false;
    {
        // IIR filters carry state from one sample to the next, so two blocks must not run through
        // the bank at the same time.
        std::lock_guard<std::mutex> lock(filter_mutex_);
        filteredBlock = filter_ && filter_->filterSamples(*raw, filtered);
    }
    // A block the bank refused (its row count, ragged rows, a failed design) is never passed on
    // or recorded as if it were filtered.
    if (!filteredBlock) {
        failed("Filter bank could not filter the block, dropping it",
               {{"channels", rows(*raw)}, {"samples_per_channel", firstRowLength(*raw)}});
        return;
    }
    if (debug) {
        log(executor::LogLevel::DEBUG, "IIR filtering complete",
            {{"filtered_channels", rows(filtered)}, {"filtered_samples", firstRowLength(filtered)},
             {"first_sample_ch0", filtered.front().front()}});
    }

    const bool hasTimestamps = !timestamps->empty();
    if (hasTimestamps && debug) log(executor::LogLevel::DEBUG, "Including timestamps in output");

    // Done before the block is moved into the packet, and therefore also when no callback is set.
    recording_.enqueue(filtered, *timestamps);

    if (!produce_callback_) {
        failed("produce_callback_ is not set - cannot send output");
        return;
    }
    // filtered refers into output, which is moved away below, so the counts for the last log entry
    // are taken now.
    const int32_t outChannels = rows(filtered);
    const int32_t outSamples = firstRowLength(filtered);
    if (debug) {
        log(executor::LogLevel::DEBUG, "Sending filtered data to output",
            {{"output_channels", outChannels}, {"output_samples", outSamples}, {"has_timestamps", hasTimestamps}});
    }
    Packet emitted(std::in_place_index<kSampleBlockIndex>, std::move(output));
    // Runs on the calling thread with neither of the node's mutexes held, so a slow receiver does
    // not keep other threads from filtering. If it throws, the block is not kept as a spare.
    produce_callback_(emitted, std::nullopt);
    // The receiver copied what it keeps: the block's rows serve a later call.
    giveBackBlock(std::move(std::get<kSampleBlockIndex>(emitted)));
    if (debug) {
        log(executor::LogLevel::DEBUG, "Successfully sent filtered data to output",
            {{"channels", outChannels}, {"samples", outSamples}});
    }
}

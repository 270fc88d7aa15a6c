/*
 * Takes a packet through the FIR node. onData finds the sample matrix in either of two packet
 * forms, checks it, builds the chain from the block's row count if none exists, runs the banks in
 * order, offers the result to the recording and sends it on as a sample block. started_ gates the
 * entry, and refusedChannels_ remembers a row count for which the build failed. Packets that
 * cannot be processed are reported through failed, while missing or empty samples only give a
 * warning.
 */
#include "core/nodes/transversalfilter/transversal_filter.hpp"
#include "core/utils/type_name.hpp"


using executor::LogLevel;
using nlohmann::json;

namespace {

int32_t rows(const Matrix& m) { return static_cast<int32_t>(m.size()); }
// Looks at the first row alone; rows of other lengths do not show in the logged sample counts.
int32_t firstRowLength(const Matrix& m) { return m.empty() ? 0 : static_cast<int32_t>(m[0].size()); }

}  // namespace

void TransversalFilter::onData(const Packet& packet) {
    // Read once, so the logged state and the decision below agree even if onStop runs in between.
    const bool started = started_.load(std::memory_order_acquire);
    log(LogLevel::DEBUG, "onData called", {{"isStarted", started}});
    if (!started) {
        log(LogLevel::WARNING, "onData called but not started, ignoring", nullptr);
        return;
    }
    log(LogLevel::DEBUG, "Received data packet", nullptr);
    try {
        // The input is read in place; the first bank makes the first copy.
        static const Matrix kNone;
        // Points at an empty matrix until samples are found, so a block without "values" ends at
        // the empty check below and needs no null test.
        const Matrix* input = &kNone;
        const SampleBlock* inputMap = nullptr;
        Matrix timestamps;
        // A bare matrix, which has no timestamps or other entries to pass on; inputMap stays null
        // for it.
        if (const auto* matrix = std::get_if<6>(&packet)) {
            input = matrix;
            log(LogLevel::DEBUG, "Packet type: vector<vector<double>> (direct)",
                {{"channels", rows(*input)}, {"samples_per_channel", firstRowLength(*input)}});
        } else if (const auto* map = std::get_if<kSampleBlockIndex>(&packet)) {
            inputMap = map;
            log(LogLevel::DEBUG, "Packet type: unordered_map<string, vector<vector<double>>>",
                {{"map_size", static_cast<int32_t>(map->size())}});
            if (const auto it = map->find("values"); it != map->end()) {
                input = &it->second;
                log(LogLevel::DEBUG, "Extracted values from map",
                    {{"channels", rows(*input)}, {"samples_per_channel", firstRowLength(*input)}});
            } else {
                log(LogLevel::WARNING, "'values' key not found in data map", nullptr);
            }
            if (const auto it = map->find("timestamps"); it != map->end()) {
                // Copied, unlike the samples, because the packet is const and this matrix is later
                // moved into the output.
                timestamps = it->second;
                log(LogLevel::DEBUG, "Extracted timestamps from map",
                    {{"channels", rows(timestamps)}, {"samples_per_channel", firstRowLength(timestamps)}});
            } else {
                log(LogLevel::DEBUG, "'timestamps' key not found in data map (optional)", nullptr);
            }
        } else {
            failed("Unknown packet type - expected unordered_map<string, vector<vector<double>>> or "
                   "vector<vector<double>>");
            return;
        }

        const int32_t channels = rows(*input);
        if (input->empty()) {
            log(LogLevel::WARNING, "No valid data found in packet - raw is empty", nullptr);
            return;
        }
        // Only the first row is tested here; an empty later row is not caught by this check.
        if ((*input)[0].empty()) {
            log(LogLevel::WARNING, "Data packet contains empty channels", {{"channels", channels}});
            return;
        }
        log(LogLevel::DEBUG, "Data validation passed",
            {{"channels", channels}, {"samples_per_channel", firstRowLength(*input)}});

        if (!chainInitialised()) {
            // The configuration does not change between starts: a channel count it could not be
            // built for is not tried again for every block.
            if (channels == refusedChannels_.load(std::memory_order_acquire)) {
                failed("Failed to initialize filter even with auto-detected channels", {{"detected_channels", channels}});
                return;
            }
            const bool isObject = config_.is_object();
            log(LogLevel::DEBUG, "FIR filter not initialized - attempting to auto-detect channels from data",
                {{"detected_channels", channels},
                 {"config_has_filter_configs", isObject && config_.contains("filter_configs")},
                 {"config_has_sampling_rate", isObject && config_.contains("sampling_rate")}});
            if (channels < 1) {
                failed("Cannot auto-detect channels - data is empty");
                return;
            }
            setupFilters(channels);
            // setupFilters reports through the log and returns nothing, so the chain itself is the
            // only sign of success.
            if (!chainInitialised()) {
                refusedChannels_.store(channels, std::memory_order_release);
                failed("Failed to initialize filter even with auto-detected channels", {{"detected_channels", channels}});
                return;
            }
            log(LogLevel::INFO, "Filter initialized successfully with auto-detected channels", {{"channels", channels}});
        }

        log(LogLevel::DEBUG, "Applying FIR filtering", nullptr);
        Matrix values;
        bool first = true;
        for (const auto& bank : filters_) {
            if (!bank) continue;
            // The first bank reads the packet's matrix, and each later one reads the result of the
            // bank before it. The entries of "filter_configs" therefore act in series.
            values = bank->filterSamples(first ? *input : values);
            first = false;
            // A bank refuses a block of another channel count with an empty matrix: nothing
            // filtered can be sent or recorded for it, and the block is lost, so it is an error.
            if (values.empty()) {
                failed("Block channel count does not match the filter chain, block dropped", {{"channels", channels}});
                return;
            }
        }
        // Sizes are noted now because values is moved into the output before the last log entries
        // need them.
        const int32_t outRows = rows(values);
        const int32_t outSamples = firstRowLength(values);
        log(LogLevel::DEBUG, "FIR filtering complete",
            {{"filtered_channels", outRows}, {"filtered_samples", outSamples},
             {"first_sample_ch0", outSamples > 0 ? values[0][0] : 0.0}});

        // Noted before timestamps is moved away, since the later log entry still asks for it.
        const bool hasTimestamps = !timestamps.empty();
        // Must come before values and timestamps are moved into the output, or the recording would
        // get emptied matrices. It also comes before the callback check, so filtered blocks are
        // offered to the recording even when nothing can be sent.
        recording_.enqueue(values, timestamps);

        SampleBlock output;
        if (inputMap) {
            // Other entries of an input block pass through unfiltered. A bare matrix leaves the
            // output with "values" alone.
            for (const auto& [key, matrix] : *inputMap)
                if (key != "values") output.emplace(key, matrix);
        }
        output["values"] = std::move(values);
        // The copied entry, if present, is replaced by an equal matrix. Empty timestamps skip this
        // step, but their key has already been copied above.
        if (hasTimestamps) {
            output["timestamps"] = std::move(timestamps);
            log(LogLevel::DEBUG, "Including timestamps in output", nullptr);
        }

        if (!produce_callback_) {
            failed("produce_callback_ is not set - cannot send output");
            return;
        }
        log(LogLevel::DEBUG, "Sending filtered data to output",
            {{"output_channels", outRows}, {"output_samples", outSamples}, {"has_timestamps", hasTimestamps}});
        // An exception thrown by the send also ends in the handlers below and counts as a packet
        // failure, although the block may already have been offered to the recording.
        sendPacketToAllOutputs(Packet(std::in_place_index<kSampleBlockIndex>, std::move(output)));
        log(LogLevel::DEBUG, "Successfully sent filtered data to output",
            {{"channels", outRows}, {"samples", outSamples}});
    } catch (const std::exception& e) {
        failed("Error processing data", {{"error", e.what()}, {"error_type", wek::utils::typeName(e)}});
    } catch (...) {
        failed("Unknown error processing data");
    }
}

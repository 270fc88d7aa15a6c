/*
 * Reduces a magnitude spectrum to one number per EEG band. onData passes sample blocks to
 * processData, which lets selectChannels pick the rows, has calculateSpectralpowerFromFFT sum and
 * average them, and hands a new block to produce_callback_. The atomic running_ flag, set by
 * onStart and cleared by onStop, gates both entry points. The settings are read from config_ again
 * for each block.
 */
#include "core/nodes/spectralpower/spectral_power.hpp"

#include "core/nodes/spectralpower/frequency_bands.hpp"

#include <algorithm>
#include <exception>
#include <variant>

using nlohmann::json;

SpectralPower::~SpectralPower() {
    log(executor::LogLevel::INFO, "SpectralPower destructor called");
    // Reaches onStop through onShutdown, so running_ is false before the members are destroyed.
    onShutdown();
}

void SpectralPower::onStart() {
    log(executor::LogLevel::INFO, "SpectralPower started");
    running_ = true;
}

void SpectralPower::onStop() {
    log(executor::LogLevel::INFO, "SpectralPower stopped");
    running_ = false;
}

void SpectralPower::onShutdown() {
    log(executor::LogLevel::INFO, "SpectralPower shutdown");
    onStop();
}

void SpectralPower::onSignal(const std::string& signal, const json& args) {
    // Signals are only logged; they change neither running_ nor the settings.
    log(executor::LogLevel::INFO, "Signal received", {{"signal", signal}, {"args", args.dump()}});
}

void SpectralPower::onData(const Packet& packet) {
    if (!running_) {
        log(executor::LogLevel::WARNING, "onData called but not started, ignoring");
        return;
    }
    log(executor::LogLevel::DEBUG, "Received data packet");
    // A packet holding another alternative of the variant is dropped without a log entry.
    if (const auto* block = std::get_if<SampleBlock>(&packet)) {
        processData(*block);
    }
}

// The result refers either to magnitudes or to selected, so both must outlive its use. The caller
// passes selected in empty, because rows are appended to it.
const Matrix& SpectralPower::selectChannels(const Matrix& magnitudes, Matrix& selected) {
    const auto rows = static_cast<int64_t>(magnitudes.size());
    if (config_.is_object() && config_.contains("channelIndices") && config_.at("channelIndices").is_array() &&
        !config_.at("channelIndices").empty()) {
        for (const auto& index : config_.at("channelIndices")) {
            if (!index.is_number_integer()) continue;
            // A value too large for int64_t would turn negative if read as signed, so unsigned
            // numbers are compared as uint64_t. Out-of-range indices are skipped, and an index
            // listed twice adds its row twice and so weighs double in the average.
            if (index.is_number_unsigned()) {
                const auto u = index.get<uint64_t>();
                if (u < static_cast<uint64_t>(rows)) selected.push_back(magnitudes[u]);
            } else {
                const auto i = index.get<int64_t>();
                if (i >= 0 && i < rows) selected.push_back(magnitudes[static_cast<std::size_t>(i)]);
            }
        }
        // When no listed index is usable, all channels are averaged; "channelIndex" is not
        // consulted in that case.
        if (selected.empty()) return magnitudes;
        log(executor::LogLevel::DEBUG, "Spectralpower multi-channel average",
            {{"channels", static_cast<int32_t>(selected.size())}});
        return selected;
    }
    // Reached only when "channelIndices" is absent, empty or not an array. The default of -1, like
    // any index outside the rows, means all channels.
    const int64_t index = config_.value("channelIndex", int64_t{-1});
    if (index >= 0 && index < rows) {
        log(executor::LogLevel::DEBUG, "Spectralpower single-channel mode", {{"channelIndex", index}});
        selected.push_back(magnitudes[static_cast<std::size_t>(index)]);
        return selected;
    }
    return magnitudes;
}

std::map<std::string, Matrix> SpectralPower::calculateSpectralpowerFromFFT(const Matrix& channels,
                                                                           const std::vector<double>& frequencies,
                                                                           bool normalize) {
    std::map<std::string, Matrix> result;
    if (channels.empty() || frequencies.empty()) return result;
    // The bin ranges depend on the frequencies alone: found once per block, not per channel.
    std::vector<std::pair<int32_t, int32_t>> ranges;
    for (const auto& entry : frequencyBands()) ranges.push_back(getIndexRange(frequencies, entry.second));
    std::map<std::string, double> sums;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::vector<double>& row = channels[i];
        // b advances in step with the map's name order, the same order in which ranges was filled,
        // so ranges[b] belongs to the current name.
        std::size_t b = 0;
        for (const auto& [name, band] : frequencyBands()) {
            const auto [start, end] = ranges[b++];
            double value = 0.0;
            // start is -1 when the spectrum ends below the band: bins up to 20 Hz hold nothing for
            // gamma. The band then adds 0 for this channel and still appears in the result.
            if (start < 0 || end < start) {
                log(executor::LogLevel::WARNING, "Invalid range for band power",
                    {{"band", name}, {"channel", static_cast<int32_t>(i)}, {"rangeStart", start}, {"rangeEnd", end}});
            } else {
                // A row shorter than the frequency list is summed only as far as it reaches.
                const std::size_t stop = std::min(static_cast<std::size_t>(end), row.size());
                for (std::size_t k = static_cast<std::size_t>(start); k < stop; ++k) value += row[k];
            }
            sums[name] += value;
        }
    }
    // sums becomes the mean over the channels, and total is the sum of the five means.
    double total = 0.0;
    for (auto& [name, sum] : sums) {
        sum /= static_cast<double>(channels.size());
        total += sum;
    }
    for (const auto& [name, mean] : sums) {
        // Means of 2, 3, 5, 0 and 0 give a total of 10 and so 20, 30, 50, 0 and 0 percent. A total
        // of 0 leaves the plain means, which avoids dividing by zero.
        const double value = normalize && total > 0.0 ? mean / total * 100.0 : mean;
        result[name] = Matrix{{value}};
    }
    return result;
}

void SpectralPower::processData(const SampleBlock& block) {
    // This method is public and can be called without onData, so it checks the flag itself.
    if (!running_) {
        log(executor::LogLevel::WARNING, "Processing called but not started, ignoring");
        return;
    }
    try {
        log(executor::LogLevel::DEBUG, "Processing spectralpower data");
        const bool normalize = config_.value("normalize", false);
        const auto magnitudes = block.find("magnitudes");
        const auto frequencies = block.find("frequencies");
        // Only the first row of "frequencies" is used; it serves all channels.
        if (magnitudes == block.end() || frequencies == block.end() || frequencies->second.empty() ||
            frequencies->second.front().empty()) {
            log(executor::LogLevel::ERROR, "Invalid FFT data received");
            return;
        }
        Matrix selected;
        const std::map<std::string, Matrix> bands = calculateSpectralpowerFromFFT(
            selectChannels(magnitudes->second, selected), frequencies->second.front(), normalize);
        SampleBlock output;
        // Other entries of the input block travel on unchanged; the two spectrum inputs are
        // replaced by the bands.
        for (const auto& [key, value] : block) {
            if (key != "magnitudes" && key != "frequencies") output.emplace(key, value);
        }
        // Assignment, unlike emplace, lets a computed band replace an input entry of the same
        // name.
        for (const auto& [name, value] : bands) output[name] = value;
        if (produce_callback_) {
            produce_callback_(Packet(std::in_place_index<kSampleBlockIndex>, std::move(output)), std::nullopt);
        }
        log(executor::LogLevel::DEBUG, "Spectralpower results sent",
            {{"bands", static_cast<int32_t>(bands.size())}, {"normalized", normalize}});
    } catch (const std::exception& e) {
        log(executor::LogLevel::ERROR, "Error processing data", {{"error", e.what()}});
    }
}

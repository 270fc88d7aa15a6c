/*
 * Keeps the latest "values" and "timestamps" matrices in two parallel deques and sends a stacked
 * block for each usable one that arrives. readSettings sets how many are kept, onStart empties the
 * deques, and onData does the storing, trimming, joining and sending. mutex_ guards the deques,
 * while the atomic running_ decides whether a packet is taken at all.
 */
#include "core/nodes/streammerge/stream_merge.hpp"

#include <cstdint>
#include <exception>
#include <limits>

using executor::LogLevel;

namespace {

// Sizes are narrowed for the log only; a size above the int32_t maximum is shown as that maximum
// instead of wrapping.
int32_t count32(std::size_t n) {
    return n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                             : static_cast<int32_t>(n);
}

}  // namespace

StreamMerge::~StreamMerge() {
    log(LogLevel::INFO, "StreamMerge destructor called");
    onShutdown();
}

void StreamMerge::readSettings() {
    if (!config_.is_object() || !config_.contains("maxBufferedBlocks")) return;
    const auto& value = config_["maxBufferedBlocks"];
    // Accepts 1 and above; 0, -3, 2.5 or a string such as "8" go to the warning and leave the
    // limit as it was.
    if (value.is_number_integer() && value.get<int64_t>() >= 1) {
        max_buffered_blocks_ = static_cast<std::size_t>(value.get<int64_t>());
    } else {
        log(LogLevel::WARNING, "Invalid maxBufferedBlocks, using default",
            {{"value", value.dump()}, {"default", count32(kDefaultMaxBufferedBlocks)}});
    }
}

void StreamMerge::onStart() {
    log(LogLevel::INFO, "StreamMerge started");
    {
        // Blocks of an earlier run must not be stacked onto the new one.
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before running_ is set, so an onData call that the new run admits finds the
        // deques empty.
        buffered_values_.clear();
        buffered_timestamps_.clear();
    }
    running_ = true;
}

void StreamMerge::onStop() {
    log(LogLevel::INFO, "StreamMerge stopped");
    running_ = false;
}

void StreamMerge::onShutdown() {
    log(LogLevel::INFO, "StreamMerge shutdown");
    onStop();
}

void StreamMerge::onSignal(const std::string& signal, const nlohmann::json& args) {
    log(LogLevel::INFO, "Signal received", {{"signal", signal}, {"args", args.dump()}});
}

void StreamMerge::onData(const Packet& packet) {
    if (!running_) {
        log(LogLevel::WARNING, "onData called but not started, ignoring");
        return;
    }
    log(LogLevel::DEBUG, "Received data packet");
    try {
        const auto* block = std::get_if<kSampleBlockIndex>(&packet);
        if (!block) return;
        const auto values = block->find("values");
        const auto timestamps = block->find("timestamps");
        // A block lacking either key, or without value rows, is skipped silently and sends
        // nothing. Empty timestamps are accepted.
        if (values == block->end() || timestamps == block->end() || values->second.empty()) return;

        // Held until the block has been sent, so merged blocks leave in the order their inputs
        // were stored. The mutex is not recursive: code reached from the send must not call onData
        // or onStart of this node on the same thread.
        std::lock_guard<std::mutex> lock(mutex_);
        buffered_values_.push_back(values->second);
        buffered_timestamps_.push_back(timestamps->second);
        // Both deques are pushed and popped together, so equal positions belong to the same block.
        // With a limit of 16, the 17th block pushes out the first.
        while (buffered_values_.size() > max_buffered_blocks_) {
            buffered_values_.pop_front();
            buffered_timestamps_.pop_front();
        }
        log(LogLevel::DEBUG, "Stored data buffer",
            {{"channels", count32(values->second.size())},
             {"samples", count32(values->second.front().size())},
             {"bufferCount", count32(buffered_values_.size())}});

        std::size_t rows = 0;
        for (const auto& entry : buffered_values_) rows += entry.size();
        Matrix joined;
        joined.reserve(rows);
        // Retained blocks of 4 and 2 rows give 6 rows, the older block's 4 first.
        for (const auto& entry : buffered_values_) joined.insert(joined.end(), entry.begin(), entry.end());

        // The oldest retained block with timestamps supplies them; they are not joined. If none
        // has any, an empty matrix is sent.
        Matrix chosen;
        for (const auto& entry : buffered_timestamps_) {
            if (!entry.empty()) {
                chosen = entry;
                break;
            }
        }

        // Starting from a copy of the newest block carries its other entries along; those of older
        // blocks are not kept.
        SampleBlock out = *block;
        out["values"] = std::move(joined);
        out["timestamps"] = std::move(chosen);
        const Matrix& merged = out["values"];
        // The sizes are taken here because the next statement moves out away, and merged refers
        // into it.
        const auto channels = count32(merged.size());
        const auto samples = count32(merged.empty() ? 0 : merged.front().size());
        sendPacketToAllOutputs(Packet(std::in_place_index<kSampleBlockIndex>, std::move(out)));
        log(LogLevel::DEBUG, "Combined data sent", {{"channels", channels}, {"samples", samples}});
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "Error processing data", {{"error", e.what()}});
    }
}

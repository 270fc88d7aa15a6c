#pragma once

#include "core/nodes/node.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

// Stacks the "values" rows of the retained blocks (oldest first) into one SampleBlock per
// accepted block. Only the most recent "maxBufferedBlocks" blocks are retained, so memory and
// per-block work stay bounded; starting clears them.
class StreamMerge : public Node {
public:
    static constexpr std::size_t kDefaultMaxBufferedBlocks = 16;

    ~StreamMerge() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Reads "maxBufferedBlocks" from the stored configuration (a positive integer); an
    // unusable value logs a warning and keeps the default.
    void readSettings();

private:
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::deque<Matrix> buffered_values_;
    std::deque<Matrix> buffered_timestamps_;
    std::size_t max_buffered_blocks_ = kDefaultMaxBufferedBlocks;
};

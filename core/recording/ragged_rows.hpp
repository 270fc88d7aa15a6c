#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/recording/loss_tally.hpp"
#include "core/recording/writer_log.hpp"

namespace ws_utils {

// How many lines of a block a writer can fill: the samples every channel has. A channel longer
// than the shortest holds values no line can take.
struct RaggedRows {
    std::size_t lines = 0;
    std::uint64_t dropped = 0;  // values beyond `lines`, over all channels
};
RaggedRows ragged_rows(const std::vector<std::vector<double>>& channels);

// Counts the values a file could not take because the channels of their block differ in length:
// a WARNING at most once a second while writing, and an ERROR with the total when the file is
// finished. Thread-safe.
class RaggedLoss {
public:
    static constexpr const char* kMessage = "Samples dropped: the channels of a block differ in length";

    explicit RaggedLoss(WriterLog log, wek::ReportClock clock = {})
        : log_(std::move(log)), tally_(std::move(clock)) {}

    void reset(const std::string& path);
    void lost(std::uint64_t values);
    // The file is complete: the total, if anything was dropped.
    void finish();
    std::uint64_t total() const;

private:
    void report_locked(WriterLogLevel level);

    mutable std::mutex mutex_;
    WriterLog log_;
    std::string path_;
    LossTally tally_;  // values
};

}  // namespace ws_utils

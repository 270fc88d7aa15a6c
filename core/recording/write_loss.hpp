#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/recording/loss_tally.hpp"
#include "core/recording/writer_log.hpp"

namespace ws_utils {

// What a writer could not put into its file since it was opened. The first loss is an ERROR at
// once, later ones at most one ERROR a second with the counts; failure() then tells the closer
// that the file is not complete. Thread-safe.
class WriteLoss {
public:
    // The ERROR's fixed sentence; its detail names the counts, the file and the cause.
    static constexpr const char* kMessage = "Recording blocks lost";

    // clock: where the once-a-second reports read the time (a test moves its own).
    explicit WriteLoss(WriterLog log, wek::ReportClock clock = {})
        : log_(std::move(log)), tally_(std::move(clock)) {}

    // A new file: nothing lost yet.
    void reset(const std::string& path);
    // `blocks` more blocks (possibly 0, for a header line) did not reach the file because of
    // `why`; the first cause is the one reported.
    void lost(std::uint64_t blocks, const std::string& why);
    // Finishing the file (its last write or its close) failed.
    void finish_failed(const std::string& why);
    // Empty while the file is whole, else "<n> blocks lost writing <path>: <why>" (or, when no
    // block was counted, "<path> is incomplete: <why>").
    std::string failure() const;
    std::uint64_t blocks_lost() const;

private:
    mutable std::mutex mutex_;
    WriterLog log_;
    std::string path_;
    std::string cause_;
    LossTally tally_;  // blocks
};

}  // namespace ws_utils

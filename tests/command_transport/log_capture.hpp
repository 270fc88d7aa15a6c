/*
 * Records log output in memory so that a test can assert on what was logged. Construction
 * registers a callback with the logger, the callback appends the lines it is given to a shared
 * vector, and destruction unregisters it. One mutex guards the vector, as lines may arrive from
 * other threads while a test reads.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/utils/logger.hpp"

// Collects every log line of the process while it lives.
class LogCapture {
public:
    struct Line {
        std::string level;
        std::string text;
    };

    LogCapture() {
        wek::utils::logger::setLogForwardCallback(
            [this](const std::string& level, const std::string&, const std::string& text) {
                std::lock_guard lock(mutex_);
                lines_.push_back({level, text});
            });
    }
    ~LogCapture() { wek::utils::logger::setLogForwardCallback(nullptr); }

    // Returns a copy, so a test can walk the lines while logging goes on.
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Lines of this level that contain the text.
    std::size_t count(const std::string& level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
            return l.level == level && l.text.find(text) != std::string::npos;
        }));
    }
    bool has(const std::string& level, const std::string& text) const { return count(level, text) > 0; }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

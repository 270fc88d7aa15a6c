#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/utils/logger.hpp"

namespace wek::test {

// Collects every log line of the process while it lives, through the logger's forward
// callback, so a test reads what was logged without going through a log file.
class LogCapture {
public:
    // A line reads as "LEVEL text"; its level and text are at hand too.
    struct Line : std::string {
        Line(std::string lvl, std::string txt)
            : std::string(lvl + " " + txt), level(std::move(lvl)), text(std::move(txt)) {}
        std::string level;
        std::string text;
    };

    LogCapture() {
        utils::logger::setLogForwardCallback([this](const std::string& level, const std::string&, const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, text);
        });
    }
    ~LogCapture() { utils::logger::setLogForwardCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Lines that read exactly "LEVEL text".
    int count(const std::string& line) const {
        return countIf([&](const Line& l) { return l == line; });
    }
    // Lines that start with this "LEVEL text" prefix.
    int countPrefix(const std::string& prefix) const {
        return countIf([&](const Line& l) { return l.rfind(prefix, 0) == 0; });
    }
    // Lines of any level whose text contains this part.
    int countContaining(const std::string& part) const {
        return countIf([&](const Line& l) { return l.text.find(part) != std::string::npos; });
    }
    // Lines of this level whose text contains this part.
    std::size_t count(const std::string& level, const std::string& part) const {
        return static_cast<std::size_t>(
            countIf([&](const Line& l) { return l.level == level && l.text.find(part) != std::string::npos; }));
    }
    bool has(const std::string& level, const std::string& part) const { return count(level, part) > 0; }

private:
    template <typename Pred>
    int countIf(Pred pred) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), pred));
    }

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace wek::test

#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace wek {

// The last few distinct failure texts and when each came last. A reconnection's retries fail
// with texts that alternate (a reset, then a truncated handshake, then a reset again), so
// remembering only the last one told each of them again. Bounded: the texts come from the
// headset's side.
class RecentFailures {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kKept = 8;

    explicit RecentFailures(Clock::duration window) : window_(window) {}

    // True when the same text came within the window; notes this time either way.
    bool seenAgain(const std::string& text, Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* oldest = &entries_[0];
        for (Entry& entry : entries_) {
            if (entry.used && entry.text == text) {
                const bool again = now - entry.at < window_;
                entry.at = now;
                return again;
            }
            if (!entry.used || (oldest->used && entry.at < oldest->at)) oldest = &entry;
        }
        *oldest = Entry{text, now, true};
        return false;
    }

private:
    struct Entry {
        std::string text;
        Clock::time_point at{};
        bool used = false;
    };
    std::mutex mutex_;
    Clock::duration window_;
    std::array<Entry, kKept> entries_{};
};

}  // namespace wek

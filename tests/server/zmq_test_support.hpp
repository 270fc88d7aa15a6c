#pragma once

// Helpers shared by the transport tests: unique ipc endpoints, waiting with a time-out,
// and a thread-safe record of the log lines the process writes.
#include "core/utils/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wek::test {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/wekzXXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made != nullptr) path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string endpoint(const std::string& name) const { return "ipc://" + path_ + "/" + name + ".sock"; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Polls pred until true or the time-out passes.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class LogCapture {
public:
    LogCapture() {
        utils::logger::setLogForwardCallback(
            [this](const std::string& level, const std::string&, const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(level + " " + text);
            });
    }
    ~LogCapture() { utils::logger::setLogForwardCallback(nullptr); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines())
            if (l == line) ++n;
        return n;
    }
    int countPrefix(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace wek::test

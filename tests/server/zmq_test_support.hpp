#pragma once

// Helpers shared by the transport tests: unique ipc endpoints, waiting with a time-out,
// and the shared record of the log lines the process writes.

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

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

}  // namespace wek::test

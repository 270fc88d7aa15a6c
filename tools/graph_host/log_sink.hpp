#pragma once

#include "core/utils/ipc_socket.hpp"

#include <zmq.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wek::graph {

// Writes log lines (one JSON record each) to the pipeline's log file and PUB socket from a
// thread of its own, so callers never wait for I/O. The queue is bounded: lines that do not
// fit are counted, and a notice with the count is written as soon as there is room again.
class LogSink {
public:
    // Makes the notice line for `dropped` lost lines.
    using DropNotice = std::function<std::string(uint64_t dropped)>;

    explicit LogSink(std::size_t capacity = 65536, DropNotice notice = {});
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Appends to `path`, created owner-only (0600). Throws std::runtime_error. Once a line
    // would take the file past `limitBytes`, the file is moved to `path` + ".1" (replacing the
    // one there) and a new one begun under the same descriptor, so the log takes at most
    // about twice the limit on disk.
    void openFile(const std::string& path, uint64_t limitBytes = kDefaultFileLimit);
    // Binds a PUB socket at the owner-only ipc socket file `path`. Throws on failure.
    void bindPublisher(zmq::context_t& context, const std::string& path);
    void start();
    // Thread-safe and non-blocking.
    void write(std::string line);
    // Writes what is queued, then closes the file and the socket and removes its file.
    void stop();

    static constexpr uint64_t kDefaultFileLimit = 8u << 20;

    uint64_t dropped() const { return dropped_total_; }
    // The log file's descriptor (-1 before openFile and after stop).
    int fileDescriptor() const { return fd_; }

private:
    void run();
    void writeToFile(std::string& line);
    // Moves the full file aside and begins a new one; false (and the file kept) on failure.
    bool rotate();

    const std::size_t capacity_;
    DropNotice notice_;
    int fd_ = -1;
    std::string path_;
    uint64_t limit_ = kDefaultFileLimit;
    uint64_t size_ = 0;  // of the current file, as far as we wrote it; only the writing thread
    std::unique_ptr<zmq::socket_t> publisher_;
    wek::utils::IpcSocketFile publisherFile_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    uint64_t dropped_pending_ = 0;
    std::atomic<uint64_t> dropped_total_{0};
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace wek::graph

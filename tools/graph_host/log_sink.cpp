#include "tools/graph_host/log_sink.hpp"

#include "core/utils/ipc_socket.hpp"
#include "core/utils/write_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wek::graph {

LogSink::LogSink(std::size_t capacity, DropNotice notice)
    : capacity_(capacity == 0 ? 1 : capacity), notice_(std::move(notice)) {}

LogSink::~LogSink() { stop(); }

void LogSink::openFile(const std::string& path, uint64_t limitBytes) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open log file " + path + ": " + std::strerror(errno));
    path_ = path;
    limit_ = limitBytes == 0 ? 1 : limitBytes;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool LogSink::rotate() {
    const std::string aside = path_ + ".1";
    if (::rename(path_.c_str(), aside.c_str()) != 0) return false;
    const int fresh = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fresh < 0) return false;  // writing goes on at the end of the file moved aside
    // The same descriptor number: the crash report, which holds it, writes to the new file.
    const int r = ::dup2(fresh, fd_);
    ::close(fresh);
    if (r < 0) return false;
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    size_ = 0;
    return true;
}

void LogSink::writeToFile(std::string& line) {
    line.push_back('\n');
    if (size_ > 0 && size_ + line.size() > limit_) rotate();
    if (wek::utils::writeAll(fd_, line)) {
        size_ += line.size();
    } else if (const off_t end = ::lseek(fd_, 0, SEEK_END); end >= 0) {
        size_ = static_cast<uint64_t>(end);  // what part of the line did land
    }
}

void LogSink::bindPublisher(zmq::context_t& context, const std::string& path) {
    auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pub);
    socket->set(zmq::sockopt::linger, 200);
    publisherFile_ = wek::utils::bindOwnerOnly(*socket, "ipc://" + path);
    publisher_ = std::move(socket);
}

void LogSink::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void LogSink::write(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    if (lines_.size() >= capacity_) {
        ++dropped_pending_;
        ++dropped_total_;
        return;
    }
    lines_.push_back(std::move(line));
    wake_.notify_one();
}

void LogSink::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    publisher_.reset();
    publisherFile_.remove();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void LogSink::run() {
    std::deque<std::string> batch;
    for (;;) {
        uint64_t lost = 0;
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
            batch.swap(lines_);
            lost = dropped_pending_;
            dropped_pending_ = 0;
            last = stopping_;
        }
        if (lost && notice_) {
            try {
                batch.push_back(notice_(lost));
            } catch (...) {
                // No memory for the notice now: the loss is told with the next one.
                std::lock_guard<std::mutex> lock(mutex_);
                dropped_pending_ += lost;
            }
        }
        for (auto& line : batch) {
            if (publisher_) {
                try {
                    publisher_->send(zmq::buffer(line), zmq::send_flags::dontwait);
                } catch (const zmq::error_t&) {
                    // A subscriber that cannot keep up only misses lines on the wire; the file has them.
                }
            }
            try {
                if (fd_ >= 0) writeToFile(line);
            } catch (...) {
                // Nothing leaves this thread; the line is lost to the file only.
            }
        }
        batch.clear();
        if (last) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (lines_.empty()) break;
        }
    }
}

}  // namespace wek::graph

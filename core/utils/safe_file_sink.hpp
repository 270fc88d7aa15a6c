#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>

namespace wek::utils {

// File sink that refuses to follow a symbolic link or write into anything but a regular
// file, since its fixed path lies in a world-writable folder. Several of our programs share
// the file: each writer holds a shared flock on it for as long as it is open, and a sink
// empties the file on open only when it gets the exclusive lock, that is when no live writer
// has it open; otherwise it appends.
class SafeFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit SafeFileSink(const std::string& path);
    ~SafeFileSink() override;
    SafeFileSink(const SafeFileSink&) = delete;
    SafeFileSink& operator=(const SafeFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    int fd_ = -1;
};

// Opens path for writing without following links; throws std::runtime_error when the
// path is a link or not a regular file. Shared with the PID file.
int openRegularFileNoFollow(const std::string& path, int extraFlags, int mode);

}  // namespace wek::utils

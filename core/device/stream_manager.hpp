#pragma once

#include <mutex>
#include <string>

#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel::internal {

// The stub's single streaming flag, set and cleared by the stream features. Stream
// subscriptions live in the stream features themselves.
class StreamManager {
public:
    void startStreaming(const std::string& feature, const std::string& streamId, const StringMap& parameters);
    void stopStreaming(const std::string& feature, const std::string& streamId);
    void clear();
    bool isStreaming() const;

private:
    mutable std::mutex mutex_;
    bool streaming_ = false;
};

}  // namespace wek::device::stubs::kadrel::internal

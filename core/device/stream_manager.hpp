#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel::internal {

// The stub's single streaming flag, plus a registry of stream subscriptions.
class StreamManager {
public:
    using StreamDataCallback =
        std::function<void(const std::string& featureName, const std::string& streamId, std::string_view payload)>;

    void startStreaming(const std::string& feature, const std::string& streamId, const StringMap& parameters);
    void stopStreaming(const std::string& feature, const std::string& streamId);
    void clear();
    Subscription subscribe(const std::string& feature, const std::string& streamId, StreamDataCallback callback,
                           std::uint64_t id);
    void unsubscribe(Subscription subscription);
    bool isStreaming() const;

private:
    struct Entry {
        std::string feature;
        std::string streamId;
        StreamDataCallback callback;
    };

    mutable std::mutex mutex_;
    bool streaming_ = false;
    std::unordered_map<std::uint64_t, Entry> subscriptions_;
};

}  // namespace wek::device::stubs::kadrel::internal

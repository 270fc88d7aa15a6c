#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace wek {

// PUB socket of its own context: each publish sends one text as one frame, no topic.
class ZmqLogPublisher {
public:
    // Throws zmq::error_t when the context or socket cannot be made or configured.
    explicit ZmqLogPublisher(std::string address);
    ~ZmqLogPublisher();

    ZmqLogPublisher(const ZmqLogPublisher&) = delete;
    ZmqLogPublisher& operator=(const ZmqLogPublisher&) = delete;

    bool start();
    void stop();
    // True when ZeroMQ accepted the frame; never waits for subscribers, never throws.
    bool publish(const std::string& text);
    bool isRunning() const;

private:
    struct ZmqLogPublisherImpl;

    std::string address;
    std::atomic<bool> running{false};
    std::mutex socketMutex;
    std::unique_ptr<ZmqLogPublisherImpl> impl;
};

}  // namespace wek

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/utils/report_throttle.hpp"

namespace wek {

// The receiver of one UDP stream source: one socket bound to the stream's port on all
// interfaces, alone (no address or port reuse: a port another socket holds is refused, since
// the kernel would hand the headset's datagrams to either socket), a receive thread that hands every datagram to a
// callback, a "REGISTER" datagram to host:port every 10 s, "ACK" datagrams consumed.
// Datagrams from senders outside the allowed set are dropped and counted.
class UdpClient {
public:
    // The datagram is a view of the receive buffer, valid during the call only.
    using BinaryMessageCallback = std::function<void(std::string_view datagram)>;
    using ErrorCallback = std::function<void(const std::string&)>;

    static constexpr std::size_t kMaxDatagram = 65536;
    static constexpr auto kRegistrationInterval = std::chrono::seconds(10);
    // Longest wait of one receive; disconnect wakes the thread at once.
    static constexpr int kPollTimeoutMs = 1000;
    // Datagrams taken by one receive call at most.
    static constexpr std::size_t kReceiveBatch = 16;

    UdpClient(std::string host, int port);
    ~UdpClient();

    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void setBinaryMessageCallback(BinaryMessageCallback callback);
    void setErrorCallback(ErrorCallback callback);
    // IPv4 addresses (network byte order) whose datagrams are accepted; nullopt accepts every
    // sender. Set before connect.
    void setAllowedSenders(std::optional<std::vector<std::uint32_t>> addresses);
    // Receive buffer asked of the kernel; 0 keeps the system default. Set before connect.
    void setReceiveBufferBytes(int bytes);

    bool connect();
    // Why the last connect failed, in words for the client ("port 47750 is in use ..."); empty
    // after a success.
    std::string failure() const;
    void disconnect();
    bool isConnected() const { return connected_; }
    bool send(const std::string& message);
    void sendRegistrationMessage();

    // Datagrams handed to the callback, datagrams of senders not allowed, and datagrams the
    // kernel dropped for a full receive buffer (of any sender: the kernel does not say whose).
    std::uint64_t receivedDatagrams() const { return received_; }
    std::uint64_t rejectedDatagrams() const { return rejected_; }
    std::uint64_t kernelDroppedDatagrams() const { return kernelDropped_; }
    int port() const { return port_; }

private:
    void receiveLoop();
    bool allowed(std::uint32_t address) const;
    void reportError(const std::string& text);

    std::string host_;
    int port_;
    int socket_ = -1;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    // Shared, so the loop takes its copy under the lock with one reference count.
    std::shared_ptr<const BinaryMessageCallback> binaryCallback_;
    std::shared_ptr<const ErrorCallback> errorCallback_;
    std::thread receiveThread_;
    mutable std::mutex callbackMutex_;
    std::chrono::steady_clock::time_point lastRegistration_{};
    std::optional<std::vector<std::uint32_t>> allowedSenders_;
    int receiveBufferBytes_ = 0;
    std::string failure_;  // guarded by callbackMutex_
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> rejected_{0};
    std::atomic<std::uint64_t> kernelDropped_{0};
    std::uint32_t lastOverflowCount_ = 0;
    ReportThrottle rejectReport_;
    ReportThrottle overflowReport_;
};

}  // namespace wek

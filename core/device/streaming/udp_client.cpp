/*
 * Receives a headset's datagrams on one bound UDP port and hands them to a callback on a thread of
 * its own. connect builds the socket in a local descriptor and starts receiveLoop only once every
 * required step has succeeded; disconnect stops the loop, joins the thread and then closes the
 * socket. The callbacks and the failure text are shared between threads under callbackMutex_, the
 * flags and counters are atomic, and the sender list and buffer size are read without a lock, so
 * they must be set before connect. The loop also sends the periodic registration through the same
 * socket.
 */
#include "core/device/streaming/udp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "core/utils/logger.hpp"

namespace wek {

namespace logger = wek::utils::logger;

namespace {

constexpr std::string_view kAck = "ACK";
constexpr std::string_view kRegister = "REGISTER";

std::string systemError(int code) { return std::strerror(code); }

// EAGAIN or EWOULDBLOCK is the receive time-out running out with nothing queued, EINTR a signal;
// after these the loop goes on.
bool transient(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

}  // namespace

UdpClient::UdpClient(std::string host, int port) : host_(std::move(host)), port_(port) {
    logger::debug("UdpClient created for {}:{}", host_, port_);
}

UdpClient::~UdpClient() { disconnect(); }

void UdpClient::setBinaryMessageCallback(BinaryMessageCallback callback) {
    // An empty function is stored as a null pointer, so the receive loop needs only one test
    // before it calls.
    auto shared = callback ? std::make_shared<const BinaryMessageCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(callbackMutex_);
    binaryCallback_ = std::move(shared);
}

void UdpClient::setErrorCallback(ErrorCallback callback) {
    auto shared = callback ? std::make_shared<const ErrorCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(callbackMutex_);
    errorCallback_ = std::move(shared);
}

void UdpClient::setAllowedSenders(std::optional<std::vector<std::uint32_t>> addresses) {
    allowedSenders_ = std::move(addresses);
}

void UdpClient::setReceiveBufferBytes(int bytes) { receiveBufferBytes_ = bytes; }

void UdpClient::reportError(const std::string& text) {
    // The callback is copied under the lock but called after its release, so it may itself call
    // setErrorCallback or failure without a deadlock.
    std::shared_ptr<const ErrorCallback> callback;
    {
        std::lock_guard lock(callbackMutex_);
        callback = errorCallback_;
    }
    if (callback) (*callback)(text);
}

bool UdpClient::connect() {
    if (connected_) {
        logger::warn("UdpClient already connected");
        return true;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int code = errno;
        logger::error("UdpClient: Failed to create socket: {}", systemError(code));
        reportError("Failed to create UDP socket");
        return false;
    }
    const int on = 1;
    // No SO_REUSEADDR or SO_REUSEPORT: with either, a second server's listener on the same port
    // binds too, and the kernel hands each headset's datagrams to either socket.
    // The kernel reports with every datagram how many it dropped for a full buffer.
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
        logger::warn("UdpClient: Failed to set SO_RXQ_OVFL: {}", systemError(errno));
    }
    // Zero or a negative size leaves the system default; failing both requests only costs a
    // warning, and connect goes on.
    if (receiveBufferBytes_ > 0) {
        // Beyond the system's limit only with the privilege; the plain request is capped there.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes_, sizeof receiveBufferBytes_) != 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes_, sizeof receiveBufferBytes_) != 0) {
            logger::warn("UdpClient: Failed to set the receive buffer: {}", systemError(errno));
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved at once, since the logging and string building that follow may overwrite
        // it.
        const int code = errno;
        logger::error("UdpClient: bind(0.0.0.0:{}) failed: {} — incoming stream packets will be dropped", port_,
                      systemError(code));
        const std::string why = code == EADDRINUSE
                                    ? "port " + std::to_string(port_) + " is in use by another program or socket"
                                    : "port " + std::to_string(port_) + " cannot be bound: " + systemError(code);
        {
            // The lock ends with this block because reportError takes the same non-recursive
            // mutex. A taken port 47750 leaves "UDP port 47750 is in use by another program or
            // socket".
            std::lock_guard lock(callbackMutex_);
            failure_ = "UDP " + why;
        }
        reportError("Failed to bind UDP listener on port " + std::to_string(port_) + ": " + why);
        ::close(fd);
        return false;
    }
    {
        std::lock_guard lock(callbackMutex_);
        failure_.clear();
    }
    logger::debug("UdpClient: Bound UDP listener on 0.0.0.0:{}", port_);
    // The receive waits at most this long, so the registration is sent on time.
    const timeval wait{kPollTimeoutMs / 1000, (kPollTimeoutMs % 1000) * 1000};
    // With kPollTimeoutMs at 1000 the wait is 1 second and 0 microseconds; 1500 would give 1 and
    // 500000.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        const int code = errno;
        logger::error("UdpClient: Failed to set the receive time-out: {}", systemError(code));
        reportError("Failed to create UDP socket");
        ::close(fd);
        return false;
    }
    socket_ = fd;
    // The kernel counts drops per socket, so a new socket starts again from zero; kernelDropped_
    // keeps its sum across reconnects.
    lastOverflowCount_ = 0;
    connected_ = true;
    logger::debug("UdpClient: Socket created and bound to port {}", port_);
    // Both flags must be set before the thread starts: the loop tests them first and would end at
    // once on a leftover stop_ from an earlier disconnect.
    stop_ = false;
    receiveThread_ = std::thread([this] { receiveLoop(); });
    return true;
}

std::string UdpClient::failure() const {
    std::lock_guard lock(callbackMutex_);
    return failure_;
}

void UdpClient::disconnect() {
    // Nothing to undo after a failed connect or a second call, so the destructor may follow an
    // explicit disconnect.
    if (!connected_ && !receiveThread_.joinable()) return;
    logger::debug("UdpClient: Disconnecting...");
    stop_ = true;
    connected_ = false;
    // Wakes the receive at once: a socket shut for reading ends a blocked receive.
    if (socket_ >= 0) (void)::shutdown(socket_, SHUT_RDWR);
    // The join comes before the close: otherwise the descriptor number could be given to another
    // file while the thread still receives on it.
    if (receiveThread_.joinable()) receiveThread_.join();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    logger::debug("UdpClient: Disconnected");
}

bool UdpClient::send(const std::string& message) {
    if (!connected_ || socket_ < 0) {
        logger::error("UdpClient: Not connected, cannot send message");
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port_));
    // host_ has to be a dotted IPv4 address; a name such as "localhost" is not resolved and makes
    // the send fail.
    if (::inet_pton(AF_INET, host_.c_str(), &target.sin_addr) != 1) {
        logger::error("UdpClient: Invalid address: {}", host_);
        return false;
    }
    if (::sendto(socket_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target) < 0) {
        logger::error("UdpClient: Failed to send message: {}", systemError(errno));
        return false;
    }
    return true;
}

void UdpClient::sendRegistrationMessage() {
    if (send(std::string(kRegister))) {
        logger::info("UdpClient: Registration message sent to {}:{}", host_, port_);
        return;
    }
    logger::error("UdpClient: Failed to send registration message");
    reportError("Failed to register with UDP server");
}

bool UdpClient::allowed(std::uint32_t address) const {
    // No list accepts everyone, while a list that is present but empty accepts no one.
    if (!allowedSenders_) return true;
    return std::find(allowedSenders_->begin(), allowedSenders_->end(), address) != allowedSenders_->end();
}

void UdpClient::receiveLoop() {
    logger::debug("UdpClient: Receive loop started");
    pthread_setname_np(pthread_self(), "wek-udp-rx");
    // Datagrams are taken in batches: one system call for all that are queued, and a blocking
    // wait (bounded by the receive time-out) instead of a poll before each.
    struct Slot {
        // 65536 bytes exceed the largest IPv4 UDP payload of 65507, so no datagram is cut short;
        // 16 slots take 1 MiB, allocated once per loop.
        std::vector<char> buffer = std::vector<char>(kMaxDatagram);
        sockaddr_in sender{};
        iovec io{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))] = {};
    };
    std::vector<Slot> slots(kReceiveBatch);
    std::vector<mmsghdr> messages(kReceiveBatch);
    lastRegistration_ = std::chrono::steady_clock::now();

    while (!stop_ && connected_) {
        // Every header is filled again before each receive, because the kernel overwrites the name
        // and control lengths with what it actually stored.
        for (std::size_t i = 0; i < kReceiveBatch; ++i) {
            Slot& slot = slots[i];
            slot.io = {slot.buffer.data(), slot.buffer.size()};
            msghdr& m = messages[i].msg_hdr;
            m = msghdr{};
            m.msg_name = &slot.sender;
            m.msg_namelen = sizeof slot.sender;
            m.msg_iov = &slot.io;
            m.msg_iovlen = 1;
            m.msg_control = slot.control;
            m.msg_controllen = sizeof slot.control;
            messages[i].msg_len = 0;
        }
        // MSG_WAITFORONE blocks for the first datagram only, then takes what is already queued, up
        // to 16, without waiting for a full batch.
        const int n = ::recvmmsg(socket_, messages.data(), static_cast<unsigned>(kReceiveBatch), MSG_WAITFORONE,
                                 nullptr);
        // Tested before the result, so a receive ended by disconnect is not reported as an error.
        if (stop_) break;
        if (n < 0) {
            const int code = errno;
            // After a time-out n is -1: the batch loop below runs zero times and control still
            // reaches the registration check.
            if (!transient(code)) {
                logger::error("UdpClient: recv error: {}", systemError(code));
                reportError("UDP receive error: " + systemError(code));
                break;
            }
        }
        for (int i = 0; i < n && !stop_; ++i) {
            msghdr& message = messages[static_cast<std::size_t>(i)].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    std::uint32_t count = 0;
                    std::memcpy(&count, CMSG_DATA(c), sizeof count);
                    if (count != lastOverflowCount_) {
                        // The kernel's count is a running 32-bit total, so only the difference is
                        // added: from 5 to 8 adds 3. Unsigned subtraction also holds across a
                        // wrap, from 4294967295 to 2 adding 3.
                        const std::uint64_t total = kernelDropped_ += count - lastOverflowCount_;
                        lastOverflowCount_ = count;
                        if (overflowReport_.due()) {
                            logger::warn("UdpClient: the kernel dropped datagrams of unknown sender on port {} "
                                         "(receive buffer full), {} in all",
                                         port_, total);
                        }
                    }
                }
            }
            const std::size_t length = messages[static_cast<std::size_t>(i)].msg_len;
            if (length == 0) continue;
            const Slot& slot = slots[static_cast<std::size_t>(i)];
            const std::string_view datagram(slot.buffer.data(), length);
            // Only an exact match of the whole datagram counts as an ACK. Both control words are
            // consumed before the sender check, so they enter neither received_ nor rejected_.
            if (datagram == kAck) {
                logger::debug("UdpClient: Received ACK from server");
                continue;
            }
            // Our own registration comes back when the destination is this computer.
            if (datagram == kRegister) continue;
            if (!allowed(slot.sender.sin_addr.s_addr)) {
                ++rejected_;
                if (rejectReport_.due()) {
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &slot.sender.sin_addr, text, sizeof text);
                    logger::debug("UdpClient: dropped datagrams from {} on port {}, not the headset ({} in all)", text,
                                  port_, rejected_.load());
                }
                continue;
            }
            // Counted before the callback is looked up, so datagrams arriving while none is set
            // are included.
            ++received_;
            std::shared_ptr<const BinaryMessageCallback> callback;
            {
                std::lock_guard lock(callbackMutex_);
                // This copy keeps the function alive through the call even if
                // setBinaryMessageCallback replaces it meanwhile.
                callback = binaryCallback_;
            }
            if (!callback) continue;
            try {
                (*callback)(datagram);
            } catch (const std::exception& e) {
                logger::error("UdpClient: Exception in message callback: {}", e.what());
            }
        }

        const auto now = std::chrono::steady_clock::now();
        // The first registration from here comes 10 s after the loop starts; on an idle port the
        // check runs about once a second, so it goes out at most about a second late. A failed
        // send is not retried before the next interval.
        if (now - lastRegistration_ >= kRegistrationInterval) {
            sendRegistrationMessage();
            lastRegistration_ = now;
        }
    }
    logger::debug("UdpClient: Receive loop ended");
}

}  // namespace wek

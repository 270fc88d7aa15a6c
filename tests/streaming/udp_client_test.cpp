/*
 * Drives a real UdpClient over loopback sockets: a UdpPeer or a plain socket plays the other side,
 * and the client's callbacks fill an Inbox that the tests read back. Datagrams arrive on the
 * client's own thread, so the tests poll with eventually before they compare. Callbacks, allowed
 * senders and buffer size are set before connect(). The cases cover which datagrams are passed on,
 * who may send them, who may hold the port, restarting after a disconnect, and the accounting of
 * datagrams the kernel dropped.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/device/streaming/udp_client.hpp"
#include "tests/streaming/udp_peer.hpp"

using wek::UdpClient;
using wek::streamtest::eventually;
using wek::streamtest::freeUdpPort;
using wek::streamtest::UdpPeer;

namespace {

// The lock is needed because datagrams are appended on the client's thread while the test thread
// polls.
struct Inbox {
    std::mutex mutex;
    std::vector<std::string> datagrams;
    std::vector<std::string> errors;
    void attach(UdpClient& c) {
        // The string_view owns nothing, so its bytes are copied into a string that outlives the
        // call.
        c.setBinaryMessageCallback([this](std::string_view d) {
            std::lock_guard lock(mutex);
            datagrams.emplace_back(d);
        });
        c.setErrorCallback([this](const std::string& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        });
    }
    // Returns a copy taken under the lock, so the caller can compare it while more datagrams
    // arrive.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return datagrams;
    }
};

// The result stays in network byte order, as inet_pton writes it, and setAllowedSenders is given
// it in that form.
std::uint32_t address(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

}  // namespace

TEST(UdpClient, ConsumesAckAndItsOwnRegistrationAndPassesEverythingElse) {
    const int port = freeUdpPort();
    UdpClient listener("127.0.0.1", port);
    Inbox inbox;
    inbox.attach(listener);
    ASSERT_TRUE(listener.connect());
    EXPECT_TRUE(listener.connect());  // already running: nothing new
    UdpPeer peer;
    // Only the exact texts "ACK" and "REGISTER" are swallowed; "ACKS" and "REGISTERED" show that a
    // matching prefix is not enough. Six are sent, so four remain.
    for (const char* d : {"ACK", "REGISTER", "ACKS", "x", "REGISTERED", "last"}) peer.send(port, d);
    // Waits for at least four, so a datagram passed on by mistake shows up in the comparison below
    // instead of as a timeout.
    ASSERT_TRUE(eventually([&] { return inbox.seen().size() >= 4; }));
    EXPECT_EQ(inbox.seen(), (std::vector<std::string>{"ACKS", "x", "REGISTERED", "last"}));
    // The two consumed datagrams are not counted either.
    EXPECT_EQ(listener.receivedDatagrams(), 4u);
    // Its registration goes from the bound port to host:port, here the listener itself.
    listener.sendRegistrationMessage();
    // Sent behind the registration, so a registration that was passed on would sit before it in
    // the inbox.
    peer.send(port, "after");
    ASSERT_TRUE(eventually([&] { return inbox.seen().size() == 5; }));
    EXPECT_EQ(inbox.seen().back(), "after");
}

TEST(UdpClient, TakesOnlyTheAllowedSenders) {
    const int port = freeUdpPort();
    UdpClient listener("127.0.0.1", port);
    Inbox inbox;
    inbox.attach(listener);
    listener.setAllowedSenders(std::vector<std::uint32_t>{address("127.0.0.1")});
    ASSERT_TRUE(listener.connect());
    UdpPeer stranger("127.0.0.2");
    UdpPeer headset("127.0.0.1");
    // The refused sender goes first, so its datagram is already on its way when the accepted one
    // is awaited.
    stranger.send(port, "forged");
    headset.send(port, "genuine");
    ASSERT_TRUE(eventually([&] { return !inbox.seen().empty(); }));
    ASSERT_TRUE(eventually([&] { return listener.rejectedDatagrams() == 1; }));
    EXPECT_EQ(inbox.seen(), std::vector<std::string>{"genuine"});
}

// A port is never shared: with reuse, the kernel would hand one headset's datagrams to either
// listener. Another of ours, or a socket without reuse, holds it alike.
TEST(UdpClient, APortHeldByAnyOtherSocketIsRefusedInWords) {
    const int port = freeUdpPort();
    UdpClient a("127.0.0.1", port);
    UdpClient b("127.0.0.1", port);
    ASSERT_TRUE(a.connect());
    Inbox shared;
    shared.attach(b);
    EXPECT_FALSE(b.connect());
    const std::string inUse = "port " + std::to_string(port) + " is in use by another program or socket";
    EXPECT_EQ(b.failure(), "UDP " + inUse);
    // The callback gets a full sentence naming the failed step, while failure() holds only the
    // short reason.
    EXPECT_EQ(shared.errors,
              std::vector<std::string>{"Failed to bind UDP listener on port " + std::to_string(port) + ": " + inUse});
    a.disconnect();
    EXPECT_TRUE(b.connect());  // once the port is free
    // A successful connect clears the reason left by the failed one.
    EXPECT_EQ(b.failure(), "");

    const int taken = freeUdpPort();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(taken));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);  // held without reuse
    UdpClient refused("127.0.0.1", taken);
    EXPECT_FALSE(refused.connect());
    EXPECT_FALSE(refused.isConnected());
    EXPECT_EQ(refused.failure(), "UDP port " + std::to_string(taken) + " is in use by another program or socket");
    ::close(fd);
    EXPECT_TRUE(refused.connect());  // once the port is free
}

TEST(UdpClient, DisconnectEndsTheThreadAndMayBeRepeated) {
    const int port = freeUdpPort();
    UdpClient never("127.0.0.1", port);
    never.disconnect();
    never.disconnect();

    UdpClient listener("127.0.0.1", port);
    Inbox inbox;
    inbox.attach(listener);
    ASSERT_TRUE(listener.connect());
    listener.disconnect();
    EXPECT_FALSE(listener.isConnected());
    listener.disconnect();
    EXPECT_FALSE(listener.send("REGISTER"));  // not connected
    // The port is free again: a listener without port reuse can have it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding works only if disconnect() has already closed the socket by the time it returns.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ::close(fd);
    // And a stopped listener runs again with a new socket and thread.
    ASSERT_TRUE(listener.connect());
    UdpPeer peer;
    peer.send(port, "again");
    // The inbox was attached once, before the first connect, so the callbacks survive a disconnect
    // and reconnect.
    EXPECT_TRUE(eventually([&] { return inbox.seen() == std::vector<std::string>{"again"}; }));
}

TEST(UdpClient, RegistrationNeedsADottedAddress) {
    UdpClient named("headset.local", freeUdpPort());
    Inbox inbox;
    inbox.attach(named);
    // Listening needs only the port, so a host name does not stop connect(); it matters first when
    // something is sent.
    ASSERT_TRUE(named.connect());
    EXPECT_FALSE(named.send("REGISTER"));
    named.sendRegistrationMessage();
    // Exactly one error: the failed send() above only returns false, and sendRegistrationMessage()
    // is what reports.
    EXPECT_EQ(inbox.errors, std::vector<std::string>{"Failed to register with UDP server"});
}

TEST(UdpClient, CountsWhatTheKernelDroppedForAFullBuffer) {
    const int port = freeUdpPort();
    UdpClient listener("127.0.0.1", port);
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    std::atomic<int> seen{0};
    listener.setBinaryMessageCallback([&](std::string_view) {
        std::lock_guard wait(gate);  // the first datagram blocks the thread until released
        ++seen;
    });
    listener.setReceiveBufferBytes(4096);
    ASSERT_TRUE(listener.connect());
    UdpPeer peer;
    constexpr int kSent = 200;
    const std::string datagram(512, 'd');
    // 200 datagrams of 512 bytes make 102400 bytes against a requested buffer of 4096, and nothing
    // drains it while the callback is blocked.
    for (int i = 0; i < kSent; ++i) peer.send(port, datagram);
    held.unlock();
    // Drops are reported with the next datagram queued after them: tails go out until one
    // lands in a drained buffer and every datagram sent is accounted for.
    std::uint64_t tails = 0;
    // Every pass adds one tail to both sides of the sum: after three tails, received plus dropped
    // must reach 203.
    ASSERT_TRUE(eventually([&] {
        peer.send(port, "tail");
        ++tails;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return listener.receivedDatagrams() + listener.kernelDroppedDatagrams() == kSent + tails;
    })) << listener.receivedDatagrams() << " received, " << listener.kernelDroppedDatagrams() << " dropped";
    // Without this the test could pass with nothing dropped, and the drop counter would go
    // untested.
    EXPECT_GT(listener.kernelDroppedDatagrams(), 0u) << listener.receivedDatagrams();
    EXPECT_EQ(static_cast<std::uint64_t>(seen.load()), listener.receivedDatagrams());
}

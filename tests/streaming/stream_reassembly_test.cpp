/*
 * Builds raw datagrams by hand and feeds them straight into feedUdpReassembler, with no socket
 * involved. le32, header and chunk lay out the bytes, feed passes them in, and a completed message
 * comes back through the subscriber callback into payloads. The counters and chunk slots in client
 * carry over from one feed to the next, so the order of feeds within a test is part of what it
 * checks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/device/streaming/stream_subscription_feature_base.hpp"
#include "core/device/streaming/udp_client.hpp"
#include "core/device/websocket_client.hpp"
#include "tests/support/log_capture.hpp"

using wek::test::LogCapture;
using namespace wek::device::stubs::kadrel::features;
using Client = StreamSubscriptionFeatureBase::StreamClient;

namespace {

// Puts the least significant byte first whatever the host's byte order: 0x01020304 becomes 04 03
// 02 01.
std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The layout adds up to 8 + 4 + 8 + 4 + 8 = 32 bytes, with the message number at offset 8 and the
// chunk count at offset 20. Cutting it to 31 bytes therefore gives the shortest possible miss.
std::string header(std::uint32_t message, std::uint32_t chunks) {
    return "_UDPHDR_" + le32(message) + std::string(8, '\0') + le32(chunks) + std::string(8, '\0');
}

// The data starts at offset 24. ~0u stands for "use the real size"; any other length is written as
// given, which lets a case claim more bytes than it carries.
std::string chunk(std::uint32_t message, std::uint32_t index, const std::string& data, std::uint32_t length = ~0u) {
    return "UDPCHUNK" + le32(message) + le32(index) + le32(length == ~0u ? data.size() : length) + le32(0) + data;
}

// A source entry with one recording subscriber, fed directly.
class ReassemblyTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto list = std::make_shared<StreamSubscriptionFeatureBase::SubscriberList>();
        list->push_back(std::make_shared<const StreamSubscriptionFeatureBase::SubscriptionInfo>(
            StreamSubscriptionFeatureBase::SubscriptionInfo{
                1, 1, "exg", [this](const std::string&, const std::string&, std::string& p) { payloads.push_back(p); },
                "1"}));
        client.subscribers = list;
        client.sourceId = "exg";
    }
    // Whether the datagram was taken by the framing; a datagram outside it is delivered whole
    // as the UDP receiver does.
    bool feed(const std::string& datagram) { return feature.feedUdpReassembler(client, "exg", datagram); }

    StreamSubscriptionFeatureBase feature{nullptr, nullptr, "eeg", [] { return true; }};
    Client client;
    // One entry per callback call, in delivery order.
    std::vector<std::string> payloads;
};

}  // namespace

TEST_F(ReassemblyTest, DatagramsOutsideTheFramingAreGivenBack) {
    // Seven bytes, one fewer than either eight-character marker.
    EXPECT_FALSE(feed("1234567"));
    EXPECT_FALSE(feed("NOTMAGIC and more"));
    EXPECT_TRUE(feed(header(1, 1).substr(0, 31)));  // too short: warned and dropped
    EXPECT_EQ(client.dropped, 1u);
    EXPECT_TRUE(payloads.empty());
}

TEST_F(ReassemblyTest, ChunksJoinInIndexOrderWhateverTheirArrival) {
    EXPECT_TRUE(feed(header(5, 3)));
    EXPECT_TRUE(feed(chunk(5, 2, "cc")));
    EXPECT_TRUE(feed(chunk(5, 0, "a")));
    EXPECT_TRUE(feed(chunk(5, 0, "X")));  // a repeat neither counts nor replaces the first copy
    EXPECT_TRUE(payloads.empty());
    // Index 1 fills the last gap, and the join follows the index: "a" + "bbb" + "cc". Had the
    // repeated index 0 counted as a third chunk, delivery would have come one feed earlier.
    EXPECT_TRUE(feed(chunk(5, 1, "bbb")));
    EXPECT_EQ(payloads, std::vector<std::string>{"abbbcc"});
    // Late repeats of the delivered message are repeats, not losses.
    EXPECT_TRUE(feed(chunk(5, 2, "cc")));
    // One repeat came while the message was open, the other after its delivery.
    EXPECT_EQ(client.duplicateChunks, 2u);
    EXPECT_EQ(client.dropped, 0u);
    EXPECT_EQ(client.delivered, 1u);

    EXPECT_TRUE(feed(header(6, 1)));
    // The length field says 4, and only those bytes are taken.
    EXPECT_TRUE(feed(chunk(6, 0, "only") + "trailing bytes are ignored"));
    EXPECT_EQ(payloads.back(), "only");
}

TEST_F(ReassemblyTest, UnusableChunksAreDroppedAndCounted) {
    struct Case {
        const char* what;
        std::string datagram;
    };
    // Order matters: the first case needs no message open, the others run against message 1 with
    // two chunks, opened by the loop at i == 1.
    const Case cases[] = {
        {"before any header", chunk(1, 0, "a")},
        {"another message", chunk(9, 0, "a")},
        {"index equal to the count", chunk(1, 2, "a")},
        {"length beyond the datagram", chunk(1, 0, std::string(50, 'x'), 100)},
        {"shorter than its header", std::string("UDPCHUNK") + le32(1)},
        {"empty chunk", chunk(1, 0, "")},
    };
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (i == 1) {
            ASSERT_TRUE(feed(header(1, 2)));
        }
        EXPECT_TRUE(feed(cases[i].datagram)) << cases[i].what;
        EXPECT_EQ(client.dropped, ++dropped) << cases[i].what;
    }
    // The empty chunk was not counted, so the message still waits for both chunks.
    EXPECT_TRUE(feed(chunk(1, 0, "a")));
    EXPECT_TRUE(payloads.empty());
    EXPECT_TRUE(feed(chunk(1, 1, "b")));
    EXPECT_EQ(payloads, std::vector<std::string>{"ab"});
}

TEST_F(ReassemblyTest, ANewHeaderDropsTheUnfinishedMessage) {
    EXPECT_TRUE(feed(header(1, 3)));
    EXPECT_TRUE(feed(chunk(1, 0, "a")));
    EXPECT_TRUE(feed(chunk(1, 1, "b")));
    // Message 1 is given up with two of its three chunks held.
    EXPECT_TRUE(feed(header(2, 0)));  // chunk count 0: idle
    EXPECT_EQ(client.dropped, 2u);
    EXPECT_TRUE(feed(chunk(2, 0, "z")));
    EXPECT_TRUE(feed(chunk(1, 2, "c")));
    // Neither message is open any more, so the two chunks just fed add one drop each: 2 + 2 = 4.
    EXPECT_EQ(client.dropped, 4u);
    EXPECT_TRUE(payloads.empty());
}

TEST_F(ReassemblyTest, ForgedHeadersAndOversizedMessagesAllocateNothing) {
    client.settings.maxChunks = 4;
    client.settings.maxMessageBytes = 10;
    EXPECT_TRUE(feed(header(1, 0xFFFFFFFF)));
    // The slots are not sized from a count above maxChunks.
    EXPECT_TRUE(client.chunkSlots.empty());
    EXPECT_TRUE(feed(chunk(1, 0, "a")));
    EXPECT_EQ(client.dropped, 2u);

    EXPECT_TRUE(feed(header(2, 4)));
    EXPECT_TRUE(feed(chunk(2, 0, "123456")));
    EXPECT_TRUE(feed(chunk(2, 1, "789012")));  // 12 bytes > 10: the message goes
    EXPECT_TRUE(client.chunkSlots.empty());
    // The stored chunk and the one that broke the limit both count: 2 + 2 = 4.
    EXPECT_EQ(client.dropped, 4u);
    EXPECT_TRUE(feed(chunk(2, 2, "x")));
    EXPECT_TRUE(payloads.empty());
}

TEST_F(ReassemblyTest, AFloodOfBadDatagramsIsCountedNotLoggedOneByOne) {
    LogCapture log;
    constexpr int kEach = 2000;
    const auto start = std::chrono::steady_clock::now();
    // Three of the four feeds are dropped. header(3, 1) is valid and opens message 3, so the chunk
    // after it fails for its length; an open message without chunks adds nothing to the count.
    for (int i = 0; i < kEach; ++i) {
        feed(header(1, 1).substr(0, 31));               // short header
        feed(header(2, 0xFFFFFFFFu));                   // above the chunk cap
        feed(header(3, 1));
        feed(chunk(3, 0, std::string(64, 'x'), 9999));  // shorter than it says
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(client.dropped, 3u * kEach);
    // One drop line per second at most, with the total, however many datagrams came.
    EXPECT_GE(log.count("WARN", "lost"), 1u);
    // The cast truncates, so a run of 0.4 s counts as 0 and allows one line. Lines of every level
    // use up this allowance.
    EXPECT_LE(log.lines().size(), static_cast<std::size_t>(seconds.count()) + 1);
}

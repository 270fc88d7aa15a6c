// The copies a node's emissions travel in: the same values every time, rows reused once let go.
#include "tools/graph_host/packet_pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <variant>
#include <vector>

using wek::graph::PacketPool;

namespace {

SampleBlock block(int channels, int samples, double base) {
    Matrix values(channels, std::vector<double>(samples));
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < samples; ++i) values[c][i] = base + c * 1000 + i;
    }
    return {{"values", values}, {"timestamps", {std::vector<double>(samples, base)}}};
}

const SampleBlock& blockOf(const PacketPool::PacketPtr& packet) { return std::get<SampleBlock>(*packet); }

// Packet has no == of its own (std::any has none): the kinds these tests send.
bool same(const Packet& a, const Packet& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<SampleBlock>(&a)) return *x == std::get<SampleBlock>(b);
    if (const auto* x = std::get_if<std::string>(&a)) return *x == std::get<std::string>(b);
    if (const auto* x = std::get_if<std::vector<double>>(&a)) return *x == std::get<std::vector<double>>(b);
    if (const auto* x = std::get_if<int32_t>(&a)) return *x == std::get<int32_t>(b);
    ADD_FAILURE() << "kind " << a.index() << " not compared";
    return false;
}

}  // namespace

TEST(PacketPoolTest, CopiesAreEqualAndALetGoCopyLendsItsRowsToTheNext) {
    const auto pool = std::make_unique<PacketPool>();
    const Packet first(block(24, 30, 1.0));
    auto a = pool->copy(first);
    EXPECT_TRUE(same(*a, first));
    const double* rows = blockOf(a).at("values")[5].data();
    a.reset();
    EXPECT_EQ(pool->kept(), 1u);
    const Packet second(block(24, 30, 2.0));
    const auto b = pool->copy(second);
    EXPECT_TRUE(same(*b, second));
    EXPECT_EQ(blockOf(b).at("values")[5].data(), rows);
    EXPECT_EQ(pool->kept(), 0u);
}

TEST(PacketPoolTest, AnyShapeAndKindIsCopiedWhole) {
    const auto pool = std::make_unique<PacketPool>();
    SampleBlock extra = block(2, 3, 5.0);
    extra["sampleRateHz"] = {{250.0}};
    // Each case follows a let-go copy of the case before it.
    const std::vector<Packet> cases = {Packet(block(24, 30, 1.0)), Packet(block(4, 100, 2.0)), Packet(extra),
                                       Packet(block(1, 0, 3.0)), Packet(std::string("text")),
                                       Packet(std::vector<double>{1.0, 2.0}), Packet(block(24, 30, 4.0))};
    for (const Packet& packet : cases) {
        const auto copy = pool->copy(packet);
        EXPECT_TRUE(same(*copy, packet)) << packet.index();
    }
}

TEST(PacketPoolTest, KeepsFewSmallBlocksAndOutlivesNoCopy) {
    auto pool = std::make_unique<PacketPool>();
    std::vector<PacketPool::PacketPtr> held;
    for (int i = 0; i < 10; ++i) held.push_back(pool->copy(Packet(block(24, 30, i))));
    held.push_back(pool->copy(Packet(block(1, static_cast<int>(PacketPool::kMaxKeptValues), 0.0))));
    held.push_back(pool->copy(Packet(int32_t{7})));
    held.clear();
    EXPECT_EQ(pool->kept(), PacketPool::kKeep);
    // A copy let go on another thread after the pool's owner let go of it.
    auto last = pool->copy(Packet(block(2, 2, 0.0)));
    pool.reset();
    std::thread([copy = std::move(last)]() mutable { copy.reset(); }).join();
}

TEST(PacketPoolTest, AHeldCopyIsNeverWrittenOverEvenWithCopiesMadeOnSeveralThreads) {
    const auto pool = std::make_unique<PacketPool>();
    const Packet first(block(24, 30, 1.0));
    const auto held = pool->copy(first);
    // Four threads copy their own blocks through the one pool, each keeping two copies at a time
    // and letting them go on another thread now and then: a block handed to two holders at once,
    // or written over while held, shows as a copy unequal to what it was made from.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<Packet, PacketPool::PacketPtr>> mine;
            for (int i = 0; i < 400; ++i) {
                Packet source(block(4, 8, 10.0 * t + i));
                auto copy = pool->copy(source);
                mine.emplace_back(std::move(source), std::move(copy));
                if (mine.size() > 2) {
                    auto& [made, oldest] = mine.front();
                    if (!same(*oldest, made)) ++wrong[t];
                    if (i % 3 == 0) {
                        std::thread([copy = std::move(oldest)]() mutable { copy.reset(); }).join();
                    }
                    mine.erase(mine.begin());
                }
            }
            for (auto& [made, copy] : mine) wrong[t] += same(*copy, made) ? 0 : 1;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_TRUE(same(*held, first));
    EXPECT_EQ(pool->kept(), PacketPool::kKeep - 1);
}

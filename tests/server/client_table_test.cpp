#include "core/server/client_table.hpp"

#include <gtest/gtest.h>

namespace {

wek::SubscriptionInfo sub(uint64_t id) { return {{id, true}, "t", "x", "op"}; }

}  // namespace

// Each life of a routing id has a record of its own; a later one never sees an earlier one's.
TEST(ClientTable, AClientBackUnderItsIdGetsARecordOfItsOwn) {
    wek::ClientTable table;
    const auto first = table.received("a");
    EXPECT_EQ(table.received("a"), first);
    EXPECT_TRUE(table.begin(first));
    EXPECT_EQ(table.connectedCount(), 1u);
    std::optional<wek::SubscriptionInfo> replaced;
    ASSERT_EQ(first->keep("x.op", sub(1), 8, replaced), wek::ClientRecord::Keep::Kept);

    const auto ended = table.gone("a");
    EXPECT_EQ(ended, first);
    EXPECT_TRUE(ended->gone());
    EXPECT_EQ(table.connectedCount(), 0u);
    EXPECT_FALSE(table.begin(first));  // a request of the ended life brings nobody back

    const auto second = table.received("a");
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->gone());
    EXPECT_EQ(second->subscriptionCount(), 0u);
    EXPECT_TRUE(table.succeeded(*first));
    EXPECT_FALSE(table.succeeded(*second));

    // The earlier life's removal takes what it holds, and nothing can be added to it after.
    const auto held = first->close();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].second.subscription.id, 1u);
    EXPECT_EQ(first->keep("x.op", sub(2), 8, replaced), wek::ClientRecord::Keep::Closed);
    EXPECT_EQ(second->keep("x.op", sub(3), 8, replaced), wek::ClientRecord::Keep::Kept);
}

TEST(ClientTable, AnUnknownClientFoundGoneStillGetsARemoval) {
    wek::ClientTable table;
    const auto record = table.gone("never-heard");
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->gone());
    EXPECT_EQ(table.connectedCount(), 0u);
    EXPECT_TRUE(table.records().empty());
}

// The subscriptions a record holds are bounded; a replacement under a held key always fits, and
// ids kept past a disconnect (so they can still be ended) are bounded too.
TEST(ClientRecord, SubscriptionsAndIssuedIdsAreBounded) {
    wek::ClientRecord record("c", 1);
    std::optional<wek::SubscriptionInfo> replaced;
    constexpr std::size_t kLimit = 4;
    for (uint64_t i = 0; i < kLimit; ++i)
        ASSERT_EQ(record.keep("x.op" + std::to_string(i), sub(i), kLimit, replaced), wek::ClientRecord::Keep::Kept);
    EXPECT_EQ(record.keep("x.more", sub(99), kLimit, replaced), wek::ClientRecord::Keep::Full);
    EXPECT_EQ(record.keep("x.op0", sub(100), kLimit, replaced), wek::ClientRecord::Keep::Kept);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->subscription.id, 0u);
    EXPECT_FALSE(record.issued("x.op0", 0));
    EXPECT_TRUE(record.issued("x.op0", 100));

    for (int round = 0; round < 50; ++round) {
        record.dropSubscriptions();  // as a device disconnect does
        for (uint64_t i = 0; i < kLimit; ++i) {
            const uint64_t id = 1000 + round * kLimit + i;
            ASSERT_EQ(record.keep("x.op" + std::to_string(i), sub(id), kLimit, replaced), wek::ClientRecord::Keep::Kept);
        }
    }
    // The latest are still issued (and can be ended by id); the oldest are forgotten.
    EXPECT_TRUE(record.issued("x.op0", 1000 + 49 * kLimit));
    EXPECT_FALSE(record.issued("x.op1", 1001));
    EXPECT_EQ(record.take("x.op0", std::to_string(1000 + 49 * kLimit))->subscription.id, 1000 + 49 * kLimit);
    EXPECT_FALSE(record.take("x.op0", "01196").has_value());  // text must be the id's own
}

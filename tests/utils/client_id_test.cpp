/*
 * Checks how a client id becomes text: formatClientId keeps a short printable id and writes others
 * as hex, while opaqueClientKey gives a key that shows nothing of the id. clientLogKey is tested
 * as a formatting argument that must print as that same key. The tests share no state, so their
 * order is free.
 */
#include "core/utils/client_id.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

using wek::utils::formatClientId;

TEST(FormatClientId, PrintableShortIdsStayAsTheyAre) {
    EXPECT_EQ(formatClientId(""), "(empty)");
    EXPECT_EQ(formatClientId("client-1"), "client-1");
    EXPECT_EQ(formatClientId(std::string(31, 'a')), std::string(31, 'a'));
}

TEST(FormatClientId, BinaryOrLongIdsBecomeHex) {
    // The length is passed because the leading zero byte would otherwise end the string at once.
    EXPECT_EQ(formatClientId(std::string("\x00\x41\xA7", 3)), "0x0041a7");
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "61";
    EXPECT_EQ(formatClientId(std::string(32, 'a')), "0x" + hex);
    // One unprintable byte turns the whole id to hex, the printable letter included.
    EXPECT_EQ(formatClientId("a\x7f"), "0x617f");
}

TEST(ClientLogKey, LogArgumentIsTheOpaqueKeyNeverTheId) {
    for (const std::string& id : {std::string(), std::string("client-1"), std::string("\x00\x41\xA7", 3),
                                 std::string(32, 'a')}) {
        EXPECT_EQ(fmt::format("{}", wek::utils::clientLogKey(id)), wek::utils::opaqueClientKey(id));
        // Padding applies to the key too: 17 characters in a field of 20 get three spaces in
        // front.
        EXPECT_EQ(fmt::format("[{:>20}]", wek::utils::clientLogKey(id)),
                  fmt::format("[{:>20}]", wek::utils::opaqueClientKey(id)));
    }
}

// Generated ids differ in their last byte only; their keys must still tell nothing of them.
TEST(OpaqueClientKey, StableDistinctAndFreeOfTheId) {
    const std::string ids[] = {std::string("\x00\x6b\x8b\x45\x67", 5), std::string("\x00\x6b\x8b\x45\x68", 5),
                               "slow-reader", "slow-readeR", std::string(), std::string(40, 'x')};
    std::set<std::string> keys;
    for (const auto& id : ids) {
        const std::string key = wek::utils::opaqueClientKey(id);
        EXPECT_EQ(key, wek::utils::opaqueClientKey(id));
        ASSERT_EQ(key.size(), 17u);
        EXPECT_EQ(key[0], 'c');
        EXPECT_EQ(key.find(formatClientId(id)), std::string::npos) << key;
        keys.insert(key);
    }
    // Two ids with the same key would leave the set smaller than the array.
    EXPECT_EQ(keys.size(), std::size(ids));
}

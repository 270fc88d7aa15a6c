/*
 * Pins the form of a shortened log text: up to the limit, 512 bytes by default, it comes back
 * unchanged; beyond that, the kept start is followed by the full size in bytes.
 */
#include "core/utils/log_excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

using wek::utils::logExcerpt;

TEST(LogExcerpt, ShortTextIsShownWhole) {
    EXPECT_EQ(logExcerpt(""), "");
    EXPECT_EQ(logExcerpt(std::string(512, 'a')), std::string(512, 'a'));
}

TEST(LogExcerpt, LongTextIsCutWithItsLength) {
    const std::string big(15 * 1024 * 1024, 'x');
    std::string expected(512, 'x');
    expected += "... (15728640 bytes)";
    EXPECT_EQ(logExcerpt(big), expected);
    EXPECT_EQ(logExcerpt("abcdef", 3), "abc... (6 bytes)");
}

TEST(LogExcerpt, NeverCutsACharacterInTwo) {
    // "é" is two bytes; a cut after its first byte moves back before it.
    EXPECT_EQ(logExcerpt("ab\xC3\xA9z", 3), "ab... (5 bytes)");
    // Four bytes end exactly after the é, so it stays whole.
    EXPECT_EQ(logExcerpt("ab\xC3\xA9z", 4), "ab\xC3\xA9... (5 bytes)");
}

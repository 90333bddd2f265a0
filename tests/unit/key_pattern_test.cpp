// Key patterns: which segments of a key name count as variable, and the
// bounded table that sums keys and bytes per pattern.
#include <string>

#include <gtest/gtest.h>

#include "modes/key_pattern.h"

TEST(KeyPattern, VariableSegmentsBecomeAStar) {
    struct Row {
        const char *key;
        const char *delimiters;
        const char *want;
    } rows[] = {
        {"user:1042:session", ":", "user:*:session"},
        {"user:77:session", ":", "user:*:session"},
        {"1042", ":", "*"},
        {"order:deadbeef", ":", "order:*"},          // hex of 8
        {"order:DEADBEEF01", ":", "order:*"},        // either case
        {"order:beef", ":", "order:beef"},           // hex, but short
        {"order:deadbeefx", ":", "order:deadbeefx"}, // not all hex
        {"s:123e4567-e89b-12d3-a456-426614174000:x", ":", "s:*:x"},
        {"s:123e4567-e89b-12d3-a456-42661417400:x", ":", "s:123e4567-e89b-12d3-a456-42661417400:x"},
        {"s:123e4567_e89b_12d3_a456_426614174000", ":", "s:123e4567_e89b_12d3_a456_426614174000"},
        {"a::1:", ":", "a::*:"},     // empty segments stay empty
        {"v1:item", ":", "v1:item"}, // letters and digits: a name
        {"cache/42.json", "/.", "cache/*.json"},
        {"a:1/2", "/", "a:1/*"}, // only the delimiters given split
        {"plain", ":", "plain"},
        {"", ":", ""},
        {"12:34", "", "12:34"}, // no delimiters: the whole name is one segment
        {"1234", "", "*"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(keyPattern(r.key, r.delimiters), r.want) << r.key << " / " << r.delimiters;
}

TEST(KeyPattern, BinaryNamesKeepTheirBytes) {
    std::string key("a\0b:7", 5);
    EXPECT_EQ(keyPattern(key, ":"), std::string("a\0b:*", 5));
}

TEST(KeyPatternTable, SumsPerPatternAndRanksByBytes) {
    KeyPatternTable t;
    t.add("user:*", 100);
    t.add("order:*", 300);
    t.add("user:*", 250);
    t.add("b", 50);
    t.add("a", 50);
    auto top = t.top(3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].pattern, "user:*");
    EXPECT_EQ(top[0].keys, 2u);
    EXPECT_EQ(top[0].bytes, 350u);
    EXPECT_EQ(top[1].pattern, "order:*");
    EXPECT_EQ(top[2].pattern, "a"); // equal bytes: pattern order
    EXPECT_EQ(t.top(10).size(), 4u);
}

TEST(KeyPatternTable, PatternsPastTheLimitCountAsOverflow) {
    KeyPatternTable t(2);
    t.add("a", 1);
    t.add("b", 2);
    t.add("c", 4); // table full: overflow
    t.add("a", 8); // known patterns still count on their own row
    t.add("d", 16);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.overflow().keys, 2u);
    EXPECT_EQ(t.overflow().bytes, 20u);
    EXPECT_EQ(t.top(1)[0].bytes, 9u);
}

// The key hash slot rule the import finds each key's owner by.
#include "cluster/import.h"

#include <string>

#include <gtest/gtest.h>

#include "cluster/manager.h"
#include "support/crc16.h"

namespace {

int slotOf(const std::string &key) {
    return clusterManagerKeyHashSlot(key.data(), key.size());
}

int wholeKeySlot(const std::string &key) {
    return crc16(key.data(), static_cast<int>(key.size())) & 0x3fff;
}

TEST(ClusterKeyHashSlot, KnownSlots) {
    struct Row {
        const char *key;
        int slot;
    } rows[] = {
        {"foo", 12182},
        {"{user1000}.following", 3443},
        {"{user1000}.followers", 3443},
        {"user1000", 3443},
        {"foo{}{bar}", 8363},    // the first tag is empty: the whole key
        {"foo{{bar}}zap", 4015}, // the tag is "{bar"
        {"foo{bar}{zap}", 5061}, // only the first tag counts
        {"bar", 5061},
        {"", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(slotOf(r.key), r.slot) << r.key;
}

TEST(ClusterKeyHashSlot, TagRules) {
    // Keys without a usable tag hash whole.
    for (std::string key : {"{", "{}", "}{", "a}b{", "abc{", "{}x}", "x{}"})
        EXPECT_EQ(slotOf(key), wholeKeySlot(key)) << key;
    // Keys with a tag hash only the tag.
    struct Row {
        std::string key, tag;
    } rows[] = {
        {"{a}", "a"},
        {"x{a}y{b}", "a"},
        {"{{a}", "{a"},
        {"}{a}", "a"},
        {std::string("k\0{t\0}", 6), std::string("t\0", 2)}, // zero bytes are key bytes
        {"\xff{\xfe}", "\xfe"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(slotOf(r.key), wholeKeySlot(r.tag)) << r.key;
    for (int b = 0; b < 256; b++) {
        std::string key(1, static_cast<char>(b));
        EXPECT_LT(slotOf(key), CLUSTER_MANAGER_SLOTS);
    }
}

} // namespace

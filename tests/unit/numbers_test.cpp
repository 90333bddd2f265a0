// The strict number readers: the whole text must be the number, within its
// range; everything else is refused and leaves the output untouched.
#include "cli/numbers.h"

#include <gtest/gtest.h>

namespace {

TEST(Numbers, Integers) {
    struct Row {
        const char *text;
        bool ok;
        long long want;
    } rows[] = {
        {"1", true, 1},
        {"65535", true, 65535},
        {"+80", true, 80},
        {"0", false, 0},
        {"65536", false, 0},
        {"-1", false, 0},
        {"", false, 0},
        {" 80", false, 0},
        {"80 ", false, 0},
        {"8o", false, 0},
        {"0x50", false, 0},
        {"1e3", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Row &r : rows) {
        // -7 is in no row's wanted value, so it shows whether a refused text left the output
        // untouched.
        long long v = -7;
        EXPECT_EQ(cliParseInteger(r.text, cliPortRange, &v), r.ok) << r.text;
        EXPECT_EQ(v, r.ok ? r.want : -7) << r.text;
    }
    long long v = -7;
    // A null text is refused like the empty string.
    EXPECT_FALSE(cliParseInteger(nullptr, cliPortRange, &v));
    // The database range reaches 2147483647 and, unlike the port range, includes 0.
    EXPECT_TRUE(cliParseInteger("2147483647", cliDatabaseRange, &v));
    EXPECT_EQ(v, 2147483647);
    EXPECT_FALSE(cliParseInteger("2147483648", cliDatabaseRange, &v));
    EXPECT_TRUE(cliParseInteger("0", cliDatabaseRange, &v));
    EXPECT_EQ(v, 0);
}

TEST(Numbers, Seconds) {
    struct Row {
        const char *text;
        bool ok;
        long long micros;
    } rows[] = {
        {"0", true, 0},           {"1", true, 1000000}, {"0.25", true, 250000},
        {"1e-9", true, 1}, // shorter than a microsecond is never "no time"
        {"100", true, 100000000}, {"100.5", false, 0},  {"-1", false, 0},
        {"inf", false, 0},        {"nan", false, 0},    {"1s", false, 0},
        {" 1", false, 0},         {"", false, 0},
    };
    for (const Row &r : rows) {
        long long us = -7;
        // 100 is the upper limit in seconds: "100" gives 100000000 microseconds, and "100.5" is
        // just above it and refused.
        EXPECT_EQ(cliParseSeconds(r.text, 100, &us), r.ok) << r.text;
        EXPECT_EQ(us, r.ok ? r.micros : -7) << r.text;
    }
}

TEST(Numbers, Reals) {
    float f = -7;
    EXPECT_TRUE(cliParseReal("-2.5", &f));
    EXPECT_FLOAT_EQ(f, -2.5f);
    // 3e38 is still below the largest float, about 3.4e38, while 4e38 is not and is refused with
    // the other bad inputs.
    EXPECT_TRUE(cliParseReal("3e38", &f));
    for (const char *bad : {"4e38", "-4e38", "inf", "nan", "2,5", "", " 1", "1 "}) {
        f = -7;
        EXPECT_FALSE(cliParseReal(bad, &f)) << bad;
        EXPECT_EQ(f, -7) << bad;
    }
}

TEST(Numbers, RefusalMessage) {
    // The pattern is anchored at both ends, so the message must be the only line on stderr and the
    // exit status must be 1.
    EXPECT_EXIT(cliInvalidNumber("-p", "8o", cliPortRange.what), ::testing::ExitedWithCode(1),
                "^Invalid value for option -p: '8o' \\(expected a port, 1-65535\\)\n$");
}

} // namespace

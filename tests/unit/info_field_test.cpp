#include "modes/info_field.h"

#include <cstdint>

#include <gtest/gtest.h>

TEST(GetLongInfoField, WholeNameAtLineStart) {
    const char *info = "# Memory\r\nused_memory_human:1.00K\r\nused_memory:1024\r\n"
                       "connected_clients: 7\r\nasync_loading:1\r\nloading:0\r\n"
                       "# Keyspace\r\ndb0:keys=12,expires=3,avg_ttl=0\r\n"
                       "db3:keys=5,expires=0\r\nlast:-42";
    struct Row {
        const char *field;
        int64_t want;
    } rows[] = {
        {"used_memory", 1024},    // not the longer name on the line before
        {"used_memory_human", 1}, // conversion stops at the first non-digit
        {"connected_clients", 7}, // leading blanks accepted
        {"loading", 0},           // not the end of "async_loading"
        {"db0:keys", 12},         // a comma ends the value
        {"db3:keys", 5},
        {"expires", INT64_MIN},  // inside a line is no field
        {"last", -42},           // no CR after it: runs to the end
        {"db1:keys", INT64_MIN}, // absent
        {"Memory", INT64_MIN},   // a heading is no field
        {"used", INT64_MIN},     // part of a name only
        {"-42", INT64_MIN},      // a value is no name
        {"", INT64_MIN},
    };
    for (const Row &r : rows)
        EXPECT_EQ(getLongInfoField(info, r.field), r.want) << r.field;
}

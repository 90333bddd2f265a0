#include <gtest/gtest.h>

#include <string>

#include "cluster/progress.h"

namespace {

std::string formatted(const clusterManagerProgressState &s) {
    char buf[256];
    clusterManagerProgressFormat(s, buf, sizeof(buf));
    return buf;
}

TEST(ClusterProgress, StatusText) {
    struct Case {
        clusterManagerProgressState state;
        const char *want;
    };
    const Case cases[] = {
        // Nothing done yet: no rate, the time left unknown.
        {{CLUSTER_MANAGER_PROGRESS_SLOTS, 0, 10, 0, 0},
         "slots 0/10, 0 keys, 0 keys/s, elapsed 0:00, left ?"},
        // A third done in 3 s: twice as long to go.
        {{CLUSTER_MANAGER_PROGRESS_SLOTS, 5, 15, 1200, 3000000},
         "slots 5/15, 1200 keys, 400 keys/s, elapsed 0:03, left 0:06"},
        // Hours, and the time left of an operation that is through.
        {{CLUSTER_MANAGER_PROGRESS_SLOTS, 7, 7, 36000, 3723000000LL},
         "slots 7/7, 36000 keys, 9 keys/s, elapsed 1:02:03, left 0:00"},
        // Keys as the units: counted once.
        {{CLUSTER_MANAGER_PROGRESS_KEYS, 500, 1000, 500, 2000000},
         "keys 500/1000, 250 keys/s, elapsed 0:02, left 0:02"},
        // More done than announced (keys written while importing).
        {{CLUSTER_MANAGER_PROGRESS_KEYS, 12, 10, 12, 1000000},
         "keys 12/10, 12 keys/s, elapsed 0:01, left 0:00"},
        // Masters saved: no key counts.
        {{CLUSTER_MANAGER_PROGRESS_MASTERS, 1, 3, 0, 4000000},
         "masters 1/3, elapsed 0:04, left 0:08"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatted(c.state), c.want);
}

} // namespace

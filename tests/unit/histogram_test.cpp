// The bounded histogram behind the walks' and the latency lines'
// percentiles: exact below 128, within 1/128 of the true value above.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "modes/histogram.h"

namespace {

// The nearest-rank percentile of a sorted list, in exact integer steps.
uint64_t exactPercentile(const std::vector<uint64_t> &sorted, uint64_t per_mille) {
    uint64_t n = sorted.size();
    uint64_t rank = (per_mille * n + 999) / 1000;
    if (rank == 0) rank = 1;
    return sorted[rank - 1];
}

} // namespace

TEST(ValueHistogram, EmptyAndSmallValuesAreExact) {
    ValueHistogram h;
    EXPECT_EQ(h.percentile(50), 0u);
    EXPECT_EQ(h.max(), 0u);
    for (uint64_t v : {5, 1, 3, 2, 4})
        h.add(v);
    struct Row {
        double p;
        uint64_t want;
    } rows[] = {{0, 1}, {20, 1}, {20.1, 2}, {50, 3}, {80, 4}, {99.9, 5}, {100, 5}};
    for (const Row &r : rows)
        EXPECT_EQ(h.percentile(r.p), r.want) << "p" << r.p;
    EXPECT_EQ(h.count(), 5u);
    EXPECT_EQ(h.min(), 1u);
}

TEST(ValueHistogram, RankOfAFractionalPercentileIsNotRoundedUpByFloatingPoint) {
    // 99.9 % of 1000 values is rank 999: the 999th value, not the largest.
    ValueHistogram g;
    for (uint64_t v = 0; v < 1000; v++)
        g.add(v == 999 ? 127 : v % 100);
    // Sorted: ten of each of 0..98, nine 99s, and 127 last.
    EXPECT_EQ(g.percentile(99.9), 99u);
    EXPECT_EQ(g.percentile(100), 127u);
}

TEST(ValueHistogram, PercentilesOfSpreadValuesStayWithinTheStatedError) {
    struct Row {
        const char *name;
        std::vector<uint64_t> values;
    };
    std::mt19937_64 rng(7);
    std::vector<uint64_t> uniform, heavy, huge;
    for (int i = 0; i < 20000; i++) {
        uniform.push_back(rng() % 1000000);
        // Mostly small, a long tail: key sizes look like this.
        heavy.push_back(static_cast<uint64_t>(std::exp2(static_cast<double>(rng() % 4000) / 100)));
        huge.push_back(rng() | (uint64_t(1) << 63));
    }
    Row rows[] = {{"uniform", uniform}, {"heavy tail", heavy}, {"near 2^64", huge}};
    for (Row &r : rows) {
        ValueHistogram h;
        for (uint64_t v : r.values)
            h.add(v);
        std::sort(r.values.begin(), r.values.end());
        for (uint64_t pm : {1, 500, 900, 990, 999, 1000}) {
            uint64_t want = exactPercentile(r.values, pm);
            uint64_t got = h.percentile(static_cast<double>(pm) / 10);
            uint64_t diff = got > want ? got - want : want - got;
            EXPECT_LE(diff, want / 128) << r.name << " p" << pm / 10.0;
        }
        EXPECT_EQ(h.max(), r.values.back()) << r.name;
    }
}

TEST(ValueHistogram, BucketsCoverEveryValueInOrder) {
    // Every bucket's value maps back to the bucket, and buckets grow with
    // the value up to the last one.
    for (size_t b = 0; b < ValueHistogram::kBuckets; b++)
        ASSERT_EQ(ValueHistogram::bucketOf(ValueHistogram::bucketValue(b)), b) << b;
    EXPECT_EQ(ValueHistogram::bucketOf(UINT64_MAX), ValueHistogram::kBuckets - 1);
    EXPECT_EQ(ValueHistogram::bucketOf(127), 127u);
    EXPECT_EQ(ValueHistogram::bucketOf(128), 128u);
    EXPECT_EQ(ValueHistogram::bucketOf(129), 128u); // 128 and 129 share a bucket of width 2
}

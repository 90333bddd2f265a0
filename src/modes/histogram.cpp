/*
 * Maps values to bucket indices and back, and answers percentiles from the bucket counts. add
 * files each value under bucketOf and tracks the count, smallest and largest; percentile turns p
 * into a rank, finds the first bucket whose running total reaches it, and reports bucketValue
 * clamped to the seen range.
 */
#include "modes/histogram.h"

#include <bit>
#include <cmath>

size_t ValueHistogram::bucketOf(uint64_t v) {
    if (v < kExact) return static_cast<size_t>(v);
    int e = 63 - std::countl_zero(v); // 2^e <= v < 2^(e+1), e >= 7
    // The six bits under the leading one pick the sub-bucket: v = 1000 has e = 9, sub = (1000 >>
    // 3) & 63 = 61, bucket 128 + 2 * 64 + 61 = 317.
    uint64_t sub = (v >> (e - kSubBits)) & ((uint64_t(1) << kSubBits) - 1);
    return kExact + static_cast<size_t>(e - (kSubBits + 1)) * (size_t(1) << kSubBits) +
           static_cast<size_t>(sub);
}

uint64_t ValueHistogram::bucketValue(size_t bucket) {
    if (bucket < kExact) return bucket;
    size_t rest = bucket - kExact;
    int e = static_cast<int>(rest >> kSubBits) + kSubBits + 1;
    uint64_t sub = rest & ((size_t(1) << kSubBits) - 1);
    uint64_t width = uint64_t(1) << (e - kSubBits);
    // Bucket 317 back: e = 9, width 8, low 1000, so 1003, the middle of 1000..1007.
    uint64_t low = ((uint64_t(1) << kSubBits) + sub) << (e - kSubBits);
    return low + (width - 1) / 2;
}

void ValueHistogram::add(uint64_t v) {
    if (buckets_.empty()) buckets_.assign(kBuckets, 0);
    buckets_[bucketOf(v)]++;
    if (count_ == 0 || v < min_) min_ = v;
    if (v > max_) max_ = v;
    count_++;
}

uint64_t ValueHistogram::percentile(double p) const {
    if (count_ == 0) return 0;
    // NaN also fails p > 0 and lands here.
    if (!(p > 0)) return min_;
    if (p >= 100) return max_;
    // Rank ceil(p * count / 100), worked out in millionths of a percent so
    // that 99.9 % of 1000 values is rank 999 and not 1000.
    unsigned __int128 millionths = static_cast<unsigned __int128>(std::llround(p * 1e6));
    unsigned __int128 rank = (millionths * count_ + 100000000 - 1) / 100000000;
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (size_t b = 0; b < buckets_.size(); b++) {
        seen += buckets_[b];
        if (seen >= rank) {
            uint64_t v = bucketValue(b);
            return v < min_ ? min_ : v > max_ ? max_ : v;
        }
    }
    return max_;
}

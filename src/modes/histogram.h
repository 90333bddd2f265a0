// A histogram of unsigned 64-bit values in bounded memory, for the size and
// memory percentiles of a key-space walk.
//
// Values below 128 are counted exactly. Above, every power of two is split
// into 64 equal buckets, and a percentile is reported as the middle of its
// bucket (kept within the smallest and largest value seen), so it is off by
// at most 1/128 of the true value (0.79 %). The largest value is exact. The
// buckets take 30 KiB whatever the number of values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ValueHistogram {
  public:
    void add(uint64_t v);

    uint64_t count() const { return count_; }
    uint64_t min() const { return count_ ? min_ : 0; }
    uint64_t max() const { return max_; }

    // The nearest-rank percentile: the smallest value that at least
    // p percent of the values do not exceed (p in 0..100, 0 for the
    // smallest); 0 when nothing was added.
    uint64_t percentile(double p) const;

    // Bucket of a value, and the value a bucket stands for.
    static size_t bucketOf(uint64_t v);
    static uint64_t bucketValue(size_t bucket);

    static constexpr int kSubBits = 6;
    static constexpr uint64_t kExact = uint64_t(2) << kSubBits; // 128
    static constexpr size_t kBuckets = kExact + (64 - (kSubBits + 1)) * (size_t(1) << kSubBits);

  private:
    std::vector<uint64_t> buckets_; // allocated with the first value
    uint64_t count_ = 0;
    uint64_t min_ = 0;
    uint64_t max_ = 0;
};

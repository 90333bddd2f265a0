#include "cluster/pace.h"

#include <algorithm>
#include <unistd.h>

#include "cli/config.h"
#include "cluster/options.h"
#include "support/util_time.h"

namespace {

// When the time reserved so far ends, in microseconds of ustime().
long long reserved_until = 0;

int maxRate() {
    return cluster_manager_command.max_rate;
}

} // namespace

int clusterManagerPacedBatch(int pipeline) {
    if (maxRate() <= 0) return pipeline;
    return std::max(1, std::min(pipeline, maxRate() / 20));
}

long long clusterManagerPaceReserve(size_t nkeys) {
    if (maxRate() <= 0 || nkeys == 0) return 0;
    long long now = ustime();
    // Time not used while nothing was sent is not saved up for a burst.
    long long start = std::max(now, reserved_until);
    reserved_until = start + static_cast<long long>(nkeys) * 1000000 / maxRate();
    return start - now;
}

void clusterManagerPaceWait(size_t nkeys) {
    long long us = clusterManagerPaceReserve(nkeys);
    if (us > 0) usleep(static_cast<useconds_t>(us));
}

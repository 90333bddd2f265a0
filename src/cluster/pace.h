// The pace of --cluster-max-rate: every batch of keys moved, by any slot
// move or import, takes its share of the rate before it is sent.
#pragma once

#include <cstddef>

// The largest batch worth sending under the rate: a batch is sent whole, so
// batches of a twentieth of a second keep every window close to the rate.
// pipeline itself without a rate.
int clusterManagerPacedBatch(int pipeline);

// Reserves the time for nkeys keys and returns the microseconds to wait
// before sending them (0 without a rate).
long long clusterManagerPaceReserve(size_t nkeys);

// Reserves as above and sleeps until the keys may go.
void clusterManagerPaceWait(size_t nkeys);

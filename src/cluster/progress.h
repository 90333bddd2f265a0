// The --progress status line of reshard, rebalance, import and backup: how
// many of the operation's units (slots, keys or masters) are done, the keys
// moved, keys per second, the time elapsed and the time left. On a terminal
// it is one line on standard error, redrawn at most 10 times a second;
// elsewhere one line is written every 5 seconds. The last line stays.
// Without --progress every call here does nothing.
#pragma once

#include <cstddef>

// What an operation counts: slots moved (with the keys they carried), keys
// (import) or masters saved (backup, where no key moves).
enum clusterManagerProgressUnit {
    CLUSTER_MANAGER_PROGRESS_SLOTS,
    CLUSTER_MANAGER_PROGRESS_KEYS,
    CLUSTER_MANAGER_PROGRESS_MASTERS,
};

// Starts the line of an operation of total units.
void clusterManagerProgressStart(clusterManagerProgressUnit unit, long long total);

// n more units done.
void clusterManagerProgressStep(long long n = 1);

// n more keys moved by a slot move (an import counts its keys as steps).
void clusterManagerProgressKeys(long long n);

// Takes the line off a terminal so that other output starts a line of its
// own; it comes back with the next redraw.
void clusterManagerProgressBreak(void);

// Writes the final line, which stays, and stops.
void clusterManagerProgressEnd(void);

// The status text itself, for a state given in full (no escapes, no line
// end): "slots 3/10, 1200 keys, 400 keys/s, elapsed 0:03, left 0:07",
// "keys 1200/5000, 400 keys/s, ..." or "masters 1/3, elapsed ...".
// elapsed_us is the time since the start; done 0 leaves the time left open.
struct clusterManagerProgressState {
    clusterManagerProgressUnit unit;
    long long done, total, keys;
    long long elapsed_us;
};
void clusterManagerProgressFormat(const clusterManagerProgressState &s, char *buf, size_t size);

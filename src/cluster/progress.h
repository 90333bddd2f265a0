// The --progress status line of reshard, rebalance, import and backup: how
// many of the operation's units (slots, keys or masters) are done, the keys
// moved, keys per second, the time elapsed and the time left. On a terminal
// it is one line on standard error, redrawn at most 10 times a second;
// elsewhere one line is written every 5 seconds. The last line stays.
// Without --progress every call here does nothing.
#pragma once

#include <cstddef>

// Starts the line of an operation of total units named unit ("slots").
// keys_are_units: the units are the keys themselves (import), so the line
// does not count them twice.
void clusterManagerProgressStart(const char *unit, long long total, bool keys_are_units = false);

// n more units done.
void clusterManagerProgressStep(long long n = 1);

// n more keys moved (by a slot move; for import the step is the key count).
void clusterManagerProgressKeys(long long n);

// Takes the line off a terminal so that other output starts a line of its
// own; it comes back with the next redraw.
void clusterManagerProgressBreak(void);

// Writes the final line, which stays, and stops.
void clusterManagerProgressEnd(void);

// The status text itself, for a state given in full (no escapes, no line
// end): "slots 3/10, 1200 keys, 400 keys/s, elapsed 0:03, left 0:07".
// elapsed_us is the time since the start; done 0 leaves the time left open.
struct clusterManagerProgressState {
    const char *unit;
    long long done, total, keys;
    bool keys_are_units;
    long long elapsed_us;
};
void clusterManagerProgressFormat(const clusterManagerProgressState &s, char *buf, size_t size);

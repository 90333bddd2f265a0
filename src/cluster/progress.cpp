/*
 * Keeps one module-wide status line for the current operation and draws it to standard error.
 * Start resets the state and draws at once. Step and Keys add counts but redraw only after the
 * interval for the output kind has passed: 100 ms on a terminal, 5 s otherwise. Break wipes the
 * line from a terminal, and End draws the final line with its newline and switches the line off.
 * Calls other than Start return at once while the line is off, and Start turns it on only under
 * --progress.
 */
#include "cluster/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "cli/color.h"
#include "cli/config.h"
#include "cluster/options.h"
#include "support/util_time.h"

namespace {

constexpr long long kTerminalEveryUs = 100000; // at most 10 redraws a second
constexpr long long kLineEveryUs = 5000000;    // one line every 5 seconds

struct Line {
    bool on = false;
    bool terminal = false;
    clusterManagerProgressState state{};
    long long start_us = 0;
    long long drawn_us = 0;
    size_t shown = 0; // characters of the line now on the terminal
};

// The single line shared by every call here; only Start resets it.
Line line;

bool wanted() {
    return cluster_manager_command.progress != 0;
}

// "1:02:03" or "2:03".
void formatDuration(long long us, char *buf, size_t size) {
    // Minutes are padded only under an hour: 3723 s gives "1:02:03", 123 s gives "2:03".
    long long s = us / 1000000;
    if (s >= 3600)
        snprintf(buf, size, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, size, "%lld:%02lld", s / 60, s % 60);
}

void erase() {
    if (line.shown == 0) return;
    // Spaces rather than an erase escape: the line stays plain text.
    fprintf(stderr, "\r%*s\r", static_cast<int>(line.shown), "");
    line.shown = 0;
}

void draw(bool final) {
    long long now = ustime();
    line.state.elapsed_us = now - line.start_us;
    line.drawn_us = now;
    char text[256];
    clusterManagerProgressFormat(line.state, text, sizeof(text));
    if (line.terminal) {
        size_t len = strlen(text);
        // Spaces over what a longer line drawn before left behind.
        size_t pad = line.shown > len ? line.shown - len : 0;
        fprintf(stderr, "\r%s%s%s%*s", cliColorEscape("\033[36m"), text, cliColorEscape("\033[0m"),
                static_cast<int>(pad), "");
        line.shown = len + pad;
        // The newline keeps the last line on screen; shown drops to 0 so a later erase cannot wipe
        // it.
        if (final) {
            fputc('\n', stderr);
            line.shown = 0;
        }
    } else {
        // Off a terminal each draw is a separate plain line, without colour, so the 5-second
        // interval keeps logs short.
        fprintf(stderr, "%s\n", text);
    }
    fflush(stderr);
}

void maybeDraw() {
    long long every = line.terminal ? kTerminalEveryUs : kLineEveryUs;
    // After Break sets drawn_us to 0 the difference always passes the interval, so the next step
    // redraws.
    if (ustime() - line.drawn_us >= every) draw(false);
}

} // namespace

void clusterManagerProgressFormat(const clusterManagerProgressState &s, char *buf, size_t size) {
    double secs = static_cast<double>(s.elapsed_us) / 1e6;
    // Keys per elapsed second, for example 1200 keys over 3 s gives 400; with no time elapsed the
    // rate is 0.
    long long rate = secs > 0 ? static_cast<long long>(static_cast<double>(s.keys) / secs) : 0;
    char elapsed[32], left[32] = "?";
    formatDuration(s.elapsed_us, elapsed, sizeof(elapsed));
    // Time left is elapsed × remaining / done: 3 of 10 done after 3 s gives 3 × 7 / 3 = 7 s,
    // "0:07". A done above total clamps remaining to 0.
    if (s.done > 0) {
        long long remaining = std::max(0LL, s.total - s.done);
        formatDuration(static_cast<long long>(static_cast<double>(s.elapsed_us) *
                                              static_cast<double>(remaining) /
                                              static_cast<double>(s.done)),
                       left, sizeof(left));
    }
    switch (s.unit) {
    case CLUSTER_MANAGER_PROGRESS_SLOTS:
        snprintf(buf, size, "slots %lld/%lld, %lld keys, %lld keys/s, elapsed %s, left %s", s.done,
                 s.total, s.keys, rate, elapsed, left);
        break;
    case CLUSTER_MANAGER_PROGRESS_KEYS:
        snprintf(buf, size, "keys %lld/%lld, %lld keys/s, elapsed %s, left %s", s.done, s.total,
                 rate, elapsed, left);
        break;
    case CLUSTER_MANAGER_PROGRESS_MASTERS:
        snprintf(buf, size, "masters %lld/%lld, elapsed %s, left %s", s.done, s.total, elapsed,
                 left);
        break;
    }
}

void clusterManagerProgressStart(clusterManagerProgressUnit unit, long long total) {
    if (!wanted()) return;
    line = Line{};
    line.on = true;
    line.terminal = isatty(STDERR_FILENO) != 0;
    // Fields in declaration order: unit, done, total, keys, elapsed_us.
    line.state = {unit, 0, total, 0, 0};
    line.start_us = ustime();
    draw(false);
}

void clusterManagerProgressStep(long long n) {
    if (!line.on) return;
    line.state.done += n;
    // In key units the steps are the keys, so both counters move together.
    if (line.state.unit == CLUSTER_MANAGER_PROGRESS_KEYS) line.state.keys += n;
    maybeDraw();
}

void clusterManagerProgressKeys(long long n) {
    // Ignored for key units so that their keys are not counted a second time.
    if (!line.on || line.state.unit == CLUSTER_MANAGER_PROGRESS_KEYS) return;
    line.state.keys += n;
    maybeDraw();
}

void clusterManagerProgressBreak(void) {
    if (!line.on || !line.terminal) return;
    erase();
    fflush(stderr);
    // Redrawn with the next step, however soon.
    line.drawn_us = 0;
}

void clusterManagerProgressEnd(void) {
    if (!line.on) return;
    // Pending standard output goes out first, so it lands before the final line on a shared
    // terminal.
    fflush(stdout);
    draw(true);
    line.on = false;
}

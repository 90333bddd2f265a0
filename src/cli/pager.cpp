#include "cli/pager.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/config.h"
#include "cli/interrupt.h"
#include "cli/preferences.h"
#include "support/util_time.h"

namespace {
long long time_in_pager_ms = 0;
} // namespace

long long cliTimeInPager(void) {
    return time_in_pager_ms;
}

bool cliPagerWanted(void) {
    return pref.pager && cliAtTerminal && !config.monitor_mode && !config.pubsub_mode;
}

size_t cliTextRows(const char *text, size_t len, size_t cols) {
    if (cols == 0) cols = 80;
    size_t rows = 0, width = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            rows += width == 0 ? 1 : (width + cols - 1) / cols;
            width = 0;
        } else if ((c & 0xC0) != 0x80) { // one column per character
            width++;
        }
    }
    if (width > 0) rows += (width + cols - 1) / cols;
    return rows;
}

bool cliPageText(const char *text, size_t len) {
    struct winsize ws = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return false;
    // The prompt needs the last row: a reply that fills the window is taller
    // than what can be seen with it.
    if (cliTextRows(text, len, ws.ws_col) < ws.ws_row) return false;

    fflush(stdout);
    long long start = mstime();
    cliInterruptSuspend();
    FILE *pager = popen(cliPagerCommand(), "w");
    bool shown = false;
    if (pager != nullptr) {
        // A pager that quits early closes the pipe; SIGPIPE is ignored in
        // the session, so the write just stops there. The reply was read
        // whole before, so the connection is still in step.
        fwrite(text, 1, len, pager);
        int status = pclose(pager);
        // 127: the shell found no such program; then the reply is printed
        // here instead of being lost.
        shown = status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    }
    cliInterruptResume();
    time_in_pager_ms += mstime() - start;
    return shown;
}

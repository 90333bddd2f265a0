#include "cli/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/socket.h>

#include "cli/config.h"
#include "cli/connection.h"

namespace {

volatile sig_atomic_t armed_fd = -1;
volatile sig_atomic_t interrupted = 0;
// When the last Ctrl-C cut a command short, in monotonic milliseconds.
std::atomic<long long> last_interrupt_ms{-1000000};
static_assert(std::atomic<long long>::is_always_lock_free);

bool installed = false;
struct sigaction suspended_action;

long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void endAsByDefault() {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
}

void onInterrupt(int) {
    int saved_errno = errno;
    long long now = monotonicMs();
    if (armed_fd < 0 || interrupted || now - last_interrupt_ms.load() < 1000) {
        endAsByDefault();
    } else {
        interrupted = 1;
        last_interrupt_ms.store(now);
        // Wakes a blocked read or write with an end of file or an error;
        // the command then fails like one whose connection went away.
        shutdown(armed_fd, SHUT_RDWR);
    }
    errno = saved_errno;
}

} // namespace

void cliInterruptInstall(void) {
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a wait in progress returns early
    installed = sigaction(SIGINT, &sa, nullptr) == 0;
}

void cliInterruptArm(int fd) {
    if (installed) armed_fd = fd;
}

bool cliInterrupted(void) {
    return interrupted != 0;
}

void cliInterruptRecover(void) {
    armed_fd = -1;
    config.monitor_mode = 0;
    config.pubsub_mode = 0;
    config.cluster_reissue_command = 0;
    config.cluster_send_asking = 0;
    fflush(stdout);
    printf("(interrupted)\n");
    fflush(stdout);
    // A Ctrl-C while the new connection is made still ends the session.
    cliConnect(CC_FORCE);
    interrupted = 0;
}

void cliInterruptiblePause(long long us) {
    if (us <= 0) return;
    struct timespec ts = {static_cast<time_t>(us / 1000000),
                          static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR && !interrupted) {
    }
}

void cliInterruptSuspend(void) {
    if (!installed) return;
    // A handler that does nothing rather than SIG_IGN: an ignored signal
    // would stay ignored in the program started next.
    struct sigaction passive = {};
    passive.sa_handler = [](int) {};
    sigemptyset(&passive.sa_mask);
    passive.sa_flags = SA_RESTART;
    sigaction(SIGINT, &passive, &suspended_action);
}

void cliInterruptResume(void) {
    if (installed) sigaction(SIGINT, &suspended_action, nullptr);
}

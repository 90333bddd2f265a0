#include "modes/vdb_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary file of the transfer in progress, for the signal handler.
// A transfer killed by Ctrl-C or a termination signal leaves no half file.
char pending_tmp[PATH_MAX + 32];

void removePending() {
    if (pending_tmp[0] != '\0') unlink(pending_tmp);
}

void removePendingAndDie(int sig) {
    removePending();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Every signal whose default action ends the process and that a user or the
// system sends to stop a program.
const int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,
                               SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

void watchSignals(const std::string &tmp) {
    if (tmp.size() >= sizeof(pending_tmp)) return;
    memcpy(pending_tmp, tmp.c_str(), tmp.size() + 1);
    // Any exit() before the transfer is complete (a refused SYNC, a lost
    // connection) takes the temporary file with it too.
    static const bool at_exit = atexit(removePending) == 0;
    (void)at_exit;
    for (int sig : kCleanupSignals) {
        struct sigaction sa = {}, old = {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler != SIG_DFL) continue; // an ignored signal stays ignored
        sa.sa_handler = removePendingAndDie;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void unwatchSignals() {
    for (int sig : kCleanupSignals) {
        struct sigaction old = {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == removePendingAndDie) signal(sig, SIG_DFL);
    }
    pending_tmp[0] = '\0';
}

// The directory part of path, with its trailing "/" ("" for a bare name).
std::string dirOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string baseOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a chain of symbolic links ends at, whether or not that exists
// (a dangling link is written through, and stays a link). path itself when
// it is no link; empty when the chain is too long or unreadable.
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; hops++) {
        char buf[PATH_MAX];
        ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
        if (n < 0) return errno == EINVAL || errno == ENOENT ? path : std::string();
        std::string target(buf, static_cast<size_t>(n));
        path = target[0] == '/' ? target : dirOf(path) + target;
    }
    errno = ELOOP;
    return std::string();
}

// Opens a FIFO for writing, waiting for a reader at most timeout_us
// microseconds when that is positive; -1 with errno set on failure (ETIMEDOUT
// when no reader came).
int openFifo(const char *name, long long timeout_us) {
    if (timeout_us <= 0) return ::open(name, O_WRONLY);
    const long long step = 20000;
    for (long long waited = 0;; waited += step) {
        int fd = ::open(name, O_WRONLY | O_NONBLOCK);
        if (fd != -1) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO) return -1;
        if (waited >= timeout_us) {
            errno = ETIMEDOUT;
            return -1;
        }
        usleep(static_cast<useconds_t>(step));
    }
}

} // namespace

bool vdbOutput::open(const char *name, long long timeout_us) {
    name_ = name;
    if (name_ == "-") {
        fd_ = 1;
        return true;
    }
    auto fail = [this](const char *why) {
        error_ = why != nullptr ? why : strerror(errno);
        return false;
    };
    struct stat st;
    bool exists = stat(name, &st) == 0;
    if (exists && S_ISFIFO(st.st_mode)) {
        fd_ = openFifo(name, timeout_us);
        if (fd_ == -1 && errno == ETIMEDOUT) return fail("no reader opened the FIFO in time");
        return fd_ != -1 || fail(nullptr);
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a socket: written directly, as it comes.
        fd_ = ::open(name, O_WRONLY | O_CREAT, 0644);
        return fd_ != -1 || fail(nullptr);
    }
    if (!exists && errno != ENOENT) return fail(nullptr);
    replaces_content_ = exists && st.st_size > 0;

    // Through a symbolic link, even one whose file does not exist yet, the
    // file at the end of the link is written and the link stays.
    target_ = followLinks(name_);
    if (target_.empty()) return fail(nullptr);
    std::string tmp = dirOf(target_) + "." + baseOf(target_) + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd == -1) {
        // Written in place instead, a cut transfer or a signal would leave
        // the previous dump half replaced.
        if (errno == EACCES && exists)
            return fail("its directory is not writable, so it cannot be replaced safely");
        return fail(nullptr);
    }
    // mkstemp makes the file private: give it the mode the file had, or the
    // mode a fresh file of ours gets.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0644 & ~mask;
    }
    if (fchmod(fd, mode) != 0) {
        int saved = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = saved;
        return fail(nullptr);
    }
    fd_ = fd;
    tmp_ = tmp;
    watchSignals(tmp_);
    return true;
}

bool vdbOutput::write(const char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = 0;
            return false;
        }
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool vdbOutput::truncate(unsigned long long size) {
    if (!seekable()) return true;
    return ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool vdbOutput::sync() {
    if (isStdout()) return true;
    // A FIFO or a terminal has nothing to flush.
    if (fsync(fd_) == 0 || errno == EINVAL || errno == EROFS) return true;
    return false;
}

bool vdbOutput::commit() {
    if (fd_ == -1) return true;
    if (isStdout()) {
        fd_ = -1;
        return true;
    }
    int fd = fd_;
    fd_ = -1;
    int rc = close(fd);
    if (tmp_.empty()) return rc == 0 || errno == EINTR;
    if (rc != 0 && errno != EINTR) return false;
    if (rename(tmp_.c_str(), target_.c_str()) != 0) return false;
    tmp_.clear();
    unwatchSignals();
    // The new name is durable only once its directory is.
    std::string dir = dirOf(target_);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd != -1) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

void vdbOutput::discard() {
    if (fd_ != -1 && !isStdout()) close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) {
        unlink(tmp_.c_str());
        tmp_.clear();
        unwatchSignals();
    }
}

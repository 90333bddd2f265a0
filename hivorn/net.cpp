/* Socket layer of the blocking context. */

#include "hivorn/net.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "hivorn/alloc.h"

namespace {

/* How often a connect that keeps failing with EADDRNOTAVAIL is retried when
 * address reuse is asked for (ephemeral ports exhausted for a moment). */
constexpr int kMaxAddrNotAvailRetries = 10;

// Toggles only O_NONBLOCK and keeps the other file status flags. On failure it records the errno
// text and closes the socket itself, so callers just return VORN_ERR and must not close again.
int vornSetBlocking(vornContext *c, bool blocking) {
    int flags = fcntl(c->fd, F_GETFL);
    if (flags == -1) {
        __vornSetErrorFromErrno(c, "fcntl(F_GETFL)");
        vornNetClose(c);
        return VORN_ERR;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(c->fd, F_SETFL, flags) == -1) {
        __vornSetErrorFromErrno(c, "fcntl(F_SETFL)");
        vornNetClose(c);
        return VORN_ERR;
    }
    return VORN_OK;
}

/* Replaces an owned string by a copy of src, unless src is that very string. */
int replaceOwnedString(char *&slot, const char *src) {
    // Returning early when slot already is src matters: freeing the slot first would free src
    // before it is copied. The copy is made before the old string is freed, so on out-of-memory
    // the old value stays. A null src leaves the slot null.
    if (slot == src) return VORN_OK;
    char *copy = nullptr;
    if (src != nullptr && (copy = hi_strdup(src)) == nullptr) return VORN_ERR;
    hi_free(slot);
    slot = copy;
    return VORN_OK;
}

/* Stores the connect timeout (or drops it when none is given) and converts it
 * to milliseconds. */
int storeConnectTimeout(vornContext *c, const struct timeval *timeout, long *msec) {
    // A null timeout also drops any stored one, so the conversion below yields -1 and the connect
    // wait has no limit.
    if (timeout == nullptr) {
        hi_free(c->connect_timeout);
        c->connect_timeout = nullptr;
    } else if (c->connect_timeout != timeout) {
        if (c->connect_timeout == nullptr) {
            c->connect_timeout = static_cast<struct timeval *>(hi_malloc(sizeof(struct timeval)));
            if (c->connect_timeout == nullptr) {
                __vornSetError(c, VORN_ERR_OOM, "Out of memory");
                return VORN_ERR;
            }
        }
        *c->connect_timeout = *timeout;
    }
    if (vornContextTimeoutMsec(c->connect_timeout, msec) != VORN_OK) {
        __vornSetError(c, VORN_ERR_IO, "Invalid timeout specified");
        return VORN_ERR;
    }
    return VORN_OK;
}

// Any earlier address is freed first. On out-of-memory addrlen is reset to 0 so that saddr and
// addrlen never disagree.
int storeAddress(vornContext *c, const struct sockaddr *addr, size_t len) {
    hi_free(c->saddr);
    c->saddr = static_cast<struct sockaddr *>(hi_malloc(len));
    if (c->saddr == nullptr) {
        c->addrlen = 0;
        __vornSetError(c, VORN_ERR_OOM, "Out of memory");
        return VORN_ERR;
    }
    memcpy(c->saddr, addr, len);
    c->addrlen = len;
    return VORN_OK;
}

/* A second connect on the pending socket tells whether the handshake has
 * finished: 1 connected, 0 not (yet), with errno left by that connect. */
int vornCheckConnectDone(vornContext *c) {
    // A connect that returns 0 or fails with EISCONN means the handshake is done. Any other errno
    // yields 0, and vornContextWaitReady then asks SO_ERROR for the real cause.
    if (connect(c->fd, c->saddr, static_cast<socklen_t>(c->addrlen)) == 0) return 1;
    return errno == EISCONN ? 1 : 0;
}

// Resolves source_addr with the same hints as the target lookup, so only addresses of the family
// being connected are tried. Each one is tried in turn until a bind succeeds.
int bindSourceAddress(vornContext *c, const struct addrinfo &hints) {
    struct addrinfo *bservinfo = nullptr;
    int rv = getaddrinfo(c->tcp.source_addr, nullptr, &hints, &bservinfo);
    if (rv != 0) {
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't get addr: %s", gai_strerror(rv));
        __vornSetError(c, VORN_ERR_OTHER, buf);
        return VORN_ERR;
    }
    // SO_REUSEADDR must be set before bind to affect it.
    if (c->flags & VORN_REUSEADDR) {
        int on = 1;
        if (setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
            freeaddrinfo(bservinfo);
            __vornSetErrorFromErrno(c, "setsockopt(SO_REUSEADDR)");
            return VORN_ERR;
        }
    }
    bool bound = false;
    for (struct addrinfo *b = bservinfo; b != nullptr; b = b->ai_next) {
        if (bind(c->fd, b->ai_addr, b->ai_addrlen) != -1) {
            bound = true;
            break;
        }
    }
    // errno is taken right after the loop, before freeaddrinfo runs, so the message shows the last
    // bind failure.
    int bind_errno = errno;
    freeaddrinfo(bservinfo);
    if (!bound) {
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't bind socket: %s", strerror(bind_errno));
        __vornSetError(c, VORN_ERR_OTHER, buf);
        return VORN_ERR;
    }
    return VORN_OK;
}

} // namespace

// Closing twice is harmless: the fd is marked invalid after the first close.
void vornNetClose(vornContext *c) {
    if (c != nullptr && c->fd != VORN_INVALID_FD) {
        close(c->fd);
        c->fd = VORN_INVALID_FD;
    }
}

// Maps a recv result onto the transport read contract. A positive count passes through. 0 means
// the peer closed and becomes VORN_ERR_EOF with -1. EINTR, or EAGAIN on a non-blocking socket,
// returns 0 so the caller reads again.
ssize_t vornNetReadResult(vornContext *c, ssize_t nread) {
    if (nread > 0) return nread;
    if (nread == 0) {
        __vornSetError(c, VORN_ERR_EOF, "Server closed the connection");
        return -1;
    }
    const bool blocking = (c->flags & VORN_BLOCK) != 0;
    if (((errno == EAGAIN || errno == EWOULDBLOCK) && !blocking) || errno == EINTR) return 0;
    // On a blocking socket with SO_RCVTIMEO set, an expired receive shows up as EAGAIN, which
    // vornNetTimedOut recognises, so it is reported as a timeout rather than as an I/O error.
    if ((errno == ETIMEDOUT && blocking) || vornNetTimedOut(c, errno)) {
        __vornSetError(c, VORN_ERR_TIMEOUT, "recv timeout");
    } else {
        __vornSetError(c, VORN_ERR_IO, nullptr);
    }
    return -1;
}

bool vornNetTimedOut(const vornContext *c, int errnum) {
    /* A blocking socket reports an expired receive or send timeout as
     * EAGAIN; without a command timeout EAGAIN cannot mean that. */
    return (errnum == EAGAIN || errnum == EWOULDBLOCK) && (c->flags & VORN_BLOCK) &&
           c->command_timeout != nullptr;
}

// Reads at most bufcap bytes into buf; the error, if any, is already recorded in c when -1 comes
// back.
ssize_t vornNetRead(vornContext *c, char *buf, size_t bufcap) {
    return vornNetReadResult(c, recv(c->fd, buf, bufcap, 0));
}

// Tries to send all of obuf at once and returns how many bytes from its start went out, which may
// be fewer than its length.
ssize_t vornNetWrite(vornContext *c) {
    /* A peer that went away is an error of this connection, reported like
     * any other, never a signal that ends the process. */
    ssize_t nwritten = send(c->fd, c->obuf, hi_sdslen(c->obuf), MSG_NOSIGNAL);
    if (nwritten >= 0) return nwritten;
    const bool blocking = (c->flags & VORN_BLOCK) != 0;
    if (errno == EINTR && blocking) {
        /* Interrupted before anything was sent: nothing written, the blocking
         * caller simply writes again. Reporting a failure here would fail the
         * request with no error recorded. */
        return 0;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !blocking) return -1;
    if (errno == EINTR) return -1;
    if (vornNetTimedOut(c, errno)) {
        __vornSetError(c, VORN_ERR_TIMEOUT, "send timeout");
    } else {
        __vornSetError(c, VORN_ERR_IO, nullptr);
    }
    return -1;
}

// Converts to poll milliseconds and rounds microseconds up. For example {1 s, 1 us} gives 1000 +
// (1 + 999) / 1000 = 1001. A null tv gives -1, which poll treats as no limit. A result that is
// negative or above INT_MAX is clamped to INT_MAX, because poll takes an int.
int vornContextTimeoutMsec(const struct timeval *tv, long *result) {
    if (tv == nullptr) {
        *result = -1;
        return VORN_OK;
    }
    // The largest tv_sec for which tv_sec * 1000 + 999 still fits in long long.
    constexpr long long kMaxSec = (LLONG_MAX - 999) / 1000;
    if (tv->tv_usec > 1000000 || tv->tv_sec > kMaxSec) return VORN_ERR;
    long long msec = 0;
    /* Only a very negative tv_sec can overflow here; such a value is as out
     * of range as any other negative one. */
    if (__builtin_mul_overflow(static_cast<long long>(tv->tv_sec), 1000LL, &msec) ||
        __builtin_add_overflow(msec, (static_cast<long long>(tv->tv_usec) + 999) / 1000, &msec) ||
        msec < 0 || msec > INT_MAX) {
        msec = INT_MAX;
    }
    *result = static_cast<long>(msec);
    return VORN_OK;
}

// SO_ERROR holds the failure of the pending connect. When it is 0, the errno saved on entry (left
// by the probing connect) is reported instead. This always returns VORN_ERR.
int vornCheckSocketError(vornContext *c) {
    int saved_errno = errno;
    int err = 0;
    socklen_t errlen = sizeof(err);
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == -1) {
        __vornSetErrorFromErrno(c, "getsockopt(SO_ERROR)");
        return VORN_ERR;
    }
    errno = err != 0 ? err : saved_errno;
    __vornSetError(c, VORN_ERR_IO, nullptr);
    return VORN_ERR;
}

// Precondition: errno still holds what the failed connect left. Only EINPROGRESS leads to waiting
// for writability; anything else fails at once.
int vornContextWaitReady(vornContext *c, long msec) {
    if (errno != EINPROGRESS) {
        __vornSetError(c, VORN_ERR_IO, nullptr);
        vornNetClose(c);
        return VORN_ERR;
    }
    struct pollfd wfd = {};
    wfd.fd = c->fd;
    wfd.events = POLLOUT;
    // msec of -1 makes poll wait without limit.
    int res = poll(&wfd, 1, static_cast<int>(msec));
    if (res == -1) {
        __vornSetErrorFromErrno(c, "poll(2)");
        vornNetClose(c);
        return VORN_ERR;
    }
    if (res == 0) {
        // ETIMEDOUT is set so that the recorded text is the system's timeout message.
        errno = ETIMEDOUT;
        __vornSetError(c, VORN_ERR_IO, nullptr);
        vornNetClose(c);
        return VORN_ERR;
    }
    if (vornCheckConnectDone(c)) return VORN_OK;
    return vornCheckSocketError(c);
}

// Disables Nagle's algorithm so that small requests are sent at once. On failure the socket is
// closed.
int vornSetTcpNoDelay(vornContext *c) {
    int yes = 1;
    if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes)) == -1) {
        __vornSetErrorFromErrno(c, "setsockopt(TCP_NODELAY)");
        vornNetClose(c);
        return VORN_ERR;
    }
    return VORN_OK;
}

// The same limit applies to receive and send. When either expires, the socket call fails with
// EAGAIN, which vornNetTimedOut turns into VORN_ERR_TIMEOUT once command_timeout is set.
int vornContextSetTimeout(vornContext *c, const struct timeval tv) {
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1) {
        __vornSetErrorFromErrno(c, "setsockopt(SO_RCVTIMEO)");
        return VORN_ERR;
    }
    if (setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1) {
        __vornSetErrorFromErrno(c, "setsockopt(SO_SNDTIMEO)");
        return VORN_ERR;
    }
    return VORN_OK;
}

// Host, port, timeout and source address are stored in the context before resolving, so they stay
// recorded even when the connect fails.
int vornContextConnectBindTcp(vornContext *c, const char *addr, int port,
                              const struct timeval *timeout, const char *source_addr) {
    const bool blocking = (c->flags & VORN_BLOCK) != 0;
    const bool reuseaddr = (c->flags & VORN_REUSEADDR) != 0;

    c->connection_type = VORN_CONN_TCP;
    c->tcp.port = port;
    if (replaceOwnedString(c->tcp.host, addr) != VORN_OK) {
        __vornSetError(c, VORN_ERR_OOM, "Out of memory");
        return VORN_ERR;
    }
    long timeout_msec = -1;
    if (storeConnectTimeout(c, timeout, &timeout_msec) != VORN_OK) return VORN_ERR;
    if (replaceOwnedString(c->tcp.source_addr, source_addr) != VORN_OK) {
        __vornSetError(c, VORN_ERR_OOM, "Out of memory");
        return VORN_ERR;
    }

    // snprintf cuts anything longer than five characters; for example 100000 becomes "10000".
    char portstr[6]; /* at most 5 digits */
    snprintf(portstr, sizeof(portstr), "%d", port);
    struct addrinfo hints = {};
    // VORN_IPV4_ONLY and no flag at all both start with AF_INET.
    hints.ai_family = (c->flags & VORN_IPV6_ONLY) ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *servinfo = nullptr;
    /* IPv4 first: a host with both kinds of address then never waits for an
     * IPv6 attempt. A context told to use one kind only never tries the
     * other. */
    const bool either = !(c->flags & (VORN_IPV4_ONLY | VORN_IPV6_ONLY));
    int rv = getaddrinfo(c->tcp.host, portstr, &hints, &servinfo);
    // The AF_INET6 retry happens only when neither single-family flag is set.
    if (rv != 0 && either) {
        hints.ai_family = AF_INET6;
        rv = getaddrinfo(c->tcp.host, portstr, &hints, &servinfo);
    }
    if (rv != 0) {
        __vornSetError(c, VORN_ERR_OTHER, gai_strerror(rv));
        return VORN_ERR;
    }

    // Stays VORN_ERR unless an address connects. The socket-creation message below is reached only
    // when every address was skipped.
    int result = VORN_ERR;
    struct addrinfo *p = servinfo;
    for (; p != nullptr; p = p->ai_next) {
        // The counter is declared before the label, so jumping back for the same address keeps
        // counting instead of starting again at 0.
        int addrnotavail = 0;
    retry_address:
        int s = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (s == -1) continue;
        c->fd = s;
        // Non-blocking mode makes connect return EINPROGRESS, so the wait below can be bounded by
        // poll's timeout.
        if (vornSetBlocking(c, false) != VORN_OK) goto done;
        if (c->tcp.source_addr != nullptr && bindSourceAddress(c, hints) != VORN_OK) goto done;
        // Kept so that vornCheckConnectDone can repeat the connect on this socket.
        if (storeAddress(c, p->ai_addr, p->ai_addrlen) != VORN_OK) goto done;

        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            // An unreachable address closes this socket and moves on to the next resolved address.
            if (errno == EHOSTUNREACH) {
                vornNetClose(c);
                continue;
            } else if (errno == EINPROGRESS && !blocking) {
                /* The caller finishes the connect itself. */
            } else if (errno == EADDRNOTAVAIL && reuseaddr) {
                // After kMaxAddrNotAvailRetries failed attempts on one address, the connection
                // fails with the errno text instead of trying the next address.
                if (++addrnotavail >= kMaxAddrNotAvailRetries) {
                    __vornSetError(c, VORN_ERR_IO, nullptr);
                    vornNetClose(c);
                    goto done;
                }
                vornNetClose(c);
                goto retry_address;
            } else {
                if (vornContextWaitReady(c, timeout_msec) != VORN_OK) goto done;
                if (vornSetTcpNoDelay(c) != VORN_OK) goto done;
            }
        }
        // A blocking context gets its socket back in blocking mode once connected, so later reads
        // and writes wait, bounded by any socket timeouts.
        if (blocking && vornSetBlocking(c, true) != VORN_OK) goto done;
        c->flags |= VORN_CONNECTED;
        result = VORN_OK;
        goto done;
    }
    {
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't create socket: %s", strerror(errno));
        __vornSetError(c, VORN_ERR_OTHER, buf);
    }
// Every path out of the loop frees the lookup result here.
done:
    freeaddrinfo(servinfo);
    return result;
}

// Each failure after the socket exists closes it before returning, either directly or inside the
// helper that failed.
int vornContextConnectUnix(vornContext *c, const char *path, const struct timeval *timeout) {
    const bool blocking = (c->flags & VORN_BLOCK) != 0;

    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == -1) {
        __vornSetError(c, VORN_ERR_IO, nullptr);
        return VORN_ERR;
    }
    c->fd = s;
    if (vornSetBlocking(c, false) != VORN_OK) return VORN_ERR;

    c->connection_type = VORN_CONN_UNIX;
    if (replaceOwnedString(c->unix_sock.path, path) != VORN_OK) {
        __vornSetError(c, VORN_ERR_OOM, "Out of memory");
        vornNetClose(c);
        return VORN_ERR;
    }
    long timeout_msec = -1;
    if (storeConnectTimeout(c, timeout, &timeout_msec) != VORN_OK) {
        vornNetClose(c);
        return VORN_ERR;
    }

    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    /* A longer path is cut; the last byte stays the terminating NUL. */
    strncpy(sa.sun_path, c->unix_sock.path, sizeof(sa.sun_path) - 1);
    // addrlen is the full sockaddr_un size, not just the path length.
    if (storeAddress(c, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != VORN_OK) {
        vornNetClose(c);
        return VORN_ERR;
    }
    if (connect(s, c->saddr, static_cast<socklen_t>(c->addrlen)) == -1) {
        if (errno == EINPROGRESS && !blocking) {
            /* The caller finishes the connect itself. */
        } else if (vornContextWaitReady(c, timeout_msec) != VORN_OK) {
            // vornContextWaitReady has already recorded the error and closed the socket on its own
            // failure paths.
            return VORN_ERR;
        }
    }
    // Restores blocking mode for a blocking context, as the TCP path does.
    if (blocking && vornSetBlocking(c, true) != VORN_OK) return VORN_ERR;
    c->flags |= VORN_CONNECTED;
    return VORN_OK;
}

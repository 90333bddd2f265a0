// Event loop and connections: listening sockets (TCP, TLS, Unix), one poll
// loop, non-blocking reads and writes, TLS handshakes, and the hand-over of
// complete requests to the command layer.
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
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

#include <openssl/err.h>

namespace dev {

// Set from the signal handler and checked by the main loop's condition; volatile sig_atomic_t is
// the type a handler may safely write to.
static volatile sig_atomic_t g_stop = 0;
// Only raises the flag: the loop leaves after finishing its current iteration, and a signal
// arriving during poll makes it return early with EINTR, which the loop tolerates.
static void onSignal(int) {
    g_stop = 1;
}
// Checked by the same loop condition as g_stop, so the running iteration completes before shutdown
// begins.
void requestShutdown() {
    srv.shutdown = true;
}

// Closed clients stay in the map until the loop's sweep erases them, so they are reported as
// absent here just like unknown ids.
Client *findClient(uint64_t id) {
    auto it = srv.clients.find(id);
    return it == srv.clients.end() || it->second->closed ? nullptr : it->second.get();
}

// Idempotent through the closed flag. The entry is not erased here: the main loop removes closed
// clients after its write pass, so Client pointers held during an iteration remain valid.
void freeClient(Client &c) {
    if (c.closed) return;
    c.closed = true;
    unsubscribeAll(c);
    unwatchAll(c);
    if (c.bus == BUS_REPL) replicaLinkClosed(c);
    auto &tracked = nodeOf(c).tracked;
    // Drops this client from every tracked key and removes keys that are left with no trackers.
    for (auto it = tracked.begin(); it != tracked.end();) {
        it->second.erase(c.id);
        it = it->second.empty() ? tracked.erase(it) : std::next(it);
    }
    // The SSL object is freed before its descriptor is closed, and fd is set to -1 so a second
    // call cannot close a reused descriptor.
    if (c.conn.ssl) {
        SSL_free(c.conn.ssl);
        c.conn.ssl = nullptr;
    }
    if (c.conn.fd >= 0) close(c.conn.fd);
    c.conn.fd = -1;
}

// Adds O_NONBLOCK while keeping the flags already set.
static void setNonBlock(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

static std::string fmtAddr(const sockaddr_storage &ss) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto *s = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
        port = ntohs(s->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (ss.ss_family == AF_INET6) {
        auto *s = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
        port = ntohs(s->sin6_port);
        std::string r = "[";
        r += host;
        r += "]:";
        r += std::to_string(port);
        return r;
    }
    return "?";
}

// Binds a TCP listener; port 0 picks a free port, written back to port.
int listenTcp(const std::string &addr, int &port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV is set because the service is always the decimal port string built below.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string ps = std::to_string(port);
    int rc = getaddrinfo(addr.c_str(), ps.c_str(), &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "vorn-devserver: cannot resolve %s: %s\n", addr.c_str(), gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    // Tries each resolved address in turn; the first one that both binds and listens (backlog 511)
    // wins, and a failed socket is closed before moving on.
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        // Lets a restart rebind a port whose old connections are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 511) == 0) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        fprintf(stderr, "vorn-devserver: cannot listen on %s:%d: %s\n", addr.c_str(), port,
                strerror(errno));
        return -1;
    }
    // Reads back the bound port, so a requested port 0 becomes the kernel's choice, for example
    // 43817, which the caller then reports.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
    port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    // A non-blocking listener makes accept return -1 once the queue is empty, which is what ends
    // acceptClient's loop.
    setNonBlock(fd);
    return fd;
}

static int listenUnix(const std::string &path) {
    sockaddr_un sa{};
    // sun_path must also hold the terminating NUL, so a path of exactly sizeof sun_path bytes is
    // rejected.
    if (path.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "vorn-devserver: unix socket path too long\n");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // Removes a socket file left by an earlier run; otherwise bind would fail because the path
    // already exists.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 511) != 0) {
        fprintf(stderr, "vorn-devserver: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    setNonBlock(fd);
    return fd;
}

// Loads the PEM certificate chain and key, plus the CA file only when one is configured; any
// failure returns false and serve exits with 1.
static bool setupTls() {
    srv.ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!srv.ssl_ctx) return false;
    if (SSL_CTX_use_certificate_chain_file(srv.ssl_ctx, srv.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(srv.ssl_ctx, srv.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        fprintf(stderr, "vorn-devserver: cannot load TLS certificate or key\n");
        return false;
    }
    if (!srv.tls_ca.empty() &&
        SSL_CTX_load_verify_locations(srv.ssl_ctx, srv.tls_ca.c_str(), nullptr) != 1) {
        fprintf(stderr, "vorn-devserver: cannot load TLS CA certificate\n");
        return false;
    }
    // The output buffer may grow (and move) between a blocked write and its
    // retry.
    SSL_CTX_set_mode(srv.ssl_ctx,
                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // With tls_verify set, a client that presents no certificate fails the handshake; otherwise
    // peers are not verified.
    SSL_CTX_set_verify(srv.ssl_ctx,
                       srv.tls_verify ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                      : SSL_VERIFY_NONE,
                       nullptr);
    return true;
}

// Only the first resolved address is tried. EINPROGRESS counts as success, so the returned
// descriptor may still be connecting, and the caller must wait for writability; -1 means
// resolution or an immediate connect failed.
int connectTcp(const std::string &host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Ids come from a counter and are never reused. A client starts out authenticated only when no
// password is required. The Client lives on the heap through unique_ptr, so the returned reference
// stays valid as long as its map entry does.
Client &newClient(int fd, const std::string &addr, int node, int bus) {
    setNonBlock(fd);
    auto c = std::make_unique<Client>();
    c->id = srv.next_client_id++;
    c->conn.fd = fd;
    c->ctime = c->last_cmd_ms = nowMs();
    c->authed = !srv.requirePass();
    c->addr = addr;
    c->node = node;
    c->bus = bus;
    Client &r = *c;
    srv.clients.emplace(c->id, std::move(c));
    return r;
}

static void acceptClient(const Listener &l) {
    // At most 64 accepts per readiness event, so one busy listener cannot starve the rest of the
    // loop; the next poll picks up the remainder.
    for (int n = 0; n < 64; n++) {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        int fd = accept(l.fd, reinterpret_cast<sockaddr *>(&ss), &sl);
        if (fd < 0) return;
        // Unix-socket clients all share the address "/unixsocket:0"; connections on bus listeners
        // become BUS_IN clients.
        Client &c = newClient(fd, l.unix_sock ? "/unixsocket:0" : fmtAddr(ss), l.node,
                              l.bus ? BUS_IN : BUS_NONE);
        c.conn.unix_sock = l.unix_sock;
        if (l.unix_sock) {
            c.laddr = srv.unix_path + ":0";
        } else {
            int one = 1;
            // Disables Nagle's algorithm so that small replies are sent at once instead of being
            // delayed.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_storage ls{};
            socklen_t ll = sizeof ls;
            getsockname(fd, reinterpret_cast<sockaddr *>(&ls), &ll);
            c.laddr = fmtAddr(ls);
        }
        // Puts the SSL object in server mode; with handshake_done false, the loop sends every
        // event for this client to tlsHandshake until the handshake completes.
        if (l.tls) {
            c.conn.ssl = SSL_new(srv.ssl_ctx);
            SSL_set_fd(c.conn.ssl, fd);
            SSL_set_accept_state(c.conn.ssl);
            c.conn.handshake_done = false;
        }
        // Bus connections are left out of the node's connection count.
        if (!l.bus) nodeAt(l.node).total_connections++;
    }
}

static void tlsHandshake(Client &c) {
    // Clears stale entries from the thread's error queue so that SSL_get_error below judges only
    // this call.
    ERR_clear_error();
    int rc = SSL_accept(c.conn.ssl);
    if (rc == 1) {
        c.conn.handshake_done = true;
        const char *sni = SSL_get_servername(c.conn.ssl, TLSEXT_NAMETYPE_host_name);
        c.sni = sni ? sni : "";
        // A client that sent no SNI is recorded as an empty name.
        nodeOf(c).sni_names.push_back(c.sni);
        return;
    }
    int e = SSL_get_error(c.conn.ssl, rc);
    // WANT_READ and WANT_WRITE keep the client for a retry on its next poll event; any other error
    // closes it.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) freeClient(c);
}

static void processInput(Client &c) {
    Args args;
    std::string err;
    c.pending_input = false;
    // A replication link must get through its prelude first; a false result leaves the input
    // buffered for a later call.
    if (c.bus == BUS_REPL && !replicaLinkPrelude(c)) return;
    // The clock is read once for the requests at hand (reading it costs as
    // much as a small command): a hold set by one of them ends after now.
    const long long now = nowMs();
    // Runs every complete request already buffered, stopping when more bytes are needed, when the
    // client is closing, or when a command sets a hold.
    while (!c.closed && !c.close_after_write) {
        if (c.hold_until > now) {
            // Remembers whether bytes are still unparsed so the loop calls processInput again once
            // the hold ends, without waiting for new data.
            c.pending_input = c.inpos < c.in.size();
            break;
        }
        ParseResult r = parseRequest(c.in, c.inpos, args, err);
        if (r == ParseResult::Need) break;
        if (r == ParseResult::Error) {
            c.out.error(err);
            // After a protocol error the stream cannot be resynchronised: the error is sent, the
            // connection closes once it is flushed, and the rest of the input is discarded.
            c.close_after_write = true;
            c.in.clear();
            c.inpos = 0;
            break;
        }
        c.last_cmd_ms = now;
        if (c.bus == BUS_REPL)
            replicaApply(c, args);
        else if (c.bus != BUS_NONE)
            clusterBusInput(c, args);
        else
            execCommand(c, args);
    }
    // Compacts the buffer only when all of it has been consumed or more than 64 KiB has been,
    // avoiding a costly erase after each small request; for example, inpos 70000 in a 200000-byte
    // buffer leaves 130000 bytes.
    if (c.inpos > 0 && (c.inpos == c.in.size() || c.inpos > 65536)) {
        c.in.erase(0, c.inpos);
        c.inpos = 0;
    }
}

// One read or write on the connection, plain or TLS: the byte count, 0 when
// it would block, -1 when the connection is gone.
static ssize_t connIO(Client &c, bool writing, char *p, size_t len) {
    if (c.conn.ssl) {
        ERR_clear_error();
        // Caps each call at 1 MiB so that the length fits the int the TLS API takes; the caller
        // loops for the rest.
        int n = int(std::min<size_t>(len, 1 << 20));
        int rc = writing ? SSL_write(c.conn.ssl, p, n) : SSL_read(c.conn.ssl, p, n);
        if (rc > 0) return rc;
        int e = SSL_get_error(c.conn.ssl, rc);
        // A write that needs a read, or a read that needs a write, is also treated as "try later".
        return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? 0 : -1;
    }
    ssize_t rc = writing ? write(c.conn.fd, p, len) : read(c.conn.fd, p, len);
    // A read returning 0 means the peer closed the connection, and it maps to -1 like any other
    // failure.
    if (rc < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return rc > 0 ? rc : -1;
}

static void readClient(Client &c) {
    char buf[65536];
    // Up to 16 reads of 64 KiB (1 MiB) per event keeps clients fair. A short read ends the loop
    // unless TLS already holds decrypted bytes, which poll would never report because they have
    // left the socket.
    for (int rounds = 0; rounds < 16; rounds++) {
        ssize_t n = connIO(c, false, buf, sizeof buf);
        if (n < 0) return freeClient(c);
        if (n == 0) break;
        nodeOf(c).net_in += n;
        c.in.append(buf, size_t(n));
        if (size_t(n) < sizeof buf && !(c.conn.ssl && SSL_pending(c.conn.ssl))) break;
    }
    processInput(c);
}

// A producing client gets more output once its buffer falls below this.
constexpr size_t kProduceLow = 256 * 1024;

// Writes until the buffer drains or the socket would block; a client marked to close is freed only
// once every byte has been sent.
static void writeClient(Client &c) {
    ReplyWriter &o = c.out;
    while (o.pending() > 0) {
        ssize_t n = connIO(c, true, o.buf.data() + o.sent, o.pending());
        if (n < 0) return freeClient(c);
        if (n == 0) break;
        o.consumed(size_t(n));
        nodeOf(c).net_out += n;
    }
    if (o.pending() == 0 && c.close_after_write) freeClient(c);
}

// Pushes pending output to this node's ready replicas right away, outside the loop's flush;
// migrateCmd calls it before each exchange with the target, so the DEL for keys moved earlier
// leaves before a slow or paced exchange.
void flushReplicas(int node) {
    long long now = nowMs();
    for (auto &[id, cp] : srv.clients)
        if (cp->replica && cp->node == node && !cp->closed && cp->conn.handshake_done &&
            !cp->produce && cp->hold_until <= now && cp->out.pending() > 0)
            writeClient(*cp);
}

int serve() {
    // Writing to a closed socket then fails with EPIPE, which connIO turns into -1, instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    std::vector<Listener> &ls = srv.listeners;
    // Port 0 is replaced by the bound port, which is stored on node 0 and appears in the ready
    // line.
    int fd = listenTcp(srv.bind, srv.port);
    if (fd < 0) return 1;
    nodeAt(0).port = srv.port;
    nodeAt(0).config["port"] = std::to_string(srv.port);
    ls.push_back({fd, false, false, 0, false});
    // The ready line, for example "ready port=6379 tls-port=6380", is printed only after every
    // listener, cluster setup and the restore of persisted data have succeeded.
    std::string ready = "ready port=" + std::to_string(srv.port);
    // A negative TLS port disables TLS entirely.
    if (srv.tls_port >= 0) {
        if (!setupTls()) return 1;
        fd = listenTcp(srv.bind, srv.tls_port);
        if (fd < 0) return 1;
        ls.push_back({fd, true, false, 0, false});
        ready += " tls-port=" + std::to_string(srv.tls_port);
    }
    if (!srv.unix_path.empty()) {
        fd = listenUnix(srv.unix_path);
        if (fd < 0) return 1;
        ls.push_back({fd, false, true, 0, false});
        ready += " unix-socket=" + srv.unix_path;
    }
    if (!clusterSetup(ready) || !persistRestore()) return 1;
    printf("%s\n", ready.c_str());
    fflush(stdout);

    // pfds and owners are rebuilt in parallel on each iteration: listeners come first with null
    // owners, and lidx maps those entries back to indexes in ls.
    std::vector<pollfd> pfds;
    std::vector<Client *> owners;
    long long last_sweep = 0;
    while (!g_stop && !srv.shutdown) {
        long long now = nowMs();
        // The default 100 ms wait bounds the delay before the periodic sweep; holds, producers and
        // pending input can shorten it.
        int timeout = 100;
        pfds.clear();
        owners.clear();
        std::vector<size_t> lidx;
        for (size_t i = 0; i < ls.size(); i++)
            if (ls[i].fd >= 0) {
                pfds.push_back({ls[i].fd, POLLIN, 0});
                owners.push_back(nullptr);
                lidx.push_back(i);
            }
        for (auto &[id, cp] : srv.clients) {
            Client &c = *cp;
            if (c.closed) continue;
            short ev = 0;
            bool held = c.hold_until > now;
            // Waking one millisecond past hold_until ensures the hold > now test has turned false
            // by then.
            if (held) timeout = std::min<long long>(timeout, c.hold_until - now + 1);
            // A producer is refilled only when it is due and its output has dropped below
            // kProduceLow, which keeps its buffer bounded.
            if (c.produce && now >= c.produce_at && c.out.buf.size() < kProduceLow) c.produce(c);
            if (c.produce && c.produce_at > now)
                timeout = std::min<long long>(timeout, c.produce_at - now + 1);
            // Held, closing and producing clients are not read from, so unread bytes stay in the
            // kernel and act as backpressure.
            if (!c.close_after_write && !held && !c.produce) ev |= POLLIN;
            if (!c.conn.handshake_done) ev |= POLLIN;
            if (!held && c.out.pending() > 0) ev |= POLLOUT;
            // Requests left in the buffer after a delay need no new bytes.
            if (!held && c.pending_input && !c.close_after_write) timeout = 0;
            pfds.push_back({c.conn.fd, ev, 0});
            owners.push_back(&c);
        }
        int n = poll(pfds.data(), pfds.size(), timeout);
        // EINTR, as when a signal arrives, simply continues so the loop condition can see g_stop.
        if (n < 0 && errno != EINTR) break;
        now = nowMs();
        for (size_t i = 0; i < pfds.size(); i++) {
            if (i < lidx.size()) {
                // A listener may have been closed by an earlier event.
                if ((pfds[i].revents & POLLIN) && ls[lidx[i]].fd == pfds[i].fd)
                    acceptClient(ls[lidx[i]]);
                continue;
            }
            Client &c = *owners[i];
            if (c.closed) continue;
            short re = pfds[i].revents;
            if (!c.conn.handshake_done) {
                if (re) tlsHandshake(c);
                continue;
            }
            // A held or producing client is not read from; a hangup or error for it still closes
            // it.
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                if (c.hold_until <= now && !c.close_after_write && !c.produce)
                    readClient(c);
                else if (re & (POLLHUP | POLLERR))
                    freeClient(c);
            } else if (c.hold_until <= now && c.pending_input) {
                processInput(c);
            }
        }
        // Flush every client with output (pub/sub and monitor feeds reach
        // clients that were not polled for writing). Replicas go first: once
        // a client has its acknowledgement, the write is already on its way
        // to the replicas, so a process stopped or killed between the two
        // never leaves a replica, promoted later, without a write its master
        // acknowledged.
        now = nowMs();
        // Pass 0 writes replicas, pass 1 writes everyone else.
        for (int pass = 0; pass < 2; pass++)
            for (auto &[id, cp] : srv.clients)
                if (bool(cp->replica) == (pass == 0) && !cp->closed &&
                    cp->conn.handshake_done && cp->hold_until <= now &&
                    (cp->out.pending() > 0 || cp->close_after_write))
                    writeClient(*cp);
        // Closed clients are erased only here, after all handling for this iteration, so the raw
        // pointers in owners never dangle.
        for (auto it = srv.clients.begin(); it != srv.clients.end();)
            it = it->second->closed ? srv.clients.erase(it) : std::next(it);
        // Active expiry across every database of every node, together with replicationCron, runs
        // about every 100 ms.
        if (now - last_sweep >= 100) {
            last_sweep = now;
            for (auto &node : srv.nodes)
                for (auto &db : node->dbs)
                    db.activeExpire(now);
            replicationCron(now);
        }
        for (auto &node : srv.nodes)
            replicaTick(*node, now);
        faultsTick(now);
        clusterTick(now);
    }
    // Persistence is stopped before the clients are freed, and its result alone decides the exit
    // code.
    bool saved = persistStop();
    for (auto &[id, cp] : srv.clients)
        freeClient(*cp);
    srv.clients.clear();
    for (auto &l : ls)
        if (l.fd >= 0) close(l.fd);
    if (!srv.unix_path.empty()) unlink(srv.unix_path.c_str());
    if (srv.ssl_ctx) SSL_CTX_free(srv.ssl_ctx);
    return saved ? 0 : 1;
}

} // namespace dev

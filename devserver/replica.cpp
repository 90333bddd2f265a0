// A node as a replica: its link to the master it follows.
//
// The link is a client connection of the replica's own (BUS_REPL) to the
// master's client port: AUTH with the node's own default password when it has
// one, REPLCONF listening-port, then PSYNC ? -1. The master answers
// +FULLRESYNC <replid> <offset> and sends a snapshot of its data (announced
// with its length, or framed by an end-of-file mark); once the whole snapshot
// is in and good it replaces the replica's data, and the rest of the link is
// the master's write stream, run on the replica as it comes. A link that
// breaks, or a snapshot that is cut or corrupt, is made again a second later
// and the replica synchronises in full again, so a replica never stays behind
// because its link was cut.
#include "faults.h"
#include "server.h"
#include "snapshot.h"

namespace dev {

namespace {

enum Stage { AUTH_REPLY = 0, REPLCONF_REPLY, ANNOUNCE, READ_BYTES, READ_TO_MARK, STREAM };

// Takes one CR LF line from the link's input; false when incomplete.
bool takeLine(Client &c, std::string &line) {
    size_t eol = c.in.find("\r\n", c.inpos);
    if (eol == std::string::npos) return false;
    line = c.in.substr(c.inpos, eol - c.inpos);
    c.inpos = eol + 2;
    return true;
}

// The bytes a request takes on the wire as the master sends it: the offset
// both sides count.
long long encodedSize(const Args &a) {
    long long n = 3 + (long long)std::to_string(a.size()).size();
    for (auto &s : a)
        n += 5 + (long long)std::to_string(s.size()).size() + (long long)s.size();
    return n;
}

// Closing the link resets its state (replicaLinkClosed).
void dropLink(Node &n) {
    if (Client *l = findClient(n.replica.link)) freeClient(*l);
    n.replica.link = 0;
}

// The snapshot is complete: it replaces the node's data.
bool loadReceived(Client &c, ReplicaState &r) {
    std::string err;
    Node &n = nodeOf(c);
    bool ok = loadSnapshotBytes(n, r.snapshot, err, true);
    r.snapshot.clear();
    r.snapshot.shrink_to_fit();
    if (!ok) {
        fprintf(stderr, "vorn-devserver: node %d: snapshot from %s:%d refused: %s\n", n.index,
                r.host.c_str(), r.port, err.c_str());
        freeClient(c);
        return false;
    }
    // What this node's own replicas hold is gone with the old data.
    for (auto &[id, cp] : srv.clients)
        if (cp->node == n.index && cp->replica) freeClient(*cp);
    touchWatched(n, -1, nullptr);
    invalidateAll(n);
    r.synced = r.synced_once = true;
    r.down_since = 0;
    n.repl_offset = r.offset;
    persistNodeReplaced(n);
    return true;
}

} // namespace

bool isReplica(const Node &n) {
    return !n.replica.host.empty();
}

void replicaSetMaster(Node &n, const std::string &host, int port) {
    ReplicaState &r = n.replica;
    if (r.host == host && r.port == port) return;
    dropLink(n);
    r.host = host;
    r.port = port;
    r.last_try = 0;
    r.down_since = nowMs();
    if (host.empty()) {
        // A master now: it keeps its data and starts a history of its own.
        n.replid.clear();
        r.down_since = 0;
        return;
    }
    r.synced_once = false;
}

void replicaTick(Node &n, long long now) {
    ReplicaState &r = n.replica;
    if (r.host.empty() || findClient(r.link)) return;
    r.link = 0;
    if (now - r.last_try < 1000) return;
    r.last_try = now;
    // A partition toward the master keeps the link from being made.
    if (faults::clientOut(n.index, r.host, r.port) != faults::PASS) return;
    int fd = connectTcp(r.host, r.port);
    if (fd < 0) return;
    Client &l = newClient(fd, r.host + ":" + std::to_string(r.port), n.index, BUS_REPL);
    l.authed = true; // runs what its master sends
    l.any_slot = true;
    r.link = l.id;
    r.stage = REPLCONF_REPLY;
    auto u = srv.users.find("default");
    if (u != srv.users.end() && !u->second.nopass) {
        l.out.bulks({"AUTH", u->second.pass});
        r.stage = AUTH_REPLY;
    }
    l.out.bulks({"REPLCONF", "listening-port", std::to_string(n.port)});
    l.out.bulks({"PSYNC", "?", "-1"});
}

bool replicaLinkPrelude(Client &c) {
    ReplicaState &r = nodeOf(c).replica;
    if (c.id != r.link) {
        freeClient(c);
        return false;
    }
    r.last_io = nowMs();
    std::string line;
    for (;;) {
        switch (r.stage) {
        case AUTH_REPLY:
            // A master without a password refuses AUTH; the answer to PSYNC
            // tells whether the link works.
            if (!takeLine(c, line)) return false;
            r.stage = REPLCONF_REPLY;
            break;
        case REPLCONF_REPLY:
            if (!takeLine(c, line)) return false;
            r.stage = ANNOUNCE;
            break;
        case ANNOUNCE: {
            // Masters may send newlines while they prepare the snapshot.
            while (c.inpos < c.in.size() && c.in[c.inpos] == '\n')
                c.inpos++;
            if (!takeLine(c, line)) return false;
            long long n;
            if (line.rfind("+FULLRESYNC ", 0) == 0) {
                size_t sp = line.find(' ', 12);
                long long off;
                if (sp == std::string::npos || !toLL(line.substr(sp + 1), off))
                    return freeClient(c), false;
                nodeOf(c).replid = line.substr(12, sp - 12);
                r.offset = off;
            } else if (line.rfind("$EOF:", 0) == 0 && line.size() == 45) {
                r.mark = line.substr(5);
                r.snapshot.clear();
                r.stage = READ_TO_MARK;
            } else if (line.size() > 1 && line[0] == '$' && toLL(line.substr(1), n) && n >= 0 &&
                       n <= kMaxBulk) {
                r.skip = n;
                r.snapshot.clear();
                r.stage = READ_BYTES;
            } else {
                // An error (NOAUTH, a master that is itself loading, ...):
                // try again later.
                return freeClient(c), false;
            }
            break;
        }
        case READ_BYTES: {
            size_t take = size_t(std::min<long long>((long long)(c.in.size() - c.inpos), r.skip));
            r.snapshot.append(c.in, c.inpos, take);
            c.inpos += take;
            r.skip -= (long long)take;
            if (r.skip > 0) return false;
            if (!loadReceived(c, r)) return false;
            r.stage = STREAM;
            break;
        }
        case READ_TO_MARK: {
            size_t at = c.in.find(r.mark, c.inpos);
            if (at == std::string::npos) {
                // Keep what could be the start of the mark.
                size_t avail = c.in.size() - c.inpos;
                size_t keep = std::min(avail, r.mark.size() - 1);
                r.snapshot.append(c.in, c.inpos, avail - keep);
                c.inpos += avail - keep;
                return false;
            }
            r.snapshot.append(c.in, c.inpos, at - c.inpos);
            c.inpos = at + r.mark.size();
            if (!loadReceived(c, r)) return false;
            r.stage = STREAM;
            break;
        }
        default:
            return true;
        }
    }
}

void replicaApply(Client &link, Args &a) {
    if (a.empty()) return;
    Node &n = nodeOf(link);
    n.replica.offset += encodedSize(a);
    const Command *cmd = lookupCommand(a[0]);
    if (cmd && (cmd->arity > 0 ? int(a.size()) == cmd->arity : int(a.size()) >= -cmd->arity)) {
        size_t before = link.out.buf.size();
        callCommand(link, *cmd, a);
        // The master gets no replies from its replica.
        if (!link.closed) link.out.buf.resize(before);
    }
    // This node's own replicas see the same stream: the offsets agree.
    n.repl_offset = n.replica.offset;
}

void replicaLinkClosed(Client &c) {
    Node &n = nodeOf(c);
    if (n.replica.link != c.id) return;
    n.replica.link = 0;
    if (n.replica.synced) n.replica.down_since = nowMs();
    n.replica.synced = false;
    n.replica.snapshot.clear();
    n.replica.snapshot.shrink_to_fit();
}

} // namespace dev

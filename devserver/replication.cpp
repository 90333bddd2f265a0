// Replication, as far as a replica needs it: REPLCONF, SYNC and PSYNC with a
// snapshot of the key space (announced with its length, or framed by an
// end-of-file mark when the replica announced `capa eof` and diskless sync is
// on), then every write of every client as arrays, with SELECT when the
// database changes, and a periodic PING.
//
// The snapshot is produced in pieces while the socket drains (Client::produce),
// so padding of any size streams without being held in memory; writes made
// during a transfer wait in the replica's backlog and follow the snapshot.
#include "server.h"
#include "snapshot.h"

#include <algorithm>
#include <random>

namespace dev {

// Transfer test hooks (DEVHOOK SYNC ...); they apply to every transfer until
// DEVHOOK RESET or DEVHOOK SYNC CLEAR.
struct SyncHooks {
    // Before the snapshot, each transfer sends `newlines` bare "\n" bytes, one every `newline_ms`
    // milliseconds. These are copied into each Transfer when SYNC or PSYNC starts, so a change
    // applies only to transfers started later.
    long long newlines = 0, newline_ms = 0;
    // How long production stops at each pause offset before it goes on.
    long long pause_ms = 0;
    // syncCmd turns these into absolute offsets in the transfer, negative ones counted back from
    // total(). It drops those at 0 or at or past the end.
    std::vector<long long> pauses; // offsets; negative ones count from the end
    // -1 means no cut. Otherwise the transfer stops after this many bytes, counted from the first
    // byte of the announcement line, and the connection closes.
    long long cut = -1;
    // Raw bytes written once the whole transfer is out, before the held-back stream.
    std::string trailer;
    // Any value from 0 up overrides the start-up padding, so PAD 0 turns padding off even when a
    // start-up value is set.
    long long pad = -1; // -1: the start-up value
};
// Zero bytes of padding for nodes whose PAD hook is unset; setSnapshotPad sets it.
static uint64_t g_startup_pad = 0;

// Created on first use per node, so a node never touched by DEVHOOK SYNC gets the defaults above.
// resetSyncHooks drops the object, and the next use starts over from those defaults.
static SyncHooks &syncHooks(Node &n) {
    if (!n.sync_hooks) n.sync_hooks = std::make_shared<SyncHooks>();
    return *n.sync_hooks;
}

void setSnapshotPad(uint64_t bytes) {
    g_startup_pad = bytes;
}

// One generator for the whole process, seeded once. It yields n lowercase hex digits and serves
// for both replication ids and end-of-file marks.
static std::string randomHex(size_t n) {
    static std::mt19937_64 rng(std::random_device{}());
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += digits[rng() % 16];
    return s;
}

// An empty id is replaced by 40 fresh hex digits on first use. replicaSetMaster clears it when a
// node becomes a master, so the node then reports a history of its own.
static const std::string &replId(Node &n) {
    if (n.replid.empty()) n.replid = randomHex(40);
    return n.replid;
}

// One snapshot transfer: the announcement line, the snapshot (header and
// keys, padding, end record) and, in the marker form, the mark after it.
struct Transfer {
    // The parts are in wire order. syncCmd fills bounds with running sums, so part p covers bytes
    // bounds[p] up to bounds[p+1] of the transfer.
    enum Part { HEAD, BODY, PAD_HEAD, PAD, END, MARK, NPARTS };
    std::string head, body, pad_head, end, mark;
    // A count of zero bytes to send. Padding is never held in memory.
    uint64_t pad = 0;
    uint64_t bounds[NPARTS + 1] = {};
    // Fed in emit with every BODY, PAD_HEAD and PAD byte as it goes out. The announcement line and
    // the mark are not included.
    SnapshotSum sum;
    // Bytes of the transfer emitted so far, from 0 to total().
    uint64_t pos = 0;
    long long newlines = 0, newline_ms = 0;
    std::vector<uint64_t> pauses; // ascending absolute offsets
    long long pause_ms = 0;
    // UINT64_MAX when no CUT hook is set, so min(total(), cut) is just total().
    uint64_t cut = UINT64_MAX;
    std::string trailer;

    // Includes the announcement line and, in the marker form, the trailing mark.
    uint64_t total() const { return bounds[NPARTS]; }
    // END reports the fixed kSnapEndSize, so bounds can be laid out before the end record exists.
    // In the length form, mark is empty, so MARK has length zero.
    uint64_t partSize(int p) const {
        switch (p) {
        case HEAD:
            return head.size();
        case BODY:
            return body.size();
        case PAD_HEAD:
            return pad_head.size();
        case PAD:
            return pad;
        case END:
            return kSnapEndSize;
        default:
            return mark.size();
        }
    }

    // Appends the next n bytes of the transfer to out.
    void emit(std::string &out, uint64_t n) {
        // One 64 KiB block of zeros reused for all padding. PAD steps are capped at its size, so a
        // 100000-byte pad goes out as 65536 and then 34464.
        static const std::string zeros(1 << 16, '\0');
        while (n) {
            int p = 0;
            // Finds the part holding pos. Parts of length zero (no pad header, no mark) are
            // stepped over because pos is already at their end. Callers keep n within total() -
            // pos, so a part is always found.
            while (pos >= bounds[p + 1])
                p++;
            // Offset of pos inside part p.
            uint64_t in = pos - bounds[p];
            size_t k = size_t(std::min<uint64_t>(n, bounds[p + 1] - pos));
            size_t at = out.size();
            switch (p) {
            case HEAD:
                out.append(head, size_t(in), k);
                break;
            case BODY:
                out.append(body, size_t(in), k);
                break;
            case PAD_HEAD:
                out.append(pad_head, size_t(in), k);
                break;
            case PAD:
                k = std::min(k, zeros.size());
                out.append(zeros, 0, k);
                break;
            case END:
                // The end record needs the checksum of every body and pad byte before it, which is
                // complete only when the first END byte is due. It is built then and kept, in case
                // END is split across calls.
                if (end.empty()) end = snapshotEnd(sum); // takes the opcode
                out.append(end, size_t(in), k);
                break;
            default:
                out.append(mark, size_t(in), k);
                break;
            }
            // The checksum reads back the bytes just appended to out, so it matches exactly what
            // was sent even when a part is spread over many calls.
            if (p == BODY || p == PAD_HEAD || p == PAD) sum.update(out.data() + at, k);
            pos += k;
            n -= k;
        }
    }
};

// Replication state of one connection that acts as a replica of this node. link() creates it on
// REPLCONF or SYNC/PSYNC.
struct ReplicaLink {
    // Set by REPLCONF capa eof. Together with repl-diskless-sync yes, it picks the marker form of
    // the snapshot.
    bool capa_eof = false;
    // Set by REPLCONF vdb-only 1. The connection gets the snapshot and then closes, without the
    // write stream.
    bool vdb_only = false;
    // ack is the last offset given by REPLCONF ACK, which INFO reports as the replica's offset.
    long long listening_port = 0, ack = 0;
    std::unique_ptr<Transfer> xfer;
    // Emptied when a transfer starts, and written out right after the trailer when it ends.
    std::string backlog; // stream bytes written during the transfer
    // Absolute time in milliseconds at which replicationCron sends the next PING.
    long long next_ping = 0;
};

// Returns 0 for a connection that never sent REPLCONF, SYNC or PSYNC.
long long replicaListeningPort(const Client &c) {
    return c.link ? c.link->listening_port : 0;
}

static ReplicaLink &link(Client &c) {
    if (!c.link) c.link = std::make_shared<ReplicaLink>();
    return *c.link;
}

// repl-ping-replica-period is in seconds and defaults to 10. A value that does not parse, or is
// below 1, also gives 10. For example, "3" yields 3000 ms.
static long long pingPeriodMs(Node &n) {
    long long s = 10;
    auto it = n.config.find("repl-ping-replica-period");
    if (it != n.config.end() && (!toLL(it->second, s) || s < 1)) s = 10;
    return s * 1000;
}

// Ends a transfer: what was held back follows the snapshot, and the
// connection becomes a streaming replica (or closes, for a snapshot-only
// request).
static void finishTransfer(Client &c) {
    // Order matters here. The trailer goes first, then xfer and produce are cleared so feedOne
    // writes straight to the output, and only then comes the backlog. Without that order,
    // held-back writes could overtake the snapshot.
    ReplicaLink &l = *c.link;
    c.out.raw(l.xfer->trailer);
    l.xfer.reset();
    c.produce = nullptr;
    // A snapshot-only connection stops being a replica. What it held back is dropped, and it
    // closes once its output is written.
    if (l.vdb_only) {
        c.replica = false;
        l.backlog.clear();
        c.close_after_write = true;
        return;
    }
    c.out.raw(l.backlog);
    l.backlog.clear();
    // The first PING comes one full period after the snapshot ends.
    l.next_ping = nowMs() + pingPeriodMs(nodeOf(c));
}

// Runs each time the socket can take more. A call sends one leading newline, or up to 1 MiB of the
// transfer, stopping early at the next pause offset or at the cut.
static void produceTransfer(Client &c) {
    Transfer &t = *c.link->xfer;
    long long now = nowMs();
    // The leading newlines all go before any snapshot byte. Each call sends one and sets the time
    // of the next call.
    if (t.newlines > 0) {
        c.out.raw("\n");
        t.newlines--;
        c.produce_at = now + t.newline_ms;
        return;
    }
    // With a cut, production stops at the cut instead of the end.
    uint64_t limit = std::min(t.total(), t.cut);
    uint64_t n = std::min<uint64_t>(limit - t.pos, 1 << 20);
    // Pause offsets already passed can no longer stop production.
    while (!t.pauses.empty() && t.pauses.front() <= t.pos)
        t.pauses.erase(t.pauses.begin());
    // Stops exactly on the next pause. For example, with pos 0 and a pause at 100, this call emits
    // 100 bytes instead of 1 MiB.
    if (!t.pauses.empty() && t.pauses.front() < t.pos + n) n = t.pauses.front() - t.pos;
    t.emit(c.out.buf, n);
    // At a pause the offset is used up, and the next call waits pause_ms.
    if (!t.pauses.empty() && t.pauses.front() == t.pos) {
        t.pauses.erase(t.pauses.begin());
        c.produce_at = now + t.pause_ms;
    }
    // A cut short of the end never reaches finishTransfer. The replica sees a truncated snapshot
    // and the connection closes after what was emitted is written.
    if (t.pos == t.cut && t.cut < t.total()) {
        c.produce = nullptr;
        c.close_after_write = true;
        return;
    }
    if (t.pos == t.total()) finishTransfer(c);
}

// SYNC and PSYNC both send a full snapshot. PSYNC's id and offset arguments are not read; it
// always gets +FULLRESYNC with this node's id and current offset.
static void syncCmd(Client &c, Args &a) {
    if (c.in_multi) return c.out.error("ERR Replica can't interact with the keyspace");
    // A second SYNC on a connection that is already a replica, or is still producing, gets no
    // reply.
    if (c.replica || c.produce) return; // already synchronising: ignored
    ReplicaLink &l = link(c);
    Node &node = nodeOf(c);
    SyncHooks &g_hooks = syncHooks(node);
    // The offset given is the one at this moment. Writes fed after it advance repl_offset and wait
    // in the backlog, so both sides count from the snapshot point.
    if (ieq(a[0], "psync"))
        c.out.raw("+FULLRESYNC " + replId(node) + " " + std::to_string(node.repl_offset) + "\r\n");
    auto t = std::make_unique<Transfer>();
    // The key space is serialised now, so later writes reach the replica only through the backlog.
    t->body = snapshotBody(node);
    t->pad = g_hooks.pad >= 0 ? uint64_t(g_hooks.pad) : g_startup_pad;
    if (t->pad) t->pad_head = snapshotPadHeader(t->pad);
    // Length of the snapshot proper, without the announcement line. For a 1000-byte body with no
    // pad, the head reads "$" followed by 1000 + kSnapEndSize.
    uint64_t snap_size = t->body.size() + t->pad_head.size() + t->pad + kSnapEndSize;
    if (l.capa_eof && ieq(node.config["repl-diskless-sync"], "yes")) {
        t->mark = randomHex(40);
        t->head = "$EOF:" + t->mark + "\r\n";
    } else {
        t->head = "$" + std::to_string(snap_size) + "\r\n";
    }
    // Running sums of the part sizes. For example, a 7-byte head, a 100-byte body and no pad give
    // bounds 0, 7, 107, 107, 107, then 107 + kSnapEndSize twice, since the mark is empty.
    for (int p = 0; p < Transfer::NPARTS; p++)
        t->bounds[p + 1] = t->bounds[p] + t->partSize(p);
    t->newlines = g_hooks.newlines;
    t->newline_ms = g_hooks.newline_ms;
    t->pause_ms = g_hooks.pause_ms;
    for (long long off : g_hooks.pauses) {
        // Negative offsets count from the end: with total 500, -10 becomes 490. Offsets at 0, at
        // the end or beyond are ignored.
        long long abs = off < 0 ? (long long)t->total() + off : off;
        if (abs > 0 && abs < (long long)t->total()) t->pauses.push_back(uint64_t(abs));
    }
    std::sort(t->pauses.begin(), t->pauses.end());
    // The cut is counted in transfer bytes, including the announcement line.
    if (g_hooks.cut >= 0) t->cut = uint64_t(g_hooks.cut);
    t->trailer = g_hooks.trailer;
    l.xfer = std::move(t);
    // Anything written before this point is already in the snapshot body.
    l.backlog.clear();
    // A streaming replica becomes a feedReplicas target at once, and feedOne holds its writes in
    // the backlog while produce is set. A snapshot-only connection never receives writes.
    c.replica = !l.vdb_only;
    // -1 matches no database, so the first write fed to this replica is preceded by SELECT.
    c.repl_db = -1;
    c.produce = produceTransfer;
    c.produce_at = nowMs();
}

// While a transfer is running, stream bytes are held back so they follow the snapshot.
static void feedOne(Client &r, const std::string &bytes) {
    if (r.produce && r.link && r.link->xfer)
        r.link->backlog += bytes;
    else
        r.out.raw(bytes);
}

// Runs for each write a client makes. The write is logged, encoded once, and sent to every replica
// of the same node, preceded by SELECT for those on another database.
void feedReplicas(const Client &c, const Args &a) {
    // Writes flagged no_propagate go neither to the log nor to replicas, and do not move the
    // offset.
    if (c.no_propagate) return;
    appendLogWrite(c, a);
    ReplyWriter w;
    w.bulks(a);
    bool select_sent = false;
    Node &node = nodeOf(c);
    for (auto &[id, r] : srv.clients) {
        if (!r->replica || r->closed) continue;
        if (r->node != c.node) continue; // another cluster node of this process
        if (r->repl_db != c.db) {
            ReplyWriter s;
            s.bulks({"SELECT", std::to_string(c.db)});
            feedOne(*r, s.buf);
            r->repl_db = c.db;
            // The node's offset counts the stream once, not once per replica. A SELECT is added at
            // most once per write, however many replicas needed it, and not at all when none did.
            if (!select_sent) node.repl_offset += (long long)s.buf.size();
            select_sent = true;
        }
        feedOne(*r, w.buf);
    }
    // Advances even when no replica is connected.
    node.repl_offset += (long long)w.buf.size();
}

// Sends PING to each streaming replica whose period has passed. A node's offset grows by one PING
// per round in which any of its replicas got one.
void replicationCron(long long now) {
    static const std::string ping = "*1\r\n$4\r\nPING\r\n";
    std::vector<bool> sent(srv.nodes.size(), false);
    for (auto &[id, r] : srv.clients) {
        // Connections still receiving a snapshot get no PING, and neither do connections without
        // replication state.
        if (!r->replica || r->closed || r->produce || !r->link) continue;
        if (now < r->link->next_ping) continue;
        r->out.raw(ping);
        r->link->next_ping = now + pingPeriodMs(nodeOf(*r));
        // Indexed by the replica's node number, the same index used into srv.nodes below.
        sent[size_t(r->node)] = true;
    }
    for (size_t i = 0; i < sent.size(); i++)
        if (sent[i]) srv.nodes[i]->repl_offset += (long long)ping.size();
}

static void replconfCmd(Client &c, Args &a) {
    // Options come in name/value pairs after the command name, so an even argument count leaves an
    // option without a value. For example, "REPLCONF capa eof" has three arguments and is
    // accepted.
    if (a.size() % 2 == 0) return c.out.error(kSyntax);
    ReplicaLink &l = link(c);
    for (size_t i = 1; i < a.size(); i += 2) {
        std::string opt = lower(a[i]);
        const std::string &v = a[i + 1];
        long long n;
        if (opt == "listening-port") {
            if (!toLL(v, n) || n < 0 || n > 65535)
                return c.out.error("ERR value is not an integer or out of range");
            l.listening_port = n;
        } else if (opt == "capa") {
            // Other capa values are accepted and ignored.
            if (ieq(v, "eof")) l.capa_eof = true;
        } else if (opt == "ack") {
            if (!toLL(v, n)) return c.out.error(kNotInt);
            l.ack = n;
        } else if (opt == "getack" || opt == "ip-address") {
        } else if (opt == "vdb-only") {
            if (v != "0" && v != "1") return c.out.error("ERR vdb-only takes 0 or 1");
            l.vdb_only = v == "1";
        } else {
            // An unknown option stops the loop, but options before it have already been applied.
            return c.out.error("ERR Unrecognized REPLCONF option: " + a[i]);
        }
    }
    c.out.ok();
}

// DEVHOOK SYNC PREPARE N MS | PAUSE MS OFFSET... | CUT N | PAD BYTES |
// TRAILER BYTES | CLEAR
bool syncHookCommand(Client &c, Args &a) {
    // Returns false when the hook is not SYNC, so the caller can try others. It returns true once
    // a reply is written, error or OK.
    if (!ieq(a[1], "sync")) return false;
    std::string sub = a.size() > 2 ? lower(a[2]) : "";
    std::vector<long long> nums;
    SyncHooks &g_hooks = syncHooks(nodeOf(c));
    for (size_t i = 3; i < a.size(); i++) {
        long long v;
        // TRAILER takes its argument as raw bytes, so it is not parsed as a number.
        if (sub == "trailer") break;
        if (!toLL(a[i], v)) {
            c.out.error("ERR DEVHOOK SYNC " + sub + ": '" + a[i] + "' is not an integer");
            return true;
        }
        nums.push_back(v);
    }
    auto bad = [&](const char *usage) {
        c.out.error(std::string("ERR usage: DEVHOOK SYNC ") + usage);
        return true;
    };
    // Values set here stay for every later transfer on this node until CLEAR or DEVHOOK RESET.
    if (sub == "prepare") {
        if (nums.size() != 2 || nums[0] < 0 || nums[1] < 0 || nums[1] > 60000)
            return bad("PREPARE N MS");
        g_hooks.newlines = nums[0];
        g_hooks.newline_ms = nums[1];
    } else if (sub == "pause") {
        if (nums.size() < 2 || nums[0] < 0 || nums[0] > 60000)
            return bad("PAUSE MS OFFSET [OFFSET ...]");
        g_hooks.pause_ms = nums[0];
        // Offsets are stored as given. Negative ones are resolved per transfer in syncCmd.
        g_hooks.pauses.assign(nums.begin() + 1, nums.end());
    } else if (sub == "cut") {
        if (nums.size() != 1 || nums[0] < 0) return bad("CUT N");
        g_hooks.cut = nums[0];
    } else if (sub == "pad") {
        if (nums.size() != 1 || nums[0] < 0) return bad("PAD BYTES");
        g_hooks.pad = nums[0];
    } else if (sub == "trailer") {
        if (a.size() != 4) return bad("TRAILER BYTES");
        g_hooks.trailer = a[3];
    } else if (sub == "clear" && a.size() == 3) {
        resetSyncHooks(nodeOf(c));
    } else {
        return bad("PREPARE|PAUSE|CUT|PAD|TRAILER|CLEAR ...");
    }
    c.out.ok();
    return true;
}

void resetSyncHooks(Node &n) {
    n.sync_hooks.reset();
}

// Builds the name/value pairs of the INFO replication section: the replica's view of its master
// first, then this node's own replicas.
std::vector<std::pair<std::string, std::string>> replicationInfo(Node &n) {
    auto num = [](long long v) { return std::to_string(v); };
    std::vector<std::pair<std::string, std::string>> r;
    long long now = nowMs();
    const ReplicaState &rs = n.replica;
    if (isReplica(n)) {
        // The link counts as up only after a complete snapshot has loaded. Before that, the
        // last-I/O age reads -1.
        r = {{"role", "slave"},
             {"master_host", rs.host},
             {"master_port", num(rs.port)},
             {"master_link_status", rs.synced ? "up" : "down"},
             {"master_last_io_seconds_ago", rs.synced ? num((now - rs.last_io) / 1000) : "-1"},
             {"master_sync_in_progress", !rs.synced && findClient(rs.link) ? "1" : "0"},
             {"slave_read_repl_offset", num(rs.offset)},
             {"slave_repl_offset", num(rs.offset)}};
        // down_since is 0 when no time has been recorded, and then this field is left out.
        if (!rs.synced && rs.down_since)
            r.push_back({"master_link_down_since_seconds", num((now - rs.down_since) / 1000)});
        r.push_back({"slave_priority", "100"});
        r.push_back({"slave_read_only", "1"});
        r.push_back({"replica_announced", "1"});
    } else {
        r.push_back({"role", "master"});
    }
    std::vector<std::string> lines;
    // One line per streaming replica of this node. A connection still receiving its snapshot shows
    // as wait_bgsave.
    for (auto &[id, c] : srv.clients) {
        if (c->closed || !c->replica || c->node != n.index || !c->link) continue;
        const ReplicaLink &l = *c->link;
        // The address with everything from its last colon dropped, which strips the port.
        std::string ip = c->addr.substr(0, c->addr.rfind(':'));
        lines.push_back("ip=" + ip + ",port=" + num(l.listening_port) + ",state=" +
                        (l.xfer ? "wait_bgsave" : "online") + ",offset=" + num(l.ack) + ",lag=0");
    }
    r.push_back({"connected_slaves", num((long long)lines.size())});
    for (size_t i = 0; i < lines.size(); i++)
        r.push_back({"slave" + num((long long)i), lines[i]});
    // This may create the node's id on the spot.
    r.push_back({"master_replid", replId(n)});
    r.push_back({"master_repl_offset", num(n.repl_offset)});
    return r;
}

// REPLICAOF host port | NO ONE (SLAVEOF too), on instances outside a cluster.
static void replicaofCmd(Client &c, Args &a) {
    // NO ONE makes the node a master that keeps its data. Otherwise the port must be 1 to 65535.
    if (clusterEnabled()) return c.out.error("ERR REPLICAOF not allowed in cluster mode.");
    Node &n = nodeOf(c);
    if (ieq(a[1], "no") && ieq(a[2], "one")) {
        replicaSetMaster(n, "", 0);
        return c.out.ok();
    }
    long long port;
    if (!toLL(a[2], port) || port < 1 || port > 65535)
        return c.out.error("ERR Invalid master port");
    // Naming the current master again leaves the link as it is.
    if (n.replica.host == a[1] && n.replica.port == port)
        return c.out.status("OK Already connected to specified master");
    replicaSetMaster(n, a[1], int(port));
    c.out.ok();
}

void registerReplicationCommands(std::vector<Command> &t) {
    // A positive arity is an exact argument count, including the command name. A negative one is a
    // minimum.
    static const Command cmds[] = {
        {"replicaof", 3, F_ADMIN | F_NOMULTI | F_STALE, 0, 0, 0, replicaofCmd},
        {"slaveof", 3, F_ADMIN | F_NOMULTI | F_STALE, 0, 0, 0, replicaofCmd},
        {"sync", 1, F_ADMIN | F_NOMULTI, 0, 0, 0, syncCmd},
        {"psync", -3, F_ADMIN | F_NOMULTI, 0, 0, 0, syncCmd},
        {"replconf", -1, F_ADMIN | F_LOADING | F_STALE, 0, 0, 0, replconfCmd},
    };
    registerCommands(t, cmds, std::size(cmds));
}

} // namespace dev

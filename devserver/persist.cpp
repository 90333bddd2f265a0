// Restarts that keep a node's identity and data (--dir DIR).
//
// Node i of the process keeps two files in DIR:
//
//   dump-<i>.vdb    its keys, in the snapshot format of snapshot.h; written by
//                   SAVE, BGSAVE (synchronously), SHUTDOWN (not with NOSAVE),
//                   a stop by SIGTERM / SIGINT and DEVHOOK CRASH (not with
//                   NOSAVE)
//   nodes-<i>.conf  cluster nodes only: its identity and view of the cluster,
//                   rewritten whenever that view changes (checked every 30 ms)
//                   and at the stop, so that a node killed at any moment comes
//                   back with the epochs it had told its peers
//
// Every file is written to a temporary file in DIR, flushed to disk and then
// renamed over the old one, so a crash leaves the old file or the new one,
// never a part of one.
//
// The node file is text, one record per line, fields separated by one space:
//
//   vorn-devserver nodes 1                 format name and version
//   node <index> <count>                   node <index> of a process of <count> nodes
//   ports <client> <bus> <tls>|-           the node's own listening ports
//   epochs <current> <last-vote>           current epoch, last epoch it voted in
//   myself <peer fields>                   the node itself (always one, first)
//   peer <peer fields>                     every other known node, in the
//                                          order the node learnt them
//   importing <slot> <id>                  an open slot: importing from node <id>
//   migrating <slot> <id>                  an open slot: migrating to node <id>
//   end                                    last line; a file without it is cut
//
//   <peer fields> = <id> <ip> <port> <bus-port> master|slave <master-id>|-
//                   <config-epoch> <slots>|-
//
// IDs are 40 lower-case hex characters, <port> is the port the node announces,
// and <slots> the slots it owns in this view as ranges ("0-5460,7000").
// Nodes still in handshake are not written; failure flags and links are not
// kept: after a restart the normal tick links to every peer again.
//
// At start the files are read whole and checked before anything is applied;
// a bad one ends the start with `cannot load 'FILE': <reason>`. An absent
// file is a fresh start of that node.
#include "cluster.h"
#include "snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dev {

using namespace cluster;

namespace {

struct SavedPeer {
    std::string id, ip;
    int port = 0, bus_port = 0;
    bool slave = false;
    std::string master_id; // empty: none
    uint64_t config_epoch = 0;
};

// A node file as read at start, checked but not applied yet.
struct SavedNode {
    bool present = false;
    int port = 0, bus_port = 0, tls_port = -1;
    uint64_t current_epoch = 0, last_vote_epoch = 0;
    std::vector<SavedPeer> peers; // peers[0] is the node itself
    std::vector<int> owner, importing, migrating;
};

std::vector<SavedNode> g_saved;
// What the node file of each node was last written from (see viewPrint).
std::vector<uint64_t> g_written;
long long g_last_check = 0;
bool g_write_failing = false;
// SHUTDOWN already saved the data (or was told not to).
bool g_stop_saved = false;
std::map<int, long long> g_last_save; // node -> unix time of its last save

std::string confPath(int i) {
    return srv.dir + "/nodes-" + std::to_string(i) + ".conf";
}

std::string dumpPath(int i) {
    return srv.dir + "/dump-" + std::to_string(i) + ".vdb";
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void fail(const std::string &path, const std::string &why) {
    fprintf(stderr, "vorn-devserver: cannot load '%s': %s\n", path.c_str(), why.c_str());
}

// ---- writing ----

// Replaces the file `name` of DIR with data: a temporary file, flushed to
// disk, renamed into place, and the directory flushed so the rename lasts.
bool writeAtomic(const std::string &name, const std::string &data, std::string &err) {
    std::string path = srv.dir + "/" + name;
    std::string tmp = srv.dir + "/." + name + ".tmp-" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = "cannot create '" + tmp + "': " + strerror(errno);
        return false;
    }
    bool ok = writeFully(fd, data) && fsync(fd) == 0;
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        err = "cannot write '" + path + "': " + strerror(saved ? saved : errno);
        unlink(tmp.c_str());
        return false;
    }
    int dfd = open(srv.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

std::string peerFields(Instance &in, size_t idx) {
    Peer &p = *in.peers[idx];
    bool slave = p.flags & N_SLAVE;
    std::string slots = slotRanges(in.owner.table(), int(idx), true);
    return p.id + " " + p.ip + " " + std::to_string(p.port) + " " + std::to_string(p.bus_port) +
           (slave ? " slave " : " master ") + (p.master_id.empty() ? "-" : p.master_id) + " " +
           std::to_string(p.config_epoch) + " " + (slots.empty() ? "-" : slots);
}

bool written(const Peer &p) {
    return !p.removed && !(p.flags & N_HANDSHAKE) && p.port > 0 && p.bus_port > 0;
}

std::string confText(Instance &in) {
    std::string r = "vorn-devserver nodes 1\n";
    r += "node " + std::to_string(in.index) + " " + std::to_string(srv.cluster_nodes) + "\n";
    r += "ports " + std::to_string(in.port) + " " + std::to_string(in.bus_port) + " " +
         (in.tls_port >= 0 ? std::to_string(in.tls_port) : "-") + "\n";
    r += "epochs " + std::to_string(in.current_epoch) + " " + std::to_string(in.last_vote_epoch) +
         "\n";
    r += "myself " + peerFields(in, 0) + "\n";
    for (size_t i = 1; i < in.peers.size(); i++)
        if (written(*in.peers[i])) r += "peer " + peerFields(in, i) + "\n";
    auto open = [&](const char *word, int s, int who) {
        if (who >= 0 && written(*in.peers[size_t(who)]))
            r += std::string(word) + " " + std::to_string(s) + " " + in.peers[size_t(who)]->id +
                 "\n";
    };
    for (int s = 0; s < kSlots; s++) {
        open("importing", s, in.importing[size_t(s)]);
        open("migrating", s, in.migrating[size_t(s)]);
    }
    return r + "end\n";
}

// A cheap print of everything the node file holds; the file is rewritten
// when it moves. Fields a handler changes without counting a new version
// (epochs, open slots) are part of it as well as the version.
uint64_t viewPrint(Instance &in) {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    mix(in.version);
    mix(in.current_epoch);
    mix(in.last_vote_epoch);
    for (auto &p : in.peers) {
        mix(p->config_epoch);
        mix(p->flags & (N_MASTER | N_SLAVE | N_HANDSHAKE));
        mix(uint64_t(p->port) << 20 | uint64_t(p->bus_port) << 1 | p->removed);
        mix(std::hash<std::string>{}(p->id) ^ std::hash<std::string>{}(p->master_id));
    }
    const std::vector<int> *tables[] = {&in.owner.table(), &in.importing, &in.migrating};
    for (auto *t : tables)
        for (int v : *t)
            mix(uint64_t(int64_t(v)));
    return h;
}

bool writeConf(Instance &in, std::string &err) {
    uint64_t print = viewPrint(in);
    if (!writeAtomic("nodes-" + std::to_string(in.index) + ".conf", confText(in), err))
        return false;
    g_written[size_t(in.index)] = print;
    return true;
}

bool saveNode(Node &n, std::string &err) {
    if (!writeAtomic("dump-" + std::to_string(n.index) + ".vdb", snapshotOf(n), err)) return false;
    g_last_save[n.index] = nowMs() / 1000;
    appendLogReset(n.index);
    return true;
}

// Every node's data and, in cluster mode, node file; false when one failed
// (the reason is on stderr).
bool saveEverything(bool data) {
    bool ok = true;
    std::string err;
    for (auto &n : srv.nodes)
        if (data && !saveNode(*n, err)) {
            fprintf(stderr, "vorn-devserver: %s\n", err.c_str());
            ok = false;
        }
    for (auto &in : g_nodes)
        if (!writeConf(*in, err)) {
            fprintf(stderr, "vorn-devserver: %s\n", err.c_str());
            ok = false;
        }
    return ok;
}

// ---- reading ----

struct Bad {
    std::string why;
};

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> r;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        r.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return r;
}

bool isId(const std::string &s) {
    return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

uint64_t number(const std::string &s, const char *what, uint64_t max) {
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
        throw Bad{std::string("bad ") + what + " '" + s + "'"};
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (errno || v > max) throw Bad{std::string("bad ") + what + " '" + s + "'"};
    return v;
}

int port(const std::string &s, const char *what) {
    int p = int(number(s, what, 65535));
    if (p == 0) throw Bad{std::string("bad ") + what + " '0'"};
    return p;
}

void expect(const std::vector<std::string> &w, const char *kind, size_t n) {
    if (w[0] != kind || w.size() != n)
        throw Bad{std::string("expected a '") + kind + "' line of " + std::to_string(n - 1) +
                  " fields"};
}

SavedPeer readPeer(const std::vector<std::string> &w, SavedNode &node, std::vector<int> &owner) {
    SavedPeer p;
    if (!isId(w[1])) throw Bad{"bad node ID '" + w[1] + "'"};
    p.id = w[1];
    for (auto &q : node.peers)
        if (q.id == p.id) throw Bad{"node " + p.id + " listed twice"};
    if (w[2].empty()) throw Bad{"empty address"};
    p.ip = w[2];
    p.port = port(w[3], "port");
    p.bus_port = port(w[4], "bus port");
    if (w[5] != "master" && w[5] != "slave") throw Bad{"bad role '" + w[5] + "'"};
    p.slave = w[5] == "slave";
    if (w[6] != "-" && !isId(w[6])) throw Bad{"bad master ID '" + w[6] + "'"};
    if (p.slave != (w[6] != "-")) throw Bad{"a replica names its master, a master none"};
    if (w[6] != "-") p.master_id = w[6];
    p.config_epoch = number(w[7], "config epoch", UINT64_MAX);
    std::vector<int> slots;
    if (w[8] != "-" && !parseSlotRanges(w[8], slots)) throw Bad{"bad slots '" + w[8] + "'"};
    if (p.slave && !slots.empty()) throw Bad{"replica " + p.id + " owns slots"};
    int idx = int(node.peers.size());
    for (int s : slots) {
        if (owner[size_t(s)] >= 0) throw Bad{"slot " + std::to_string(s) + " owned twice"};
        owner[size_t(s)] = idx;
    }
    return p;
}

// Parses a node file; throws Bad with the reason.
SavedNode parseConf(const std::string &text, int index) {
    SavedNode node;
    node.present = true;
    node.owner.assign(kSlots, -1);
    node.importing.assign(kSlots, -1);
    node.migrating.assign(kSlots, -1);
    const std::string header = "vorn-devserver nodes 1\n";
    if (text.compare(0, header.size(), header) != 0) throw Bad{"not a vorn-devserver node file"};
    if (text.back() != '\n') throw Bad{"truncated file (no end line)"};
    std::vector<std::vector<std::string>> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        lines.push_back(words(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    if (lines.back() != std::vector<std::string>{"end"}) throw Bad{"truncated file (no end line)"};
    lines.pop_back();
    size_t ln = 0;
    try {
        ln = 1;
        if (lines.size() < 5) throw Bad{"too few lines"};
        expect(lines[1], "node", 3);
        uint64_t idx = number(lines[1][1], "node index", 999);
        uint64_t count = number(lines[1][2], "node count", 1000);
        if (int(count) != srv.cluster_nodes)
            throw Bad{"written by a process of " + std::to_string(count) +
                      " cluster nodes; this one has " + std::to_string(srv.cluster_nodes)};
        if (int(idx) != index) throw Bad{"holds node " + std::to_string(idx)};
        ln = 2;
        expect(lines[2], "ports", 4);
        node.port = port(lines[2][1], "port");
        node.bus_port = port(lines[2][2], "bus port");
        node.tls_port = lines[2][3] == "-" ? -1 : port(lines[2][3], "TLS port");
        ln = 3;
        expect(lines[3], "epochs", 3);
        node.current_epoch = number(lines[3][1], "current epoch", UINT64_MAX);
        node.last_vote_epoch = number(lines[3][2], "last vote epoch", UINT64_MAX);
        ln = 4;
        expect(lines[4], "myself", 9);
        node.peers.push_back(readPeer(lines[4], node, node.owner));
        for (ln = 5; ln < lines.size() && lines[ln][0] == "peer"; ln++) {
            expect(lines[ln], "peer", 9);
            node.peers.push_back(readPeer(lines[ln], node, node.owner));
        }
        for (; ln < lines.size(); ln++) {
            auto &w = lines[ln];
            bool importing = w[0] == "importing";
            if (!importing && w[0] != "migrating") throw Bad{"unknown record '" + w[0] + "'"};
            expect(w, importing ? "importing" : "migrating", 3);
            int slot = int(number(w[1], "slot", kSlots - 1));
            int who = -1;
            for (size_t i = 1; i < node.peers.size(); i++)
                if (node.peers[i].id == w[2]) who = int(i);
            if (who < 0) throw Bad{"open slot of an unknown node '" + w[2] + "'"};
            auto &table = importing ? node.importing : node.migrating;
            if (table[size_t(slot)] >= 0) throw Bad{"slot " + w[1] + " opened twice"};
            table[size_t(slot)] = who;
        }
    } catch (Bad &b) {
        throw Bad{"line " + std::to_string(ln + 1) + ": " + b.why};
    }
    for (auto &p : node.peers)
        if (p.slave && p.master_id == p.id) throw Bad{"node " + p.id + " replicates itself"};
    return node;
}

bool readFile(const std::string &path, std::string &out, std::string &err) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        err = strerror(errno);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    bool ok = !ferror(f);
    if (!ok) err = "read error";
    fclose(f);
    return ok;
}

void apply(Instance &in, const SavedNode &s) {
    Peer &me = in.self();
    const SavedPeer &m = s.peers[0];
    me.id = m.id;
    me.flags = N_MYSELF | (m.slave ? N_SLAVE : N_MASTER);
    me.master_id = m.master_id;
    me.config_epoch = m.config_epoch;
    in.current_epoch = s.current_epoch;
    in.last_vote_epoch = s.last_vote_epoch;
    for (size_t i = 1; i < s.peers.size(); i++) {
        const SavedPeer &q = s.peers[i];
        Peer &p = addPeer(in, q.id, q.ip, q.port, q.bus_port, q.slave ? N_SLAVE : N_MASTER);
        p.master_id = q.master_id;
        p.config_epoch = q.config_epoch;
    }
    in.owner = s.owner;
    in.importing = s.importing;
    in.migrating = s.migrating;
    markChanged(in);
}

} // namespace

// ---- the start ----

bool persistPrepare() {
    if (srv.dir.empty()) return true;
    struct stat st;
    if (stat(srv.dir.c_str(), &st) != 0 && mkdir(srv.dir.c_str(), 0755) != 0) {
        fprintf(stderr, "vorn-devserver: cannot create --dir '%s': %s\n", srv.dir.c_str(),
                strerror(errno));
        return false;
    }
    if (stat(srv.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vorn-devserver: --dir '%s' is not a directory\n", srv.dir.c_str());
        return false;
    }
    if (!srv.cluster_enabled) return true;
    g_saved.resize(size_t(srv.cluster_nodes));
    for (int i = 0; i < srv.cluster_nodes; i++) {
        std::string path = confPath(i), text, err;
        if (!exists(path)) continue;
        if (!readFile(path, text, err)) {
            fail(path, err);
            return false;
        }
        try {
            g_saved[size_t(i)] = parseConf(text, i);
        } catch (Bad &b) {
            fail(path, b.why);
            return false;
        }
    }
    // A node file from a process of more nodes than this one.
    if (exists(confPath(srv.cluster_nodes)) && !g_saved.empty() && !g_saved[0].present) {
        fail(confPath(srv.cluster_nodes),
             "written by a process of more cluster nodes; this one has " +
                 std::to_string(srv.cluster_nodes));
        return false;
    }
    SavedNode &first = g_saved[0];
    if (first.present && srv.port == 0) srv.port = first.port;
    if (first.present && srv.tls_port == 0 && first.tls_port > 0) srv.tls_port = first.tls_port;
    return true;
}

int persistPort(int node, PortKind kind) {
    if (size_t(node) >= g_saved.size() || !g_saved[size_t(node)].present) return 0;
    const SavedNode &s = g_saved[size_t(node)];
    return kind == PORT_CLIENT ? s.port : kind == PORT_BUS ? s.bus_port : std::max(s.tls_port, 0);
}

bool persistRestore() {
    if (srv.dir.empty()) return true;
    for (size_t i = 0; i < g_nodes.size() && i < g_saved.size(); i++)
        if (g_saved[i].present) apply(*g_nodes[i], g_saved[i]);
    g_saved.clear();
    g_written.assign(g_nodes.size(), ~0ULL);
    for (auto &n : srv.nodes) {
        std::string path = dumpPath(n->index), err;
        n->config["dir"] = srv.dir;
        n->config["dbfilename"] = "dump-" + std::to_string(n->index) + ".vdb";
        if (srv.cluster_enabled) n->config["cluster-config-file"] = confPath(n->index);
        // The node's saved keys replace any --load or --demo-data keys.
        if (exists(path) && !loadSnapshot(*n, path, err, true)) {
            fail(path, err);
            return false;
        }
        // Then every write made after that snapshot.
        if (!appendLogReplay(*n, err)) {
            fail(srv.dir + "/append-" + std::to_string(n->index) + ".log", err);
            return false;
        }
    }
    return true;
}

void persistNodeReplaced(Node &n) {
    if (srv.dir.empty()) return;
    std::string err;
    if (!saveNode(n, err)) fprintf(stderr, "vorn-devserver: %s\n", err.c_str());
}

// ---- while running ----

void persistTick(long long now) {
    if (srv.dir.empty() || now - g_last_check < 30) return;
    g_last_check = now;
    for (auto &in : g_nodes) {
        if (viewPrint(*in) == g_written[size_t(in->index)]) continue;
        std::string err;
        if (writeConf(*in, err)) {
            g_write_failing = false;
        } else if (!g_write_failing) {
            // Said once; the write is retried at every check.
            fprintf(stderr, "vorn-devserver: %s\n", err.c_str());
            g_write_failing = true;
        }
    }
}

bool persistSaveConfig(int node, std::string &err) {
    return srv.dir.empty() || writeConf(instance(node), err);
}

void saveCommand(Client &c, Args &a) {
    Node &n = nodeOf(c);
    if (ieq(a[0], "lastsave")) {
        auto it = g_last_save.find(n.index);
        return c.out.integer(it != g_last_save.end() ? it->second : srv.start_ms / 1000);
    }
    std::string err;
    if (!srv.dir.empty() && !saveNode(n, err)) return c.out.error("ERR " + err);
    if (ieq(a[0], "bgsave")) return c.out.status("Background saving started");
    c.out.ok();
}

bool persistShutdown(Client &c, Args &a) {
    bool nosave = false;
    for (size_t i = 1; i < a.size(); i++)
        nosave = nosave || ieq(a[i], "nosave");
    if (srv.dir.empty()) return true;
    if (!nosave && !saveEverything(true)) {
        c.out.error("ERR Errors trying to SHUTDOWN. Check logs.");
        return false;
    }
    g_stop_saved = true;
    return true;
}

bool persistStop() {
    if (srv.dir.empty()) return true;
    return saveEverything(!g_stop_saved);
}

void persistCrash(bool save) {
    if (save && !srv.dir.empty()) saveEverything(true);
    // Without a save, what was written since the last one is lost, log and all.
    if (!save)
        for (auto &n : srv.nodes)
            appendLogReset(n->index);
    fflush(stderr);
    _exit(1);
}

} // namespace dev

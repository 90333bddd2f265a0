// vorn-devserver cluster mode: the state of the cluster nodes this process
// hosts, shared by the CLUSTER commands (cluster.cpp), the bus between nodes
// (cluster_bus.cpp), the key slots (slots.cpp) and the test hooks
// (cluster_hooks.cpp).
//
// A process hosts one or more nodes. Each node has its own client port, bus
// port, key space, configuration, hooks and view of the cluster; nodes of one
// process talk to each other over their bus ports exactly as nodes of
// different processes do, so there is one code path for both.
#pragma once

#include "server.h"

namespace dev::cluster {

constexpr int kSlots = 16384;

enum NodeFlag : unsigned {
    N_MYSELF = 1,
    N_MASTER = 2,
    N_SLAVE = 4,
    N_PFAIL = 8,
    N_FAIL = 16,
    N_HANDSHAKE = 32,
    N_NOADDR = 64,
    N_MEET = 128, // the next message on the link is a MEET
};

// One node as one node of this process sees it.
struct Peer {
    std::string id;
    std::string ip;
    int port = 0, bus_port = 0; // bus_port 0: still being asked for
    unsigned flags = 0;
    std::string master_id; // empty for masters
    uint64_t config_epoch = 0;
    long long ping_sent = 0, pong_recv = 0;
    long long pong_for = 0; // when the ping the last PONG answered went out (0: none)
    long long last_send = 0;                       // last PING / MEET on the link
    long long ctime = 0;                           // creation, for the handshake timeout
    uint64_t link = 0;                             // client id of the outbound bus link
    bool link_up = false;                          // a PONG came back on the current link
    long long link_try = 0;                        // last connection attempt
    uint64_t probe = 0;                            // client id of the bus port question
    bool probe_auth = false;                       // its AUTH reply is still to come
    std::map<std::string, long long> fail_reports; // reporter ID -> time
    bool removed = false;                          // forgotten; index kept
    bool fail_pinned = false;                      // failed by a test hook: PONGs do not clear it
    long long repl_offset = 0;                     // replication offset it last announced
    long long voted_at = 0;                        // when this node last voted to replace it
};

// How a test hook made a node unreachable: all ports closed, nothing
// answered, or only its bus port closed (it still reaches the others).
enum Down { UP = 0, CLOSED, HUNG, BUS_CLOSED };

// The slot owner table: a peer index or -1 per slot, with the number of
// slots each peer owns. Every change gets a new version (unique across
// tables), so that what is derived from the table is worked out again only
// after it changed.
class SlotTable {
  public:
    int operator[](size_t slot) const { return t_[slot]; }
    void set(size_t slot, int owner) {
        int old = t_[slot];
        if (old == owner) return;
        if (old >= 0) counts_[size_t(old)]--;
        t_[slot] = owner;
        if (owner >= 0) countOf(owner)++;
        touch();
    }
    void assign(size_t n, int owner) {
        t_.assign(n, owner);
        recount();
    }
    SlotTable &operator=(const std::vector<int> &t) {
        t_ = t;
        recount();
        return *this;
    }
    // Slots the peer owns.
    size_t count(int owner) const {
        return owner >= 0 && size_t(owner) < counts_.size() ? counts_[size_t(owner)] : 0;
    }
    std::vector<int>::const_iterator begin() const { return t_.begin(); }
    std::vector<int>::const_iterator end() const { return t_.end(); }
    size_t size() const { return t_.size(); }
    const std::vector<int> &table() const { return t_; }
    uint64_t version() const { return version_; }

  private:
    size_t &countOf(int owner) {
        if (size_t(owner) >= counts_.size()) counts_.resize(size_t(owner) + 1, 0);
        return counts_[size_t(owner)];
    }
    void recount() {
        counts_.clear();
        for (int o : t_)
            if (o >= 0) countOf(o)++;
        touch();
    }
    void touch() {
        static uint64_t changes = 0;
        version_ = ++changes;
    }
    std::vector<int> t_;
    std::vector<size_t> counts_;
    uint64_t version_ = 0;
};

struct Instance {
    int index = 0;
    int port = 0, bus_port = 0, tls_port = -1;
    uint64_t current_epoch = 0;
    // peers[0] is the node itself; indexes stay valid (FORGET only marks).
    std::vector<std::unique_ptr<Peer>> peers;
    SlotTable owner;                        // peer index or -1
    std::vector<int> importing, migrating; // peer index or -1
    std::vector<bool> pinned;                     // slots the gossip leaves alone (test hooks)
    std::map<std::string, long long> forgotten;   // ID -> until (ms)
    Down down = UP;
    bool changed = false; // tell every peer at the next tick
    uint64_t version = 0; // counts changes, so derived texts can be cached
    uint64_t claims_version = ~0ULL;
    std::string claims; // own slots as sent on the bus
    long long last_round = 0;
    long long sent = 0, received = 0;
    // Failover (cluster_failover.cpp). As a master: the last epoch it voted
    // in. As a replica: the election it runs or waits to run.
    uint64_t last_vote_epoch = 0;
    long long woke_at = 0;        // the process last ran again after a stop
    long long failover_at = 0;    // when to ask for votes (0: no election ahead)
    long long failover_until = 0; // the election in progress gives up then
    uint64_t failover_epoch = 0;  // the epoch asked for (0: none in progress)
    std::set<std::string> votes;  // masters that granted it
    // CLUSTER FAILOVER: none, the default (wait until the replica has all its
    // master sent, then an election), FORCE (an election now), TAKEOVER.
    enum Manual { MF_NONE = 0, MF_DEFAULT, MF_FORCE, MF_TAKEOVER } manual = MF_NONE;
    long long manual_until = 0;
    long long manual_offset = 0; // the master's offset the default form waits for

    Peer &self() { return *peers[0]; }
};

extern std::vector<std::unique_ptr<Instance>> g_nodes;

Instance &instance(int node);
int peerIndex(Instance &in, std::string_view id); // -1 when unknown
Peer *findPeer(Instance &in, std::string_view id);
Peer &addPeer(Instance &in, const std::string &id, const std::string &ip, int port, int bus_port,
              unsigned flags);
std::string randomId();
long long nodeTimeout(Instance &in);
// How long a replica's election may take before it gives up and tries again.
long long electionTime(Instance &in);
// Drops a peer from the view: its slots become unowned, its links close.
void removePeer(Instance &in, int idx);
// The node's view changed in a way its peers must learn soon.
inline void markChanged(Instance &in) {
    in.changed = true;
    in.version++;
}
// The in-process node listening on ip:port (plain or announced), if any.
Instance *localNode(const std::string &ip, int port);

// ---- slots.cpp ----
int keySlot(std::string_view key);
// Slot ranges of the owner table held by `who`, as "a-b c d-e" (empty when
// none); with `comma`, joined by "," instead of " ".
std::string slotRanges(const std::vector<int> &owner, int who, bool comma = false);
// Parses "a-b,c" into slot numbers; false on anything malformed.
bool parseSlotRanges(std::string_view s, std::vector<int> &out);
bool parseSlot(std::string_view s, int &slot);

// ---- cluster_bus.cpp ----
// A non-blocking connection to ip:port in progress, or -1.
int connectTo(const std::string &ip, int port);
// Starts meeting ip:port (bus port 0: ask the node for it first).
void startHandshake(Instance &in, const std::string &ip, int port, int bus_port);
void closeLinks(Instance &in, Peer &p);
// The current epoch or any config epoch the node knows, whichever is higher.
uint64_t highestEpoch(Instance &in);
// Notes, on every node of the process, a stop (the process did not run for
// longer than a node's timeout, stopped or blocked in a MIGRATE): what they
// know of their peers is older than that.
void noteStop(long long now);
// For every peer (by index), whether it owns a slot.
const std::vector<char> &slotOwners(Instance &in);
// Masters that serve slots: the electorate of failovers and failure reports.
size_t clusterSize(Instance &in);
// Tells every reachable peer that `target` has failed.
void broadcastFail(Instance &in, const Peer &target);
// Epoch bookkeeping shared with the commands.
void updateFailState(Instance &in, Peer &p, long long now);

// ---- cluster_failover.cpp ----
// A replica whose master failed (or that was told CLUSTER FAILOVER) asks the
// masters for their votes and, with a majority, takes its master's slots.
void failoverTick(Instance &in, long long now);
// A vote request or grant arrived on the bus (VBUS AUTHREQ / AUTHACK).
void failoverRequest(Instance &in, Client &from, const Args &m);
void failoverGrant(Instance &in, const Args &m);
// CLUSTER FAILOVER [FORCE|TAKEOVER] on the connection's node.
void clusterFailoverCmd(Client &c, Instance &in, const Args &a);
// After a message changed slot owners: a master that lost every slot to
// another becomes its replica, and a replica whose master did follows the new
// owner (a failover elsewhere, or an old master coming back).
void followSlotOwner(Instance &in, int claimer, size_t mine_before, size_t lost_to_claimer,
                     size_t master_before, size_t master_lost);
size_t ownedBy(Instance &in, int idx);

// ---- cluster_replica.cpp ----
// Makes the node follow the master its view names (or none, for a master).
void startReplication(Instance &in);
void replicationTick(Instance &in, long long now);

// ---- cluster_slot_hooks.cpp ----
// DEVHOOK CLUSTER OPEN SLOT MIGRATING|IMPORTING NODE on the connection's node.
void clusterOpenSlotHook(Client &c, Args &a);
// A slot claimed anew (ADDSLOTS, SETSLOT NODE) is no longer held by UNCOVER /
// SKEW on any node of this process: gossip carries the new owner everywhere.
void releasePin(int slot);

// ---- cluster.cpp ----
std::string nodesText(Instance &in);
// Closes or reopens the ports of a node (only the bus port with bus_only),
// with their connections except `keep`.
bool setPortsOpen(Instance &in, bool open, const Client *keep, bool bus_only = false);

} // namespace dev::cluster

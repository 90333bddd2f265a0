// Failover: a replica takes over the slots of its master.
//
// When the masters agree that a master has failed (`fail` in the replica's
// view, see cluster_bus.cpp), each of its replicas that has held a full copy
// of its data waits a moment that grows with its rank (replicas with a greater
// replication offset, or the same offset and a smaller ID, go first), takes a
// new epoch and asks every master for its vote (VBUS AUTHREQ). A master votes
// once per epoch, only for a replica of a master it sees failing, and not
// twice for the same master within two node timeouts (VBUS AUTHACK). With the
// votes of a majority of the masters that serve slots the replica becomes a
// master: it claims its master's slots with the new epoch, and the claim wins
// everywhere over the old one, replicas of the old master included. The old
// master, when it comes back, finds its slots claimed with a newer epoch and
// becomes a replica of the new master (followSlotOwner).
//
// CLUSTER FAILOVER on a replica starts the same on purpose: by default once
// the replica has everything its master announced it had written, with FORCE
// at once, both with the masters' votes even though the master is not failing;
// TAKEOVER claims the slots with a new epoch of its own, without votes.
#include "cluster.h"

#include <algorithm>

namespace dev::cluster {

size_t ownedBy(Instance &in, int idx) {
    return in.owner.count(idx);
}

static void resetElection(Instance &in) {
    in.failover_at = in.failover_until = 0;
    in.failover_epoch = 0;
    in.votes.clear();
}

// The replica becomes the master of its master's slots with config epoch
// `epoch`.
static void takeOver(Instance &in, uint64_t epoch) {
    Peer &me = in.self();
    int old = peerIndex(in, me.master_id);
    for (int s = 0; s < kSlots; s++)
        if (old > 0 && in.owner[size_t(s)] == old) {
            in.owner.set(size_t(s), 0);
            in.importing[size_t(s)] = in.migrating[size_t(s)] = -1;
        }
    me.flags = (me.flags & ~N_SLAVE) | N_MASTER;
    me.master_id.clear();
    me.config_epoch = epoch;
    in.current_epoch = std::max(in.current_epoch, epoch);
    resetElection(in);
    in.manual = Instance::MF_NONE;
    markChanged(in);
    startReplication(in); // a master now: it keeps the data it has
}

long long electionTime(Instance &in) {
    return std::max<long long>(2 * nodeTimeout(in), 1000);
}

static void askForVotes(Instance &in, const Peer &master, bool force, long long now) {
    in.failover_epoch = ++in.current_epoch;
    in.votes.clear();
    in.failover_until = now + electionTime(in);
    Args m = {"VBUS",    "AUTHREQ",        in.self().id, std::to_string(in.failover_epoch),
              master.id, force ? "1" : "0"};
    for (auto &p : in.peers) {
        if (p->removed || (p->flags & (N_MYSELF | N_SLAVE | N_FAIL))) continue;
        if (Client *link = findClient(p->link)) {
            link->out.bulks(m);
            in.sent++;
        }
    }
    markChanged(in);
}

// How many replicas of the same master should go first.
static int rank(Instance &in, long long offset) {
    Peer &me = in.self();
    int r = 0;
    for (auto &p : in.peers)
        if (!p->removed && !(p->flags & (N_MYSELF | N_FAIL)) && (p->flags & N_SLAVE) &&
            p->master_id == me.master_id &&
            (p->repl_offset > offset || (p->repl_offset == offset && p->id < me.id)))
            r++;
    return r;
}

void failoverTick(Instance &in, long long now) {
    Peer &me = in.self();
    if (!(me.flags & N_SLAVE)) {
        resetElection(in);
        in.manual = Instance::MF_NONE;
        return;
    }
    int mi = peerIndex(in, me.master_id);
    if (mi <= 0) return;
    Peer &master = *in.peers[size_t(mi)];
    const ReplicaState &rs = nodeAt(in.index).replica;
    if (in.manual != Instance::MF_NONE && now > in.manual_until) {
        in.manual = Instance::MF_NONE;
        resetElection(in);
    }
    bool force = false, wanted = false;
    switch (in.manual) {
    case Instance::MF_TAKEOVER:
        takeOver(in, highestEpoch(in) + 1);
        return;
    case Instance::MF_FORCE:
        wanted = force = true;
        break;
    case Instance::MF_DEFAULT:
        wanted = force = rs.synced && rs.offset >= in.manual_offset;
        break;
    default:
        // Only a replica that holds its master's data may replace it: one
        // that has had a full copy, and whose link was up until lately (the
        // master's death cuts it; a link down for longer means what the
        // replica holds is old).
        wanted =
            (master.flags & N_FAIL) && ownedBy(in, mi) > 0 && rs.synced_once &&
            (rs.synced || (rs.down_since > 0 && now - rs.down_since <= 2 * nodeTimeout(in) + 1000));
    }
    if (!wanted) {
        resetElection(in);
        return;
    }
    long long timeout = nodeTimeout(in);
    if (in.failover_epoch == 0) {
        if (in.failover_at == 0) {
            long long step = std::min<long long>(1000, timeout);
            in.failover_at = force ? now : now + step / 2 + rank(in, rs.offset) * step;
        }
        if (now >= in.failover_at) askForVotes(in, master, force, now);
        return;
    }
    if (in.votes.size() >= clusterSize(in) / 2 + 1) {
        takeOver(in, in.failover_epoch);
    } else if (now > in.failover_until) {
        // No majority in time: try again later with a new epoch.
        in.failover_epoch = 0;
        in.failover_at = now + timeout;
    }
}

void failoverRequest(Instance &in, Client &from, const Args &m) {
    Peer &me = in.self();
    long long epoch;
    if (!(me.flags & N_MASTER) || ownedBy(in, 0) == 0 || !toLL(m[3], epoch) || epoch <= 0) return;
    Peer *req = findPeer(in, m[2]), *master = findPeer(in, m[4]);
    if (!req || !master) return;
    in.current_epoch = std::max(in.current_epoch, uint64_t(epoch));
    long long now = nowMs();
    if (in.last_vote_epoch >= uint64_t(epoch)) return;
    if (!(req->flags & N_SLAVE) || req->master_id != master->id) return;
    if (m[5] != "1" && !(master->flags & N_FAIL)) return;
    if (master->voted_at && now - master->voted_at < 2 * nodeTimeout(in)) return;
    in.last_vote_epoch = uint64_t(epoch);
    master->voted_at = now;
    markChanged(in);
    from.out.bulks({"VBUS", "AUTHACK", me.id, m[3]});
    in.sent++;
}

void failoverGrant(Instance &in, const Args &m) {
    long long epoch;
    if (in.failover_epoch == 0 || !toLL(m[3], epoch) || uint64_t(epoch) != in.failover_epoch)
        return;
    int v = peerIndex(in, m[2]);
    if (v > 0 && (in.peers[size_t(v)]->flags & N_MASTER) && ownedBy(in, v) > 0)
        in.votes.insert(m[2]);
}

void followSlotOwner(Instance &in, int claimer, size_t mine_before, size_t lost_to_claimer,
                     size_t master_before, size_t master_lost) {
    Peer &me = in.self();
    Peer &c = *in.peers[size_t(claimer)];
    if ((me.flags & N_MASTER) && mine_before > 0 && lost_to_claimer == mine_before) {
        me.flags = (me.flags & ~N_MASTER) | N_SLAVE;
        me.master_id = c.id;
        std::fill(in.importing.begin(), in.importing.end(), -1);
        std::fill(in.migrating.begin(), in.migrating.end(), -1);
    } else if ((me.flags & N_SLAVE) && master_before > 0 && master_lost == master_before) {
        me.master_id = c.id;
    } else {
        return;
    }
    markChanged(in);
    startReplication(in);
}

void clusterFailoverCmd(Client &c, Instance &in, const Args &a) {
    Peer &me = in.self();
    Instance::Manual how = Instance::MF_DEFAULT;
    if (a.size() == 3) {
        if (ieq(a[2], "force"))
            how = Instance::MF_FORCE;
        else if (ieq(a[2], "takeover"))
            how = Instance::MF_TAKEOVER;
        else
            return c.out.error(kSyntax);
    } else if (a.size() > 3) {
        return c.out.error(kSyntax);
    }
    if (!(me.flags & N_SLAVE))
        return c.out.error("ERR You should send CLUSTER FAILOVER to a replica");
    Peer *m = findPeer(in, me.master_id);
    if (!m) return c.out.error("ERR I'm a replica but my master is unknown to me");
    if (how == Instance::MF_DEFAULT && (m->flags & (N_FAIL | N_PFAIL)))
        return c.out.error("ERR Master is down or failed, please use CLUSTER FAILOVER FORCE");
    resetElection(in);
    in.manual = how;
    in.manual_until = nowMs() + 5000;
    in.manual_offset = m->repl_offset;
    c.out.ok();
}

} // namespace dev::cluster

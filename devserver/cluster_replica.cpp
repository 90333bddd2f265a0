// Replicas of cluster nodes: a node that the view makes a replica (REPLICATE,
// a failover, a master that lost its slots) follows its master's client port
// like any replica (replica.cpp); the address comes from the view and follows
// it when gossip changes it.
#include "cluster.h"

namespace dev::cluster {

// The address to follow for the node's master, or "" when it is a master (or
// its master is not known well enough yet).
static std::string masterAddress(Instance &in, int &port) {
    Peer &me = in.self();
    port = 0;
    if (!(me.flags & N_SLAVE)) return "";
    Peer *m = findPeer(in, me.master_id);
    if (!m || m->port == 0) return "";
    // A master of this process is followed on its plain port, whatever it
    // announces.
    Instance *local = localNode(m->ip, m->port);
    port = local ? local->port : m->port;
    return m->ip;
}

void startReplication(Instance &in) {
    int port;
    std::string host = masterAddress(in, port);
    Node &n = nodeAt(in.index);
    if (host.empty() && (in.self().flags & N_SLAVE)) return; // master not known yet
    replicaSetMaster(n, host, port);
}

void replicationTick(Instance &in, long long) {
    startReplication(in);
}

} // namespace dev::cluster

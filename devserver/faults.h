// Faults made on purpose by test hooks: partitions between this node and
// another (bus and client traffic, each direction), and a MIGRATE pace.
// The places that send or receive ask the functions below; everything else
// lives in faults.cpp. See devserver/README.md, "Faults".
#pragma once

#include "cluster.h"

namespace dev::faults {

// What a partition does to the traffic it covers.
enum Cut { PASS = 0, DROP, BLACKHOLE };

// DEVHOOK PARTITION / HEAL / PARTITIONS / THROTTLE; false when `a` is none of them.
bool hookCommand(Client &c, Args &a);
// DEVHOOK RESET: heals the node and ends its MIGRATE pace.
void reset(int node);

// Connections node `node` opens to the client port host:port (MIGRATE, a
// replica's link to its master, the bus-port question).
Cut clientOut(int node, const std::string &host, int port);

// The node's outbound bus link to p, called every round before it is used:
// true when a partition holds it (closed, or kept silent), so that nothing is
// sent on it; the peer then goes unanswered like a dead one.
bool holdBusLink(cluster::Instance &in, cluster::Peer &p, long long now);

// A bus message received on c (an inbound connection, or an outbound link's
// PONG): false when a partition swallowed it (connection closed or held).
bool busMessagePasses(Client &c, const Args &m);

// Keys per second that may leave the node through MIGRATE (0: no limit).
long long migrateRate(int node);

} // namespace dev::faults

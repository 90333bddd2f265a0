// The info and check sub-commands and the cluster check every sub-command
// that changes a cluster runs afterwards.
#pragma once

#include <string_view>

#include "cluster/manager.h"

int clusterManagerCommandInfo(int argc, char **argv);
int clusterManagerCommandCheck(int argc, char **argv);

// What the cluster check does beyond what every command that changes a
// cluster checks (bits of its scope argument).
#define CLUSTER_MANAGER_CHECK_STRAY_KEYS (1 << 0) // keys a master holds of slots it does not serve
#define CLUSTER_MANAGER_CHECK_FIX (1 << 1)        // repair what is found (the fix sub-command)

// Inspects the loaded topology: agreement on slots, open slots, coverage
// and, with --cluster-search-multiple-owners, slots on several masters;
// repairs what it finds when scope has CLUSTER_MANAGER_CHECK_FIX. Every
// problem is recorded in cluster_manager.errors or logged. quiet leaves out
// the node listing. Returns 1 when the cluster passed (or was repaired), 0
// otherwise.
int clusterManagerCheckCluster(int quiet, int scope = 0);

// The check sub-command with the given scope: loads the topology from the
// address in the arguments, prints the summary and runs the check. 1 when
// the cluster passed (or was repaired).
int clusterManagerLoadAndCheck(int argc, char **argv, int scope);

// The slot configuration a CLUSTER NODES text describes, in a form that is
// equal for equal configurations: "id:range,range|id:..." with the ranges of
// each node and the nodes sorted byte-wise; open slots and nodes without
// slots left out. Null when no node owns a slot.
hisds clusterManagerConfigSignatureOf(std::string_view nodes_text);
// The signature of the node's current view; null when it cannot say.
hisds clusterManagerGetConfigSignature(clusterManagerNode *node);
// 1 when every loaded node reports the same signature. With log, the first
// node that differs is named.
int clusterManagerIsConfigConsistent(int log);

// Per-master key and slot counts and the totals.
void clusterManagerShowClusterInfo(void);

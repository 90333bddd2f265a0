// backup: the topology as nodes.json and one snapshot per master.
#pragma once

#include "cluster/manager.h"

int clusterManagerCommandBackup(int argc, char **argv);

// The node's object of nodes.json; error_count > 0 adds "cluster_errors".
hisds clusterManagerNodeGetJSON(const clusterManagerNode *node, unsigned long error_count);

// "<backup_dir>[/]vorn-node-<host>-<port>-<id>.vdb", the "/" added unless
// the directory already ends with one. A "/" inside the host or the ID
// (which come from the servers) becomes "_", so every snapshot lands in the
// backup directory itself.
hisds clusterManagerGetNodeVDBFilename(const clusterManagerNode *node, const char *backup_dir);

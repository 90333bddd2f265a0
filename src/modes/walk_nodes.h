// The servers a key-space walk runs over: the current connection alone, or
// with --all-nodes every master of the cluster it belongs to. The walks'
// helpers talk over `context`; the walk points it at each node in turn, so
// that all nodes have their requests in flight at once on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hivorn/hivorn.h"

struct WalkNode {
    vornContext *ctx = nullptr;
    std::string label; // "host:port"; empty for the single current connection
    bool failed = false;
    uint64_t resume = 0; // cursor of the first batch not accounted
};

// With --all-nodes: asks the current connection for CLUSTER NODES and
// connects to every master it lists (a master that cannot be reached is
// reported and left out). Exits 1 when the node list cannot be had.
// Without: the current connection is the one node.
void walkNodesOpen(void);
std::vector<WalkNode> &walkNodes(void);
bool walkAllNodes(void);

// Points `context` at the node, and makes it the one walkNodeLabel names.
void walkUseNode(WalkNode &node);
// The label of the node whose batch is being handled; empty for one node.
const std::string &walkNodeLabel(void);

// A walk failure. With one node: exit status 1 (the message is out
// already). With --all-nodes: the node's walk ends, the others go on.
struct WalkNodeFailed {};
[[noreturn]] void walkFail(void);
// Reports the failed node on standard error and closes its connection.
void walkNodeFailed(WalkNode &node);

// Writes out every request queued on the node's connection.
void walkFlush(WalkNode &node);

// DBSIZE summed over the nodes (a failing node is reported and left out).
long long walkDbSize(void);

// Exit status of a walk: 130 after a Ctrl-C, 1 when a node failed, else 0.
int walkExitStatus(bool interrupted);

// The walk's end in JSON: "cursor" (one node) or "cursors" by node and
// "failed_nodes" (all nodes), appended with a leading comma.
void walkJsonEnd(std::string &doc, bool interrupted);
// The walk's end in text: where it stopped after a Ctrl-C, and the nodes
// that failed.
void walkPrintEnd(bool interrupted);

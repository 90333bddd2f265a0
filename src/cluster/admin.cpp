#include "cluster/admin.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <strings.h>
#include <unistd.h>

#include "cli/config.h"
#include "cli/render.h"
#include "cluster/check.h"
#include "cluster/create.h"
#include "cluster/log.h"
#include "cluster/options.h"
#include "cluster/probes.h"
#include "cluster/topology.h"

namespace {

constexpr int kMinNodeTimeout = 100;

using ReplyPtr = clusterManagerReplyPtr;

// 1 for a reply that is neither missing nor an error. An error reply is
// logged with the node's address; so is a connection that gave no reply,
// which would otherwise fail without a word.
int replyOk(clusterManagerNode *node, const ReplyPtr &reply) {
    if (reply == nullptr) {
        clusterManagerPrintReplyError(node, node->context->errstr[0] ? node->context->errstr
                                                                     : "no reply");
        return 0;
    }
    return clusterManagerCheckVornReply(node, reply.get(), nullptr);
}

// The least-replicated master, never `exclude`: a node about to leave the
// cluster cannot take over its own replicas.
clusterManagerNode *leastReplicasExcept(const clusterManagerNode *exclude) {
    clusterManagerNode *found = nullptr;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (n == exclude || (n->flags & CLUSTER_MANAGER_FLAG_SLAVE)) return;
        if (found == nullptr || n->replicas_count < found->replicas_count) found = n;
    });
    return found;
}

// Connects the instance to be added and makes sure it is an empty cluster
// node. Returns the node, or null after printing why.
clusterManagerNode *connectNewNode(char *ip, int port) {
    clusterManagerNode *node = clusterManagerNewNode(ip, port);
    auto fail = [node]() -> clusterManagerNode * {
        freeClusterManagerNode(node);
        return nullptr;
    };
    if (!clusterManagerNodeConnect(node)) {
        clusterManagerLogErr("[ERR] Sorry, can't connect to node %s:%d\n", ip, port);
        return fail();
    }
    hisds err = nullptr;
    if (!clusterManagerNodeIsCluster(node, &err)) {
        clusterManagerPrintNotClusterNodeError(node, err);
        hi_sdsfree(err);
        return fail();
    }
    err = nullptr;
    if (!clusterManagerNodeLoadInfo(node, 0, &err)) {
        if (err != nullptr) clusterManagerPrintReplyError(node, err);
        hi_sdsfree(err);
        return fail();
    }
    err = nullptr;
    if (!clusterManagerNodeIsEmpty(node, &err)) {
        clusterManagerPrintNotEmptyNodeError(node, err);
        hi_sdsfree(err);
        return fail();
    }
    return node;
}

// The address and ID a del-node was given, for the next steps it prints.
struct DeleteEntry {
    const char *ip;
    int port;
    const char *id;
};

// Refuses, naming each, when some node of the entry node's view was not
// loaded or the view itself is broken: such a node could not be told to
// forget, or could be the wrong one.
bool refuseIncompleteView(const DeleteEntry &e) {
    const auto &unloaded = clusterManagerUnloadedNodes();
    for (const clusterManagerUnloadedNode &u : unloaded)
        clusterManagerLogErr("[ERR] Node %s:%d (%s) cannot be reached or is failing: it could not "
                             "be told to forget.\n",
                             u.ip.c_str(), u.port, u.id.c_str());
    const auto &problems = clusterManagerViewProblems();
    for (const std::string &p : problems)
        clusterManagerLogErr("%s\n", p.c_str());
    if (unloaded.empty() && problems.empty()) return true;
    clusterManagerLogErr("[ERR] Nothing was changed. Run del-node again once every node answers "
                         "as the node the cluster knows (vorn-cli --cluster check %s:%d).\n",
                         e.ip, e.port);
    return false;
}

// Whether the CLUSTER NODES text lists id (any case); its address through
// *ip and *port.
bool viewLists(std::string_view text, const char *id, std::string *ip, int *port) {
    bool found = false;
    clusterManagerForEachNodeLine(text, [&](std::string_view line) {
        clusterManagerNodeLine l = clusterManagerSplitNodeLine(line);
        std::string_view lid = l.field[CLUSTER_NODE_FIELD_ID];
        if (l.count <= CLUSTER_NODE_FIELD_ADDR || lid.size() != strlen(id) ||
            strncasecmp(lid.data(), id, lid.size()) != 0)
            return true;
        std::string_view addr = l.field[CLUSTER_NODE_FIELD_ADDR];
        addr = addr.substr(0, addr.rfind('@'));
        size_t colon = addr.rfind(':');
        if (colon != std::string_view::npos) {
            *ip = std::string(addr.substr(0, colon));
            *port = atoi(std::string(addr.substr(colon + 1)).c_str());
        }
        found = true;
        return false;
    });
    return found;
}

// The loaded nodes whose own view still lists id. False after printing
// why when a node could not say.
bool nodesThatKnow(const char *id, std::vector<clusterManagerNode *> *knowers) {
    bool ok = true;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        ReplyPtr r = clusterManagerNodeCommand(n, "CLUSTER NODES");
        if (r == nullptr || r->type == VORN_REPLY_ERROR || r->str == nullptr) {
            clusterManagerLogErr("[ERR] Unable to load info for node %s:%d\n", n->ip, n->port);
            return ok = false;
        }
        std::string addr;
        int port = 0;
        if (n->name != nullptr && strcasecmp(n->name, id) == 0) return true;
        if (viewLists(std::string_view(r->str, r->len), id, &addr, &port)) knowers->push_back(n);
        return true;
    });
    return ok;
}

// The node being deleted when the entry node has already forgotten it: found
// at the address the first node that remembers it gives, and added to the
// loaded nodes. Null after printing why.
clusterManagerNode *connectForgottenNode(const DeleteEntry &e,
                                         const std::vector<clusterManagerNode *> &knowers) {
    clusterManagerNode *via = knowers.front();
    std::string addr;
    int port = 0;
    ReplyPtr r = clusterManagerNodeCommand(via, "CLUSTER NODES");
    if (r == nullptr || r->str == nullptr ||
        !viewLists(std::string_view(r->str, r->len), e.id, &addr, &port))
        return nullptr;
    hisds host = hi_sdsnew(addr.c_str());
    clusterManagerNode *node = clusterManagerNewNode(host, port);
    // Owned like a friend's: the host is freed with the node.
    node->flags |= CLUSTER_MANAGER_FLAG_FRIEND;
    if (port == 0 || !clusterManagerNodeConnect(node) || !clusterManagerLoadClusterNode(node, 0) ||
        node->name == nullptr || strcasecmp(node->name, e.id) != 0) {
        clusterManagerLogErr("[ERR] Node %s is still known by %d node(s) (as %s:%d) but cannot be "
                             "reached as that node: nothing was changed. Run del-node again once "
                             "it answers.\n",
                             e.id, static_cast<int>(knowers.size()), addr.c_str(), port);
        freeClusterManagerNode(node);
        return nullptr;
    }
    clusterManagerLogWarn("*** %s:%d no longer knows node %s; %d node(s) still do: finishing its "
                          "removal through %s:%d.\n",
                          e.ip, e.port, e.id, static_cast<int>(knowers.size()), via->ip, via->port);
    listAddNodeTail(cluster_manager.nodes, node);
    return node;
}

// The open slots node takes part in: its own, and those of other nodes
// whose other end it is. Sorted by number, each once.
std::set<int> openSlotsOf(const clusterManagerNode *node) {
    std::set<int> slots;
    auto collect = [&](hisds *pairs, int count, bool any_peer) {
        for (int i = 0; i + 1 < count; i += 2)
            if (any_peer || strcasecmp(pairs[i + 1], node->name) == 0) slots.insert(atoi(pairs[i]));
    };
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        bool self = n == node;
        collect(n->migrating, n->migrating_count, self);
        collect(n->importing, n->importing_count, self);
    });
    return slots;
}

// Refuses to delete a master that holds keys or a node that takes part in
// an open slot: once forgotten, nothing would find those keys again.
bool refuseNodeWithData(const DeleteEntry &e, clusterManagerNode *node) {
    long long keys = 0;
    if (node->replicate == nullptr && !(node->flags & CLUSTER_MANAGER_FLAG_SLAVE)) {
        ReplyPtr r = clusterManagerNodeCommand(node, "DBSIZE");
        if (r == nullptr || r->type != VORN_REPLY_INTEGER) {
            clusterManagerLogErr("[ERR] Node %s:%d did not say how many keys it holds: nothing "
                                 "was changed.\n",
                                 node->ip, node->port);
            return false;
        }
        keys = r->integer;
    }
    std::set<int> open = openSlotsOf(node);
    if (keys == 0 && open.empty()) return true;
    std::string what;
    if (keys > 0) what = "holds " + std::to_string(keys) + " key(s)";
    if (!open.empty()) {
        if (!what.empty()) what += " and ";
        what += "is part of open slot(s) ";
        bool first = true;
        for (int s : open) {
            if (!first) what += ",";
            what += std::to_string(s);
            first = false;
        }
    }
    // Open slots are closed by fix; stray keys outside any open slot are
    // only found by the search for slots on several masters.
    const char *how = open.empty() ? " --cluster-search-multiple-owners" : "";
    const char *loss = keys > 0 ? "lose the keys" : "leave the slots open";
    const char *repair = keys > 0 ? "bring the keys back into the cluster" : "close the slots";
    clusterManagerLogErr("[ERR] Node %s:%d %s: deleting it would %s. Run vorn-cli --cluster fix "
                         "%s:%d%s to %s, reshard away any slot the node owns then, and run "
                         "del-node again.\n",
                         node->ip, node->port, what.c_str(), loss, e.ip, e.port, how, repair);
    return false;
}

} // namespace

clusterManagerNode *clusterManagerNodeWithLeastReplicas(void) {
    return leastReplicasExcept(nullptr);
}

int clusterManagerCommandAddNode(int argc, char **argv) {
    (void)argc;
    char *ref_ip = nullptr, *ip = nullptr;
    int ref_port = 0, port = 0;
    if (!getClusterHostFromCmdArgs(1, argv + 1, &ref_ip, &ref_port) ||
        !getClusterHostFromCmdArgs(1, argv, &ip, &port)) {
        clusterManagerPrintInvalidArgs();
        return 0;
    }
    clusterManagerLogInfo(">>> Adding node %s:%d to cluster %s:%d\n", ip, port, ref_ip, ref_port);
    clusterManagerNode *refnode = clusterManagerNewNode(ref_ip, ref_port);
    if (!clusterManagerLoadInfoFromNode(refnode)) return 0;
    if (!clusterManagerCheckCluster(0)) return 0;

    const clusterManagerCommand &cmd = cluster_manager_command;
    clusterManagerNode *master = nullptr;
    if (cmd.flags & CLUSTER_MANAGER_CMD_FLAG_SLAVE) {
        if (cmd.master_id != nullptr) {
            master = clusterManagerNodeByName(cmd.master_id);
            if (master == nullptr) {
                clusterManagerLogErr("[ERR] No such master ID %s\n", cmd.master_id);
                return 0;
            }
        } else {
            master = clusterManagerNodeWithLeastReplicas();
            if (master == nullptr) {
                clusterManagerLogErr("[ERR] No master to replicate in the cluster\n");
                return 0;
            }
            printf("Automatically selected master %s:%d\n", master->ip, master->port);
        }
    }

    clusterManagerNode *new_node = connectNewNode(ip, port);
    if (new_node == nullptr) return 0;
    listAddNodeTail(cluster_manager.nodes, new_node);

    clusterManagerLogInfo(">>> Send CLUSTER MEET to node %s:%d to make it join the cluster.\n", ip,
                          port);
    auto *first = static_cast<clusterManagerNode *>(listFirst(cluster_manager.nodes)->value);
    if (!replyOk(new_node,
                 clusterManagerNodeCommand(new_node, "CLUSTER MEET %s %d", first->ip, first->port)))
        return 0;
    if (master != nullptr) {
        // The new node has to know its master before it can follow it.
        sleep(1);
        if (!clusterManagerWaitForClusterJoin()) return 0;
        clusterManagerLogInfo(">>> Configure node as replica of %s:%d.\n", master->ip,
                              master->port);
        if (!replyOk(new_node,
                     clusterManagerNodeCommand(new_node, "CLUSTER REPLICATE %s", master->name)))
            return 0;
    }
    clusterManagerLogOk("[OK] New node added correctly.\n");
    return 1;
}

int clusterManagerCommandDeleteNode(int argc, char **argv) {
    (void)argc;
    char *ip = nullptr;
    int port = 0;
    if (!getClusterHostFromCmdArgs(1, argv, &ip, &port)) {
        clusterManagerPrintInvalidArgs();
        return 0;
    }
    const char *node_id = argv[1];
    clusterManagerLogInfo(">>> Removing node %s from cluster %s:%d\n", node_id, ip, port);
    if (!clusterManagerLoadInfoFromNode(clusterManagerNewNode(ip, port))) return 0;
    const DeleteEntry entry{ip, port, node_id};

    // Nothing changes unless every node that may have to forget can be told
    // to, and is the node the cluster knows.
    if (!refuseIncompleteView(entry)) return 0;
    std::vector<clusterManagerNode *> knowers;
    if (!nodesThatKnow(node_id, &knowers)) return 0;

    clusterManagerNode *node = clusterManagerNodeByName(node_id);
    if (node == nullptr) {
        // An earlier run may have stopped after some FORGETs, this entry
        // node's included: finish the job through the nodes that remember.
        if (knowers.empty()) {
            clusterManagerLogErr("[ERR] No such node ID %s\n", node_id);
            return 0;
        }
        node = connectForgottenNode(entry, knowers);
        if (node == nullptr) return 0;
    }
    if (node->slots_count != 0) {
        clusterManagerLogErr("[ERR] Node %s:%d is not empty! Reshard data away and try again.\n",
                             node->ip, node->port);
        return 0;
    }
    if (!refuseNodeWithData(entry, node)) return 0;

    clusterManagerLogInfo(">>> Sending CLUSTER FORGET messages to the cluster...\n");
    int others = static_cast<int>(listLength(cluster_manager.nodes)) - 1, forgotten = 0;
    int ok = 1;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (n == node) return true;
        if (n->replicate != nullptr && strcasecmp(n->replicate, node_id) == 0) {
            // Replica counts stay as loaded: every orphan goes to the
            // master that had the fewest replicas then.
            clusterManagerNode *master = leastReplicasExcept(node);
            if (master == nullptr) {
                clusterManagerLogErr("[ERR] No master left to replicate for %s:%d\n", n->ip,
                                     n->port);
                ok = 0;
                return false;
            }
            clusterManagerLogInfo(">>> %s:%d as replica of %s:%d\n", n->ip, n->port, master->ip,
                                  master->port);
            if (!replyOk(n, clusterManagerNodeCommand(n, "CLUSTER REPLICATE %s", master->name))) {
                ok = 0;
                return false;
            }
        }
        if (std::find(knowers.begin(), knowers.end(), n) == knowers.end()) {
            clusterManagerLogWarn("*** %s:%d has already forgotten the node.\n", n->ip, n->port);
            forgotten++;
            return true;
        }
        if (!replyOk(n, clusterManagerNodeCommand(n, "CLUSTER FORGET %s", node_id))) {
            ok = 0;
            return false;
        }
        forgotten++;
        return true;
    });
    if (!ok) {
        clusterManagerLogErr("[ERR] Node %s:%d is forgotten by %d of %d nodes and was not reset. "
                             "Run vorn-cli --cluster del-node %s:%d %s again to finish.\n",
                             node->ip, node->port, forgotten, others, ip, port, node_id);
        return 0;
    }

    clusterManagerLogInfo(">>> Sending CLUSTER RESET SOFT to the deleted node.\n");
    if (!replyOk(node, clusterManagerNodeCommand(node, "CLUSTER RESET %s", "SOFT"))) {
        // Still knowing the others, it would come back through their gossip.
        clusterManagerLogErr("[ERR] Node %s:%d is forgotten by every other node but was not "
                             "reset. Run vorn-cli --cluster del-node %s:%d %s (its own address) "
                             "to finish.\n",
                             node->ip, node->port, node->ip, node->port, node_id);
        return 0;
    }
    return 1;
}

int clusterManagerCommandCall(int argc, char **argv) {
    if (!clusterManagerLoadInfoFromArgs(1, argv)) return 0;

    int words = argc - 1;
    char **command = argv + 1;
    clusterManagerLogInfo(">>> Calling");
    for (int i = 0; i < words; i++)
        printf(" %s", command[i]);
    printf("\n");

    int flags = cluster_manager_command.flags;
    bool only_masters = (flags & CLUSTER_MANAGER_CMD_FLAG_MASTERS_ONLY) != 0;
    bool only_replicas = (flags & CLUSTER_MANAGER_CMD_FLAG_SLAVES_ONLY) != 0;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        bool replica = n->replicate != nullptr;
        if (only_masters && (replica || only_replicas)) return;
        if (!only_masters && only_replicas && !replica) return;
        if (n->context == nullptr && !clusterManagerNodeConnect(n)) return;
        vornReply *reply = clusterManagerCommandArgv(n->context, words,
                                                     const_cast<const char **>(command), nullptr);
        if (reply == nullptr) {
            printf("%s:%d: Failed!\n", n->ip, n->port);
            return;
        }
        hisds formatted = cliFormatReplyRaw(reply);
        printf("%s:%d: %s\n", n->ip, n->port, formatted);
        hi_sdsfree(formatted);
        freeReplyObject(reply);
    });
    return 1;
}

int clusterManagerCommandSetTimeout(int argc, char **argv) {
    (void)argc;
    long parsed = strtol(argv[1], nullptr, 10);
    // A value beyond an int is as large a timeout as the nodes can be told.
    int timeout = parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : int(parsed);
    if (timeout < kMinNodeTimeout) {
        fprintf(stderr, "Setting a node timeout of less than %d milliseconds is a bad idea.\n",
                kMinNodeTimeout);
        return 0;
    }
    if (!clusterManagerLoadInfoFromArgs(1, argv)) return 0;

    int ok_count = 0, err_count = 0;
    clusterManagerLogInfo(">>> Reconfiguring node timeout in every cluster node...\n");
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        hisds err = nullptr;
        ReplyPtr reply =
            clusterManagerNodeCommand(n, "CONFIG %s %s %d", "SET", "cluster-node-timeout", timeout);
        bool ok = clusterManagerCheckVornReply(n, reply.get(), &err);
        if (ok) {
            reply = clusterManagerNodeCommand(n, "CONFIG %s", "REWRITE");
            ok = clusterManagerCheckVornReply(n, reply.get(), &err);
        }
        if (ok) {
            clusterManagerLogWarn("*** New timeout set for %s:%d\n", n->ip, n->port);
            ok_count++;
        } else {
            clusterManagerLogErr("ERR setting node-timeot for %s:%d: %s\n", n->ip, n->port,
                                 err != nullptr ? err : "");
            err_count++;
        }
        hi_sdsfree(err);
    });
    clusterManagerLogInfo(">>> New node timeout set. %d OK, %d ERR.\n", ok_count, err_count);
    return 1;
}

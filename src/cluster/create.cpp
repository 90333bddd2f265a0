/*
 * Builds a new cluster from empty nodes given as address arguments. Each address is connected,
 * checked to be empty and distinct by node ID, and appended to cluster_manager.nodes, whose order
 * then drives every later step. The run plans the roles, resolves a numeric meeting address
 * (meet_host), shows the plan and asks for confirmation. It then sends slots and masters to the
 * dirty nodes, gives each node its own config epoch and has every node meet the first one. It
 * waits until all views agree while reporting links that stay down, retries the replicas, and
 * finally reloads the topology from the first node and checks it.
 */
#include "cluster/create.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/config.h"
#include "cluster/check.h"
#include "cluster/create_plan.h"
#include "cluster/log.h"
#include "cluster/options.h"
#include "cluster/probes.h"
#include "cluster/render.h"
#include "cluster/slot_ops.h"
#include "cluster/topology.h"
#include "support/zmalloc.h"

namespace {

// Nodes wait this many seconds (plus a little per node) before the links
// are inspected for a join that does not happen.
constexpr int kJoinCheckAfter = 20;

// Free method of the lists clusterManagerParseDisconnectedLinks returns: both strings and the
// struct itself.
void freeLink(void *p) {
    auto *link = static_cast<clusterManagerLink *>(p);
    hi_sdsfree(link->node_name);
    hi_sdsfree(link->node_addr);
    zfree(link);
}

// Free method of the observer lists that clusterManagerGetLinkStatus stores in its dict.
void freeSds(void *p) {
    hi_sdsfree(static_cast<hisds>(p));
}

// The node with the same ID as n among the nodes already accepted.
clusterManagerNode *sameNodeAs(const clusterManagerNode *n) {
    // Nodes without a name are never matched. The candidate is not yet in the list, so it cannot
    // match itself.
    clusterManagerNode *found = nullptr;
    clusterManagerForEachNode([&](clusterManagerNode *other) {
        if (found == nullptr && other->name != nullptr && n->name != nullptr &&
            hi_sdscmp(other->name, n->name) == 0)
            found = other;
    });
    return found;
}

// Connects and vets one address argument; appends the node to
// cluster_manager.nodes. Returns 1, or 0 after printing why.
int addCreateNode(char *arg) {
    char *at = strrchr(arg, '@');
    if (at != nullptr) *at = '\0';
    // The error message prints the text as it stood before parsing.
    hisds shown = hi_sdsnew(arg);
    char *ip = nullptr;
    int port = 0;
    if (!parseClusterNodeAddress(arg, &ip, &port, nullptr)) {
        fprintf(stderr, "Invalid address format: %s\n", shown);
        hi_sdsfree(shown);
        return 0;
    }
    hi_sdsfree(shown);
    // Each failure path below frees the node. Only a node that passes every test ends up in the
    // list.
    clusterManagerNode *node = clusterManagerNewNode(ip, port);
    if (!clusterManagerNodeConnect(node)) {
        freeClusterManagerNode(node);
        return 0;
    }
    if (!clusterManagerLoadClusterNode(node, 0)) {
        freeClusterManagerNode(node);
        return 0;
    }
    // Without its own line the node has no ID for replicas to follow.
    if (node->name == nullptr) {
        clusterManagerPrintReplyError(node, "CLUSTER NODES lists no line for the node itself");
        freeClusterManagerNode(node);
        return 0;
    }
    hisds err = nullptr;
    if (!clusterManagerNodeIsEmpty(node, &err)) {
        clusterManagerPrintNotEmptyNodeError(node, err);
        hi_sdsfree(err);
        freeClusterManagerNode(node);
        return 0;
    }
    // The same instance given twice (perhaps under two addresses) would be
    // planned as two nodes and end up replicating itself.
    if (clusterManagerNode *twin = sameNodeAs(node)) {
        hisds why = hi_sdscatprintf(hi_sdsempty(), "is not empty: it is the same node as %s:%d.",
                                    twin->ip, twin->port);
        clusterManagerPrintNotEmptyNodeError(node, why);
        hi_sdsfree(why);
        freeClusterManagerNode(node);
        return 0;
    }
    // Argument order is kept, so the first argument becomes the node every other node meets and
    // the node the final check loads from.
    listAddNodeTail(cluster_manager.nodes, node);
    return 1;
}

// Flushes every dirty node in list order. In the first round a master that
// cannot take its slots ends the command; replicas may not know their
// master yet and are retried after the join.
int flushAll(bool first_round) {
    // ok turns false at the first master failure, and the later nodes are not tried. configured
    // counts the nodes, replicas included, that did take their configuration.
    int ok = 1, configured = 0;
    clusterManagerForEachNode([&](clusterManagerNode *node) {
        if (!ok || !node->dirty) return;
        hisds err = nullptr;
        // A replica failing in the first round is neither reported nor fatal. It stays dirty, and
        // flushAll(false) sends it again after the join.
        bool is_master = node->replicate == nullptr;
        int flushed = clusterManagerFlushNodeConfig(node, &err);
        if (!flushed && is_master && first_round) {
            if (err != nullptr)
                clusterManagerPrintReplyError(node, err);
            else
                clusterManagerPrintNoReply(node);
            ok = 0;
        }
        configured += flushed != 0;
        hi_sdsfree(err);
    });
    // Example: with three masters where the second fails, the first counts, the third is never
    // tried, and the message reports 1 node.
    if (!ok)
        clusterManagerLogErr("[ERR] Create stopped before the nodes met; %d node(s) took their "
                             "slots or master: reset every node (CLUSTER RESET HARD) and run "
                             "create again.\n",
                             configured);
    return ok;
}

// The address every node is told to meet: the nodes accept only a numeric
// address, so a host name is replaced by the address the connection to the
// first node actually reached. Set before any node is changed.
std::string meet_host;

// Resolves the meeting point's host. A numeric host is used as typed.
// Returns 1, or 0 after printing why.
int resolveMeetHost(clusterManagerNode *first) {
    // Sized for an IPv6 address, the larger of the two forms inet_pton may write.
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, first->ip, buf) == 1 || inet_pton(AF_INET6, first->ip, buf) == 1) {
        meet_host = first->ip;
        return 1;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    char text[INET6_ADDRSTRLEN] = "";
    const void *addr = nullptr;
    // The peer address of the already open socket is the address the host name actually reached.
    if (getpeername(first->context->fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
        if (sa.ss_family == AF_INET)
            addr = &reinterpret_cast<sockaddr_in *>(&sa)->sin_addr;
        else if (sa.ss_family == AF_INET6)
            addr = &reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_addr;
    }
    // This runs before flushAll, so failing here leaves every node untouched.
    if (addr == nullptr || inet_ntop(sa.ss_family, addr, text, sizeof(text)) == nullptr) {
        clusterManagerLogErr("[ERR] Cannot resolve %s to an address the nodes can meet: no node "
                             "was changed.\n",
                             first->ip);
        return 0;
    }
    meet_host = text;
    return 1;
}

// What a create stopped after the nodes were configured leaves, and how to
// finish it.
void reportHalfJoined(void) {
    // Names the first node as the address to run fix against.
    auto *first = static_cast<clusterManagerNode *>(listFirst(cluster_manager.nodes)->value);
    clusterManagerLogErr("[ERR] The nodes are configured but have not all met. Bring the node "
                         "back, then run vorn-cli --cluster fix %s:%d to finish (or start again "
                         "with empty nodes).\n",
                         first->ip, first->port);
}

// Tells each node except the first to meet the first one, using meet_host and the first node's
// port. It stops at the first failed node, but nodes already told have started joining, so the
// half-joined report follows.
int meetAll(void) {
    clusterManagerNode *first = nullptr;
    int ok = 1;
    clusterManagerForEachNode([&](clusterManagerNode *node) {
        if (!ok) return;
        if (first == nullptr) {
            first = node;
            return;
        }
        auto *reply = static_cast<vornReply *>(
            vornCommand(node->context, "cluster meet %s %d", meet_host.c_str(), first->port));
        // A null reply means the command could not be sent or answered.
        if (reply == nullptr) {
            fprintf(stderr, "Failed to send CLUSTER MEET command.\n");
            clusterManagerPrintNoReply(node);
            ok = 0;
            return;
        }
        if (reply->type == VORN_REPLY_ERROR) {
            clusterManagerPrintReplyError(node, reply->str);
            ok = 0;
        }
        freeReplyObject(reply);
    });
    if (!ok) reportHalfJoined();
    return ok;
}

// Prints, for each address seen as down, the nodes that see it that way.
void reportLinks(dict *status) {
    printf("\n");
    clusterManagerLogErr("Warning: %d node(s) may be unreachable\n",
                         static_cast<int>(dictSize(status)));
    dictIterator *it = dictGetIterator(status);
    dictEntry *de;
    while ((de = dictNext(it)) != nullptr) {
        hisds addr = static_cast<hisds>(dictGetKey(de));
        list *observers = static_cast<list *>(dictGetVal(de));
        hisds copy = hi_sdsdup(addr);
        char *ip = nullptr;
        int port = 0, bus_port = 0;
        // The dict key is parsed through a copy. When it carries a nonzero bus port the message
        // names that port, otherwise the whole address.
        if (parseClusterNodeAddress(copy, &ip, &port, &bus_port) && bus_port != 0)
            clusterManagerLogErr(" - The port %d of node %s may be unreachable from:\n", bus_port,
                                 ip);
        else
            clusterManagerLogErr(" - Node %s may be unreachable from:\n", addr);
        hi_sdsfree(copy);
        clusterManagerForEach<char>(observers, [](hisds o) { clusterManagerLogErr("   %s\n", o); });
    }
    dictReleaseIterator(it);
    clusterManagerLogErr("Cluster bus ports must be reachable by every node.\n"
                         "Remember that cluster bus ports are different from standard instance "
                         "ports.\n");
}

} // namespace

// A node that is not dirty returns 0 without sending anything, and *err stays as the caller had
// it.
int clusterManagerFlushNodeConfig(clusterManagerNode *node, hisds *err) {
    if (!node->dirty) return 0;
    if (err != nullptr) *err = nullptr;
    if (node->replicate != nullptr) {
        auto *reply = static_cast<vornReply *>(
            vornCommand(node->context, "CLUSTER REPLICATE %s", node->replicate));
        int ok = clusterManagerCheckVornReply(node, reply, err);
        if (reply != nullptr) freeReplyObject(reply);
        // Before the cluster has joined the replica may not know its master:
        // it stays dirty for another try.
        if (!ok) return 0;
        node->dirty = 0;
        return 1;
    }
    // A master is marked clean even when ADDSLOTS fails, so it is not sent again in the second
    // round.
    int added = clusterManagerAddSlots(node, err);
    node->dirty = 0;
    return added;
}

list *clusterManagerParseDisconnectedLinks(std::string_view text) {
    list *links = listCreate();
    listSetFreeMethod(links, freeLink);
    // The callback returns true on every line, skipped ones included.
    clusterManagerForEachNodeLine(text, [&](std::string_view line) {
        clusterManagerNodeLine l = clusterManagerSplitNodeLine(line);
        // The link state may end the line without a space after it.
        std::string_view link_state;
        // A full line has its own link-state field. A line that ends at the link state has it in
        // the tail. Any other field count leaves link_state empty, and the test below skips the
        // line.
        if (l.count == CLUSTER_NODE_FIELD_COUNT)
            link_state = l.field[CLUSTER_NODE_FIELD_LINK_STATE];
        else if (l.count == CLUSTER_NODE_FIELD_LINK_STATE)
            link_state = l.tail;
        std::string_view id = l.field[CLUSTER_NODE_FIELD_ID];
        std::string_view addr = l.field[CLUSTER_NODE_FIELD_ADDR];
        std::string_view flags = l.field[CLUSTER_NODE_FIELD_FLAGS];
        if (id.empty() || addr.empty() || flags.empty() || link_state.empty()) return true;
        if (flags.find("myself") != std::string_view::npos) return true;
        bool handshaking = flags.find("handshake") != std::string_view::npos;
        // A handshake in progress counts as down, as does "disconnected" in either the flags or
        // the link state.
        bool down = flags.find("disconnected") != std::string_view::npos || handshaking ||
                    link_state.find("disconnected") != std::string_view::npos;
        if (!down) return true;
        // zcalloc zeroes the struct, so fields not set below start at zero.
        auto *link = static_cast<clusterManagerLink *>(zcalloc(sizeof(clusterManagerLink)));
        link->node_name = hi_sdsnewlen(id.data(), id.size());
        link->node_addr = hi_sdsnewlen(addr.data(), addr.size());
        link->connected = 0;
        link->handshaking = handshaking;
        listAddNodeTail(links, link);
        return true;
    });
    return links;
}

list *clusterManagerGetDisconnectedLinks(clusterManagerNode *node) {
    auto *reply = static_cast<vornReply *>(vornCommand(node->context, "CLUSTER NODES"));
    if (reply == nullptr) return nullptr;
    list *links = nullptr;
    // An error reply or a reply without text also yields null, not only a node that does not
    // answer.
    if (reply->type != VORN_REPLY_ERROR && reply->str != nullptr)
        links = clusterManagerParseDisconnectedLinks(std::string_view(reply->str, reply->len));
    freeReplyObject(reply);
    return links;
}

// Example: when nodes A and B both see C as down, C's address maps to a list with A's and B's
// "host:port". A node whose links cannot be read adds nothing.
dict *clusterManagerGetLinkStatus(void) {
    if (cluster_manager.nodes == nullptr) return nullptr;
    dict *status = dictCreate(&clusterManagerLinkDictType, nullptr);
    clusterManagerForEachNode([&](clusterManagerNode *node) {
        list *links = clusterManagerGetDisconnectedLinks(node);
        if (links == nullptr) return;
        clusterManagerForEach<clusterManagerLink>(links, [&](clusterManagerLink *link) {
            dictEntry *de = dictFind(status, link->node_addr);
            list *observers;
            if (de != nullptr) {
                observers = static_cast<list *>(dictGetVal(de));
            } else {
                observers = listCreate();
                listSetFreeMethod(observers, freeSds);
                // The key is a copy of the address, so it stays valid after the link list is
                // released below.
                dictAdd(status, hi_sdsdup(link->node_addr), observers);
            }
            listAddNodeTail(observers, hi_sdscatprintf(hi_sdsempty(), "%s:%u", node->ip,
                                                       static_cast<unsigned>(node->port)));
        });
        listRelease(links);
    });
    return status;
}

// The first loaded node that no longer answers a PING, if any.
static clusterManagerNode *silentNode() {
    clusterManagerNode *found = nullptr;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        // Nodes without a connection are passed over.
        if (n->context == nullptr) return true;
        // PING is sent only over a connection without an error yet. A connection that already
        // holds an error is reported at once.
        if (n->context->err == 0) {
            void *reply = vornCommand(n->context, "PING");
            if (reply != nullptr) freeReplyObject(reply);
        }
        if (n->context->err == 0) return true;
        found = n;
        return false;
    });
    return found;
}

int clusterManagerWaitForClusterJoin(void) {
    printf("Waiting for the cluster to join\n");
    int counter = 0;
    // Example: 6 nodes give 20 + 0.9, truncated to 20; 40 nodes give 26. Because counter must
    // exceed it, links are reported every check_after + 1 seconds, and counter then restarts.
    int check_after = kJoinCheckAfter + static_cast<int>(listLength(cluster_manager.nodes) * 0.15f);
    // The consistency test runs without logging, so the wait prints only dots and the reports
    // below.
    while (!clusterManagerIsConfigConsistent(0)) {
        if (clusterManagerNode *n = silentNode()) {
            printf("\n");
            clusterManagerLogErr("[ERR] Node %s:%d stopped answering while the cluster was "
                                 "joining: %s\n",
                                 n->ip, n->port, n->context->errstr);
            reportHalfJoined();
            return 0;
        }
        printf(".");
        fflush(stdout);
        sleep(1);
        if (++counter > check_after) {
            dict *status = clusterManagerGetLinkStatus();
            if (status != nullptr && dictSize(status) > 0) reportLinks(status);
            if (status != nullptr) dictRelease(status);
            counter = 0;
        }
    }
    printf("\n");
    return 1;
}

int clusterManagerCommandCreate(int argc, char **argv) {
    // When an argument fails, the nodes accepted before it stay in this list for the caller's
    // cleanup.
    cluster_manager.nodes = listCreate();
    for (int i = 0; i < argc; i++)
        if (!addCreateNode(argv[i])) return 0;

    // Roles come from the replicas option.
    if (!clusterManagerPlanCluster(cluster_manager_command.replicas)) return 0;
    if (!resolveMeetHost(
            static_cast<clusterManagerNode *>(listFirst(cluster_manager.nodes)->value)))
        return 0;
    clusterManagerShowNodes();
    // Declining counts as success: nothing has been changed yet.
    if (!confirmWithYes("Can I set the above configuration?", 0)) return 1;

    if (!flushAll(true)) return 0;
    clusterManagerLogInfo(">>> Nodes configuration updated\n");
    clusterManagerLogInfo(">>> Assign a different config epoch to each node\n");
    // Epochs run 1, 2, 3… in list order. Replies are not examined.
    int epoch = 1;
    clusterManagerForEachNode([&](clusterManagerNode *node) {
        void *reply = vornCommand(node->context, "cluster set-config-epoch %d", epoch++);
        if (reply != nullptr) freeReplyObject(reply);
    });
    clusterManagerLogInfo(">>> Sending CLUSTER MEET messages to join the cluster\n");
    if (!meetAll()) return 0;
    // Give the first handshakes a moment before asking for agreement.
    sleep(1);
    if (!clusterManagerWaitForClusterJoin()) return 0;
    // Replicas whose CLUSTER REPLICATE failed before the nodes met are sent again now. This
    // round's result is not checked.
    flushAll(false);

    clusterManagerNode *first =
        static_cast<clusterManagerNode *>(listFirst(cluster_manager.nodes)->value);
    // Only the first node is kept; the full topology is reloaded from it. The check prints its
    // findings, but the command returns 1 whatever it finds.
    clusterManagerReleaseNodesExcept(first);
    if (!clusterManagerLoadInfoFromNode(first)) return 0;
    clusterManagerCheckCluster(0);
    return 1;
}

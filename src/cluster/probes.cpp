/*
 * Asks one node, through INFO and CLUSTER INFO, whether it runs as a cluster node and whether it
 * is empty, and prints the matching error lines. clusterManagerGetNodeVornInfo is the shared INFO
 * step: an error reply comes back as text in *err and a null return, so callers free only the
 * replies they receive. Emptiness needs both replies: INFO with no "db0:" text, then CLUSTER INFO
 * with cluster_known_nodes equal to 1. The print helpers report the text the probes handed back,
 * or else a link failure or a fixed reason.
 */
#include "cluster/probes.h"

#include <cstring>

#include "cli/connection.h"
#include "cluster/log.h"
#include "modes/info_field.h"

vornReply *clusterManagerGetNodeVornInfo(vornContext *ctx, hisds *err) {
    auto *info = static_cast<vornReply *>(vornCommand(ctx, "INFO"));
    if (info == nullptr) return nullptr;
    if (info->type == VORN_REPLY_ERROR) {
        if (err != nullptr) *err = hi_sdsnewlen(info->str, info->len);
        freeReplyObject(info);
        return nullptr;
    }
    return info;
}

int clusterManagerNodeIsCluster(clusterManagerNode *node, hisds *err) {
    vornReply *info = clusterManagerGetNodeVornInfo(node->context, err);
    if (info == nullptr) return 0;
    // A reply without text is read as 0, so the node counts as not enabled without parsing
    // anything.
    int64_t enabled = info->str != nullptr ? getLongInfoField(info->str, "cluster_enabled") : 0;
    freeReplyObject(info);
    // INT64_MIN (the field is absent) counts as not enabled.
    return enabled != 0 && enabled != INT64_MIN;
}

int clusterManagerNodeIsEmpty(clusterManagerNode *node, hisds *err) {
    vornReply *info = clusterManagerGetNodeVornInfo(node->context, err);
    if (info == nullptr) return 0;
    // A reply without text is treated as holding keys, so such a node is never called empty.
    bool keys = info->str == nullptr || strstr(info->str, "db0:") != nullptr;
    freeReplyObject(info);
    if (keys) return 0;
    auto *ci = static_cast<vornReply *>(vornCommand(node->context, "CLUSTER INFO"));
    if (ci == nullptr) return 0;
    int empty = 0;
    if (ci->type == VORN_REPLY_ERROR) {
        if (err != nullptr) *err = hi_sdsnewlen(ci->str, ci->len);
    } else if (ci->str != nullptr) {
        // A count of 1 means the node knows only itself; an absent field is not 1, so empty stays
        // 0.
        empty = getLongInfoField(ci->str, "cluster_known_nodes") == 1;
    }
    freeReplyObject(ci);
    return empty;
}

int clusterManagerPrintLinkError(const clusterManagerNode *node) {
    const vornContext *c = node->context;
    // With no context or no recorded error nothing is printed, and callers go on to their own
    // message.
    if (c == nullptr || c->err == 0) return 0;
    if (cliTimedOut(c))
        clusterManagerLogErr("[ERR] Node %s:%d timed out (%s)\n", node->ip, node->port, c->errstr);
    else
        clusterManagerLogErr("[ERR] Node %s:%d: %s\n", node->ip, node->port, c->errstr);
    return 1;
}

void clusterManagerPrintNotClusterNodeError(const clusterManagerNode *node, const char *err) {
    // A node that did not answer is not known to be anything.
    if (err == nullptr && clusterManagerPrintLinkError(node)) return;
    // Text from a probe always wins over the fixed reason.
    const char *msg = err != nullptr ? err : "is not configured as a cluster node.";
    clusterManagerLogErr("[ERR] Node %s:%d %s\n", node->ip, node->port, msg);
}

void clusterManagerPrintNotEmptyNodeError(const clusterManagerNode *node, const char *err) {
    const char *msg = err != nullptr
                          ? err
                          : "is not empty. Either the node already knows other nodes (check with "
                            "CLUSTER NODES) or contains some key in database 0.";
    clusterManagerLogErr("[ERR] Node %s:%d %s\n", node->ip, node->port, msg);
}

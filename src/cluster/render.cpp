/*
 * Renders cluster nodes as listing text: slot sets as bracketed ranges, flag words without
 * "myself", and a node block of one or more lines with replica details. slotsString turns any
 * per-slot table into ranges, so the same code serves a node's slot table and a list of slot
 * numbers given as text. clusterManagerNodeInfo builds on both and indents each line it writes by
 * indent spaces. clusterManagerShowNodes prints that block for each known node. Every function
 * returning hisds gives a new string that the caller frees.
 */
#include "cluster/render.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// slots: anything that answers slots[i] for every slot number.
template <typename Slots> hisds slotsString(const Slots &slots) {
    hisds s = hi_sdsempty();
    int first = -1;
    // The loop runs one step past the last slot, where owned is false, so a range that reaches the
    // final slot is closed too. Slots 0, 1, 2 and 5 give "[0-2],[5]".
    for (int i = 0; i <= CLUSTER_MANAGER_SLOTS; i++) {
        bool owned = i < CLUSTER_MANAGER_SLOTS && slots[i];
        if (owned && first < 0) {
            first = i;
        } else if (!owned && first >= 0) {
            // Commas go only between ranges, never before the first.
            if (hi_sdslen(s) > 0) s = hi_sdscatlen(s, ",", 1);
            int last = i - 1;
            if (last == first)
                s = hi_sdscatfmt(s, "[%u]", static_cast<unsigned>(first));
            else
                s = hi_sdscatfmt(s, "[%u-%u]", static_cast<unsigned>(first),
                                 static_cast<unsigned>(last));
            first = -1;
        }
    }
    return s;
}

} // namespace

hisds clusterManagerNodeSlotsString(const clusterManagerNode *node) {
    return slotsString(node->slots);
}

hisds clusterManagerNodeFlagString(const clusterManagerNode *node) {
    hisds s = hi_sdsempty();
    bool first = true;
    clusterManagerForEach<char>(node->flags_str, [&](hisds w) {
        // "myself" is dropped and the other words keep their order, so "myself,master" gives
        // "master".
        if (strcmp(w, "myself") == 0) return;
        if (!first) s = hi_sdscatlen(s, ",", 1);
        s = hi_sdscatsds(s, w);
        first = false;
    });
    return s;
}

hisds clusterManagerNodeInfo(const clusterManagerNode *node, int indent) {
    hisds info = hi_sdsempty();
    hisds spaces = hi_sdsempty();
    for (int i = 0; i < indent; i++)
        spaces = hi_sdscatlen(spaces, " ", 1);
    // Only the first line is indented here; each later line carries the spaces after its own "\n".
    if (indent) info = hi_sdscatsds(info, spaces);
    const char *id = node->name != nullptr ? node->name : "";
    bool is_slave = (node->flags & CLUSTER_MANAGER_FLAG_SLAVE) != 0;
    // A dirty node with a master gets only a short "S:" line and no slot line; every other node
    // gets M or S from the slave flag, followed by its slots, their count and its flags.
    if (node->dirty && node->replicate != nullptr) {
        info =
            hi_sdscatprintf(info, "S: %s %s:%u", id, node->ip, static_cast<unsigned>(node->port));
    } else {
        hisds slots = clusterManagerNodeSlotsString(node);
        hisds flags = clusterManagerNodeFlagString(node);
        info =
            hi_sdscatprintf(info, "%s: %s %s:%u\n%s   slots:%s (%u slots) %s", is_slave ? "S" : "M",
                            id, node->ip, static_cast<unsigned>(node->port), spaces, slots,
                            static_cast<unsigned>(node->slots_count), flags);
        hi_sdsfree(slots);
        hi_sdsfree(flags);
    }
    // A node's master is shown in preference to its replica count; with neither, nothing is added.
    if (node->replicate != nullptr)
        info = hi_sdscatprintf(info, "\n%s   replicates %s", spaces, node->replicate);
    else if (node->replicas_count)
        info =
            hi_sdscatprintf(info, "\n%s   %d additional replica(s)", spaces, node->replicas_count);
    hi_sdsfree(spaces);
    return info;
}

void clusterManagerShowNodes(void) {
    clusterManagerForEachNode([](clusterManagerNode *n) {
        hisds info = clusterManagerNodeInfo(n, 0);
        printf("%s\n", info);
        hi_sdsfree(info);
    });
}

void clusterManagerPrintSlotsList(list *slots) {
    // One byte per slot, so slotsString indexes it just as it does a node's slot table.
    std::vector<uint8_t> table(CLUSTER_MANAGER_SLOTS, 0);
    clusterManagerForEach<char>(slots, [&table](const char *text) {
        int slot = atoi(text);
        // Numbers outside the slot range are dropped, and repeated numbers mark the same entry
        // once.
        if (slot >= 0 && slot < CLUSTER_MANAGER_SLOTS) table[slot] = 1;
    });
    hisds s = slotsString(table);
    printf("%s\n", s);
    hi_sdsfree(s);
}

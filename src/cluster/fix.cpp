/*
 * Repairs the problems the cluster check reports: open slots, uncovered slots, slots claimed by
 * several masters, and keys held by a master that does not serve their slot. Each repair first
 * settles which master should own a slot and keeps the local slot table of every node it
 * reconfigures in step with the slot commands it sends. Keys then move with repair moves; unless
 * the source is the master that served the slot, these keep the target's copies. The open-slot
 * repair gathers its node lists in one OpenSlotState, may elect an owner and demote the others,
 * and then picks a case from the counts of migrating and importing masters. The open-slot and
 * coverage repairs may exit the process before changing anything when masters are unreachable, and
 * every repair stops at its first failing step.
 */
#include "cluster/fix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/config.h"
#include "cluster/check.h"
#include "cluster/log.h"
#include "cluster/migrate.h"
#include "cluster/options.h"
#include "cluster/render.h"
#include "cluster/reply_ptr.h"
#include "cluster/slot_ops.h"
#include "cluster/topology.h"

namespace {

// Repairs that reassign slots must not run while some master did not
// answer: its slots would look unowned and be given away.
void refuseWithUnreachableMasters(const char *what) {
    // A lost master whose replica is up still has its keys there: giving
    // its slots to anybody else would drop them, whatever the options say.
    for (const clusterManagerUnloadedNode &lost : clusterManagerUnloadedNodes()) {
        // Replicas and masters with an empty ID are skipped: only a lost master's ID can be
        // matched against a live node's replicate field.
        if (lost.slave || lost.id.empty()) continue;
        clusterManagerNode *replica = nullptr;
        // The callback returns false once a replica of the lost master is found, so the first
        // match is the one reported.
        clusterManagerForEachNode([&](clusterManagerNode *n) {
            if (n->replicate != nullptr && lost.id == n->replicate) replica = n;
            return replica == nullptr;
        });
        if (replica == nullptr) continue;
        clusterManagerLogErr("[ERR] Master %s (%s:%d) is not reachable, but its replica %s:%d "
                             "is up and holds its keys: its slots are not given to another "
                             "node.\n",
                             lost.id.c_str(), lost.ip.c_str(), lost.port, replica->ip,
                             replica->port);
        clusterManagerLogErr(
            "*** Let the replica take over (CLUSTER FAILOVER FORCE on %s:%d, or wait "
            "for the automatic failover), then run %s\n",
            replica->ip, replica->port, clusterManagerFixCommand().c_str());
        // Exits even when --cluster-fix-with-unreachable-masters is given, because that option is
        // checked only after this loop.
        exit(1);
    }
    // With the option given, unreachable masters are accepted; without it, any count above zero
    // ends the process after the warning.
    if (cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_FIX_WITH_UNREACHABLE_MASTERS)
        return;
    if (cluster_manager.unreachable_masters <= 0) return;
    clusterManagerLogWarn(
        "*** Fixing %s with %d unreachable masters is dangerous: vorn-cli will assume that "
        "slots about masters that are not reachable are not covered, and will try to "
        "reassign them to the reachable nodes. This can cause data loss and is rarely what "
        "you want to do. If you really want to proceed use the "
        "--cluster-fix-with-unreachable-masters option.\n",
        what, cluster_manager.unreachable_masters);
    exit(1);
}

// Whether one of the pairs (slot text, node ID) is for slot; the paired ID
// through *id.
bool pairsHaveSlot(hisds *pairs, int count, int slot, const char **id) {
    // The array alternates slot text and node ID, and i + 1 < count ignores a trailing slot with
    // no ID. With pairs {"12","a1","40","b2"} and slot 40, i reaches 2 and *id becomes "b2".
    for (int i = 0; i + 1 < count; i += 2) {
        if (atoi(pairs[i]) == slot) {
            if (id != nullptr) *id = pairs[i + 1];
            return true;
        }
    }
    return false;
}

// Builds a comma-separated address list: the first node adds host:port with no comma, and each
// later node adds ,host:port.
void appendAddress(hisds *text, const clusterManagerNode *n) {
    *text = hi_sdscatprintf(*text, "%s%s:%u", hi_sdslen(*text) == 0 ? "" : ",", n->ip,
                            static_cast<unsigned>(n->port));
}

// Move options for keys going from src: unless src served the slot, the
// copies already on the target win over differing ones from src.
int keepUnlessServing(const clusterManagerNode *src, const clusterManagerNode *serving) {
    // A null serving node, meaning there was no single claimant, makes every source keep the
    // target's copies.
    return src == serving ? 0 : CLUSTER_MANAGER_OPT_KEEP_TARGET;
}

// Every key a repair moves goes as a repair's move.
int repairMove(clusterManagerNode *src, clusterManagerNode *dst, int slot, int opts) {
    return clusterManagerMoveSlot(src, dst, slot, opts | CLUSTER_MANAGER_OPT_FIX, nullptr);
}

clusterManagerNode *firstOf(list *l) {
    // Expects a non-empty list, since nothing checks for a missing first element.
    return static_cast<clusterManagerNode *>(listFirst(l)->value);
}

// The three lists and two texts of one open-slot repair, released together.
struct OpenSlotState {
    // Each list and text is created with the state and freed by the destructor, so every return
    // path of clusterManagerFixOpenSlot releases them.
    list *owners = listCreate();
    list *migrating = listCreate();
    list *importing = listCreate();
    hisds migrating_str = hi_sdsempty();
    hisds importing_str = hi_sdsempty();
    // The one master that claimed the slot when the repair began: its
    // copies of keys are the ones clients were served.
    clusterManagerNode *serving = nullptr;
    ~OpenSlotState() {
        listRelease(owners);
        listRelease(migrating);
        listRelease(importing);
        hi_sdsfree(migrating_str);
        hi_sdsfree(importing_str);
    }
};

// Steps 2 to 5: who owns the slot and where it is open. False when a key
// count could not be read.
bool collectOpenSlotNodes(int slot, OpenSlotState &st, clusterManagerNode **owner) {
    // A failed key count clears ok, and the callback's false return ends the walk.
    bool ok = true;
    int claimants = 0;
    // First pass: masters that claim the slot, and masters that hold its keys without claiming it,
    // both become owners.
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (flaggedSlave(n)) return true;
        if (n->slots[slot]) {
            listAddNodeTail(st.owners, n);
            // Only the first claimant is remembered as serving; if a second one appears, serving
            // is reset after the walk.
            if (++claimants == 1) st.serving = n;
            return true;
        }
        int count = clusterManagerCountKeysInSlot(n, slot);
        // A negative count means the node could not be asked; the assignment yields false and
        // stops the walk.
        if (count < 0) return ok = false;
        if (count > 0) {
            clusterManagerLogWarn("*** Found keys about slot %d in non-owner node %s:%d!\n", slot,
                                  n->ip, n->port);
            // A node with keys but no claim still counts as an owner, so that with a real claimant
            // as well, owner stays null below and one is elected.
            listAddNodeTail(st.owners, n);
        }
        return true;
    });
    if (!ok) return false;
    // Example: two masters claim the slot, so claimants is 2 and no master's copies are preferred
    // as the served ones.
    if (claimants != 1) st.serving = nullptr;
    *owner = listLength(st.owners) == 1 ? firstOf(st.owners) : nullptr;
    // Second pass: each master lands in at most one of migrating or importing, and migrating is
    // checked first.
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (flaggedSlave(n)) return true;
        if (pairsHaveSlot(n->migrating, n->migrating_count, slot, nullptr)) {
            listAddNodeTail(st.migrating, n);
            appendAddress(&st.migrating_str, n);
        } else if (pairsHaveSlot(n->importing, n->importing_count, slot, nullptr)) {
            listAddNodeTail(st.importing, n);
            appendAddress(&st.importing_str, n);
        } else if (n != *owner) {
            int count = clusterManagerCountKeysInSlot(n, slot);
            if (count < 0) return ok = false;
            if (count > 0) {
                clusterManagerLogWarn("*** Found keys about slot %d in node %s:%d!\n", slot, n->ip,
                                      n->port);
                listAddNodeTail(st.importing, n);
                appendAddress(&st.importing_str, n);
            }
        }
        return true;
    });
    if (!ok) return false;
    if (hi_sdslen(st.migrating_str) > 0) printf("Set as migrating in: %s\n", st.migrating_str);
    if (hi_sdslen(st.importing_str) > 0) printf("Set as importing in: %s\n", st.importing_str);
    return true;
}

// Step 6: an owner chosen by key count and configured as the only one.
clusterManagerNode *electOwner(int slot, OpenSlotState &st) {
    clusterManagerLogInfo(
        ">>> No single clear owner for the slot, selecting an owner by # of keys...\n");
    // The candidate with the most keys is taken from all loaded nodes, not only from the owners
    // list.
    clusterManagerNode *owner =
        clusterManagerGetNodeWithMostKeysInSlot(cluster_manager.nodes, slot, nullptr);
    if (owner == nullptr) {
        clusterManagerLogErr("[ERR] Can't select a slot owner. Impossible to fix.\n");
        return nullptr;
    }
    clusterManagerLogWarn("*** Configuring %s:%d as the slot owner\n", owner->ip, owner->port);
    // Each failing command here returns null, and the repair then stops with the slot still open.
    if (!clusterManagerClearSlotStatus(owner, slot)) return nullptr;
    if (!clusterManagerSetSlotOwner(owner, slot, 0)) return nullptr;
    // Keeps the local slot table in line with the slot just assigned.
    owner->slots[slot] = 1;
    if (!clusterManagerBumpEpoch(owner)) return nullptr;
    // The elected owner leaves both lists, so the case chosen afterwards counts only the other
    // masters.
    clusterManagerRemoveNodeFromList(st.migrating, owner);
    clusterManagerRemoveNodeFromList(st.importing, owner);
    return owner;
}

// Step 7: every other owner gives the slot up and imports it from owner,
// so that its keys move there.
bool demoteOtherOwners(int slot, OpenSlotState &st, clusterManagerNode *owner) {
    bool ok = true;
    clusterManagerForEach<clusterManagerNode>(st.owners, [&](clusterManagerNode *n) {
        if (n == owner) return true;
        // Each other owner drops the slot, points it at owner and imports it from there; a failing
        // command stops the walk and the repair.
        if (!clusterManagerDelSlot(n, slot)) return ok = false;
        n->slots[slot] = 0;
        if (!clusterManagerSetSlot(n, owner, slot, "node", nullptr)) return ok = false;
        if (!clusterManagerSetSlot(n, owner, slot, "importing", nullptr)) return ok = false;
        // Removing before appending stops a node that was already importing from appearing twice.
        // The node also leaves migrating, so it counts only as importing.
        clusterManagerRemoveNodeFromList(st.importing, n);
        listAddNodeTail(st.importing, n);
        clusterManagerRemoveNodeFromList(st.migrating, n);
        return true;
    });
    return ok;
}

int caseMoveToOwner(int slot, OpenSlotState &st, clusterManagerNode *owner) {
    clusterManagerLogInfo(">>> Case 2: Moving all the %d slot keys to its owner %s:%d\n", slot,
                          owner->ip, owner->port);
    bool ok = true;
    // Each importing node sends its keys cold to the owner and then has the slot set stable; the
    // first failure stops the loop.
    clusterManagerForEach<clusterManagerNode>(st.importing, [&](clusterManagerNode *n) {
        if (n == owner) return true;
        // The serving master's keys overwrite the owner's copies, while any other source leaves
        // the owner's copies in place.
        if (!repairMove(n, owner, slot,
                        CLUSTER_MANAGER_OPT_COLD | CLUSTER_MANAGER_OPT_VERBOSE |
                            keepUnlessServing(n, st.serving)))
            return ok = false;
        clusterManagerLogInfo(">>> Setting %d as STABLE in %s:%d\n", slot, n->ip, n->port);
        return ok = clusterManagerClearSlotStatus(n, slot) != 0;
    });
    if (!ok) return 0;
    // The keys moved cold: tell every master who owns the slot now.
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        // The owner and replicas are skipped; every other master is told the owner with SETSLOT
        // NODE, stopping at the first failure.
        if (n == owner || flaggedSlave(n)) return true;
        return ok = clusterManagerSetSlot(n, owner, slot, "NODE", nullptr) != 0;
    });
    return ok ? 1 : 0;
}

void reportUnfixable(int slot, const OpenSlotState &st, const clusterManagerNode *owner) {
    clusterManagerLogErr("[ERR] Sorry, vorn-cli can't fix this slot yet (work in progress). "
                         "Slot is set as migrating in %s, as importing in %s, owner is %s:%d\n",
                         st.migrating_str, st.importing_str, owner->ip, owner->port);
    (void)slot;
}

// Case 3: one migrating node and several importing ones. -1 when unfixable.
int caseManyImporting(int slot, OpenSlotState &st) {
    // src is the single migrating node. Its migrating pairs name the slot, which is why it was
    // listed, so they also give the ID of its migration target.
    clusterManagerNode *src = firstOf(st.migrating);
    const char *dest_id = nullptr;
    pairsHaveSlot(src->migrating, src->migrating_count, slot, &dest_id);
    clusterManagerNode *dst = nullptr;
    bool fixable = true;
    clusterManagerForEach<clusterManagerNode>(st.importing, [&](clusterManagerNode *n) {
        // Any importing node that already holds keys in the slot makes this case unfixable.
        if (clusterManagerCountKeysInSlot(n, slot) > 0) return fixable = false;
        // dst is the importing node whose name equals the target named in src's migrating pairs.
        if (dest_id != nullptr && strcmp(n->name, dest_id) == 0) dst = n;
        return true;
    });
    if (!fixable) return -1;
    bool ok = true;
    if (dst != nullptr) {
        clusterManagerLogInfo(">>> Case 3: Moving slot %d from %s:%d to %s:%d and closing it on "
                              "all the other importing nodes.\n",
                              slot, src->ip, src->port, dst->ip, dst->port);
        // The keys go from src to dst, and dst keeps its own copies unless src was the serving
        // master.
        if (!repairMove(src, dst, slot,
                        CLUSTER_MANAGER_OPT_VERBOSE | keepUnlessServing(src, st.serving)))
            return 0;
    } else {
        clusterManagerLogInfo(
            ">>> Case 3: Closing slot %d on both migrating and importing nodes.\n", slot);
        // With no importing node matching the target, src only has its open state cleared.
        if (!clusterManagerClearSlotStatus(src, slot)) return 0;
    }
    clusterManagerForEach<clusterManagerNode>(st.importing, [&](clusterManagerNode *n) {
        // dst is skipped; every other importing node gets its slot status cleared, stopping at the
        // first failure.
        if (n == dst) return true;
        return ok = clusterManagerClearSlotStatus(n, slot) != 0;
    });
    return ok ? 1 : 0;
}

// Case 4: one migrating node and no importing one. -1 when unfixable.
int caseOnlyMigrating(int slot, OpenSlotState &st, clusterManagerNode *owner) {
    clusterManagerNode *n = firstOf(st.migrating);
    // A migrating node that is not the owner is closed only if it holds no keys; CLUSTER
    // GETKEYSINSLOT asks for up to 10 of them.
    if (n != owner) {
        clusterManagerReplyPtr r(static_cast<vornReply *>(
            vornCommand(n->context, "CLUSTER GETKEYSINSLOT %d %d", slot, 10)));
        if (!clusterManagerCheckVornReply(n, r.get(), nullptr)) return 0;
        // A reply that is not an empty array returns -1 (unfixable), while a failed command has
        // already returned 0 (slot still open).
        if (r->type != VORN_REPLY_ARRAY || r->elements > 0) return -1;
        // The migrating node becomes the node to close, so SETSLOT STABLE goes to it rather than
        // to the original owner.
        owner = n;
    }
    clusterManagerLogInfo(">>> Case 4: Closing slot %d on %s:%d\n", slot, owner->ip, owner->port);
    clusterManagerReplyPtr r(static_cast<vornReply *>(
        vornCommand(owner->context, "CLUSTER SETSLOT %d %s", slot, "STABLE")));
    return clusterManagerCheckVornReply(owner, r.get(), nullptr);
}

// Coverage repair, one group of uncovered slots.
enum class CoverGroup { NoKeys, OneNode, ManyNodes };

clusterManagerNode *randomMaster() {
    std::vector<clusterManagerNode *> masters;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (!flaggedSlave(n)) masters.push_back(n);
    });
    if (masters.empty()) return nullptr;
    // Reseeds from the clock on each call and picks index rand() % count. For example, rand() of
    // 17 with 5 masters picks masters[2].
    srand(static_cast<unsigned>(time(nullptr)));
    return masters[static_cast<size_t>(rand()) % masters.size()];
}

// Covers one slot of a group. False on failure.
bool coverSlot(hisds slot_text, CoverGroup group) {
    // slot_text is a key of clusterManagerUncoveredSlots, so the lookup finds the holders list
    // stored for it.
    int slot = atoi(slot_text);
    dictEntry *de = dictFind(clusterManagerUncoveredSlots, slot_text);
    list *holders = static_cast<list *>(dictGetVal(de));
    if (group != CoverGroup::ManyNodes) {
        // Slots with no keys go to a random master; slots held by one master go to that master.
        clusterManagerNode *n = group == CoverGroup::NoKeys ? randomMaster() : firstOf(holders);
        if (n == nullptr) {
            clusterManagerLogErr("[ERR] No master to cover slot %s with\n", slot_text);
            return false;
        }
        clusterManagerLogInfo(">>> Covering slot %s with %s:%d\n", slot_text, n->ip, n->port);
        if (!clusterManagerSetSlotOwner(n, slot, 0)) return false;
        n->slots[slot] = 1;
        return true;
    }
    // For slots held by several masters, the one with the most keys becomes the target, and the
    // others send their keys to it.
    clusterManagerNode *target = clusterManagerGetNodeWithMostKeysInSlot(holders, slot, nullptr);
    if (target == nullptr) return false;
    clusterManagerLogInfo(">>> Covering slot %s moving keys to %s:%d\n", slot_text, target->ip,
                          target->port);
    if (!clusterManagerSetSlotOwner(target, slot, 1)) return false;
    target->slots[slot] = 1;
    bool ok = true;
    clusterManagerForEach<clusterManagerNode>(holders, [&](clusterManagerNode *n) {
        if (n == target) return true;
        // Each other holder points the slot at the target, imports it, sends its keys cold while
        // keeping the target's copies, and clears its status; && stops at the first failing step.
        ok = clusterManagerSetSlot(n, target, slot, "NODE", nullptr) &&
             clusterManagerSetSlot(n, target, slot, "IMPORTING", nullptr) &&
             repairMove(n, target, slot,
                        CLUSTER_MANAGER_OPT_COLD | CLUSTER_MANAGER_OPT_VERBOSE |
                            CLUSTER_MANAGER_OPT_KEEP_TARGET) &&
             clusterManagerClearSlotStatus(n, slot);
        return ok;
    });
    return ok;
}

// Says that the coverage repair stopped, and what to do next. -1.
int coverageNotFixed(int covered) {
    clusterManagerLogErr("[ERR] Slots coverage is not fixed (%d slot(s) covered before the "
                         "failure); once the cause above is removed, run %s\n",
                         covered, clusterManagerFixCommand().c_str());
    return -1;
}

// The masters that hold keys of slot, for the uncovered-slot table; null
// after logging when a node could not say.
list *holdersOf(int slot) {
    list *holders = listCreate();
    bool ok = true;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        // Replicas are skipped both by flag and by a set replicate field, so only masters are
        // asked.
        if (flaggedSlave(n) || n->replicate != nullptr) return true;
        clusterManagerReplyPtr r(static_cast<vornReply *>(
            vornCommand(n->context, "CLUSTER GETKEYSINSLOT %d %d", slot, 1)));
        // Any failed reply fails the whole lookup, and the partly built list is released.
        if (!clusterManagerCheckVornReply(n, r.get(), nullptr)) return ok = false;
        if (r->type == VORN_REPLY_ARRAY && r->elements > 0) listAddNodeTail(holders, n);
        return true;
    });
    if (ok) return holders;
    listRelease(holders);
    return nullptr;
}

} // namespace

int clusterManagerCommandFix(int argc, char **argv) {
    // Runs the ordinary check with stray-key detection and repairs switched on.
    return clusterManagerLoadAndCheck(argc, argv,
                                      CLUSTER_MANAGER_CHECK_STRAY_KEYS | CLUSTER_MANAGER_CHECK_FIX);
}

// Examples: (0, 2) gives MoveToOwner, (0, 0) Unfixable, (2, anything) Unfixable, (1, 0)
// OnlyMigrating, (1, 1) MoveToImporting, and (1, 3) ManyImporting.
clusterManagerOpenSlotCase clusterManagerOpenSlotCaseOf(size_t migrating, size_t importing) {
    if (migrating == 0)
        return importing > 0 ? clusterManagerOpenSlotCase::MoveToOwner
                             : clusterManagerOpenSlotCase::Unfixable;
    if (migrating > 1) return clusterManagerOpenSlotCase::Unfixable;
    if (importing == 0) return clusterManagerOpenSlotCase::OnlyMigrating;
    return importing == 1 ? clusterManagerOpenSlotCase::MoveToImporting
                          : clusterManagerOpenSlotCase::ManyImporting;
}

int clusterManagerFixOpenSlot(int slot) {
    // May exit the process before any change when masters are unreachable.
    refuseWithUnreachableMasters("open slots");
    clusterManagerLogInfo(">>> Fixing open slot %d\n", slot);
    OpenSlotState st;
    clusterManagerNode *owner = nullptr;
    // Logs the rerun advice and returns 0 for every failure that leaves the slot open.
    auto stillOpen = [slot]() {
        clusterManagerLogErr("[ERR] Slot %d is still open; once the cause above is removed, "
                             "run %s\n",
                             slot, clusterManagerFixCommand().c_str());
        return 0;
    };
    if (!collectOpenSlotNodes(slot, st, &owner)) return stillOpen();
    // Past this line owner is never null, because either one owner was found or one was elected.
    if (owner == nullptr && (owner = electOwner(slot, st)) == nullptr) return stillOpen();
    // Extra owners are demoted only when there are several, which adds them to importing before
    // the case is chosen.
    if (listLength(st.owners) > 1 && !demoteOtherOwners(slot, st, owner)) return stillOpen();

    int result = -1;
    // The counts are taken after election and demotion, so the case reflects the adjusted lists.
    switch (clusterManagerOpenSlotCaseOf(listLength(st.migrating), listLength(st.importing))) {
    case clusterManagerOpenSlotCase::MoveToImporting: {
        clusterManagerNode *src = firstOf(st.migrating), *dst = firstOf(st.importing);
        clusterManagerLogInfo(">>> Case 1: Moving slot %d from %s:%d to %s:%d\n", slot, src->ip,
                              src->port, dst->ip, dst->port);
        // Case 1: the single migrating node sends the slot's keys to the single importing node,
        // with the update option.
        result = repairMove(src, dst, slot,
                            CLUSTER_MANAGER_OPT_UPDATE | CLUSTER_MANAGER_OPT_VERBOSE |
                                keepUnlessServing(src, st.serving));
        break;
    }
    case clusterManagerOpenSlotCase::MoveToOwner:
        result = caseMoveToOwner(slot, st, owner);
        break;
    case clusterManagerOpenSlotCase::ManyImporting:
        result = caseManyImporting(slot, st);
        break;
    case clusterManagerOpenSlotCase::OnlyMigrating:
        result = caseOnlyMigrating(slot, st, owner);
        break;
    case clusterManagerOpenSlotCase::Unfixable:
        break;
    }
    // -1 means no case applies. The unfixable message replaces the rerun advice, and 0 is still
    // returned.
    if (result < 0) {
        reportUnfixable(slot, st, owner);
        return 0;
    }
    // 0 from a case means a command failed partway; any other value is passed through.
    return result == 0 ? stillOpen() : result;
}

int clusterManagerFixSlotsCoverage(char *covered) {
    // The uncovered-slot table is global and created on first use; it maps slot numbers as text to
    // lists of holders.
    if (clusterManagerUncoveredSlots == nullptr)
        clusterManagerUncoveredSlots = dictCreate(&clusterManagerLinkDictType, nullptr);
    refuseWithUnreachableMasters("slots coverage");
    clusterManagerLogInfo(">>> Fixing slots coverage...\n");
    // One entry per uncovered slot. A failed lookup ends the repair with -1 before any slot is
    // covered.
    for (int slot = 0; slot < CLUSTER_MANAGER_SLOTS; slot++) {
        if (covered[slot]) continue;
        list *holders = holdersOf(slot);
        if (holders == nullptr) return coverageNotFixed(0);
        dictAdd(clusterManagerUncoveredSlots, hi_sdsfromlonglong(slot), holders);
    }

    // The dictionary's own order decides the order of each group.
    list *groups[3] = {listCreate(), listCreate(), listCreate()};
    dictIterator *it = dictGetIterator(clusterManagerUncoveredSlots);
    dictEntry *de;
    while ((de = dictNext(it)) != nullptr) {
        auto *holders = static_cast<list *>(dictGetVal(de));
        size_t len = listLength(holders);
        // Example: a slot with 3 holders goes to groups[2] (ManyNodes), and a slot with none goes
        // to groups[0] (NoKeys).
        listAddNodeTail(groups[len == 0 ? 0 : len == 1 ? 1 : 2], dictGetKey(de));
    }
    dictReleaseIterator(it);

    struct GroupText {
        CoverGroup group;
        const char *title;
        const char *question;
    };
    const GroupText texts[3] = {
        {CoverGroup::NoKeys, "The following uncovered slots have no keys across the cluster:\n",
         "Fix these slots by covering with a random node?"},
        {CoverGroup::OneNode, "The following uncovered slots have keys in just one node:\n",
         "Fix these slots by covering with those nodes?"},
        {CoverGroup::ManyNodes, "The following uncovered slots have keys in multiple nodes:\n",
         "Fix these slots by moving keys into a single node?"},
    };
    int fixed = 0, covered_now = 0;
    // Groups run in the order no keys, one holder, several holders. A failure sets fixed to -1,
    // which ends both the inner walk and this loop.
    for (int g = 0; g < 3 && fixed >= 0; g++) {
        if (listLength(groups[g]) == 0) continue;
        printf("%s", texts[g].title);
        clusterManagerPrintSlotsList(groups[g]);
        // Always asked: --cluster-yes does not give slots away.
        if (!confirmWithYes(texts[g].question, 1)) continue;
        // Covers each slot of the confirmed group; returning false stops the walk at the first
        // failure.
        clusterManagerForEach<char>(groups[g], [&](char *slot_text) {
            if (!coverSlot(slot_text, texts[g].group)) {
                fixed = -1;
                return false;
            }
            fixed++;
            // covered_now survives a failure, so the final message can say how many slots were
            // covered before it.
            covered_now++;
            return true;
        });
    }
    for (list *l : groups)
        listRelease(l);
    // Otherwise returns the number of slots covered, which is 0 when every group was empty or
    // declined.
    return fixed < 0 ? coverageNotFixed(covered_now) : fixed;
}

// Moves the keys of slot held by n, which does not serve it, into owner,
// which does. n imports the slot from owner meanwhile, so that its stale
// copies can be deleted: of two differing copies the owner's stays (the
// other is reported with both digests).
static bool gatherSlotKeys(clusterManagerNode *n, clusterManagerNode *owner, int slot) {
    return clusterManagerSetSlot(n, owner, slot, "node", nullptr) &&
           clusterManagerSetSlot(n, owner, slot, "importing", nullptr) &&
           repairMove(n, owner, slot,
                      CLUSTER_MANAGER_OPT_COLD | CLUSTER_MANAGER_OPT_VERBOSE |
                          CLUSTER_MANAGER_OPT_KEEP_TARGET) &&
           clusterManagerClearSlotStatus(n, slot);
}

int clusterManagerFixMultipleSlotOwners(int slot, list *owners) {
    clusterManagerLogInfo(">>> Fixing multiple owners for slot %d...\n", slot);
    // The master with the most keys among the given owners is kept; when none is found, the first
    // listed owner is kept.
    clusterManagerNode *owner = clusterManagerGetNodeWithMostKeysInSlot(owners, slot, nullptr);
    if (owner == nullptr) owner = firstOf(owners);
    clusterManagerLogInfo(">>> Setting slot %d owner: %s:%d\n", slot, owner->ip, owner->port);
    if (!clusterManagerSetSlotOwner(owner, slot, 0)) return 0;
    owner->slots[slot] = 1;
    bool ok = true;
    // Every other master, not only those in owners, gives up the slot locally and remotely. It
    // then either has its keys gathered into the owner or only records the new owner.
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (n == owner || flaggedSlave(n)) return true;
        // A negative count stops the walk with failure before this node is changed.
        int count = clusterManagerCountKeysInSlot(n, slot);
        if (count < 0) return ok = false;
        clusterManagerDelSlot(n, slot);
        n->slots[slot] = 0;
        // Several nodes claimed the slot: none of their copies is known to
        // be the newer one, so the chosen owner's copies are not replaced.
        ok = count > 0 ? gatherSlotKeys(n, owner, slot)
                       : clusterManagerSetSlot(n, owner, slot, "node", nullptr) != 0;
        return ok;
    });
    return ok ? 1 : 0;
}

int clusterManagerFixStrayKeys(int slot, clusterManagerNode *holder) {
    clusterManagerNode *owner = nullptr;
    int claimants = 0;
    // Counts claiming masters among all nodes. owner ends as the last claimant, which is the only
    // one when the count is 1.
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (!flaggedSlave(n) && n->slots[slot]) {
            owner = n;
            claimants++;
        }
    });
    if (claimants != 1) {
        // Coverage and multiple owners are repaired on their own; the keys
        // stay until the slot has one owner.
        clusterManagerLogErr("[ERR] Slot %d has %d owners: its keys on %s:%d stay there\n", slot,
                             claimants, holder->ip, holder->port);
        return 0;
    }
    // Clients were served by the owner: its copy of a key held on both is
    // the one they know.
    clusterManagerLogInfo(">>> Moving the keys of slot %d on %s:%d to its owner %s:%d\n", slot,
                          holder->ip, holder->port, owner->ip, owner->port);
    // The holder imports from the owner while its keys move, and the owner's copies win any
    // conflict.
    return gatherSlotKeys(holder, owner, slot) ? 1 : 0;
}

// Repairs of the problems the cluster check finds; the check calls them when
// it runs as the fix sub-command.
#pragma once

#include "cluster/manager.h"

// The fix sub-command: the cluster check with its repairs.
int clusterManagerCommandFix(int argc, char **argv);

// How an open slot is closed, chosen by how many masters have it migrating
// and importing once its owner is settled.
enum class clusterManagerOpenSlotCase {
    Unfixable,
    MoveToImporting, // one migrating, one importing: the slot moves between them
    MoveToOwner,     // only importing nodes: their keys move to the owner
    ManyImporting,   // one migrating, several importing
    OnlyMigrating,   // one migrating, none importing: the slot is closed there
};
clusterManagerOpenSlotCase clusterManagerOpenSlotCaseOf(size_t migrating, size_t importing);

// Closes an open slot. 1 when closed.
int clusterManagerFixOpenSlot(int slot);
// Gives owners to the slots not marked in covered. The number of slots
// covered, 0 when nothing was done, -1 on failure.
int clusterManagerFixSlotsCoverage(char *covered);
// Leaves one owner for a slot found on several masters. 1 on success.
int clusterManagerFixMultipleSlotOwners(int slot, list *owners);

// Moves the keys of slot that holder keeps, though it does not serve the
// slot, to the slot's one owner. 1 on success.
int clusterManagerFixStrayKeys(int slot, clusterManagerNode *holder);

// Slot moves side by side on one thread. Every node connection waiting for
// a reply is watched by one poll(); requests to a node are answered in the
// order they were sent, so a move can announce a slot's new owner on a node
// that is busy in another move. A node is in at most one move at a time.
#pragma once

#include <functional>
#include <vector>

#include "cluster/manager.h"

// Slots that go from one source to one target one after the other, in
// order: a line of a plan.
struct clusterManagerMoveRun {
    clusterManagerNode *source;
    clusterManagerNode *target;
    std::vector<int> slots;
    int moved = 0;       // slots moved so far
    bool active = false; // a slot of the run is moving now
    bool failed = false; // the move of slots[moved] failed; the run stops there
};

// What the runner tells its caller, always between two moves' steps.
struct clusterManagerMoveEvents {
    std::function<void(size_t run)> started; // the first move of the run starts
    std::function<void(size_t run)> moved;   // a slot of the run moved
    std::function<void(size_t run)> failing; // a move of the run is about to print why it failed
    std::function<void(size_t keys)> keys;   // keys taken by a MIGRATE that succeeded
};

// Moves the slots of the runs with clusterManagerMoveSlot's options opts
// (quiet is implied), up to parallel at a time. Runs start in their order;
// a run waits while an earlier unfinished run uses one of its nodes. After
// a failure no move starts, the running ones end as they would alone, and
// the runner returns 0; the runs show what moved and which failed.
int clusterManagerRunMoves(std::vector<clusterManagerMoveRun> &runs, int parallel, int opts,
                           const clusterManagerMoveEvents &events);

// Moving one hash slot with its keys from a source master to a target
// master of a live cluster: the importing/migrating marks, the key transfer
// in batches of MIGRATE, the recovery from existing keys and unserved slots,
// and the final ownership announcement.
#pragma once

#include "cluster/manager.h"
#include "cluster/reply_ptr.h"

// Options of clusterManagerMoveSlot (bits of opts).
// A repair's move: a slot nobody serves is given to the target first, and
// of two differing copies of a key the one on the node serving the slot is
// kept without asking for --cluster-replace.
#define CLUSTER_MANAGER_OPT_FIX (1 << 0)
#define CLUSTER_MANAGER_OPT_COLD (1 << 1)    // no marks before, no announcement after
#define CLUSTER_MANAGER_OPT_UPDATE (1 << 2)  // move the slot in the in-memory tables
#define CLUSTER_MANAGER_OPT_QUIET (1 << 6)   // no "Moving slot" line
#define CLUSTER_MANAGER_OPT_VERBOSE (1 << 7) // one "." per key moved
// The target serves the slot: where both nodes hold a key with different
// values, the target's copy is kept even with --cluster-replace, and the
// source's copy is left in place and reported (the move then fails).
#define CLUSTER_MANAGER_OPT_KEEP_TARGET (1 << 8)

// Moves the slot from source to target. 1 on success; 0 on failure, with
// the failing reply's error text through *err when err is given (the
// caller frees it; it stays null when there was no error text).
int clusterManagerMoveSlot(clusterManagerNode *source, clusterManagerNode *target, int slot,
                           int opts, hisds *err);

struct clusterManagerSlotBatch;

// The start of clusterManagerMoveSlot: the "Moving slot" line unless
// quiet, and the importing and migrating marks unless cold. 1 when the
// keys may move; 0 on failure (error text through *err as above). With
// first (not cold), the slot's first batch of keys is asked for with the
// migrating mark and handed back there.
int clusterManagerMoveSlotBegin(clusterManagerNode *source, clusterManagerNode *target, int slot,
                                int opts, hisds *err, clusterManagerSlotBatch *first = nullptr);

// What a reshard or rebalance stopped by a failed move says: how many of
// its slots moved, which one failed, and how to finish.
void clusterManagerReportStoppedMoves(clusterManagerNode *source, clusterManagerNode *target,
                                      int slot, int moved, int total);

// The first batch of a key transfer when its requests were already made:
// the GETKEYSINSLOT reply, and when its MIGRATE was sent, that reply (null
// for none).
struct clusterManagerSlotBatch {
    clusterManagerReplyPtr keys;
    bool migrated = false;
    clusterManagerReplyPtr migrate;
};

// Moves the slot's keys, pipeline keys per MIGRATE, until the source holds
// none. 1 on success; 0 on failure (error text through *err as above).
// opts: the move's options; CLUSTER_MANAGER_OPT_FIX and
// CLUSTER_MANAGER_OPT_KEEP_TARGET shape the transfer. With first, the
// transfer goes on from that batch instead of asking for one.
int clusterManagerMigrateKeysInSlot(clusterManagerNode *source, clusterManagerNode *target,
                                    int slot, int timeout, int pipeline, int verbose, hisds *err,
                                    int opts = 0, clusterManagerSlotBatch *first = nullptr);

// Sends MIGRATE for every key of the GETKEYSINSLOT reply to the source,
// with REPLACE when replace is set and the configured credentials, and
// returns its reply (null when it could not be sent or read). With dots,
// a new text of one "." per key is stored there (the caller frees it).
vornReply *clusterManagerMigrateKeysInReply(clusterManagerNode *source, clusterManagerNode *target,
                                            vornReply *reply, int replace, int timeout,
                                            hisds *dots);

// Compares the value digests of the keys of the GETKEYSINSLOT reply on
// both nodes; keys present on both with different values are appended to
// diffs (as new hisds). 1 when both digests could be read.
int clusterManagerCompareKeysValues(clusterManagerNode *n1, clusterManagerNode *n2,
                                    vornReply *keys_reply, list *diffs);

// Whether a GETKEYSINSLOT reply is an array of strings.
int clusterManagerIsKeyBatch(const vornReply *r);

// Queues, without reading its reply, the MIGRATE (without REPLACE) of the
// keys of a GETKEYSINSLOT reply on the source's connection. 1 when queued.
int clusterManagerAppendMigrate(clusterManagerNode *source, clusterManagerNode *target,
                                const vornReply *keys, int timeout);

// Judges a node's reply to the announcement of a slot's new owner: 1 when
// accepted; 0 after printing why not, with the error text through *err
// when err is given.
int clusterManagerCheckOwnerReply(clusterManagerNode *node, const vornReply *r, hisds *err);

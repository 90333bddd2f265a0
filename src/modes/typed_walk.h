// The walk behind the key-space modes, over one node or (--all-nodes) every
// master at once. Typed walks (--bigkeys, --memkeys, --keystats) ask every
// key's TYPE, then queries that depend on the type; untyped walks (--scan,
// --hotkeys) send a batch's queries as soon as the batch is in. Each reply
// read sends what it makes possible right away: a SCAN reply the next SCAN
// and the batch's TYPE queries, the TYPE replies the batch's queries. A
// node so always holds the next requests while the client reads its
// replies, and a batch costs about one round trip, shared with the batches
// around it.
#pragma once

#include <cstdint>
#include <functional>

#include "hivorn/hivorn.h"
#include "modes/bigkeys.h"

struct TypedBatch {
    const vornReply *keys;  // the SCAN batch's key names
    typeinfo *const *types; // null for a key that vanished; all null untyped
};

using BatchStep = std::function<void(const TypedBatch &)>;

// Walks from config.scan_cursor on every node of walkNodes(). `queue`
// queues a batch's queries; `account` reads their replies, in the order
// queued, and counts the batch; both run with `context` on the batch's
// node. A node's batches are accounted in SCAN order. A node whose walk
// fails (walkFail) is reported and dropped. Returns true when Ctrl-C
// stopped the walk; each node's resume cursor is then that of its first
// batch not accounted, and 0 after a walk to its end.
bool typedKeyWalk(dict *types_dict, const BatchStep &queue, const BatchStep &account);
bool keyWalk(const BatchStep &queue, const BatchStep &account, bool pause = true);

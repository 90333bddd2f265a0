// The walk behind --bigkeys, --memkeys and --keystats: every key's TYPE,
// then queries that depend on the type. One batch's type-dependent queries
// go out in the same write as the next batch's TYPE queries and the SCAN
// after that, so a batch costs about one round trip instead of two.
#pragma once

#include <cstdint>
#include <functional>

#include "hivorn/hivorn.h"
#include "modes/bigkeys.h"

struct TypedBatch {
    const vornReply *keys;  // the SCAN batch's key names
    typeinfo *const *types; // null for a key that vanished
};

// Walks from config.scan_cursor. `queue` queues a batch's type-dependent
// queries; `account` reads their replies, in the order queued, and counts
// the batch. Batches are accounted in SCAN order. Returns true when Ctrl-C
// stopped the walk; *resume is then the cursor of the first batch not
// accounted, and 0 after a walk to its end.
bool typedKeyWalk(dict *types_dict, const std::function<void(const TypedBatch &)> &queue,
                  const std::function<void(const TypedBatch &)> &account, uint64_t *resume);

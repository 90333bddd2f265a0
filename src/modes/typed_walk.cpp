#include "modes/typed_walk.h"

#include <utility>
#include <vector>

#include "cli/config.h"
#include "modes/keyspace.h"

namespace {

struct Pending {
    vornReply *reply = nullptr;
    std::vector<typeinfo *> types;
    uint64_t after = 0; // the cursor SCAN returned with this batch

    const vornReply *keys() const { return reply->element[1]; }
    TypedBatch batch() const { return {keys(), types.data()}; }
    void release() {
        if (reply) freeReplyObject(reply);
        reply = nullptr;
    }
};

} // namespace

bool typedKeyWalk(dict *types_dict, const std::function<void(const TypedBatch &)> &queue,
                  const std::function<void(const TypedBatch &)> &account, uint64_t *resume) {
    *resume = config.scan_cursor;
    ScanWalk walk;
    walk.start();
    Pending prev, cur;
    cur.reply = walk.detach();
    cur.after = walk.cursor;
    while (prev.reply || cur.reply) {
        // One write: the previous batch's queries, this batch's TYPEs, the
        // next SCAN. The replies come back in that order.
        if (prev.reply) queue(prev.batch());
        if (cur.reply) {
            cur.types.assign(cur.keys()->elements, nullptr);
            queueKeyTypes(cur.keys());
            walk.queueNext();
        }
        if (prev.reply) {
            account(prev.batch());
            *resume = prev.after;
            prev.release();
        }
        if (cur.reply) {
            readKeyTypes(types_dict, cur.keys(), cur.types.data());
            walk.readNext();
        }
        if (walkInterrupted() && cur.reply) {
            cur.release();
            walk.drop();
            return true;
        }
        prev = std::move(cur);
        cur = Pending();
        if (walk.advance()) {
            cur.reply = walk.detach();
            cur.after = walk.cursor;
        }
    }
    *resume = 0;
    return false;
}

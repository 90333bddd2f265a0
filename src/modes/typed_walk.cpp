#include "modes/typed_walk.h"

#include <deque>
#include <utility>
#include <vector>

#include "cli/config.h"
#include "cli/connection.h"
#include "modes/keyspace.h"
#include "modes/walk_nodes.h"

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

// What a node owes, in the order it answers: the walk's next SCAN, a
// batch's TYPE replies, or the replies of a batch's queries.
struct Owed {
    enum Kind { SCAN, TYPES, QUERIES } kind;
    Pending *batch; // null for SCAN
};

// One node's walk as a stream: every reply read sends what it makes
// possible at once (a SCAN reply the next SCAN and the batch's TYPE or
// queries, TYPE replies the type-dependent queries), so the node always has
// the next requests in hand while the client reads, instead of the two
// taking turns.
struct NodeWalk {
    WalkNode *node;
    dict *types_dict; // null for an untyped walk
    const BatchStep *queue;
    ScanWalk walk;
    std::deque<Owed> owed;
    std::deque<Pending> batches; // scanned, not accounted yet, in SCAN order
    bool dropped_scan = false;   // Ctrl-C: a SCAN's batch was left unread

    bool active() const { return !node->failed && !owed.empty(); }

    void start() {
        walk.start();
        took();
    }

    // The batch the walk holds goes on to its TYPE (or its queries), the
    // next SCAN ahead of them.
    void took() {
        batches.emplace_back();
        Pending &p = batches.back();
        p.reply = walk.detach();
        p.after = walk.cursor;
        p.types.assign(p.keys()->elements, nullptr);
        if (walk.cursor != 0 && walkInterrupted()) {
            dropped_scan = true; // the walk stops short of its end
        } else {
            walk.queueNext();
            if (walk.next_queued) owed.push_back({Owed::SCAN, nullptr});
        }
        if (types_dict != nullptr) {
            queueKeyTypes(p.keys());
            owed.push_back({Owed::TYPES, &p});
        } else {
            (*queue)(p.batch());
            owed.push_back({Owed::QUERIES, &p});
        }
    }

    // Reads what the node owes first and queues what that allows.
    void step(const BatchStep &account) {
        Owed o = owed.front();
        owed.pop_front();
        switch (o.kind) {
        case Owed::SCAN:
            walk.readNext();
            if (walkInterrupted()) {
                // The batches in hand are finished; this one is not taken.
                walk.drop();
                dropped_scan = true;
                return;
            }
            if (walk.advance()) took();
            return;
        case Owed::TYPES:
            readKeyTypes(types_dict, o.batch->keys(), o.batch->types.data());
            (*queue)(o.batch->batch());
            owed.push_back({Owed::QUERIES, o.batch});
            return;
        case Owed::QUERIES:
            account(o.batch->batch());
            node->resume = o.batch->after;
            o.batch->release();
            batches.pop_front(); // batches are accounted in SCAN order
            return;
        }
    }

    void abandon() {
        for (Pending &p : batches)
            p.release();
        batches.clear();
        owed.clear();
        walk.drop();
        walk.advance();
    }
};

bool runWalk(dict *types_dict, const BatchStep &queue, const BatchStep &account, bool pause) {
    std::vector<WalkNode> &nodes = walkNodes();
    std::deque<NodeWalk> walks;
    for (WalkNode &n : nodes) {
        n.resume = config.scan_cursor;
        if (n.failed) continue;
        walks.push_back({&n, types_dict, &queue, {}, {}, {}, false});
        walks.back().walk.pause = pause;
    }
    auto guarded = [](NodeWalk &w, auto &&step) {
        walkUseNode(*w.node);
        try {
            step();
        } catch (const WalkNodeFailed &) {
            w.abandon();
            walkNodeFailed(*w.node);
        }
    };
    // What a step queued goes out at once, so that a node works on it while
    // the client reads the other nodes' replies, or its own.
    auto flushed = [](NodeWalk &w) {
        if (w.active()) walkFlush(*w.node);
    };
    for (NodeWalk &w : walks) {
        guarded(w, [&w] { w.start(); });
        flushed(w);
    }
    // Every node has its requests in flight; each is served in turn.
    for (bool any = true; any;) {
        any = false;
        for (NodeWalk &w : walks)
            if (w.active()) {
                any = true;
                guarded(w, [&] { w.step(account); });
                flushed(w);
            }
    }
    bool interrupted = false;
    for (NodeWalk &w : walks)
        interrupted = interrupted || w.dropped_scan;
    for (NodeWalk &w : walks)
        if (!w.node->failed && !interrupted) w.node->resume = 0;
    if (!nodes.empty() && !nodes[0].failed) walkUseNode(nodes[0]);
    return interrupted;
}

} // namespace

bool typedKeyWalk(dict *types_dict, const BatchStep &queue, const BatchStep &account) {
    return runWalk(types_dict, queue, account, true);
}

bool keyWalk(const BatchStep &queue, const BatchStep &account, bool pause) {
    return runWalk(nullptr, queue, account, pause);
}

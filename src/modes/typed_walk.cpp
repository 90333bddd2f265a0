#include "modes/typed_walk.h"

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

// One node's walk, a round at a time: queue() writes nothing yet, read()
// takes the replies of everything queue() queued.
struct NodeWalk {
    WalkNode *node;
    dict *types_dict; // null for an untyped walk
    ScanWalk walk;
    Pending prev, cur; // accounted next round / typed this round

    bool active() const { return !node->failed && (prev.reply || cur.reply); }

    void start() {
        walk.start();
        take();
    }

    void take() {
        cur.reply = walk.detach();
        cur.after = walk.cursor;
        cur.types.assign(cur.keys()->elements, nullptr);
    }

    void queue(const BatchStep &q) {
        if (types_dict == nullptr) {
            q(cur.batch());
        } else {
            if (prev.reply) q(prev.batch());
            if (cur.reply) queueKeyTypes(cur.keys());
        }
        if (cur.reply) walk.queueNext();
    }

    // False when Ctrl-C stopped this node's walk.
    bool read(const BatchStep &account) {
        Pending &done = types_dict ? prev : cur;
        const bool scan_queued = cur.reply != nullptr; // queue() sent the next SCAN
        if (done.reply) {
            account(done.batch());
            node->resume = done.after;
            done.release();
        }
        if (types_dict && cur.reply) readKeyTypes(types_dict, cur.keys(), cur.types.data());
        if (scan_queued) walk.readNext();
        if (walkInterrupted() && walk.next_queued) {
            walk.drop();
            cur.release();
            prev.release();
            return false;
        }
        if (types_dict) prev = std::move(cur);
        cur = Pending();
        if (walk.advance()) take();
        return true;
    }

    void abandon() {
        prev.release();
        cur.release();
        walk.drop();
        walk.advance();
    }
};

bool runWalk(dict *types_dict, const BatchStep &queue, const BatchStep &account, bool pause) {
    std::vector<WalkNode> &nodes = walkNodes();
    std::vector<NodeWalk> walks;
    walks.reserve(nodes.size());
    for (WalkNode &n : nodes) {
        n.resume = config.scan_cursor;
        if (n.failed) continue;
        walks.push_back({&n, types_dict, {}, {}, {}});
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
    for (NodeWalk &w : walks)
        guarded(w, [&w] { w.start(); });

    bool interrupted = false;
    for (;;) {
        bool any = false;
        for (NodeWalk &w : walks)
            if (w.active()) {
                any = true;
                guarded(w, [&] { w.queue(queue); });
            }
        if (!any) break;
        // Every node's requests are on their way before any reply is read.
        for (NodeWalk &w : walks)
            if (w.active()) walkFlush(*w.node);
        for (NodeWalk &w : walks)
            if (w.active())
                guarded(w, [&] {
                    if (!w.read(account)) interrupted = true;
                });
        if (interrupted) break;
    }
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

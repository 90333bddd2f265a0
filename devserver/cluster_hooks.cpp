// Cluster test hooks, DEVHOOK CLUSTER ...: unreachable nodes, failed nodes,
// keys in slots a node does not own, uncovered slots and disagreeing views.
// See devserver/README.md.
#include "cluster.h"

namespace dev {

using namespace cluster;

// A node of this process named by its client port or its ID.
static Instance *localByName(const std::string &name) {
    // The port is parsed inside the loop, so a name that is not an integer can still match a node
    // by its ID.
    long long port;
    // A node matches when the name parses as an integer equal to its client port, or when the
    // lowercased name equals its own ID. The first match in g_nodes order is returned, and nullptr
    // means no node of this process has that port or ID.
    for (auto &n : g_nodes)
        if ((toLL(name, port) && n->port == port) || n->self().id == lower(name)) return n.get();
    return nullptr;
}

// The ID of a node named by port or ID, as any node of this process knows it.
static std::string idByName(const std::string &name) {
    // Nodes of this process win. Otherwise every local node's peer table is searched, with peers
    // flagged removed skipped. The empty string means the name is unknown, and clusterHookCmd
    // reports that as an error.
    if (Instance *l = localByName(name)) return l->self().id;
    long long port;
    bool by_port = toLL(name, port);
    for (auto &n : g_nodes)
        for (auto &p : n->peers)
            if (!p->removed && ((by_port && p->port == port) || p->id == lower(name))) return p->id;
    return "";
}

static void resumeParked(Instance &in) {
    for (auto &[id, cp] : srv.clients) {
        Client &c = *cp;
        // Only open clients attached to this node that have commands waiting are replayed.
        if (c.node != in.index || c.parked.empty() || c.closed) continue;
        // The queue is moved out and cleared before the replay, so anything appended to c.parked
        // while execCommand runs goes to a fresh queue instead of the one being iterated.
        auto parked = std::move(c.parked);
        c.parked.clear();
        for (auto &a : parked)
            execCommand(c, a);
    }
}

static void setFail(const std::string &id, bool fail) {
    for (auto &n : g_nodes) {
        Peer *p = findPeer(*n, id);
        // A node's own entry, flagged N_MYSELF, is never marked failed or cleared, so a node keeps
        // seeing itself as healthy.
        if (!p || (p->flags & N_MYSELF)) continue;
        p->fail_pinned = fail;
        if (fail) {
            // Failing sets N_FAIL at once and announces it through broadcastFail from each node
            // that knows the peer.
            p->flags |= N_FAIL;
            broadcastFail(*n, *p);
        } else {
            // Unfailing clears both N_FAIL and N_PFAIL and drops the fail reports gathered so far.
            p->flags &= ~(N_FAIL | N_PFAIL);
            p->fail_reports.clear();
        }
        markChanged(*n);
    }
}

// The arguments are DEVHOOK, CLUSTER, the subcommand and its operands, so n counts all of them.
// For example, DEVHOOK CLUSTER DOWN 7001 hang has n == 5. A wrong count falls through to the
// unknown-subcommand error at the end.
void clusterHookCmd(Client &c, Args &a) {
    if (g_nodes.empty()) return c.out.error("ERR This instance has cluster support disabled");
    std::string sub = lower(a[2]);
    size_t n = a.size();
    if (sub == "down" && n == 5) {
        Instance *t = localByName(a[3]);
        if (!t) return c.out.error("ERR no node " + a[3] + " in this process");
        // Only a node that is UP can be taken down, so a second DOWN is refused without changing
        // the first mode.
        if (t->down != UP) return c.out.error("ERR node is already down");
        if (ieq(a[4], "close")) {
            t->down = CLOSED;
            setPortsOpen(*t, false, &c);
        } else if (ieq(a[4], "hang")) {
            // A hung node keeps its ports open and only changes its state. Its parked commands are
            // replayed by UP.
            t->down = HUNG;
        } else if (ieq(a[4], "bus")) {
            t->down = BUS_CLOSED;
            setPortsOpen(*t, false, &c, true);
        } else {
            return c.out.error(kSyntax);
        }
        return c.out.ok();
    }
    if (sub == "up" && n == 4) {
        Instance *t = localByName(a[3]);
        if (!t) return c.out.error("ERR no node " + a[3] + " in this process");
        // Only the CLOSED and BUS_CLOSED modes stopped listening, so only they reopen ports. If
        // listening fails, the node stays in its down state.
        if ((t->down == CLOSED || t->down == BUS_CLOSED) && !setPortsOpen(*t, true, nullptr))
            return c.out.error("ERR cannot listen on the node's ports again");
        // This is read before down is reset, because after the next line a hung node can no longer
        // be told apart.
        bool hung = t->down == HUNG;
        t->down = UP;
        markChanged(*t);
        if (hung) resumeParked(*t);
        return c.out.ok();
    }
    if ((sub == "fail" || sub == "unfail") && n == 4) {
        std::string id = idByName(a[3]);
        if (id.empty()) return c.out.error("ERR unknown node " + a[3]);
        // The change is applied to every local node's view of that ID, not only to the caller's
        // node.
        setFail(id, sub == "fail");
        return c.out.ok();
    }
    if (sub == "anyslot" && n == 4) {
        if (!ieq(a[3], "on") && !ieq(a[3], "off")) return c.out.error(kSyntax);
        // The flag belongs to the calling connection only.
        c.any_slot = ieq(a[3], "on");
        return c.out.ok();
    }
    if (sub == "uncover" && (n == 4 || n == 5)) {
        int first, last;
        // With one operand, a[3] is parsed twice, so first == last and a single slot is uncovered.
        // For example, UNCOVER 5 10 covers slots 5 through 10. A range running backwards is
        // refused.
        if (!parseSlot(a[3], first) || !parseSlot(n == 5 ? a[4] : a[3], last) || last < first)
            return c.out.error("ERR Invalid or out of range slot");
        for (auto &node : g_nodes) {
            for (int s = first; s <= last; s++) {
                // An owner of -1 is the same value SKEW stores for "none". Each slot is also
                // pinned, so PINS lists it until RELEASE.
                node->owner.set(size_t(s), -1);
                node->pinned[size_t(s)] = true;
            }
            markChanged(*node);
        }
        return c.out.ok();
    }
    if (sub == "skew" && n == 5) {
        Instance &in = instance(c.node);
        int slot, owner = -1;
        if (!parseSlot(a[3], slot)) return c.out.error("ERR Invalid or out of range slot");
        // The assignment sits inside the condition. With "none", owner keeps -1; otherwise the
        // peer is looked up in the caller's node by its lowercased name.
        if (!ieq(a[4], "none") && (owner = peerIndex(in, lower(a[4]))) < 0)
            return c.out.error("ERR I don't know about node " + a[4]);
        // Only the caller's node changes its table, so its view of the slot disagrees with the
        // other nodes.
        in.owner.set(size_t(slot), owner);
        in.pinned[size_t(slot)] = true;
        markChanged(in);
        return c.out.ok();
    }
    if (sub == "pins" && n == 3) {
        Instance &in = instance(c.node);
        // Pinned slots get 0 and the rest get -1, and slotRanges turns the slots marked 0 into the
        // reply text.
        std::vector<int> marks(kSlots, -1);
        for (int s = 0; s < kSlots; s++)
            if (in.pinned[size_t(s)]) marks[size_t(s)] = 0;
        return c.out.bulk(slotRanges(marks, 0, true));
    }
    // OPEN is handed the whole argument list, with no count check here.
    if (sub == "open") return clusterOpenSlotHook(c, a);
    if (sub == "release" && n == 3) {
        for (auto &node : g_nodes) {
            // RELEASE clears the pin marks on every node but leaves the owners as they are.
            std::fill(node->pinned.begin(), node->pinned.end(), false);
            markChanged(*node);
        }
        return c.out.ok();
    }
    c.out.error("ERR unknown DEVHOOK CLUSTER subcommand '" + a[2] + "'; see vorn-devserver --help");
}

} // namespace dev

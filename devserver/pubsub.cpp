// Pub/sub, MONITOR and client-side caching invalidations.
#include "server.h"

#include <cstdio>

namespace dev {

// Subscription confirmations and messages are pushes in VOSP3 and plain
// arrays in VOSP2.
static void subReply(Client &c, const char *kind, const std::string *ch, size_t count) {
    c.out.push(3);
    c.out.bulk(kind);
    ch ? c.out.bulk(*ch) : c.out.null();
    c.out.integer((long long)count);
}

// Each name goes into two sets: the client's own set and the node's map from name to client ids,
// which publish reads. Because both are sets, subscribing to a name twice keeps one entry but
// still sends a confirmation. The count is read after each insertion, so a single command naming
// several channels confirms each one with the total at that moment.
static void subscribeGeneric(Client &c, Args &a, bool pattern) {
    auto &mine = pattern ? c.patterns : c.channels;
    auto &all = pattern ? nodeOf(c).patterns : nodeOf(c).channels;
    for (size_t i = 1; i < a.size(); i++) {
        mine.insert(a[i]);
        all[a[i]].insert(c.id);
        subReply(c, pattern ? "psubscribe" : "subscribe", &a[i], c.subCount());
    }
}
static void subscribeCmd(Client &c, Args &a) {
    subscribeGeneric(c, a, false);
}
static void psubscribeCmd(Client &c, Args &a) {
    subscribeGeneric(c, a, true);
}

// Once the last subscriber leaves a name, the name itself is erased from the node's map, so PUBSUB
// CHANNELS and NUMPAT never report empty names. Dropping a name the client doesn't hold changes
// nothing.
static void dropSub(Client &c, const std::string &name, bool pattern) {
    auto &mine = pattern ? c.patterns : c.channels;
    auto &all = pattern ? nodeOf(c).patterns : nodeOf(c).channels;
    mine.erase(name);
    auto it = all.find(name);
    if (it != all.end()) {
        it->second.erase(c.id);
        if (it->second.empty()) all.erase(it);
    }
}

static void unsubscribeGeneric(Client &c, Args &a, bool pattern) {
    auto &mine = pattern ? c.patterns : c.channels;
    const char *kind = pattern ? "punsubscribe" : "unsubscribe";
    std::vector<std::string> names(a.begin() + 1, a.end());
    // With no names given, the client is unsubscribed from everything it holds. The names are
    // copied first because dropSub erases from that same set. A client holding nothing still gets
    // one reply, with a null name.
    if (names.empty()) {
        names.assign(mine.begin(), mine.end());
        if (names.empty()) return subReply(c, kind, nullptr, c.subCount());
    }
    // Names the client never subscribed to are confirmed too, one reply each.
    for (auto &n : names) {
        dropSub(c, n, pattern);
        subReply(c, kind, &n, c.subCount());
    }
}
static void unsubscribeCmd(Client &c, Args &a) {
    unsubscribeGeneric(c, a, false);
}
static void punsubscribeCmd(Client &c, Args &a) {
    unsubscribeGeneric(c, a, true);
}

// Iterates over copies because dropSub erases from c.channels and c.patterns, which would
// invalidate a live iterator. No replies are sent here.
void unsubscribeAll(Client &c) {
    for (auto n : std::vector<std::string>(c.channels.begin(), c.channels.end()))
        dropSub(c, n, false);
    for (auto n : std::vector<std::string>(c.patterns.begin(), c.patterns.end()))
        dropSub(c, n, true);
}

// Counts deliveries, not distinct clients. A client subscribed to the channel and to a matching
// pattern receives the message twice and is counted twice. Ids that findClient no longer resolves
// are skipped and not counted. Only subscribers of this node are reached.
static long long publish(Node &node, const std::string &ch, const std::string &msg) {
    long long n = 0;
    auto it = node.channels.find(ch);
    if (it != node.channels.end())
        for (uint64_t id : it->second)
            if (Client *s = findClient(id)) {
                s->out.push(3);
                s->out.bulk("message");
                s->out.bulk(ch);
                s->out.bulk(msg);
                n++;
            }
    // Every distinct pattern on the node is matched against the channel, so the cost grows with
    // the number of patterns.
    for (auto &[pat, ids] : node.patterns) {
        if (!globMatch(pat, ch)) continue;
        for (uint64_t id : ids)
            if (Client *s = findClient(id)) {
                s->out.push(4);
                s->out.bulk("pmessage");
                s->out.bulk(pat);
                s->out.bulk(ch);
                s->out.bulk(msg);
                n++;
            }
    }
    return n;
}

static void publishCmd(Client &c, Args &a) {
    c.out.integer(publish(nodeOf(c), a[1], a[2]));
}

static void pubsubCmd(Client &c, Args &a) {
    std::string sub = lower(a[1]);
    // Lists only channels that still have subscribers; an optional glob in a[2] filters them.
    if (sub == "channels") {
        std::vector<std::string> r;
        for (auto &[ch, ids] : nodeOf(c).channels)
            if (a.size() < 3 || globMatch(a[2], ch)) r.push_back(ch);
        return c.out.bulks(r);
    }
    if (sub == "numsub") {
        // One map entry per channel named after the subcommand. An unknown channel reports 0, and
        // NUMSUB with no names gives an empty map.
        c.out.map(a.size() - 2);
        for (size_t i = 2; i < a.size(); i++) {
            c.out.bulk(a[i]);
            auto it = nodeOf(c).channels.find(a[i]);
            c.out.integer(it == nodeOf(c).channels.end() ? 0 : (long long)it->second.size());
        }
        return;
    }
    // Counts distinct patterns, not subscriptions: two clients on "news.*" give 1.
    if (sub == "numpat") return c.out.integer((long long)nodeOf(c).patterns.size());
    c.out.error("ERR unknown subcommand '" + a[1] + "'. Try PUBSUB HELP.");
}

// ---- MONITOR ----
static void monitorCmd(Client &c, Args &) {
    c.monitor = true;
    c.out.ok();
}

// The line is built only when a first eligible monitor exists, then shared by every monitor.
// Monitors on other nodes, closed ones and the issuing client itself are skipped. For example, us
// = 5000042 is printed as "5.000042".
void feedMonitors(const Client &c, const Args &a) {
    std::string line;
    for (auto &[id, m] : srv.clients) {
        if (!m->monitor || m->closed || m.get() == &c || m->node != c.node) continue;
        if (line.empty()) {
            long long us = nowUs();
            char head[96];
            snprintf(head, sizeof head, "%lld.%06lld [%d ", us / 1000000, us % 1000000, c.db);
            line = head;
            line += c.conn.unix_sock ? "unix:" + srv.unix_path : c.addr;
            line += "]";
            for (auto &s : a) {
                line += ' ';
                line += quoteArg(s);
            }
        }
        m->out.status(line);
    }
}

// ---- client-side caching ----
void trackRead(Client &c, const std::vector<std::string> &keys) {
    // Broadcast clients are matched by prefix in invalidateKeys, so their reads are not recorded.
    if (c.tracking_bcast) return;
    for (auto &k : keys)
        nodeOf(c).tracked[k].insert(c.id);
}

static void sendInvalidation(Client &to, const std::vector<std::string> *keys) {
    Client *target = &to;
    // If the redirect target is gone, the invalidation is dropped, not sent to the tracking
    // client.
    if (to.tracking_redirect) {
        target = findClient(to.tracking_redirect);
        if (!target) return;
    }
    if (target->out.proto == 3) {
        target->out.push(2);
        target->out.bulk("invalidate");
    } else {
        // A VOSP2 connection receives them as messages of the invalidation
        // channel, if it subscribed to it.
        if (!target->channels.count("__vorn__:invalidate")) return;
        target->out.array(3);
        target->out.bulk("message");
        target->out.bulk("__vorn__:invalidate");
    }
    // A null array stands for "everything", as sent by invalidateAll.
    if (keys)
        target->out.bulks(*keys);
    else
        target->out.nullArray();
}

// Merges two sources into one message per client id. Default-mode readers come from the tracked
// table, whose entry is erased once used, so a reader is told once until it reads the key again.
// Broadcast clients on the node match by prefix, and an empty prefix list matches every key.
// Example: keys {a, b}, client 5 read a, broadcast client 7 has prefix "b": client 5 gets [a] and
// client 7 gets [b].
void invalidateKeys(Node &n, Client *writer, const std::vector<std::string> &keys) {
    if (keys.empty() || (writer && writer->no_propagate)) return;
    std::map<uint64_t, std::vector<std::string>> per;
    for (auto &k : keys) {
        auto it = n.tracked.find(k);
        if (it == n.tracked.end()) continue;
        for (uint64_t id : it->second)
            per[id].push_back(k);
        n.tracked.erase(it);
    }
    for (auto &[id, cp] : srv.clients) {
        if (cp->closed || !cp->tracking || !cp->tracking_bcast || cp->node != n.index) continue;
        for (auto &k : keys) {
            bool hit = cp->tracking_prefixes.empty();
            for (auto &p : cp->tracking_prefixes)
                if (k.compare(0, p.size(), p) == 0) hit = true;
            if (hit) per[id].push_back(k);
        }
    }
    for (auto &[id, ks] : per) {
        Client *t = findClient(id);
        // Tracking is checked again because a recorded reader may have turned tracking off since
        // its read.
        if (!t || !t->tracking) continue;
        if (t == writer && t->tracking_noloop) continue;
        sendInvalidation(*t, &ks);
    }
}

void invalidateAll(Node &n) {
    // Clears every recorded read and sends each tracking client of the node, in either mode, one
    // null invalidation.
    n.tracked.clear();
    for (auto &[id, cp] : srv.clients)
        if (!cp->closed && cp->tracking && cp->node == n.index) sendInvalidation(*cp, nullptr);
}

void registerPubsubCommands(std::vector<Command> &t) {
    static const Command cmds[] = {
        {"subscribe", -2, F_PUBSUB | F_LOADING | F_STALE, 0, 0, 0, subscribeCmd},
        {"psubscribe", -2, F_PUBSUB | F_LOADING | F_STALE, 0, 0, 0, psubscribeCmd},
        {"unsubscribe", -1, F_PUBSUB | F_LOADING | F_STALE, 0, 0, 0, unsubscribeCmd},
        {"punsubscribe", -1, F_PUBSUB | F_LOADING | F_STALE, 0, 0, 0, punsubscribeCmd},
        {"publish", 3, F_PUBSUB | F_LOADING | F_STALE | F_FAST, 0, 0, 0, publishCmd},
        {"pubsub", -2, F_PUBSUB | F_LOADING | F_STALE, 0, 0, 0, pubsubCmd},
        {"monitor", 1, F_ADMIN | F_LOADING | F_STALE, 0, 0, 0, monitorCmd},
    };
    registerCommands(t, cmds, std::size(cmds));
}

} // namespace dev

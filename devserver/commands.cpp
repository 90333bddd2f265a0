// Command table and dispatch: lookup, arity and authentication checks, the
// pub/sub context rule, transactions (MULTI / EXEC / DISCARD), MONITOR feeds,
// client-side caching bookkeeping and the test hooks around every command.
#include "server.h"

#include <algorithm>

namespace dev {

// Commands are appended in the given order, and srv.cmd_index maps each name to its position in
// srv.commands.
void registerCommands(std::vector<Command> &t, const Command *cmds, size_t n) {
    for (size_t i = 0; i < n; i++)
        t.push_back(cmds[i]);
}

const Command *lookupCommand(std::string_view name) {
    // The name is lowercased, so lookup ignores case. The pointer returned points into
    // srv.commands, so it stays valid only while that vector is not grown.
    auto it = srv.cmd_index.find(lower(name));
    return it == srv.cmd_index.end() ? nullptr : &srv.commands[it->second];
}

std::vector<std::string> flagNames(unsigned f) {
    // Names come out in this fixed order for COMMAND replies. Flags not listed here, such as
    // F_NOMULTI, are not reported.
    std::vector<std::string> r;
    if (f & F_WRITE) r.push_back("write");
    if (f & F_READONLY) r.push_back("readonly");
    if (f & F_DENYOOM) r.push_back("denyoom");
    if (f & F_ADMIN) r.push_back("admin");
    if (f & F_PUBSUB) r.push_back("pubsub");
    if (f & F_NOAUTH) r.push_back("no_auth");
    if (f & F_LOADING) r.push_back("loading");
    if (f & F_STALE) r.push_back("stale");
    if (f & F_FAST) r.push_back("fast");
    return r;
}

std::vector<std::string> commandKeys(const Command &c, const Args &a) {
    std::vector<std::string> r;
    // A first position of 0 or below means the command takes no keys.
    if (c.first <= 0) return r;
    // A negative last counts from the end. For example, WATCH has first 1, last -1 and step 1, so
    // with "WATCH a b" (size 3) last is 2 and the keys are a and b. A step below 1 is treated as
    // 1, so the loop always advances.
    int last = c.last < 0 ? int(a.size()) + c.last : c.last;
    for (int i = c.first; i <= last && i < int(a.size()); i += std::max(1, c.step))
        r.push_back(a[size_t(i)]);
    return r;
}

// These are the only commands a RESP2 connection with subscriptions may run.
static bool allowedWhileSubscribed(const std::string &n) {
    return n == "subscribe" || n == "psubscribe" || n == "unsubscribe" || n == "punsubscribe" ||
           n == "ping" || n == "quit" || n == "reset" || n == "ssubscribe" || n == "sunsubscribe";
}

void callCommand(Client &c, const Command &cmd, Args &a) {
    // callCommand is shared by dispatch, EXEC and the replication link. When memoryAllowsCommand
    // refuses, nothing else runs: no monitor feed, no count and no key bookkeeping.
    if (!memoryAllowsCommand(c, cmd)) return;
    feedMonitors(c, a);
    nodeOf(c).total_commands++;
    c.last_cmd = cmd.name;
    // The output size before the call lets the check below see whether the command's own reply
    // starts with '-', which marks an error reply.
    size_t before = c.out.buf.size();
    // The KeyAccess object is set up before the command body runs and is finished right after it.
    KeyAccess access(c, cmd, a);
    cmd.fn(c, a);
    access.finish();
    // After a closed client, nothing is propagated, invalidated or tracked.
    if (c.closed) return;
    bool failed = c.out.buf.size() > before && c.out.buf[before] == '-';
    // Only writes that did not reply with an error reach the replicas.
    if ((cmd.flags & F_WRITE) && !failed) feedReplicas(c, a);
    if (cmd.first > 0 && (cmd.flags & (F_WRITE | F_READONLY))) {
        auto keys = commandKeys(cmd, a);
        if (cmd.flags & F_WRITE) {
            // With no_propagate set, the function returns before invalidation and watch handling.
            if (c.no_propagate) return;
            // Invalidation is sent even when the write failed. Watchers are only made dirty by
            // writes that succeeded.
            invalidateKeys(nodeOf(c), &c, keys);
            if (!failed) touchWatched(nodeOf(c), c.db, &keys);
        } else if (c.tracking)
            trackRead(c, keys);
    }
}

// The checks run in a fixed order: unknown name, arity, authentication, subscribed context,
// cluster redirect, read-only replica, then queueing inside MULTI. Most rejections inside MULTI
// set multi_dirty, so EXEC later aborts.
static void dispatch(Client &c, Args &a) {
    std::string name = lower(a[0]);
    const Command *cmd = lookupCommand(name);
    if (!cmd) {
        std::string msg = "ERR unknown command '" + a[0] + "', with args beginning with: ";
        // Arguments are added while the message is under 256 characters, so the last one added can
        // push it past that length.
        for (size_t i = 1; i < a.size() && msg.size() < 256; i++)
            msg += "'" + a[i] + "' ";
        if (c.in_multi) c.multi_dirty = true;
        c.out.error(msg);
        return;
    }
    // A positive arity must match exactly, and a negative one is a minimum that counts the name.
    // For example, -2 means at least two words.
    if ((cmd->arity > 0 && int(a.size()) != cmd->arity) ||
        (cmd->arity < 0 && int(a.size()) < -cmd->arity)) {
        if (c.in_multi) c.multi_dirty = true;
        wrongArity(c, name);
        return;
    }
    if (!c.authed && !(cmd->flags & F_NOAUTH)) {
        if (c.in_multi) c.multi_dirty = true;
        c.out.error("NOAUTH Authentication required.");
        return;
    }
    if (c.out.proto == 2 && c.subCount() > 0 && !allowedWhileSubscribed(name)) {
        c.out.error("ERR Can't execute '" + name +
                    "': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are "
                    "allowed in this context");
        return;
    }
    // clusterRedirect returns true when it has already answered the client.
    if (clusterRedirect(c, *cmd, a)) {
        if (c.in_multi) c.multi_dirty = true;
        return;
    }
    // A replica's data is its master's: only the replication link writes.
    if ((cmd->flags & F_WRITE) && c.bus == BUS_NONE && isReplica(nodeOf(c))) {
        if (c.in_multi) c.multi_dirty = true;
        c.out.error("READONLY You can't write against a read only replica.");
        return;
    }
    // Commands flagged F_NOMULTI run at once even inside MULTI. Every queued command has already
    // passed the lookup and arity checks above, and EXEC relies on that.
    if (c.in_multi && !(cmd->flags & F_NOMULTI)) {
        c.queued.push_back(a);
        c.out.status("QUEUED");
        return;
    }
    callCommand(c, *cmd, a);
}

void execCommand(Client &c, Args &a) {
    // When clusterEnter returns false, the command is neither recorded nor run.
    if (a.empty() || !clusterEnter(c, a)) return;
    if (srv.hooks_enabled) {
        // Kept as received; DEVHOOK HISTORY quotes them when asked.
        nodeOf(c).history.push_back(a);
        // History keeps the latest 1000 commands per node.
        if (nodeOf(c).history.size() > 1000) nodeOf(c).history.pop_front();
    }
    // A debugging session waiting for its next step takes every command.
    if (c.ldb && ldbIntercept(c, a)) return;
    // DEVHOOK itself always goes straight to dispatch, so registered hooks can never intercept the
    // commands that manage them.
    if (!srv.hooks_enabled || nodeOf(c).hooks.empty() || ieq(a[0], "devhook")) {
        dispatch(c, a);
        return;
    }
    HookEffects eff = takeHooks(nodeOf(c), a);
    size_t before = c.out.buf.size();
    // The hook's prefix bytes are written ahead of the reply, and they count toward close_after
    // below.
    c.out.raw(eff.prefix);
    if (eff.replaced) {
        // A replaced command is counted and shown to monitors, but dispatch never runs. No key
        // tracking, watch or replica feed happens for it.
        feedMonitors(c, a);
        nodeOf(c).total_commands++;
        c.out.raw(eff.reply);
    } else {
        dispatch(c, a);
    }
    if (c.closed) return;
    if (eff.close_after >= 0) {
        // The output written since this command started is cut to close_after bytes. For example,
        // close_after 3 with a prefix-free "+OK\r\n" leaves "+OK", and then the connection closes.
        if (c.out.buf.size() > before + size_t(eff.close_after))
            c.out.buf.resize(before + size_t(eff.close_after));
        c.close_after_write = true;
    }
    // hold_until is set relative to now, for the delay the hook asked for.
    if (eff.delay_ms > 0) c.hold_until = nowMs() + eff.delay_ms;
    if (!eff.after.empty()) runAfterAction(c, eff.after);
}

// ---- transactions ----
static void multiCmd(Client &c, Args &) {
    if (c.in_multi) return c.out.error("ERR MULTI calls can not be nested");
    c.in_multi = true;
    c.multi_dirty = false;
    c.queued.clear();
    c.out.ok();
}

static void execCmd(Client &c, Args &) {
    if (!c.in_multi) return c.out.error("ERR EXEC without MULTI");
    // The queue and both flags are taken before they are reset. The transaction state and all
    // watches are then cleared whatever the outcome.
    auto q = std::move(c.queued);
    bool dirty = c.multi_dirty, changed = c.watch_dirty;
    c.queued.clear();
    c.in_multi = c.multi_dirty = false;
    unwatchAll(c);
    // Queueing errors are checked before changed watches, so a dirty transaction gets EXECABORT
    // even when a watched key also changed.
    if (dirty) return c.out.error("EXECABORT Transaction discarded because of previous errors.");
    if (changed) return c.out.nullArray();
    // The array header promises q.size() replies. The loop stops early only if the client closes.
    c.out.array(q.size());
    c.in_exec = true; // a queued EVAL runs, but is not debugged, inside it
    for (auto &a : q) {
        const Command *cmd = lookupCommand(a[0]);
        callCommand(c, *cmd, a);
        if (c.closed) break;
    }
    c.in_exec = false;
}

static void discardCmd(Client &c, Args &) {
    if (!c.in_multi) return c.out.error("ERR DISCARD without MULTI");
    c.in_multi = c.multi_dirty = false;
    c.queued.clear();
    unwatchAll(c);
    c.out.ok();
}

static std::string watchId(int db, const std::string &key) {
    // The database number and the key form the ID, for example "0:foo", so the same key in two
    // databases is watched separately.
    return std::to_string(db) + ':' + key;
}

void unwatchAll(Client &c) {
    auto &watched = nodeOf(c).watched;
    for (auto &w : c.watching) {
        auto it = watched.find(w);
        if (it == watched.end()) continue;
        it->second.erase(c.id);
        // A key entry left with no watchers is erased, so watched only holds keys that someone is
        // watching.
        if (it->second.empty()) watched.erase(it);
    }
    c.watching.clear();
    c.watch_dirty = false;
}

void touchWatched(Node &n, int db, const std::vector<std::string> *keys) {
    if (n.watched.empty()) return;
    // A null key list means the whole database db, or every database when db is below 0. Every
    // client of this node is then checked by its ID prefix instead of through the map.
    if (!keys) {
        std::string prefix = std::to_string(db) + ':';
        for (auto &[id, cp] : srv.clients)
            if (cp->node == n.index)
                for (auto &w : cp->watching)
                    if (db < 0 || w.compare(0, prefix.size(), prefix) == 0) cp->watch_dirty = true;
        return;
    }
    for (auto &k : *keys) {
        auto it = n.watched.find(watchId(db, k));
        if (it == n.watched.end()) continue;
        for (uint64_t id : it->second)
            if (Client *w = findClient(id)) w->watch_dirty = true;
    }
}

static void watchCmd(Client &c, Args &a) {
    if (c.in_multi) return c.out.error("ERR WATCH inside MULTI is not allowed");
    for (size_t i = 1; i < a.size(); i++) {
        std::string id = watchId(c.db, a[i]);
        // A key already watched by this client makes insert return false, so it is not added to
        // watching twice.
        if (nodeOf(c).watched[id].insert(c.id).second) c.watching.push_back(id);
    }
    c.out.ok();
}
static void unwatchCmd(Client &c, Args &) {
    unwatchAll(c);
    c.out.ok();
}

// ---- COMMAND ----
static void describe(Client &c, const Command &cmd) {
    // The six fields are name, arity, flags, first key, last key and step.
    c.out.array(6);
    c.out.bulk(cmd.name);
    c.out.integer(cmd.arity);
    auto f = flagNames(cmd.flags);
    c.out.set(f.size());
    for (auto &s : f)
        c.out.status(s);
    c.out.integer(cmd.first);
    c.out.integer(cmd.last);
    c.out.integer(cmd.step);
}

static void commandCmd(Client &c, Args &a) {
    if (a.size() == 1) {
        c.out.array(srv.commands.size());
        for (auto &cmd : srv.commands)
            describe(c, cmd);
        return;
    }
    std::string sub = lower(a[1]);
    if (sub == "count" && a.size() == 2) return c.out.integer((long long)srv.commands.size());
    if (sub == "info") {
        if (a.size() == 2) {
            c.out.array(srv.commands.size());
            for (auto &cmd : srv.commands)
                describe(c, cmd);
            return;
        }
        // There is one entry per requested name, with a null array for an unknown name.
        c.out.array(a.size() - 2);
        for (size_t i = 2; i < a.size(); i++) {
            const Command *cmd = lookupCommand(a[i]);
            if (cmd)
                describe(c, *cmd);
            else
                c.out.nullArray();
        }
        return;
    }
    if (sub == "docs") {
        c.out.map(0);
        return;
    }
    if (sub == "list" && a.size() == 2) {
        c.out.array(srv.commands.size());
        for (auto &cmd : srv.commands)
            c.out.bulk(cmd.name);
        return;
    }
    if (sub == "getkeys" && a.size() >= 3) {
        const Command *cmd = lookupCommand(a[2]);
        if (!cmd) return c.out.error("ERR Invalid command specified");
        // rest starts at the command name, so commandKeys positions line up. For example, COMMAND
        // GETKEYS WATCH a b gives rest "WATCH a b" and the keys a and b.
        Args rest(a.begin() + 2, a.end());
        auto keys = commandKeys(*cmd, rest);
        if (keys.empty()) return c.out.error("ERR The command has no key arguments");
        return c.out.bulks(keys);
    }
    c.out.error("ERR unknown subcommand '" + a[1] + "'. Try COMMAND HELP.");
}

void registerTransactionCommands(std::vector<Command> &t) {
    // Fields follow the order describe reports: name, arity, flags, first key, last key and step,
    // then the handler.
    static const Command cmds[] = {
        {"multi", 1, F_FAST | F_NOMULTI, 0, 0, 0, multiCmd},
        {"exec", 1, F_NOMULTI, 0, 0, 0, execCmd},
        {"discard", 1, F_FAST | F_NOMULTI, 0, 0, 0, discardCmd},
        {"watch", -2, F_FAST | F_NOMULTI, 1, -1, 1, watchCmd},
        {"unwatch", 1, F_FAST, 0, 0, 0, unwatchCmd},
        {"command", -1, F_LOADING | F_STALE, 0, 0, 0, commandCmd},
    };
    registerCommands(t, cmds, std::size(cmds));
}

} // namespace dev

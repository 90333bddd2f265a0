// Server commands: INFO, DBSIZE, FLUSHDB / FLUSHALL, CONFIG, DEBUG, TIME,
// LOLWUT, LATENCY, SHUTDOWN; and the demo data set. MEMORY and OBJECT are in
// memory.cpp.
#include "server.h"

#include <cstdio>
#include <unistd.h>

namespace dev {

// Picks the largest unit the value reaches, with 1024 steps between units. For example, 1023 gives
// "1023B", 1024 gives "1.00K", 1536 gives "1.50K" and 5000000 gives "4.77M". Anything from 1 GiB
// up stays in G, so the output always fits the 32-byte buffer.
static std::string human(long long bytes) {
    char b[32];
    if (bytes < 1024)
        snprintf(b, sizeof b, "%lldB", bytes);
    else if (bytes < 1024 * 1024)
        snprintf(b, sizeof b, "%.2fK", bytes / 1024.0);
    else if (bytes < 1024LL * 1024 * 1024)
        snprintf(b, sizeof b, "%.2fM", bytes / 1048576.0);
    else
        snprintf(b, sizeof b, "%.2fG", bytes / 1073741824.0);
    return b;
}

// The estimate is 1 MiB, plus 64 bytes for each key in every database of the node, plus the
// reserved capacity of the input and output buffers of each client attached to this node. For
// example, 1000 keys and no clients give 1048576 + 64000 = 1112576. INFO reports this same figure
// as used, RSS and peak memory.
static long long usedMemory(Node &node) {
    // A rough figure: what the key space and buffers hold, plus a base.
    long long m = 1024 * 1024;
    for (auto &db : node.dbs)
        m += (long long)db.size() * 64;
    for (auto &[id, c] : srv.clients)
        if (c->node == node.index) m += (long long)(c->in.capacity() + c->out.buf.capacity());
    return m;
}

using Section = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

// Builds the sections in the order INFO prints them. Each section is a list of field and value
// pairs. The order matters: infoCmd walks it as given, and unmatched overrides are appended after
// Keyspace. Clients are counted only when they are open and clusterVisible, so in cluster mode bus
// links and clients of other nodes are left out. Blocked clients always show 0.
static std::vector<Section> infoSections(Client &c) {
    Node &node = nodeOf(c);
    long long now = nowMs();
    // Whole seconds, truncated. uptime_in_days is derived from this, so 90000 seconds shows as 1
    // day.
    long long up = (now - srv.start_ms) / 1000;
    long long mem = usedMemory(node);
    long long blocked = 0, clients = 0, pubsub = 0;
    for (auto &[id, cp] : srv.clients)
        if (!cp->closed && clusterVisible(c, *cp)) clients++;
    // Counts the channels that have at least one subscriber. The same number is reported as both
    // pubsub_clients and pubsub_channels.
    for (auto &[ch, s] : node.channels)
        pubsub += (long long)!s.empty();
    auto n = [](long long v) { return std::to_string(v); };
    std::vector<Section> s;
    s.push_back({"Server",
                 {{"vorn_version", "255.255.255"},
                  {"vorn_mode", "standalone"},
                  {"os", "Linux"},
                  {"arch_bits", "64"},
                  {"multiplexing_api", "poll"},
                  {"process_id", n(getpid())},
                  {"tcp_port", n(node.port)},
                  {"server_time_usec", n(nowUs())},
                  {"uptime_in_seconds", n(up)},
                  {"uptime_in_days", n(up / 86400)},
                  {"executable", "vorn-devserver"}}});
    s.push_back({"Clients",
                 {{"connected_clients", n(clients)},
                  {"blocked_clients", n(blocked)},
                  {"tracking_clients", n(0)},
                  {"pubsub_clients", n(pubsub)}}});
    s.push_back({"Memory",
                 {{"used_memory", n(mem)},
                  {"used_memory_human", human(mem)},
                  {"used_memory_rss", n(mem)},
                  {"used_memory_peak", n(mem)},
                  {"maxmemory", node.config["maxmemory"]},
                  {"maxmemory_policy", node.config["maxmemory-policy"]},
                  {"mem_fragmentation_ratio", "1.00"}}});
    s.push_back({"Persistence",
                 {{"loading", "0"},
                  {"async_loading", "0"},
                  {"vdb_changes_since_last_save", "0"},
                  {"vdb_bgsave_in_progress", "0"},
                  {"bgsave_in_progress", "0"},
                  {"aof_enabled", "0"},
                  {"aof_rewrite_in_progress", "0"}}});
    s.push_back({"Stats",
                 {{"total_connections_received", n(node.total_connections)},
                  {"total_commands_processed", n(node.total_commands)},
                  {"instantaneous_ops_per_sec", "0"},
                  {"total_net_input_bytes", n(node.net_in)},
                  {"total_net_output_bytes", n(node.net_out)},
                  {"rejected_connections", n(node.rejected)},
                  {"expired_keys", n(node.expired_keys)},
                  {"evicted_keys", n(evictedKeys(node))},
                  {"keyspace_hits", n(node.keyspace_hits)},
                  {"keyspace_misses", n(node.keyspace_misses)},
                  {"pubsub_channels", n(pubsub)},
                  {"pubsub_patterns", n((long long)node.patterns.size())}}});
    s.push_back({"Replication", replicationInfo(node)});
    s.push_back({"CPU", {{"used_cpu_sys", "0.000000"}, {"used_cpu_user", "0.000000"}}});
    s.push_back({"Cluster", {{"cluster_enabled", clusterEnabled() ? "1" : "0"}}});
    // Only non-empty databases appear, each named by its index. For example, database 0 with 10
    // keys, 2 of them with a deadline, gives "db0:keys=10,expires=2,avg_ttl=0". avg_ttl is always
    // 0.
    Section ks{"Keyspace", {}};
    for (size_t i = 0; i < node.dbs.size(); i++) {
        size_t keys = node.dbs[i].size();
        if (!keys) continue;
        ks.second.push_back({"db" + std::to_string(i),
                             "keys=" + n((long long)keys) +
                                 ",expires=" + n((long long)node.dbs[i].expires()) + ",avg_ttl=0"});
    }
    s.push_back(ks);
    // Test-hook overrides: replace a field where it is, or add it to the
    // last section shown.
    for (auto &[k, v] : node.info_overrides) {
        // Every field with that name is replaced, in every section, not only the first match. Each
        // override that matches no field gets a section of its own named Overrides.
        bool found = false;
        for (auto &sec : s)
            for (auto &f : sec.second)
                if (f.first == k) {
                    f.second = v;
                    found = true;
                }
        if (!found) s.push_back({"Overrides", {{k, v}}});
    }
    return s;
}

// Section names are compared in lower case. With no arguments, or with any of all, everything or
// default, every section is shown. Overrides sections are always shown. An unknown name selects
// nothing, so a request that matches no section gets an empty verbatim reply.
static void infoCmd(Client &c, Args &a) {
    auto secs = infoSections(c);
    std::vector<std::string> want;
    for (size_t i = 1; i < a.size(); i++)
        want.push_back(lower(a[i]));
    bool all = want.empty();
    for (auto &w : want)
        if (w == "all" || w == "everything" || w == "default") all = true;
    std::string r;
    for (auto &sec : secs) {
        bool show = all || sec.first == "Overrides";
        for (auto &w : want)
            if (w == lower(sec.first)) show = true;
        if (!show) continue;
        // An Overrides section that comes first keeps its "# Overrides" header. For example, INFO
        // memory with one unmatched override foo=bar ends as "...\r\nfoo:bar\r\n", with no blank
        // line before the extra field.
        if (!r.empty() && sec.first == "Overrides") {
            // Extra fields continue the text without a header of their own.
            for (auto &[k, v] : sec.second)
                r += k + ":" + v + "\r\n";
            continue;
        }
        // A blank line separates one section from the next.
        if (!r.empty()) r += "\r\n";
        r += "# " + sec.first + "\r\n";
        for (auto &[k, v] : sec.second)
            r += k + ":" + v + "\r\n";
    }
    c.out.verbatim(r);
}

static void dbsizeCmd(Client &c, Args &) {
    // Runs expiry at the current time first, so keys past their deadline are not counted.
    dbOf(c).activeExpire(nowMs());
    c.out.integer((long long)dbOf(c).size());
}

// Serves both FLUSHDB and FLUSHALL, chosen by the command name in a[0]. ASYNC and SYNC are
// accepted in any case and behave the same: the clearing happens at once. Any other word, or more
// than one extra argument, is a syntax error and flushes nothing.
static void flushdbCmd(Client &c, Args &a) {
    if (a.size() > 2 || (a.size() == 2 && !ieq(a[1], "async") && !ieq(a[1], "sync")))
        return c.out.error(kSyntax);
    if (ieq(a[0], "flushall"))
        for (auto &db : nodeOf(c).dbs)
            db.clear();
    else
        dbOf(c).clear();
    if (!c.no_propagate) { // a private copy was flushed: nobody else notices
        // For FLUSHALL, -1 is passed in place of a database number, because every database of the
        // node was cleared.
        touchWatched(nodeOf(c), ieq(a[0], "flushall") ? -1 : c.db, nullptr);
        invalidateAll(nodeOf(c));
    }
    c.out.ok();
}

static void configCmd(Client &c, Args &a) {
    // a[1] is read without a check; the registration arity of -2 is the one that comes with that
    // read.
    std::string sub = lower(a[1]);
    // Each pattern is lowercased and glob-matched against every option name. An option that
    // matches several patterns appears once per match, and the map count is the total number of
    // pairs.
    if (sub == "get" && a.size() >= 3) {
        std::vector<std::pair<std::string, std::string>> r;
        for (size_t i = 2; i < a.size(); i++)
            for (auto &[k, v] : nodeOf(c).config)
                if (globMatch(lower(a[i]), k)) r.push_back({k, v});
        c.out.map(r.size());
        for (auto &[k, v] : r) {
            c.out.bulk(k);
            c.out.bulk(v);
        }
        return;
    }
    // The arguments must be name/value pairs. Every pair is checked before any is applied, so one
    // bad pair leaves the whole configuration unchanged. For example, "CONFIG SET maxmemory 1mb
    // bogus 1" fails on 'bogus', and maxmemory keeps its old value. Only names already present in
    // the config are accepted.
    if (sub == "set" && a.size() >= 4 && a.size() % 2 == 0) {
        for (size_t i = 2; i + 1 < a.size(); i += 2) {
            std::string k = lower(a[i]), err;
            if (!nodeOf(c).config.count(k))
                return c.out.error("ERR Unknown option or number of arguments for CONFIG SET - '" +
                                   a[i] + "'");
            if (!memoryConfigValid(nodeOf(c), k, a[i + 1], err)) return c.out.error(err);
        }
        for (size_t i = 2; i + 1 < a.size(); i += 2)
            nodeOf(c).config[lower(a[i])] = a[i + 1];
        return c.out.ok();
    }
    // A cluster node always has its node configuration file, so it can
    // rewrite its configuration; a plain instance is started without one.
    if (sub == "rewrite" && a.size() == 2)
        return clusterEnabled() ? c.out.ok()
                                : c.out.error("ERR The server is running without a config file");
    // Zeroes the counters behind the Stats section. evicted_keys is read from evictedKeys and is
    // not reset here.
    if (sub == "resetstat" && a.size() == 2) {
        nodeOf(c).total_commands = nodeOf(c).total_connections = nodeOf(c).rejected = 0;
        nodeOf(c).keyspace_hits = nodeOf(c).keyspace_misses = nodeOf(c).expired_keys = 0;
        nodeOf(c).net_in = nodeOf(c).net_out = 0;
        return c.out.ok();
    }
    c.out.error("ERR unknown subcommand or wrong number of arguments for '" + a[1] + "'");
}

// SLEEP blocks the whole server thread in usleep, so no client is served while it runs. Values
// that are not numbers, are negative or are above 3600 seconds are rejected. For example, "DEBUG
// SLEEP 0.25" calls usleep(250000). The few other listed subcommands reply OK and do nothing.
static void debugCmd(Client &c, Args &a) {
    std::string sub = lower(a[1]);
    if (sub == "sleep" && a.size() == 3) {
        double secs;
        if (!toDouble(a[2], secs) || secs < 0 || secs > 3600)
            return c.out.error("ERR value is not a valid float");
        usleep(useconds_t(secs * 1e6));
        return c.out.ok();
    }
    if (sub == "digest-value") return debugDigestValue(c, a);
    if (sub == "set-active-expire" || sub == "jmap" || sub == "quicklist-packed-threshold")
        return c.out.ok();
    c.out.error("ERR unknown subcommand '" + a[1] + "'. Try DEBUG HELP.");
}

static void timeCmd(Client &c, Args &) {
    // The microsecond clock is split into seconds and the remainder. For example, 1700000000123456
    // gives "1700000000" and "123456".
    long long us = nowUs();
    c.out.array(2);
    c.out.bulk(std::to_string(us / 1000000));
    c.out.bulk(std::to_string(us % 1000000));
}

static void lolwutCmd(Client &c, Args &) {
    c.out.verbatim("   .-.\n  (o o)  vorn-devserver\n  | O \\\n   \\   \\\n    `~~~'\n"
                   "Vorn ver. 255.255.255\n");
}

// No latency history is kept. LATEST and HISTORY return empty arrays, RESET reports 0 events, and
// GRAPH always fails, naming the event that was given, or an empty name.
static void latencyCmd(Client &c, Args &a) {
    std::string sub = lower(a[1]);
    if (sub == "doctor")
        return c.out.verbatim("Dave, no latency spike was observed during the lifetime of "
                              "this server instance. The stand-in server keeps no latency "
                              "history.\n");
    if (sub == "latest" || sub == "history") return c.out.array(0);
    if (sub == "reset") return c.out.integer(0);
    if (sub == "graph")
        return c.out.error("ERR No samples available for event '" +
                           (a.size() > 2 ? a[2] : std::string()) + "'");
    c.out.error("ERR unknown subcommand '" + a[1] + "'. Try LATENCY HELP.");
}

static void shutdownCmd(Client &c, Args &a) {
    // No reply: the connection closes, as the client expects.
    if (persistShutdown(c, a)) requestShutdown();
}

// Fills database 0 with one key of each value type and database 1 with one string. db.set replaces
// keys of the same name, so a second load resets them.
void loadDemoData(Node &node) {
    Db &db = node.dbs[0];
    auto str = [&](const char *k, const char *v) {
        db.set(k, Value(std::in_place_type<std::string>, v));
    };
    str("greeting", "Hello, Vorn!");
    str("counter", "42");
    str("user:1:name", "Ada");
    // The Entry returned by set is kept because setExpire needs both the key and its entry. The
    // deadline is one hour after the load.
    Entry &tmp = db.set("session:tmp", Value(std::in_place_type<std::string>, "expires soon"));
    setExpire(db, "session:tmp", tmp, nowMs() + 3600 * 1000);
    List l{"write tests", "fix bugs", "ship"};
    db.set("todo", Value(std::in_place_type<List>, l));
    SetT s;
    for (const char *m : {"red", "green", "blue"})
        s.put(m, Empty{});
    db.set("colors", Value(std::move(s)));
    HashT h;
    h.put("name", "Ada Lovelace");
    h.put("born", "1815");
    h.put("field", "mathematics");
    db.set("user:1", Value(std::move(h)));
    ZSet z;
    // The ZSet keeps scores and order as two views of the same members, so the loop mirrors each
    // score into order. For example, alice 120 becomes the order entry {120, "alice"}.
    z.scores = {{"alice", 120}, {"bob", 95}, {"carol", 150}};
    for (auto &[m, sc] : z.scores)
        z.order.insert({sc, m});
    db.set("leaderboard", Value(std::move(z)));
    Stream st;
    st.entries.push_back({1700000000000ULL, 0, {"sensor", "t1", "celsius", "21.5"}});
    st.entries.push_back({1700000000001ULL, 0, {"sensor", "t1", "celsius", "21.7"}});
    // last_ms is kept equal to the newest entry's time.
    st.last_ms = 1700000000001ULL;
    db.set("readings", Value(std::move(st)));
    node.dbs[1].set("db1:note", Value(std::in_place_type<std::string>, "database 1"));
}

void registerServerCommands(std::vector<Command> &t) {
    // The handlers that read a[1] without a check (config, debug and latency) are the ones
    // registered with -2. The static table lives for the whole program, and registerCommands
    // receives its length from std::size.
    static const Command cmds[] = {
        {"info", -1, F_LOADING | F_STALE, 0, 0, 0, infoCmd},
        {"dbsize", 1, F_READONLY | F_FAST, 0, 0, 0, dbsizeCmd},
        {"flushdb", -1, F_WRITE, 0, 0, 0, flushdbCmd},
        {"flushall", -1, F_WRITE, 0, 0, 0, flushdbCmd},
        {"config", -2, F_ADMIN | F_LOADING | F_STALE, 0, 0, 0, configCmd},
        {"debug", -2, F_ADMIN | F_LOADING | F_STALE, 0, 0, 0, debugCmd},
        {"time", 1, F_LOADING | F_STALE | F_FAST, 0, 0, 0, timeCmd},
        {"lolwut", -1, F_READONLY | F_FAST, 0, 0, 0, lolwutCmd},
        {"latency", -2, F_ADMIN | F_LOADING | F_STALE, 0, 0, 0, latencyCmd},
        {"shutdown", -1, F_ADMIN | F_LOADING | F_STALE | F_NOMULTI, 0, 0, 0, shutdownCmd},
        {"save", 1, F_ADMIN, 0, 0, 0, saveCommand},
        {"bgsave", -1, F_ADMIN, 0, 0, 0, saveCommand},
        {"lastsave", 1, F_LOADING | F_STALE | F_FAST, 0, 0, 0, saveCommand},
    };
    registerCommands(t, cmds, std::size(cmds));
}

} // namespace dev

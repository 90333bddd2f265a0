// Faults made on purpose (DEVHOOK PARTITION, HEAL, PARTITIONS, THROTTLE).
//
// A partition cuts the traffic between the node that received the hook and
// one other node, named by its ID or by the ip:port of its client port.
// Traffic is sorted by who opened the connection:
//
//   bus OUT     this node's link to the peer's bus port (its PINGs, the
//               peer's PONGs, FAIL messages this node sends)
//   bus IN      connections to this node's bus port whose messages come
//               from the peer (the peer's PINGs and FAILs, this node's PONGs)
//   client OUT  connections this node opens to the peer's client port:
//               MIGRATE (in memory too), a replica's link to its master, the
//               question for the bus port of a node being met
//   client IN   connections to this node's client port from the peer, as far
//               as they can be recognised: a replica link whose REPLCONF
//               listening-port names the peer's client port
//
// DROP closes what it covers and lets nothing new through (a connect fails,
// a link is closed, an inbound message closes its connection); BLACKHOLE
// keeps connections open but holds them, so that nothing is read from or
// written to them until the partition heals. A held connection keeps what
// was written to it, and delivers it after the heal, as TCP would.
#include "faults.h"

#include <climits>
#include <ctime>

namespace dev::faults {

using namespace cluster;

namespace {

enum Scope : unsigned { BUS = 1, CLIENT = 2 };
enum Dir : unsigned { IN = 1, OUT = 2 };

struct Rule {
    std::string id; // named by node ID
    std::string ip; // or by client address
    int port = 0;
    Cut cut = DROP;
    unsigned scope = BUS | CLIENT;
    unsigned dir = IN | OUT;
};

// Who is at the other end of a connection, as far as it is known.
struct Ident {
    std::string id, ip;
    int port = 0;
};

// A connection this file holds, and what it was held for.
struct Held {
    int node = 0;
    unsigned scope = 0, dir = 0;
    Ident who;
};

std::map<int, std::vector<Rule>> g_rules; // node index -> its partitions
std::map<uint64_t, Held> g_held;          // client id -> why it is held
std::map<int, long long> g_rate;          // node index -> MIGRATE keys per second

// Far enough to never come, near enough to add the loop's slack to.
constexpr long long kHeld = LLONG_MAX / 4;

std::string hostKey(std::string h) {
    h = lower(h);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h == "localhost" ? "127.0.0.1" : h;
}

bool isNodeId(const std::string &s) {
    return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "ip:port" (also "[v6]:port") of a client address.
bool splitAddr(const std::string &s, std::string &ip, int &port) {
    size_t colon = s.rfind(':');
    long long p;
    if (colon == std::string::npos || colon == 0 || !toLL(s.substr(colon + 1), p) || p < 1 ||
        p > 65535)
        return false;
    ip = hostKey(s.substr(0, colon));
    port = int(p);
    return true;
}

std::string ruleName(const Rule &r) {
    if (!r.id.empty()) return r.id;
    return (r.ip.find(':') != std::string::npos ? "[" + r.ip + "]" : r.ip) + ":" +
           std::to_string(r.port);
}

bool matches(const Rule &r, const Ident &who) {
    if (!r.id.empty()) return r.id == who.id;
    return r.port == who.port && r.ip == hostKey(who.ip);
}

// The latest partition of `node` covering traffic with `who`.
Cut lookup(int node, unsigned scope, unsigned dir, const Ident &who) {
    auto it = g_rules.find(node);
    if (it == g_rules.end()) return PASS;
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
        if ((r->scope & scope) && (r->dir & dir) && matches(*r, who)) return r->cut;
    return PASS;
}

// The node at client address host:port, as `node` knows it: its ID when it
// is in the view (or a node of this process), so that a partition named by
// ID covers its client port too.
Ident clientIdent(int node, const std::string &host, int port) {
    Ident who{"", host, port};
    if (g_nodes.empty()) return who;
    if (Instance *local = localNode(hostKey(host), port)) {
        who.id = local->self().id;
        return who;
    }
    for (auto &p : instance(node).peers)
        if (!p->removed && p->port == port && hostKey(p->ip) == hostKey(host)) {
            who.id = p->id;
            break;
        }
    return who;
}

// The node behind a bus message: its sender as the message describes it.
Ident busIdent(Instance &in, const Args &m) {
    if (m[1] == "FAIL") {
        Peer *p = findPeer(in, m[2]);
        return {m[2], p ? p->ip : "", p ? p->port : 0};
    }
    long long port = 0;
    toLL(m[4], port);
    return {m[2], m[3], int(port)};
}

void hold(Client &c, int node, unsigned scope, unsigned dir, const Ident &who) {
    c.hold_until = kHeld;
    g_held[c.id] = Held{node, scope, dir, who};
}

// Applies the partitions to c; false when it was closed or is held.
bool applyTo(Client &c, int node, unsigned scope, unsigned dir, const Ident &who) {
    switch (lookup(node, scope, dir, who)) {
    case DROP:
        g_held.erase(c.id);
        freeClient(c);
        return false;
    case BLACKHOLE:
        hold(c, node, scope, dir, who);
        return false;
    case PASS:
        break;
    }
    return true;
}

// Sorts one connection and applies the partitions to it. Inbound bus
// connections are sorted by their messages, as they arrive.
void sweepClient(Client &c) {
    if (c.closed) return;
    auto held = g_held.find(c.id);
    if (held != g_held.end()) {
        Held h = held->second;
        if (lookup(h.node, h.scope, h.dir, h.who) == PASS) {
            // Healed: what waited is read and written now.
            g_held.erase(held);
            c.hold_until = 0;
            c.pending_input = c.inpos < c.in.size();
        } else {
            applyTo(c, h.node, h.scope, h.dir, h.who);
        }
        return;
    }
    if (g_rules.count(c.node) == 0) return;
    std::string ip;
    int port = 0;
    switch (c.bus) {
    case BUS_LINK:
        if (g_nodes.empty()) return;
        for (auto &p : instance(c.node).peers)
            if (!p->removed && p->link == c.id)
                applyTo(c, c.node, BUS, OUT, {p->id, p->ip, p->port});
        return;
    case BUS_PROBE:
    case BUS_REPL:
        if (splitAddr(c.addr, ip, port))
            applyTo(c, c.node, CLIENT, OUT, clientIdent(c.node, ip, port));
        return;
    case BUS_NONE: {
        // A replica names its client port with REPLCONF listening-port.
        long long announced = replicaListeningPort(c);
        if (announced > 0 && splitAddr(c.addr, ip, port))
            applyTo(c, c.node, CLIENT, IN, clientIdent(c.node, ip, int(announced)));
        return;
    }
    default:
        return;
    }
}

void sweep() {
    if (g_rules.empty() && g_held.empty()) return;
    for (auto it = g_held.begin(); it != g_held.end();)
        it = findClient(it->first) ? std::next(it) : g_held.erase(it);
    for (auto &[id, c] : srv.clients)
        sweepClient(*c);
}

bool parseRule(Client &c, const Args &a, Rule &r) {
    std::string name = lower(a[2]);
    if (isNodeId(name)) {
        r.id = name;
    } else if (!splitAddr(a[2], r.ip, r.port)) {
        c.out.error("ERR node must be a node ID or the ip:port of its client port");
        return false;
    }
    if (ieq(a[3], "drop")) {
        r.cut = DROP;
    } else if (ieq(a[3], "blackhole")) {
        r.cut = BLACKHOLE;
    } else {
        c.out.error(kSyntax);
        return false;
    }
    bool scope_given = false, dir_given = false;
    for (size_t i = 4; i < a.size(); i++) {
        std::string w = lower(a[i]);
        if (!scope_given && (w == "bus" || w == "client" || w == "all")) {
            r.scope = w == "bus" ? BUS : w == "client" ? CLIENT : BUS | CLIENT;
            scope_given = true;
        } else if (!dir_given && (w == "in" || w == "out" || w == "both")) {
            r.dir = w == "in" ? IN : w == "out" ? OUT : IN | OUT;
            dir_given = true;
        } else {
            c.out.error(kSyntax);
            return false;
        }
    }
    // A node is never cut from itself.
    bool self = false;
    if (!g_nodes.empty()) {
        Instance &in = instance(c.node);
        self = r.id == in.self().id ||
               (r.port != 0 && (r.port == in.port || r.port == in.self().port) &&
                r.ip == hostKey(in.self().ip));
    } else {
        self = r.port == nodeOf(c).port && r.ip == hostKey(srv.bind);
    }
    if (self) {
        c.out.error("ERR a node cannot be partitioned from itself");
        return false;
    }
    return true;
}

std::string scopeText(unsigned s) {
    return s == BUS ? "bus" : s == CLIENT ? "client" : "all";
}

std::string dirText(unsigned d) {
    return d == IN ? "in" : d == OUT ? "out" : "both";
}

} // namespace

bool hookCommand(Client &c, Args &a) {
    std::string sub = lower(a[1]);
    size_t n = a.size();
    if (sub == "partition") {
        if (n < 4 || n > 6) {
            c.out.error("ERR syntax: DEVHOOK PARTITION node DROP|BLACKHOLE [BUS|CLIENT|ALL] "
                        "[IN|OUT|BOTH]");
            return true;
        }
        Rule r;
        if (!parseRule(c, a, r)) return true;
        auto &rules = g_rules[c.node];
        // The same cut made again replaces the earlier one.
        std::erase_if(rules, [&](const Rule &o) {
            return ruleName(o) == ruleName(r) && o.scope == r.scope && o.dir == r.dir;
        });
        rules.push_back(r);
        sweep();
        c.out.ok();
        return true;
    }
    if (sub == "heal" && (n == 2 || n == 3)) {
        auto it = g_rules.find(c.node);
        if (it != g_rules.end() && n == 3) {
            Rule named;
            std::string name = lower(a[2]);
            if (isNodeId(name))
                named.id = name;
            else if (!splitAddr(a[2], named.ip, named.port)) {
                c.out.error("ERR node must be a node ID or the ip:port of its client port");
                return true;
            }
            std::erase_if(it->second,
                          [&](const Rule &o) { return ruleName(o) == ruleName(named); });
            if (it->second.empty()) g_rules.erase(it);
        } else if (it != g_rules.end()) {
            g_rules.erase(it);
        }
        sweep();
        c.out.ok();
        return true;
    }
    if (sub == "partitions" && n == 2) {
        std::vector<std::string> lines;
        auto it = g_rules.find(c.node);
        if (it != g_rules.end())
            for (auto &r : it->second)
                lines.push_back(ruleName(r) + " " + (r.cut == DROP ? "drop" : "blackhole") + " " +
                                scopeText(r.scope) + " " + dirText(r.dir));
        c.out.bulks(lines);
        return true;
    }
    if (sub == "throttle") {
        long long rate;
        if (n != 4 || !ieq(a[2], "migrate") || !toLL(a[3], rate) || rate < 0) {
            c.out.error("ERR syntax: DEVHOOK THROTTLE MIGRATE keys-per-second (0: off)");
            return true;
        }
        if (rate == 0)
            g_rate.erase(c.node);
        else
            g_rate[c.node] = rate;
        c.out.ok();
        return true;
    }
    return false;
}

void reset(int node) {
    g_rules.erase(node);
    g_rate.erase(node);
    sweep();
}

Cut clientOut(int node, const std::string &host, int port) {
    if (g_rules.count(node) == 0) return PASS;
    return lookup(node, CLIENT, OUT, clientIdent(node, host, port));
}

bool holdBusLink(Instance &in, Peer &p, long long now) {
    if (g_rules.count(in.index) == 0) return false;
    Ident who{p.id, p.ip, p.port};
    Cut cut = lookup(in.index, BUS, OUT, who);
    if (cut == PASS) return false;
    // Nothing sent is a ping nobody answers: the peer times out as usual.
    if (p.ping_sent == 0) p.ping_sent = now;
    Client *link = findClient(p.link);
    if (cut == DROP) {
        if (link) freeClient(*link);
        p.link = 0;
        p.link_up = false;
        return true;
    }
    // The link is made, but nothing goes over it.
    if (!link && now - p.link_try >= 100 && p.bus_port > 0) {
        p.link_try = now;
        int fd = connectTo(p.ip, p.bus_port);
        if (fd >= 0) {
            link = &newClient(fd, p.ip + ":" + std::to_string(p.bus_port), in.index, BUS_LINK);
            p.link = link->id;
        }
    }
    if (link && link->hold_until != kHeld) hold(*link, in.index, BUS, OUT, who);
    return true;
}

bool busMessagePasses(Client &c, const Args &m) {
    if (g_rules.count(c.node) == 0 || g_nodes.empty()) return true;
    if (c.bus != BUS_IN && c.bus != BUS_LINK) return true;
    Ident who = busIdent(instance(c.node), m);
    return applyTo(c, c.node, BUS, c.bus == BUS_IN ? IN : OUT, who);
}

long long migrateRate(int node) {
    auto it = g_rate.find(node);
    return it == g_rate.end() ? 0 : it->second;
}

} // namespace dev::faults

namespace dev {

void faultsTick(long long now) {
    static long long last = 0;
    if (now - last < 10) return;
    last = now;
    faults::sweep();
}

} // namespace dev

/*
 * Keeps the list of servers a key-space walk runs over and moves the shared `context` between
 * them. walkNodesOpen fills the list once: either the current connection alone, or a new
 * connection to each master named in the CLUSTER NODES reply. walkUseNode then points `context` at
 * one node and records its index, so walkNodeLabel can name it. A failure inside a node's work
 * goes through walkFail, which exits when there is one node and otherwise throws WalkNodeFailed;
 * the catcher calls walkNodeFailed to close and mark that node. After the walk, walkExitStatus,
 * walkJsonEnd and walkPrintEnd report each node's failed flag and resume cursor.
 */
#include "modes/walk_nodes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cli/config.h"
#include "cli/connection.h"
#include "modes/keyspace.h"

namespace {

// walkUseNode finds a node's index by pointer difference into this vector, so every node passed to
// it must be an element of g_nodes.
std::vector<WalkNode> g_nodes;
// Index of the node last given to walkUseNode; walkNodeLabel checks it against the size, so an
// empty list names no node.
size_t g_current = 0;
// Returned by reference when no node is current, so it must outlive every caller.
const std::string g_none;

// host:port of every master in a CLUSTER NODES text, in its order. A line
// is "<id> <host:port@bus[,hostname]> <flags> ...".
std::vector<std::pair<std::string, int>> mastersOf(const char *text) {
    std::vector<std::pair<std::string, int>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string id, addr, flags;
        if (!(f >> id >> addr >> flags)) continue;
        // The flags field is comma-separated. A line counts only when one word is exactly "master"
        // and none is "noaddr", so "myself,master" is taken.
        bool master = false, noaddr = false;
        std::istringstream fl(flags);
        for (std::string w; std::getline(fl, w, ',');) {
            master |= w == "master";
            noaddr |= w == "noaddr";
        }
        if (!master || noaddr) continue;
        addr = addr.substr(0, addr.find_first_of("@,"));
        // The last colon splits host from port, so an IPv6 host such as "[::1]:7000" keeps its
        // inner colons; its brackets are stripped two lines on.
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) continue;
        // atoi gives 0 for a port that is not a number, and the range check below drops that line.
        int port = atoi(addr.c_str() + colon + 1);
        std::string host = addr.substr(0, colon);
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        if (port > 0 && port < 65536 && !host.empty()) out.emplace_back(host, port);
    }
    return out;
}

// A connection to host:port made as the current one was (TLS, AUTH, ...).
vornContext *connectNode(const std::string &host, int port) {
    // Saves the current address, socket and context, then sets the new host and port and a null
    // context, so cliConnect builds a fresh connection with the rest of config unchanged.
    // Everything is restored before returning, so the caller's connection stays current and only
    // the new context is handed back.
    vornContext *keep = context;
    hisds hostip = config.hostip;
    int hostport = config.hostport;
    char *socket = config.hostsocket;
    config.hostip = hi_sdsnew(host.c_str());
    config.hostport = port;
    // Cleared because a socket path would otherwise take the place of the host and port.
    config.hostsocket = nullptr;
    context = nullptr;
    // A non-zero result from cliConnect yields null, which the caller reports as a failed node.
    vornContext *c = cliConnect(0) == 0 ? context : nullptr;
    hi_sdsfree(config.hostip);
    config.hostip = hostip;
    config.hostport = hostport;
    config.hostsocket = socket;
    context = keep;
    return c;
}

} // namespace

bool walkAllNodes(void) {
    return config.all_nodes != 0;
}

void walkNodesOpen(void) {
    g_nodes.clear();
    if (!walkAllNodes()) {
        // A single node uses the existing connection and an empty label, so walkNodeLabel names
        // nothing.
        g_nodes.push_back({context, "", false, 0});
        return;
    }
    vornReply *reply = static_cast<vornReply *>(vornCommand(context, "CLUSTER NODES"));
    if (reply == nullptr) {
        cliPrintNoReply(context);
        exit(1);
    }
    // Only a text or verbatim reply carries the node list; an error reply's message is shown
    // before exiting.
    if (reply->type != VORN_REPLY_STRING && reply->type != VORN_REPLY_VERB) {
        fprintf(stderr, "--all-nodes: CLUSTER NODES failed: %s\n",
                reply->type == VORN_REPLY_ERROR ? reply->str : "not a text reply");
        exit(1);
    }
    for (auto &[host, port] : mastersOf(reply->str)) {
        // A host holding a colon is an IPv6 address and is bracketed, e.g. "[::1]:7000", so the
        // label splits cleanly at its last colon.
        std::string label = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(port);
        vornContext *c = connectNode(host, port);
        if (c == nullptr) {
            fprintf(stderr, "Node %s failed; the walk goes on without it.\n", label.c_str());
            // An unreachable master stays in the list as failed, so reports name it and
            // walkExitStatus returns 1.
            g_nodes.push_back({nullptr, label, true, config.scan_cursor});
            continue;
        }
        g_nodes.push_back({c, label, false, config.scan_cursor});
    }
    freeReplyObject(reply);
    // Reached when the reply lists no usable master, since failed masters are kept in g_nodes.
    if (g_nodes.empty()) {
        fprintf(stderr, "--all-nodes: the node knows no master\n");
        exit(1);
    }
}

std::vector<WalkNode> &walkNodes(void) {
    return g_nodes;
}

void walkUseNode(WalkNode &node) {
    context = node.ctx;
    // The node must be an element of g_nodes; the offset becomes the index walkNodeLabel uses.
    g_current = static_cast<size_t>(&node - g_nodes.data());
}

const std::string &walkNodeLabel(void) {
    return g_current < g_nodes.size() ? g_nodes[g_current].label : g_none;
}

void walkFail(void) {
    // With one node the process ends at once; otherwise the throw unwinds to the caller's catch of
    // WalkNodeFailed.
    if (!walkAllNodes()) exit(1);
    throw WalkNodeFailed();
}

void walkNodeFailed(WalkNode &node) {
    fprintf(stderr, "Node %s failed; the walk goes on without it.\n", node.label.c_str());
    node.failed = true;
    if (node.ctx) vornFree(node.ctx);
    node.ctx = nullptr;
    // Nulled as well, so the global no longer points at the connection just freed.
    context = nullptr;
}

void walkFlush(WalkNode &node) {
    cliFlushContext(node.ctx); // a failure is reported by the read
}

long long walkDbSize(void) {
    long long total = 0;
    for (WalkNode &n : g_nodes) {
        if (n.failed) continue;
        walkUseNode(n);
        // Each node gets its own try, so one failing node is marked and left out while the others
        // still add to the total.
        try {
            total += getDbSize();
        } catch (const WalkNodeFailed &) {
            walkNodeFailed(n);
        }
    }
    return total;
}

int walkExitStatus(bool interrupted) {
    // An interrupt takes precedence over any failed node.
    if (interrupted) return WALK_INTERRUPTED_STATUS;
    for (const WalkNode &n : g_nodes)
        if (n.failed) return 1;
    return 0;
}

void walkJsonEnd(std::string &doc, bool interrupted) {
    doc += ",\"complete\":";
    doc += interrupted ? "false" : "true";
    if (!walkAllNodes()) {
        // One node gives a single cursor; an empty list gives 0.
        doc += ",\"cursor\":" + std::to_string(g_nodes.empty() ? 0 : g_nodes[0].resume);
        return;
    }
    doc += ",\"cursors\":{";
    std::string failed;
    for (const WalkNode &n : g_nodes) {
        // A comma goes before every entry except the first, which is spotted by the opening brace
        // being the last character.
        if (doc.back() != '{') doc += ',';
        walkJsonString(doc, n.label);
        doc += ":" + std::to_string(n.resume);
        // Failed nodes still get a cursor entry, and their labels are also gathered into the
        // failed_nodes array.
        if (n.failed) {
            failed += failed.empty() ? "" : ",";
            walkJsonString(failed, n.label);
        }
    }
    doc += "},\"failed_nodes\":[" + failed + "]";
}

void walkPrintEnd(bool interrupted) {
    if (!walkAllNodes()) {
        if (interrupted) printWalkInterrupted(g_nodes[0].resume);
        return;
    }
    bool any = false;
    for (const WalkNode &n : g_nodes) {
        if (n.failed) {
            // Only the first failed node's line is preceded by a blank line.
            printf("%sNode %s failed: its keys are missing from this report\n", any ? "" : "\n",
                   n.label.c_str());
            any = true;
        }
    }
    if (!interrupted) return;
    printf("\nInterrupted: the walk stopped at these SCAN cursors; resume a node with -h, -p "
           "and --cursor\n");
    for (const WalkNode &n : g_nodes)
        if (!n.failed && n.resume != 0)
            printf("  %s %llu\n", n.label.c_str(), (unsigned long long)n.resume);
}

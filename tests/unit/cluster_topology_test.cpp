// The CLUSTER NODES line format: splitting, the node's own line, friends,
// open slots, and the lines that are too short or malformed.
#include "cluster/topology.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/manager.h"

namespace {

// Three 40-character IDs that already differ at their first character, so a mix-up shows in any
// assertion.
const std::string kA = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string kB = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";
const std::string kC = "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3";

class NodesParser : public ::testing::Test {
  protected:
    void SetUp() override { node = clusterManagerNewNode(ip, 7000); }
    void TearDown() override { freeClusterManagerNode(node); }

    int parse(const std::string &text, int opts) {
        return clusterManagerNodeParseNodes(node, text, opts);
    }
    // The friends list stays null unless friends were parsed, so that case yields an empty vector;
    // otherwise the nodes come in list order.
    std::vector<clusterManagerNode *> friends() const {
        std::vector<clusterManagerNode *> v;
        if (node->friends == nullptr) return v;
        for (listNode *ln = listFirst(node->friends); ln; ln = ln->next)
            v.push_back(static_cast<clusterManagerNode *>(ln->value));
        return v;
    }
    // Collects the node's flag words in the order the line gave them.
    static std::vector<std::string> words(const clusterManagerNode *n) {
        std::vector<std::string> v;
        for (listNode *ln = listFirst(n->flags_str); ln; ln = ln->next)
            v.emplace_back(static_cast<const char *>(ln->value));
        return v;
    }

    char ip[16] = "127.0.0.1";
    clusterManagerNode *node = nullptr;
};

// The splitter takes at most eight fields, each closed by a single space. A slot list exists only
// when the eighth field is followed by a space; otherwise the unclosed last token is left in tail
// and not counted.
TEST(SplitNodeLine, FieldsSlotsAndShortLines) {
    struct Row {
        const char *line;
        int count;
        bool has_slots;
        const char *slots;
        const char *tail;
    } rows[] = {
        {"id addr flags - 0 0 1 connected 0-5460 [5461->-x]", 8, true, "0-5460 [5461->-x]", ""},
        // Eight tokens with a space after the last: an empty slot list.
        {"id addr flags - 0 0 1 connected ", 8, true, "", ""},
        // Eight tokens, no trailing space: the last one is never taken.
        {"id addr flags - 0 0 1 connected", 7, false, "", "connected"},
        {"id addr flags", 2, false, "", "flags"},
        {"id addr flags ", 3, false, "", ""},
        {"", 0, false, "", ""},
        // Single spaces separate: two in a row make an empty token.
        {"id  flags - 0 0 1 connected 1", 8, true, "1", ""},
    };
    for (const Row &r : rows) {
        clusterManagerNodeLine l = clusterManagerSplitNodeLine(r.line);
        EXPECT_EQ(l.count, r.count) << r.line;
        EXPECT_EQ(l.has_slots, r.has_slots) << r.line;
        EXPECT_EQ(l.slots, r.slots) << r.line;
        EXPECT_EQ(l.tail, r.tail) << r.line;
    }
    // Two adjacent spaces give an empty address field, and the flags still land in their own
    // field.
    clusterManagerNodeLine l = clusterManagerSplitNodeLine("id  flags - 0 0 1 connected 1");
    EXPECT_EQ(l.field[CLUSTER_NODE_FIELD_ADDR], "");
    EXPECT_EQ(l.field[CLUSTER_NODE_FIELD_FLAGS], "flags");
}

// Bracketed entries mark no slots, so 0-5460 and 6000 give 5461 + 1 = 5462. An open slot fills two
// entries, the slot and then the ID, so one migrating and one importing slot each give a count of
// 2; "[8->x]", lacking the hyphen after the arrow, adds none.
TEST_F(NodesParser, OwnLineWithRangesAndOpenSlots) {
    std::string text = kA + " 127.0.0.1:7000@17000 myself,master - 0 1700000000 7 connected " +
                       "0-5460 [5461->-" + kB + "] 6000 [77-<-" + kC + "] [8->x]\n";
    ASSERT_EQ(parse(text, 0), 1);
    EXPECT_EQ(std::string(node->name), kA);
    EXPECT_EQ(node->slots_count, 5462);
    EXPECT_TRUE(node->slots[0] && node->slots[5460] && node->slots[6000]);
    EXPECT_FALSE(node->slots[5461]);
    ASSERT_EQ(node->migrating_count, 2);
    EXPECT_STREQ(node->migrating[0], "5461");
    EXPECT_EQ(std::string(node->migrating[1]), kB);
    ASSERT_EQ(node->importing_count, 2);
    EXPECT_STREQ(node->importing[0], "77");
    EXPECT_EQ(std::string(node->importing[1]), kC);
    // The sixth field is read into ping_recv and the seventh into current_epoch.
    EXPECT_EQ(node->current_epoch, 7u);
    EXPECT_EQ(node->ping_recv, 1700000000);
    EXPECT_TRUE(node->flags & CLUSTER_MANAGER_FLAG_MYSELF);
    EXPECT_FALSE(node->flags & CLUSTER_MANAGER_FLAG_SLAVE);
    EXPECT_EQ(node->replicate, nullptr);
    // "myself" is kept among the words even though it also sets a flag bit.
    EXPECT_EQ(words(node), (std::vector<std::string>{"myself", "master"}));
    // Without CLUSTER_MANAGER_OPT_GETFRIENDS no friends list is built.
    EXPECT_EQ(node->friends, nullptr);

    // Loading again replaces the slots and open slots instead of adding.
    ASSERT_EQ(parse(text, 0), 1);
    // The counts equal those of the first parse rather than doubling.
    EXPECT_EQ(node->slots_count, 5462);
    EXPECT_EQ(node->migrating_count, 2);
}

// Each row checks that slots_count equals the number of marked slots, so overlaps count once: 0-10
// and 5-15 cover 0 to 15, which is 16 slots. A range that leaves the table is dropped whole rather
// than clipped, and tokens that are not whole numbers are skipped.
TEST_F(NodesParser, SlotListEdgeCases) {
    struct Row {
        const char *slots;
        int count;
    } rows[] = {
        {"", 0},
        {"5", 1},
        {"0-16383", 16384},
        {"0-10 5-15", 16},       // overlapping entries count each slot once
        {"10-5", 0},             // a reversed range marks nothing
        {"16384 0-20000 -1", 0}, // outside the table: ignored
        {"abc 1x 7", 1},         // not numbers: ignored
        {"1  2", 2},             // an empty entry between two spaces
    };
    for (const Row &r : rows) {
        std::string text = kA + " 127.0.0.1:7000 myself,master - 0 0 1 connected " + r.slots + "\n";
        ASSERT_EQ(parse(text, 0), 1) << r.slots;
        EXPECT_EQ(node->slots_count, r.count) << r.slots;
        int marked = 0;
        // Summing the table confirms slots_count against the marks themselves.
        for (int s = 0; s < CLUSTER_MANAGER_SLOTS; s++)
            marked += node->slots[s];
        EXPECT_EQ(marked, r.count) << r.slots;
    }
}

// The second parse, into the same node, shows what a short line touches: the flags and replicate
// change, while the epoch from the first parse stays 3.
TEST_F(NodesParser, ShortOwnLines) {
    // Exactly eight tokens without a trailing space: no slot list, no link state.
    ASSERT_EQ(parse(kA + " 127.0.0.1:7000 myself,master - 0 0 3 connected\n", 0), 1);
    EXPECT_EQ(node->slots_count, 0);
    EXPECT_EQ(node->current_epoch, 3u);
    // Without the epochs: the fields simply stay as they were.
    ASSERT_EQ(parse(kA + " 127.0.0.1:7000 myself,slave " + kB + " \n", 0), 1);
    EXPECT_TRUE(node->flags & CLUSTER_MANAGER_FLAG_SLAVE);
    EXPECT_EQ(std::string(node->replicate), kB);
    EXPECT_EQ(node->current_epoch, 3u);
    // A slave line that stops before the master field sets no replicate.
    clusterManagerNode *other = clusterManagerNewNode(ip, 7001);
    ASSERT_EQ(clusterManagerNodeParseNodes(other, kA + " 127.0.0.1:7001 myself,slave \n", 0), 1);
    EXPECT_EQ(other->replicate, nullptr);
    freeClusterManagerNode(other);
}

TEST_F(NodesParser, MalformedLinesFailTheWholeReplySayingWhy) {
    const std::string own = kA + " 127.0.0.1:7000 myself,master - 0 0 1 connected 0-16383";
    const std::string no_flags = "it has no flags field\n";
    const struct {
        std::string text;
        std::string why; // after "..., line "
    } bad[] = {
        {"onlyid\n", "1: " + no_flags},
        {"id addr\n", "1: " + no_flags},
        {"id addr flags\n", "1: " + no_flags}, // flags not followed by a space
        {"\n", "1: " + no_flags},
        {own + "\n\n", "2: " + no_flags},
        {kA + " 127.0.0.1:7000 myself,master\n", "1: " + no_flags}, // a short own line
        {own + "\r\n", "1: it ends with CR LF\n"},
    };
    for (const auto &b : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(b.text, CLUSTER_MANAGER_OPT_GETFRIENDS), 0) << b.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: invalid CLUSTER NODES reply from 127.0.0.1:7000, line " + b.why);
    }
    // Text after the last newline is not a line at all.
    EXPECT_EQ(parse(kA + " 127.0.0.1:7000 myself,master - 0 0 1 connected 1\nid addr", 0), 1);
    EXPECT_EQ(node->slots_count, 1);
}

// Without the friends option the parser skips other nodes' lines and stops after the myself line,
// so "garbage" is never reached and kB's slot 100 is not taken.
TEST_F(NodesParser, OwnLineOnlyStopsAfterMyself) {
    // Lines of other nodes are skipped, and nothing after the own line is read.
    std::string text = kB + " 127.0.0.1:7001@17001 master - 0 0 2 connected 100\n" + kA +
                       " 127.0.0.1:7000@17000 myself,master - 0 0 1 connected 5\n" + "garbage\n";
    ASSERT_EQ(parse(text, 0), 1);
    EXPECT_EQ(std::string(node->name), kA);
    EXPECT_EQ(node->slots_count, 1);
    EXPECT_EQ(node->friends, nullptr);
}

// The other two lines become friends in line order. The hostname after the comma is dropped, the
// IPv6 address splits at its last colon, and the master field of kB's line becomes its replicate.
// Each friend gets the FRIEND bit plus bits for slave, fail, noaddr and disconnected; "master"
// adds no bit.
TEST_F(NodesParser, FriendsFromOtherLines) {
    std::string text =
        kA + " 127.0.0.1:7000@17000 myself,master - 0 0 1 connected 0-5460\n" + kB +
        " 10.0.0.2:7001@17001,host-b.example slave,fail " + kA + " 0 0 1 connected\n" + kC +
        " ::1:7002@17002 master,noaddr,disconnected - 0 0 3 disconnected 5461-16383\n";
    ASSERT_EQ(parse(text, CLUSTER_MANAGER_OPT_GETFRIENDS), 1);
    std::vector<clusterManagerNode *> f = friends();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_STREQ(f[0]->ip, "10.0.0.2");
    EXPECT_EQ(f[0]->port, 7001);
    EXPECT_EQ(std::string(f[0]->name), kB);
    EXPECT_EQ(std::string(f[0]->replicate), kA);
    EXPECT_EQ(f[0]->flags,
              CLUSTER_MANAGER_FLAG_FRIEND | CLUSTER_MANAGER_FLAG_SLAVE | CLUSTER_MANAGER_FLAG_FAIL);
    EXPECT_STREQ(f[1]->ip, "::1");
    EXPECT_EQ(f[1]->port, 7002);
    EXPECT_EQ(f[1]->flags, CLUSTER_MANAGER_FLAG_FRIEND | CLUSTER_MANAGER_FLAG_NOADDR |
                               CLUSTER_MANAGER_FLAG_DISCONNECT);
    // Only the node's own line fills a slot table; the others take no
    // memory for one.
    EXPECT_EQ(f[1]->slots_count, 0);
    EXPECT_EQ(f[1]->slots.bits, nullptr);
    EXPECT_EQ(words(f[1]), (std::vector<std::string>{"master", "noaddr", "disconnected"}));
    // The own line's 0-5460 gives 5461 slots.
    EXPECT_EQ(node->slots_count, 5461);
}

// An own line plus MAX_NODES - 1 friends, with IDs "1" upward, is accepted. One more line is
// refused with the bound 32768 in the message, and the node is left with no name and no friends.
TEST_F(NodesParser, TopologyBeyondTheBoundIsRefusedBeforeAnyRecord) {
    std::string text = kA + " 127.0.0.1:7000 myself,master - 0 0 1 connected 0-16383\n";
    const std::string other = " 10.0.0.1:7001 master - 0 0 1 connected\n";
    for (int i = 1; i < CLUSTER_MANAGER_MAX_NODES; i++)
        text += std::to_string(i) + other;
    ASSERT_EQ(parse(text, CLUSTER_MANAGER_OPT_GETFRIENDS), 1);
    EXPECT_EQ(friends().size(), size_t(CLUSTER_MANAGER_MAX_NODES - 1));

    // The first parse filled the node, so a fresh one is needed to show that a refused reply
    // leaves it empty.
    freeClusterManagerNode(node);
    node = clusterManagerNewNode(ip, 7000);
    text += "x" + other;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(text, CLUSTER_MANAGER_OPT_GETFRIENDS), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: the CLUSTER NODES reply of 127.0.0.1:7000 lists more than 32768 nodes\n");
    EXPECT_EQ(node->friends, nullptr);
    EXPECT_EQ(node->name, nullptr);
}

// An address with no colon fails the whole reply with a generic message. A port out of range is
// stored as 0 and an empty host as "", and the friend is still kept.
TEST_F(NodesParser, FriendWithoutUsableAddress) {
    std::string head = kA + " 127.0.0.1:7000 myself,master - 0 0 1 connected\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        parse(head + kB + " nocolon master - 0 0 1 connected\n", CLUSTER_MANAGER_OPT_GETFRIENDS),
        0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: invalid CLUSTER NODES reply\n");
    // A port that is no port leaves the friend without one (it is skipped
    // when the topology is loaded).
    freeClusterManagerNode(node);
    node = clusterManagerNewNode(ip, 7000);
    ASSERT_EQ(parse(head + kB + " 10.0.0.9:99999 master - 0 0 1 connected\n" + kC +
                        " :0@0 master,noaddr - 0 0 1 connected\n",
                    CLUSTER_MANAGER_OPT_GETFRIENDS),
              1);
    std::vector<clusterManagerNode *> f = friends();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0]->port, 0);
    EXPECT_STREQ(f[1]->ip, "");
}

// Ports run from 1 to 65535. The bus port after "@" is optional and 0 when absent, brackets around
// an IPv6 address are dropped, and an unbracketed address splits at its last colon. The parser
// takes a char pointer, so each address is copied into a writable string first.
TEST(ParseClusterNodeAddress, Forms) {
    struct Row {
        const char *addr;
        int ok;
        const char *ip;
        int port;
        int bus;
    } rows[] = {
        {"127.0.0.1:7000", 1, "127.0.0.1", 7000, 0},
        {"127.0.0.1:7000@17000", 1, "127.0.0.1", 7000, 17000},
        {"::1:7000", 1, "::1", 7000, 0},
        {"[::1]:7000@17000", 1, "::1", 7000, 17000},
        {"host.example:65535", 1, "host.example", 65535, 0},
        {"127.0.0.1", 0, nullptr, 0, 0},
        {"127.0.0.1:", 0, nullptr, 0, 0},
        {"127.0.0.1:0", 0, nullptr, 0, 0},
        {"127.0.0.1:65536", 0, nullptr, 0, 0},
        {"127.0.0.1:70x", 0, nullptr, 0, 0},
        {"127.0.0.1:7000@x", 0, nullptr, 0, 0},
    };
    for (const Row &r : rows) {
        std::string buf = r.addr;
        char *ip = nullptr;
        int port = 0, bus = 0;
        EXPECT_EQ(parseClusterNodeAddress(buf.data(), &ip, &port, &bus), r.ok) << r.addr;
        if (!r.ok) continue;
        EXPECT_STREQ(ip, r.ip) << r.addr;
        EXPECT_EQ(port, r.port) << r.addr;
        EXPECT_EQ(bus, r.bus) << r.addr;
    }
}

// One argument is read as host:port, with any bus suffix ignored; two are host and port, and a
// third is ignored. Port 0, a port that is not a number, an empty host or no arguments all give 0.
TEST(GetClusterHostFromCmdArgs, OneOrTwoArguments) {
    struct Row {
        std::vector<std::string> args;
        int ok;
        const char *ip;
        int port;
    } rows[] = {
        {{"127.0.0.1:7000"}, 1, "127.0.0.1", 7000},
        {{"127.0.0.1", "7000"}, 1, "127.0.0.1", 7000},
        {{"127.0.0.1:7000@17000"}, 1, "127.0.0.1", 7000},
        {{"127.0.0.1", "7000", "extra"}, 1, "127.0.0.1", 7000},
        {{"127.0.0.1"}, 0, nullptr, 0},
        {{"127.0.0.1", "0"}, 0, nullptr, 0},
        {{"127.0.0.1", "port"}, 0, nullptr, 0},
        {{":7000"}, 0, nullptr, 0},
        {{}, 0, nullptr, 0},
    };
    for (Row &r : rows) {
        // The rows are non-const so that data() yields the char pointers argv needs.
        std::vector<char *> argv;
        for (std::string &a : r.args)
            argv.push_back(a.data());
        char *ip = nullptr;
        int port = 0;
        int ok = getClusterHostFromCmdArgs(static_cast<int>(argv.size()), argv.data(), &ip, &port);
        EXPECT_EQ(ok, r.ok) << (r.args.empty() ? "" : r.args[0]);
        if (!ok) continue;
        EXPECT_STREQ(ip, r.ip);
        EXPECT_EQ(port, r.port);
    }
}

} // namespace

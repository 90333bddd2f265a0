// The nodes.json objects with their escaping, and the snapshot file names of
// the backup.
#include "cluster/backup.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cli/config.h"
#include "cluster_node_fixture.h"

namespace {

using namespace cluster_test;

// Builds a fixture node from nodeWithSlots with the given inclusive slot ranges, then gives it an
// sds name and the flag words; a caller may free and replace that name later.
NodePtr makeNode(const char *id, std::initializer_list<std::pair<int, int>> ranges,
                 std::initializer_list<const char *> flags) {
    NodePtr n = nodeWithSlots(ranges);
    n->name = hi_sdsnew(id);
    setFlagWords(n.get(), flags);
    return n;
}

// The second argument of clusterManagerNodeGetJSON is the node's error count: with 0 no
// cluster_errors member is written, and with 2 it follows current_epoch. Each object opens at two
// spaces of indent and its members sit at four.
TEST(ClusterBackupJSON, MasterAndReplicaObjects) {
    // Ranges are inclusive: 0-5460 holds 5461 slots and the one-slot range 10923 adds one more,
    // giving slots_count 5462, and a one-slot range prints as a one-element array. Of the flag
    // words, "myself" is left out of flags.
    NodePtr master = makeNode("aaaa", {{0, 5460}, {10923, 10923}}, {"myself", "master"});
    master->current_epoch = 3;
    EXPECT_EQ(take(clusterManagerNodeGetJSON(master.get(), 0)),
              "  {\n"
              "    \"name\": \"aaaa\",\n"
              "    \"host\": \"127.0.0.1\",\n"
              "    \"port\": 7000,\n"
              "    \"replicate\": null,\n"
              "    \"slots\": [[0,5460],[10923]],\n"
              "    \"slots_count\": 5462,\n"
              "    \"flags\": \"master\",\n"
              "    \"current_epoch\": 3\n"
              "  }");

    // A node with no slots prints an empty array and count 0, and a set replicate is quoted where
    // an unset one prints null.
    NodePtr replica = makeNode("bbbb", {}, {"slave", "fail"});
    replica->replicate = hi_sdsnew("aaaa");
    // The largest unsigned 64-bit epoch must print in full, with no sign and no truncation.
    replica->current_epoch = 18446744073709551615ull;
    EXPECT_EQ(take(clusterManagerNodeGetJSON(replica.get(), 2)),
              "  {\n"
              "    \"name\": \"bbbb\",\n"
              "    \"host\": \"127.0.0.1\",\n"
              "    \"port\": 7000,\n"
              "    \"replicate\": \"aaaa\",\n"
              "    \"slots\": [],\n"
              "    \"slots_count\": 0,\n"
              "    \"flags\": \"slave,fail\",\n"
              "    \"current_epoch\": 18446744073709551615,\n"
              "    \"cluster_errors\": 2\n"
              "  }");
}

// Open slots follow cluster_errors as two objects mapping slot text to node ID, in the order they
// were added, with no space after the commas.
TEST(ClusterBackupJSON, OpenSlots) {
    NodePtr n = makeNode("cccc", {{7, 7}}, {"master"});
    // Each call passes the slot text and the node ID, each with its byte length, e.g. "12" with 2
    // and "ffff" with 4.
    clusterManagerNodeAddOpenSlot(&n->migrating, &n->migrating_count, "7", 1, "dddd", 4);
    clusterManagerNodeAddOpenSlot(&n->migrating, &n->migrating_count, "9", 1, "eeee", 4);
    clusterManagerNodeAddOpenSlot(&n->importing, &n->importing_count, "12", 2, "ffff", 4);
    std::string json = take(clusterManagerNodeGetJSON(n.get(), 1));
    EXPECT_NE(json.find("    \"current_epoch\": 0,\n"
                        "    \"cluster_errors\": 1,\n"
                        "    \"migrating\": {\"7\": \"dddd\",\"9\": \"eeee\"},\n"
                        "    \"importing\": {\"12\": \"ffff\"}\n"
                        "  }"),
              std::string::npos)
        << json;
}

TEST(ClusterBackupJSON, Escaping) {
    // Bytes that are not UTF-8 use the same reversible form as --json: a
    // stray 0xE9 and a valid "é" (U+00E9) must not read back the same.
    NodePtr stray = makeNode("id", {}, {"master"});
    NodePtr valid = makeNode("id", {}, {"master"});
    // Stack arrays give ip storage owned by the test; both nodes are pointed back at kHost before
    // the test ends, so no node keeps a pointer into them.
    char stray_host[] = "caf\xe9";
    char valid_host[] = "caf\xc3\xa9";
    stray->ip = stray_host;
    valid->ip = valid_host;
    std::string a = take(clusterManagerNodeGetJSON(stray.get(), 0));
    std::string b = take(clusterManagerNodeGetJSON(valid.get(), 0));
    // The stray byte becomes a lone low surrogate, 0xDC00 | 0xE9 = 0xDCE9, while the valid
    // two-byte sequence is written raw.
    EXPECT_NE(a.find("\"host\": \"caf\\udce9\""), std::string::npos) << a;
    EXPECT_NE(b.find("\"host\": \"caf\xc3\xa9\""), std::string::npos) << b;
    EXPECT_NE(a, b);
    stray->ip = kHost;
    valid->ip = kHost;

    // A hostile flag word or host cannot close the string early.
    NodePtr n = makeNode("id\"}, {\"x", {}, {"master\",\"evil"});
    char host[] = "h\"\n]";
    n->ip = host;
    std::string json = take(clusterManagerNodeGetJSON(n.get(), 0));
    // Quotes come out as \" and the newline as \n, so each value stays one string.
    EXPECT_NE(json.find("\"name\": \"id\\\"}, {\\\"x\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"host\": \"h\\\"\\n]\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"flags\": \"master\\\",\\\"evil\""), std::string::npos) << json;
    n->ip = kHost;
}

// The path is dir, one slash, then vorn-node- and the host, port and ID joined by hyphens, then
// .vdb; a dir that already ends in a slash, the root included, gets no second one.
TEST(ClusterBackup, SnapshotFileNames) {
    NodePtr n = makeNode("0123abcd", {}, {"master"});
    struct Row {
        const char *dir;
        const char *want;
    } rows[] = {
        {"/tmp/bk", "/tmp/bk/vorn-node-127.0.0.1-7000-0123abcd.vdb"},
        {"/tmp/bk/", "/tmp/bk/vorn-node-127.0.0.1-7000-0123abcd.vdb"},
        {"rel", "rel/vorn-node-127.0.0.1-7000-0123abcd.vdb"},
        {"/", "/vorn-node-127.0.0.1-7000-0123abcd.vdb"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(take(clusterManagerGetNodeVDBFilename(n.get(), r.dir)), r.want) << r.dir;
    // An ID from a hostile server cannot lead the file out of the directory.
    hi_sdsfree(n->name);
    // Slashes in the ID become underscores and the dots stay, so "../../etc/x" turns into
    // ".._.._etc_x" inside the directory.
    n->name = hi_sdsnew("../../etc/x");
    EXPECT_EQ(take(clusterManagerGetNodeVDBFilename(n.get(), "/tmp/bk")),
              "/tmp/bk/vorn-node-127.0.0.1-7000-.._.._etc_x.vdb");
}

} // namespace

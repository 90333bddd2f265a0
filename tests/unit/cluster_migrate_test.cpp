// The slot migration engine's requests and reply checks against scripted
// peers: the MIGRATE words with every credential form, the value digests
// compared key by key, and the replies a node cannot really send.
#include "cluster/migrate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/config.h"
#include "cluster/options.h"
#include "scripted_node.h"

namespace {

using namespace scripted;

// A GETKEYSINSLOT-like reply holding keys, built without a connection.
class KeysReply {
  public:
    // Encodes the keys as an array of bulk strings and parses it with a reader. Each length is the
    // key's byte size, so keys holding zero bytes or spaces survive. The parsed reply outlives the
    // reader and is freed by the destructor.
    explicit KeysReply(const std::vector<std::string> &keys) {
        std::string wire = "*" + std::to_string(keys.size()) + "\r\n";
        for (const std::string &k : keys)
            wire += "$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
        vornReader *r = vornReaderCreate();
        vornReaderFeed(r, wire.data(), wire.size());
        void *out = nullptr;
        // If the text did not parse, out stays null and so does reply_.
        vornReaderGetReply(r, &out);
        vornReaderFree(r);
        reply_ = static_cast<vornReply *>(out);
    }
    ~KeysReply() { freeReplyObject(reply_); }
    vornReply *get() const { return reply_; }

  private:
    vornReply *reply_ = nullptr;
};

// Cases overwrite the global config.auth and config.user; the fixture keeps the old pointers and
// puts them back before the base teardown.
class Migrate : public ScriptedCluster {
  protected:
    void SetUp() override {
        ScriptedCluster::SetUp();
        saved_auth = config.auth;
        saved_user = config.user;
    }
    void TearDown() override {
        config.auth = saved_auth;
        config.user = saved_user;
        ScriptedCluster::TearDown();
    }
    char *saved_auth = nullptr, *saved_user = nullptr;
};

// The expected MIGRATE words are b's host and port, an empty key, database 0, the timeout 1234, an
// optional REPLACE and any credentials, then KEYS and every key, the binary one byte for byte.
TEST_F(Migrate, MigrateWords) {
    const std::string bin("k\0 1", 4);
    KeysReply keys({"a", bin});
    char pw[] = "pw", user[] = "ops";
    struct Case {
        char *auth, *user;
        int replace;
        Words credentials;
    };
    // A user alone adds nothing, a password alone adds AUTH with it, and both together add AUTH2
    // with the user before the password.
    const Case cases[] = {
        {nullptr, nullptr, 0, {}},
        {nullptr, user, 0, {}}, // a user alone sends nothing
        {pw, nullptr, 1, {"AUTH", "pw"}},
        {pw, user, 0, {"AUTH2", "ops", "pw"}},
    };
    for (const Case &c : cases) {
        config.auth = c.auth;
        config.user = c.user;
        Words want = {"MIGRATE", "127.0.0.1", std::to_string(b->port), "", "0", "1234"};
        if (c.replace) want.push_back("REPLACE");
        want.insert(want.end(), c.credentials.begin(), c.credentials.end());
        want.insert(want.end(), {"KEYS", "a", bin});
        hisds dots = nullptr;
        vornReply *r = nullptr;
        // run answers with the scripted reply and returns the bytes the code sent, which must
        // equal the encoded words.
        std::string sent = a->run("+OK\r\n", [&] {
            r = clusterManagerMigrateKeysInReply(a->node, b->node, keys.get(), c.replace, 1234,
                                                 &dots);
        });
        EXPECT_EQ(sent, request(want));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, VORN_REPLY_STATUS);
        freeReplyObject(r);
        // One dot is added per key moved, two here, into an sds that the test frees.
        EXPECT_STREQ(dots, "..");
        hi_sdsfree(dots);
    }
}

// Both nodes get the same DEBUG DIGEST-VALUE for the four keys. In the first case k1 matches, k2
// is zeros on the source and k4 is zeros on the target, so only k3, with d1 against d2, is
// reported. The result is 0 when a side answers with a different count, an error or a non-array.
TEST_F(Migrate, DigestComparison) {
    const std::string zeros(40, '0');
    auto digests = [](const std::vector<std::string> &d) {
        std::string w = "*" + std::to_string(d.size()) + "\r\n";
        for (const std::string &x : d)
            w += "$" + std::to_string(x.size()) + "\r\n" + x + "\r\n";
        return w;
    };
    KeysReply keys({"k1", "k2", "k3", "k4"});
    struct Case {
        std::string source, target;
        int result;
        std::vector<std::string> diffs;
        std::string printed;
    };
    const std::string d1(40, '1'), d2(40, '2');
    const Case cases[] = {
        // Missing on either side is no conflict; only present and different is.
        {digests({d1, zeros, d1, d2}), digests({d1, d1, d2, zeros}), 1, {"k3"}, ""},
        {digests({d1, d2, d1, d1}), digests({d1, d2, d1, d1}), 1, {}, ""},
        // One digest per key, or no comparison at all.
        {digests({d1, d1, d1}), digests({d1, d1, d1, d1}), 0, {}, ""},
        {"-ERR no digests\r\n",
         "-ERR none here\r\n",
         0,
         {},
         "Node " + std::string("S") + " replied with error:\nERR no digests\n" + "Node T" +
             " replied with error:\nERR none here\n"},
        {":3\r\n", digests({d1, d1, d1, d1}), 0, {}, ""},
    };
    for (const Case &c : cases) {
        list *diffs = listCreate();
        int result = -1;
        std::string sent_b;
        testing::internal::CaptureStdout();
        // The calls are nested so the source is answered first and the target inside it.
        std::string sent_a = a->run(c.source, [&] {
            sent_b = b->run(c.target, [&] {
                result = clusterManagerCompareKeysValues(a->node, b->node, keys.get(), diffs);
            });
        });
        std::string printed = testing::internal::GetCapturedStdout();
        std::string want = request({"DEBUG", "DIGEST-VALUE", "k1", "k2", "k3", "k4"});
        EXPECT_EQ(sent_a, want);
        EXPECT_EQ(sent_b, want);
        EXPECT_EQ(result, c.result) << c.source;
        std::vector<std::string> got;
        clusterManagerForEach<char>(diffs, [&](char *k) { got.emplace_back(k); });
        EXPECT_EQ(got, c.diffs);
        std::string expected = c.printed;
        // "Node " is five characters, so find + 5 lands on the S or T placeholder, which is
        // replaced with that node's address.
        if (!expected.empty()) {
            expected.replace(expected.find("Node S") + 5, 1, address(a));
            expected.replace(expected.find("Node T") + 5, 1, address(b));
        }
        EXPECT_EQ(printed, expected);
        // The differing keys are sds strings and are released together with the list.
        clusterManagerReleaseSdsList(diffs);
    }
}

TEST_F(Migrate, KeyBatchesANodeCannotSend) {
    // The replies are an integer, an array holding an integer and an array holding an array. Each
    // is rejected with one message and a result of 0, after a single GETKEYSINSLOT for slot 3 with
    // count 10.
    for (const char *reply : {":5\r\n", "*2\r\n$1\r\nk\r\n:1\r\n", "*1\r\n*0\r\n"}) {
        int ok = -1;
        testing::internal::CaptureStdout();
        std::string sent = a->run(reply, [&] {
            ok = clusterManagerMigrateKeysInSlot(a->node, b->node, 3, 1000, 10, 1, nullptr);
        });
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, 0) << reply;
        EXPECT_EQ(sent, request({"CLUSTER", "GETKEYSINSLOT", "3", "10"}));
        EXPECT_EQ(printed, "[ERR] Node " + address(a) +
                               " gave an unexpected answer to CLUSTER GETKEYSINSLOT\n");
    }
    // An error is the node's own and is handed back.
    hisds err = nullptr;
    int ok = -1;
    testing::internal::CaptureStdout();
    a->run("-ERR not now\r\n",
           [&] { ok = clusterManagerMigrateKeysInSlot(a->node, b->node, 3, 1000, 10, 1, &err); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Node " + address(a) + " replied with error:\nERR not now\n");
    EXPECT_EQ(ok, 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "ERR not now");
    hi_sdsfree(err);
}

TEST_F(Migrate, BatchThatNeverLeaves) {
    // The keys the MIGRATE took come back in the next batch: a node that
    // cannot move them must not keep the loop going.
    const std::string batch = "*2\r\n$2\r\nk1\r\n$2\r\nk2\r\n";
    int ok = -1;
    testing::internal::CaptureStdout();
    // The first batch goes out in one MIGRATE, which is acknowledged; the identical second batch
    // ends the loop with no second MIGRATE, and the two dots before the error stand for the two
    // keys sent.
    std::string sent = a->run({batch, "+OK\r\n", batch}, [&] {
        ok = clusterManagerMigrateKeysInSlot(a->node, b->node, 3, 1000, 10, 1, nullptr);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "..[ERR] Node " + address(a) +
                  " still holds the keys it migrated; giving up on slot 3\n");
    EXPECT_EQ(ok, 0);
    Words getkeys = {"CLUSTER", "GETKEYSINSLOT", "3", "10"};
    EXPECT_EQ(sent, requests({getkeys,
                              {"MIGRATE", "127.0.0.1", std::to_string(b->port), "", "0", "1000",
                               "KEYS", "k1", "k2"},
                              getkeys}));
}

TEST_F(Migrate, UnservedSlotIsGivenToTheTargetOnlyByARepair) {
    // MIGRATE fails and the source names no owner of the slot: the batch is
    // sent again, and only a repair first tells the source the target owns
    // the slot. The next batch, asked for with the failed MIGRATE, is read
    // and left unused.
    const std::string batch = "*1\r\n$2\r\nk1\r\n";
    const Words getkeys = {"CLUSTER", "GETKEYSINSLOT", "3", "10"};
    const Words migrate = {"MIGRATE", "127.0.0.1", std::to_string(b->port), "", "0", "1000",
                           "KEYS",    "k1"};
    for (int opts : {0, CLUSTER_MANAGER_OPT_FIX}) {
        const bool fix = opts != 0;
        // Scripted order: batch, MIGRATE error, the batch again, an empty CLUSTER SLOTS reply, the
        // SETSLOT reply (only with the fix option), then a successful MIGRATE and an empty batch,
        // which ends the loop with 1.
        std::vector<std::string> replies = {batch, "-ERR slot 3 is not served\r\n", batch,
                                            "*0\r\n"};
        // The SETSLOT reply is placed before the retried MIGRATE's reply because the repair comes
        // first.
        if (fix) replies.push_back("+OK\r\n");
        replies.insert(replies.end(), {"+OK\r\n", "*0\r\n"});
        int ok = -1;
        testing::internal::CaptureStdout();
        std::string sent = a->run(replies, [&] {
            ok = clusterManagerMigrateKeysInSlot(a->node, b->node, 3, 1000, 10, 0, nullptr, opts);
        });
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, 1) << fix;
        std::string want = requests({getkeys, migrate, getkeys, {"CLUSTER", "SLOTS"}});
        // The repair names the target's ID, kIdB, as the owner of slot 3.
        if (fix) want += request({"CLUSTER", "SETSLOT", "3", "node", kIdB});
        want += requests({migrate, getkeys});
        EXPECT_EQ(sent, want) << fix;
        EXPECT_EQ(printed,
                  fix ? "*** Slot was not served, setting owner to node " + address(b) + ".\n"
                      : "");
    }
}

} // namespace

namespace {

// How long the client waits: never forever (0 is the default bound), and
// on a MIGRATE longer than the source may itself wait on the target.
TEST(ClusterTimeouts, ReplyAndMigrateBounds) {
    struct Row {
        int option, reply, migrate_of_option;
    };
    // Each row gives the option, the expected reply timeout and the MIGRATE timeout for that
    // option. An option of 0 reads as 60000. The MIGRATE bound is 90000 for 60000 and 15000 for
    // 10000, but 2500 for 500, and the largest int stays at itself.
    const Row rows[] = {
        {60000, 60000, 90000},
        {0, 60000, 90000},
        {500, 500, 2500},
        {10000, 10000, 15000},
        {2147483647, 2147483647, 2147483647},
    };
    // The timeout is global, so it is saved here and restored after the rows.
    int saved = cluster_manager_command.timeout;
    for (const Row &r : rows) {
        cluster_manager_command.timeout = r.option;
        EXPECT_EQ(clusterManagerReplyTimeout(), r.reply) << r.option;
        EXPECT_EQ(clusterManagerMigrateReplyTimeout(r.option), r.migrate_of_option) << r.option;
        // The MIGRATE bound must exceed the option except at the largest int; there the comparison
        // is against -1 and always passes, since no larger int exists.
        EXPECT_GT(clusterManagerMigrateReplyTimeout(r.option),
                  r.option == 2147483647 ? -1 : r.option);
    }
    cluster_manager_command.timeout = saved;
}

} // namespace

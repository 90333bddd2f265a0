// The backup directory: a staged set replaces the old one whole, a set left
// by an interrupted run is removed (unfinished) or put in place (complete),
// and one run at a time writes into a directory.
#include "cluster/backup_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

class BackupDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/backup-dir-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void put(const std::string &rel, const std::string &text) {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << text;
    }

    // Every file under the directory, by relative path, with its text.
    Files files() const {
        Files out;
        for (const auto &e : fs::recursive_directory_iterator(dir_)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            out[fs::relative(e.path(), dir_).string()] = ss.str();
        }
        return out;
    }

    bool has(const std::string &rel) const { return fs::exists(dir_ / rel); }

    fs::path dir_;
};

const Files kOldSet = {{"nodes.json", "old"},
                       {"vorn-node-h-1-a.vdb", "old a"},
                       {"vorn-node-h-2-gone.vdb", "old gone"},
                       {"notes.txt", "mine"}};

TEST_F(BackupDirTest, CommitReplacesTheSetWhole) {
    for (const auto &[n, t] : kOldSet)
        put(n, t);
    {
        clusterBackupDir d;
        ASSERT_TRUE(d.open(dir_.c_str()));
        ASSERT_TRUE(d.stage());
        EXPECT_EQ(d.stagedPath("x"), dir_.string() + "/.vorn-backup-partial/x");
        put(".vorn-backup-partial/vorn-node-h-1-a.vdb", "new a");
        put(".vorn-backup-partial/vorn-node-h-3-b.vdb", "new b");
        put(".vorn-backup-partial/nodes.json", "new");
        EXPECT_EQ(files().at("nodes.json"), "old") << "nothing changes before the commit";
        ASSERT_TRUE(d.commit());
    }
    // The snapshot of a node the new set does not have goes with the old
    // set; files of no backup stay.
    EXPECT_EQ(files(), (Files{{"nodes.json", "new"},
                              {"vorn-node-h-1-a.vdb", "new a"},
                              {"vorn-node-h-3-b.vdb", "new b"},
                              {"notes.txt", "mine"}}));
}

TEST_F(BackupDirTest, AnAbandonedStageLeavesTheOldSet) {
    for (const auto &[n, t] : kOldSet)
        put(n, t);
    {
        clusterBackupDir d;
        ASSERT_TRUE(d.open(dir_.c_str()));
        ASSERT_TRUE(d.stage());
        put(".vorn-backup-partial/vorn-node-h-1-a.vdb", "new a");
    }
    EXPECT_EQ(files(), kOldSet);
    EXPECT_FALSE(has(".vorn-backup-partial"));
}

TEST_F(BackupDirTest, WhatAnInterruptedRunLeftIsFinishedOrRemoved) {
    struct Case {
        const char *name;
        Files left; // besides the files of the old set still there
        Files old_still_there;
        Files expected;
    } cases[] = {
        // Killed while writing: the unfinished set goes, the old one stays.
        {"partial",
         {{".vorn-backup-partial/vorn-node-h-1-a.vdb", "new a"},
          {".vorn-backup-partial/.vorn-node-h-2-b.vdb.tmp-x", "half"}},
         kOldSet,
         kOldSet},
        // Killed once the new set was complete, the old one untouched.
        {"complete",
         {{".vorn-backup-complete/vorn-node-h-1-a.vdb", "new a"},
          {".vorn-backup-complete/nodes.json", "new"}},
         kOldSet,
         {{"nodes.json", "new"}, {"vorn-node-h-1-a.vdb", "new a"}, {"notes.txt", "mine"}}},
        // Killed while moving the files in: the old set is already gone.
        {"moving",
         {{".vorn-backup-moving/vorn-node-h-3-b.vdb", "new b"},
          {".vorn-backup-moving/nodes.json", "new"}},
         {{"vorn-node-h-1-a.vdb", "new a"}, {"notes.txt", "mine"}},
         {{"nodes.json", "new"},
          {"vorn-node-h-1-a.vdb", "new a"},
          {"vorn-node-h-3-b.vdb", "new b"},
          {"notes.txt", "mine"}}},
        // Killed after the last move, before the empty stage went.
        {"moved",
         {},
         {{"nodes.json", "new"}, {"vorn-node-h-1-a.vdb", "new a"}},
         {{"nodes.json", "new"}, {"vorn-node-h-1-a.vdb", "new a"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        for (const auto &[n, t] : c.old_still_there)
            put(n, t);
        for (const auto &[n, t] : c.left)
            put(n, t);
        if (std::string(c.name) == "moved") fs::create_directory(dir_ / ".vorn-backup-moving");
        clusterBackupDir d;
        ASSERT_TRUE(d.open(dir_.c_str()));
        EXPECT_EQ(files(), c.expected);
        for (const char *stage :
             {".vorn-backup-partial", ".vorn-backup-complete", ".vorn-backup-moving"})
            EXPECT_FALSE(has(stage)) << stage;
    }
}

TEST_F(BackupDirTest, RefusesWhatItCannotReplaceBeforeTouchingAnything) {
    for (const auto &[n, t] : kOldSet)
        put(n, t);
    fs::create_directory(dir_ / "vorn-node-h-9-x.vdb");
    clusterBackupDir d;
    ASSERT_TRUE(d.open(dir_.c_str()));
    ASSERT_TRUE(d.stage());
    put(".vorn-backup-partial/vorn-node-h-9-x.vdb", "new x");
    put(".vorn-backup-partial/nodes.json", "new");
    EXPECT_FALSE(d.commit());
    Files left = files();
    left.erase(".vorn-backup-partial/vorn-node-h-9-x.vdb");
    left.erase(".vorn-backup-partial/nodes.json");
    EXPECT_EQ(left, kOldSet);
}

TEST_F(BackupDirTest, OneRunAtATime) {
    clusterBackupDir first;
    ASSERT_TRUE(first.open(dir_.c_str()));
    clusterBackupDir second;
    EXPECT_FALSE(second.open(dir_.c_str()));
    clusterBackupDir missing;
    EXPECT_FALSE(missing.open((dir_ / "missing").c_str()));
}

TEST(BackupDirNames, SnapshotNames) {
    EXPECT_TRUE(clusterBackupDir::isSnapshotName("vorn-node-127.0.0.1-7000-abc.vdb"));
    for (const char *n : {"nodes.json", "vorn-node-.vdb", "vorn-node-x.vdb.tmp-1", "x.vdb",
                          ".vorn-node-a.vdb.tmp-XXXXXX"})
        EXPECT_FALSE(clusterBackupDir::isSnapshotName(n)) << n;
}

} // namespace

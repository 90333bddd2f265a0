// The cluster manager's log colours, its error record and the yes/no prompt.
#include "cluster/log.h"

#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/config.h"
#include "cluster/options.h"

namespace {

// Runs fn with standard input reading the given bytes; returns what is left
// unread afterwards.
template <typename Fn> std::string withStdin(const std::string &bytes, Fn fn) {
    // All bytes are written before fn runs, since nothing reads the pipe until then; the input
    // must fit in the pipe buffer or this write blocks.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the write end lets reads reach end of file after the bytes. The "yes" and empty
    // inputs rely on this, and without it the drain below would block.
    close(fds[1]);
    // The real standard input is kept in saved and put back at the end, so later tests still read
    // from it.
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    // Standard input now holds its own copy of the read end, so this descriptor is no longer
    // needed.
    close(fds[0]);
    fn();
    std::string rest;
    char buf[64];
    ssize_t n;
    // Drains whatever fn left unread, stopping at end of file.
    while ((n = read(STDIN_FILENO, buf, sizeof(buf))) > 0)
        rest.append(buf, static_cast<size_t>(n));
    dup2(saved, STDIN_FILENO);
    close(saved);
    return rest;
}

// Each test changes the global command flags and may add errors to the global manager; the fixture
// restores the flags and frees the manager after every test.
class ClusterLog : public ::testing::Test {
  protected:
    void SetUp() override { saved_flags = cluster_manager_command.flags; }
    void TearDown() override {
        cluster_manager_command.flags = saved_flags;
        freeClusterManager();
    }
    int saved_flags = 0;
};

// Level 7 matches none of the four levels and takes the reset code 0m. With the colour flag the
// text is wrapped in an escape and closed with \033[0m; without it the text is printed bare.
TEST_F(ClusterLog, ColoursOnlyWithTheColourFlag) {
    struct Row {
        int level;
        const char *code;
    } rows[] = {
        {CLUSTER_MANAGER_LOG_LVL_INFO, "29;1m"},
        {CLUSTER_MANAGER_LOG_LVL_WARN, "33;1m"},
        {CLUSTER_MANAGER_LOG_LVL_ERR, "31;1m"},
        {CLUSTER_MANAGER_LOG_LVL_SUCCESS, "32;1m"},
        {7, "0m"},
    };
    for (const Row &r : rows) {
        cluster_manager_command.flags = CLUSTER_MANAGER_CMD_FLAG_COLOR;
        testing::internal::CaptureStdout();
        clusterManagerLog(r.level, ">>> %s %d\n", "text", 5);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("\033[") + r.code + ">>> text 5\n\033[0m");
        cluster_manager_command.flags = 0;
        testing::internal::CaptureStdout();
        clusterManagerLog(r.level, ">>> %s %d\n", "text", 5);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), ">>> text 5\n");
    }
}

TEST_F(ClusterLog, ErrorsAreRecordedAndLogged) {
    cluster_manager_command.flags = 0;
    testing::internal::CaptureStdout();
    // Each error is printed with a newline added and is kept in cluster_manager.errors in arrival
    // order, so the first element is the first error.
    clusterManagerOnError(hi_sdsnew("[ERR] one"));
    clusterManagerOnError(hi_sdsnew("[WARNING] two"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERR] one\n[WARNING] two\n");
    ASSERT_NE(cluster_manager.errors, nullptr);
    EXPECT_EQ(listLength(cluster_manager.errors), 2u);
    EXPECT_STREQ(static_cast<char *>(listFirst(cluster_manager.errors)->value), "[ERR] one");
}

// The answer is one read of up to four bytes, and it counts as yes only when it starts with
// lowercase "yes". "yesterday\n" reads "yest" and accepts, leaving "erday\n"; "y\nyes\n" reads
// "y\nye" and refuses, leaving "s\n".
TEST_F(ClusterLog, ConfirmReadsOneShortAnswer) {
    struct Row {
        const char *input;
        int yes;
        const char *left;
    } rows[] = {
        {"yes\n", 1, ""},
        {"yes", 1, ""},                // at end of input
        {"yesterday\n", 1, "erday\n"}, // four bytes read, the rest stays
        {"no\n", 0, ""},
        {"YES\n", 0, ""},
        {"ye", 0, ""},
        {"", 0, ""},
        {"y\nyes\n", 0, "s\n"},
    };
    cluster_manager_command.flags = 0;
    for (const Row &r : rows) {
        int got = -1;
        testing::internal::CaptureStdout();
        std::string left = withStdin(r.input, [&] { got = confirmWithYes("Go on?", 0); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Go on? (type 'yes' to accept): ");
        EXPECT_EQ(got, r.yes) << r.input;
        EXPECT_EQ(left, r.left) << r.input;
    }
}

TEST_F(ClusterLog, YesFlagAnswersUnlessIgnored) {
    // With the yes flag and a second argument of 0, the prompt is neither printed nor read, so
    // standard input keeps all of "no\n".
    cluster_manager_command.flags = CLUSTER_MANAGER_CMD_FLAG_YES;
    int got = -1;
    testing::internal::CaptureStdout();
    std::string left = withStdin("no\n", [&] { got = confirmWithYes("Go on?", 0); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(got, 1);
    EXPECT_EQ(left, "no\n");
    // Questions that must be answered by a person ignore the flag.
    testing::internal::CaptureStdout();
    left = withStdin("no\n", [&] { got = confirmWithYes("Really?", 1); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Really? (type 'yes' to accept): ");
    EXPECT_EQ(got, 0);
}

} // namespace

// The help sub-command's listing.
#include "cluster/help.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The listing goes to standard error and the command returns 0 even when it is called with no
// arguments.
TEST(ClusterHelp, ListingOnStandardError) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(clusterManagerCommandHelp(0, nullptr), 0);
    std::string out = testing::internal::GetCapturedStderr();
    // rfind with start position 0 can only match at offset 0, so this checks that the output
    // begins with the text.
    EXPECT_EQ(out.rfind("Cluster Manager Commands:\n"
                        "  create         host1:port1 ... hostN:portN\n"
                        "                 --cluster-replicas <arg>\n"
                        "  check          host:port\n"
                        "                 --cluster-search-multiple-owners\n"
                        "  info           host:port\n"
                        "  fix            host:port\n"
                        "                 --cluster-search-multiple-owners\n"
                        "                 --cluster-fix-with-unreachable-masters\n",
                        0),
              0u);
    // Only the head and the tail are compared; the lines between fix and backup are not checked.
    const std::string tail = "  backup         host:port backup_directory\n"
                             "  help           \n"
                             "\nFor check, fix, reshard, del-node, set-timeout you can specify "
                             "the host and port of any working node in the cluster.\n"
                             "\nCluster Manager Options:\n"
                             "  --cluster-yes  Automatic yes to cluster commands prompts\n\n"
                             // Options beyond the listing follow it in one block.
                             "Additional sub-command options:\n"
                             "  fix            \n"
                             "                 --cluster-replace\n"
                             "                   (keys on both sides of an open slot: the copy "
                             "on the node serving the slot is kept)\n\n";
    // Guards the substr below: with a shorter output the unsigned start position would wrap, and
    // substr would throw std::out_of_range.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

} // namespace

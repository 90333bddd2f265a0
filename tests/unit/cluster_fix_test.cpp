// How the open-slot repair closes a slot, from the numbers of masters that
// have it migrating and importing: a wrong case moves keys the wrong way or
// closes a slot that still has keys to give.
#include "cluster/fix.h"

#include <gtest/gtest.h>

TEST(ClusterFix, OpenSlotCaseFollowsTheMigratingAndImportingCounts) {
    using C = clusterManagerOpenSlotCase;
    struct Row {
        size_t migrating, importing;
        C want;
    } rows[] = {
        {1, 1, C::MoveToImporting}, {0, 1, C::MoveToOwner},   {0, 4, C::MoveToOwner},
        {1, 2, C::ManyImporting},   {1, 5, C::ManyImporting}, {1, 0, C::OnlyMigrating},
        {0, 0, C::Unfixable},       {2, 0, C::Unfixable},     {2, 1, C::Unfixable},
        {3, 3, C::Unfixable},
    };
    for (const Row &r : rows)
        EXPECT_EQ(clusterManagerOpenSlotCaseOf(r.migrating, r.importing), r.want)
            << r.migrating << " migrating, " << r.importing << " importing";
}
